// What the library offers the rest of the launcher: the frame places its screens, the storefront
// page plays, imports and installs through it.
import type { ReactNode } from "react";
import type { CatalogGame } from "../../shared/api/types";
import type { LocalGame } from "../../shared/native";
import type { PlayPhase } from "../../shared/PlayControl";
import type { ArchiveRequest, ImportRequest } from "./requests";

/** The storefront page a launch may come from; the page fills these in. */
export interface StorefrontContext {
  /** The catalog game the page shows. */
  game: CatalogGame;
  /** Its entry in the catalog list, when the list has one. */
  listEntry?: CatalogGame;
  /** The page's Steam app id. */
  steamAppId?: unknown;
  /** The library game the page's catalog game matches. */
  libraryGameId?: string;
}

export interface Library {
  games: LocalGame[] | undefined;
  /** True while the library list is read for the first time (inside the desktop shell). */
  loading: boolean;
  /** Each library game's catalog match (by id). */
  matches: Map<string, CatalogGame>;
  /** A library game's running phase: launching, playing, stopping, saving, or none. */
  phaseOf: (game: LocalGame) => PlayPhase;
  /** The Library view's content (when no storefront page is open). */
  content: ReactNode;
  /** The sidebar list (desktop shell only). */
  rail: ReactNode;
  /** Dialogs, the context menu and the drop overlay. */
  overlays: ReactNode;
  /** Cover wall pictures while the grid or hero shows, else none. */
  coverWallUrls: Array<string | undefined>;
  /** The selected game's cover while its page shows. */
  backdropUrl: string | undefined;
  /** Opens a library game's page. */
  openGame: (game: LocalGame) => void;
  /** Starts a game; the storefront page passes its context. */
  launch: (game: LocalGame, storefront?: StorefrontContext) => Promise<void>;
  busy: boolean;
  dialogOpen: boolean;
  /** True when an archive request is set. */
  archiveRequestSet: boolean;
  openImport: (request: ImportRequest) => void;
  openArchive: (request: ArchiveRequest) => void;
}
