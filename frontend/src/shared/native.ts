// The page's side of the native command table: the records the commands take and answer, and
// one typed function per command, in the table's order. Every page calls the native side
// through these functions, never by a bare command name.
import type { SteamProgress } from "./api/types";
import { invokeCommand, takeEarlyAnswer, type Channel } from "./bridge/bridge";

// ---- records ---------------------------------------------------------------------------------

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

/** What `scan_game_folders` found; the page keeps only entries with the fields it uses. */
export interface ScanResult {
  games: Array<{ title: string; executable: string }>;
  skipped: string[];
  limited: boolean;
}

/** One detected runtime (`detect_compatibility`). */
export interface Runtime {
  id: string;
  name: string;
  kind: string;
  location: string;
  available: boolean;
}

export interface CompatibilityReport {
  supported: boolean;
  items: Runtime[];
}

export interface LauncherSettings {
  installDirectory?: string | null;
  gameDirectories: string[];
  runtimeId?: string | null;
  discordPresenceEnabled?: boolean;
}

/** The two kinds of game folder: the one installs go to, and the ones scanned for games. */
export type FolderKind = "install" | "existing";

export interface ArchivePreview {
  id: string;
  candidates: string[];
  destination: string;
}

export interface ArchiveInstalled {
  games: LocalGame[];
  directory: string;
}

/** One unlock recorded on this machine (`read_local_game_unlocks`). */
export interface LocalUnlock {
  id: string;
  name: string;
  description?: string | null;
  unlockedAt: number;
}

export interface DetectedGpu {
  name: string;
  memoryMib?: number;
}

export interface HardwareFacts {
  cpu?: string | null;
  memoryGib?: number | null;
  graphics?: DetectedGpu[] | null;
}

export type SessionPhase = "playing" | "stopping" | "saving";

/** One running game (`game_sessions` and the "game-sessions-changed" event). */
export interface OverlayGame {
  id: string;
  title: string;
  steamAppId: number | null;
  startedAt: number;
  phase: SessionPhase;
}

/** The overlay context (`game_overlay_context`). */
export interface OverlayContext {
  game: OverlayGame | null;
  shortcut: string | null;
  canConfigureShortcut: boolean;
}

/** What the Discord presence shows while no game runs. */
export type BrowsingActivity = "launcher" | "library" | "profile" | "discover";

export type UpdateStatus = "upToDate" | "available" | "unsupported" | "unavailable";

/** The answer of `check_launcher_update`. */
export interface UpdateCheck {
  channel: string | null;
  currentVersion: string;
  status: UpdateStatus;
  version?: string;
  notes?: string | null;
  reason?: string;
}

/** One message of the install's progress channel. */
export type UpdateProgress =
  { phase: "downloading"; received: number; total: number | null } | { phase: "verifying" } | { phase: "installing" };

// ---- commands --------------------------------------------------------------------------------

export const listGames = () => invokeCommand<LocalGame[]>("list_games");

export const editGame = (args: { id: string; title: string; catalogId?: string | null }) => invokeCommand<LocalGame[]>("edit_game", args);

export const setGameFavorite = (args: { id: string; favorite: boolean }) => invokeCommand<LocalGame[]>("set_game_favorite", args);

export const setGameCollections = (args: { id: string; collections: string[] }) => invokeCommand<LocalGame[]>("set_game_collections", args);

export const removeGame = (args: { id: string }) => invokeCommand<LocalGame[]>("remove_game", args);

export const launchGame = (args: { id: string; steamAppId?: number | null; shareDiscordTitle?: boolean | null }) =>
  invokeCommand<LaunchResult>("launch_game", args);

/** Opens the executable picker; null when it was cancelled. */
export const importGame = (args: { title: string; catalogId?: string | null; startDirectory?: string | null }) =>
  invokeCommand<LocalGame[] | null>("import_game", args);

export const scanGameFolders = () => invokeCommand<ScanResult>("scan_game_folders");

export const importScannedGames = (args: { paths: string[] }) => invokeCommand<LocalGame[]>("import_scanned_games", args);

export const detectCompatibility = () => invokeCommand<CompatibilityReport>("detect_compatibility");

/** The number of installed Steam games; null when no Steam installation was found. */
export const steamInstalledCount = () => invokeCommand<number | null>("steam_installed_count");

export const getSettings = () => invokeCommand<LauncherSettings>("get_settings");

/** The `get_settings` answer that index.html asked for before any module loaded: taken once, else undefined. */
export const earlySettings = () => takeEarlyAnswer("get_settings") as Promise<LauncherSettings> | undefined;

/** Opens the folder picker; null when it was cancelled. */
export const chooseGameFolder = (args: { kind: FolderKind }) => invokeCommand<LauncherSettings | null>("choose_game_folder", args);

export const removeGameFolder = (args: { kind: FolderKind; path?: string | null }) =>
  invokeCommand<LauncherSettings>("remove_game_folder", args);

export const setCompatibilityRuntime = (args: { runtimeId: string | null }) =>
  invokeCommand<LauncherSettings>("set_compatibility_runtime", args);

export const setDiscordPresence = (args: { enabled: boolean }) => invokeCommand<LauncherSettings>("set_discord_presence", args);

/** Opens the archive picker when no path is given; null when it was cancelled. */
export const prepareGameArchive = (args: { path?: string | null; title: string; password?: string | null }) =>
  invokeCommand<ArchivePreview | null>("prepare_game_archive", args);

export const installGameArchive = (args: { id: string; executable: string; title: string; catalogId?: string | null }) =>
  invokeCommand<ArchiveInstalled>("install_game_archive", args);

export const cancelGameArchive = (args: { id: string }) => invokeCommand<null>("cancel_game_archive", args);

/** The stored token of an API address, or null. */
export const loadAccountSession = (args: { apiUrl: string }) => invokeCommand<string | null>("load_account_session", args);

export const saveAccountSession = (args: { apiUrl: string; token?: string | null; previousToken?: string | null }) =>
  invokeCommand<null>("save_account_session", args);

/** The cached payload of a key, or null. */
export const readCatalogCache = (args: { apiUrl: string; key: string }) => invokeCommand<unknown>("read_catalog_cache", args);

export const writeCatalogCache = (args: { apiUrl: string; key: string; payload: unknown }) =>
  invokeCommand<null>("write_catalog_cache", args);

/** Stores the given progress, or reads the stored one (null when none) without a payload. */
export const localSteamProgress = (args: { apiUrl: string; token: string; appId: number; payload?: SteamProgress }) =>
  invokeCommand<SteamProgress | null>("local_steam_progress", args);

export const readLocalGameUnlocks = (args: { id: string }) => invokeCommand<LocalUnlock[]>("read_local_game_unlocks", args);

export const detectHardware = () => invokeCommand<HardwareFacts>("detect_hardware");

export const gameSessions = () => invokeCommand<OverlayGame[]>("game_sessions");

export const gameOverlayContext = () => invokeCommand<OverlayContext>("game_overlay_context");

export const stopGame = (args: { id: string }) => invokeCommand<null>("stop_game", args);

export const openGameOverlay = () => invokeCommand<null>("open_game_overlay");

export const closeGameOverlay = () => invokeCommand<null>("close_game_overlay");

export const enableGameOverlayShortcut = () => invokeCommand<null>("enable_game_overlay_shortcut");

export const discordActivityAccepted = () => invokeCommand<boolean>("discord_activity_accepted");

export const setDiscordBrowsing = (args: { activity: BrowsingActivity }) => invokeCommand<null>("set_discord_browsing", args);

export const setDiscordApplication = (args: { applicationId: string | null }) => invokeCommand<null>("set_discord_application", args);

export const checkLauncherUpdate = () => invokeCommand<UpdateCheck>("check_launcher_update");

export const installLauncherUpdate = (args: { version: string; progress: Channel<UpdateProgress> }) =>
  invokeCommand<null>("install_launcher_update", args);
