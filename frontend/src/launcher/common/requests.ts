// What the add dialogs open with: the library, the storefront and the frame open them.

/** What a request opens the import dialog with. */
export interface ImportRequest {
  title: string;
  catalogId?: string;
}

/** What a request opens the archive dialog with; `path` is set for a dropped file. */
export interface ArchiveRequest {
  title: string;
  catalogId?: string;
  path?: string;
  fromStorefront?: boolean;
}
