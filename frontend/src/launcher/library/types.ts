// Records of the native library and session commands, as the page reads them.

/** One game of the library (`list_games` and every library command answer the whole list). */
export interface LocalGame {
  id: string;
  title: string;
  executable: string;
  catalogId?: string;
  lastPlayedAt: number | null;
  favorite: boolean;
  collections: string[];
}

export interface LaunchResult {
  games: LocalGame[];
  activityError?: string | null;
}

export interface ArchivePreview {
  id: string;
  candidates: string[];
  destination: string;
}

export interface ArchiveInstalled {
  games: LocalGame[];
  directory: string;
}

export interface LauncherSettings {
  installDirectory?: string | null;
  gameDirectories: string[];
  runtimeId?: string | null;
  discordPresenceEnabled?: boolean;
}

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

export type LibraryFilter = string;
export type LibrarySort = "title" | "recent";
