// Files dropped on the main window: which are game archives, the title a file gives, and
// what one drop event does.
import type { CatalogGame } from "../../shared/api/types";
import type { FileDropEvent } from "../../shared/bridge/bridge";
import { validSteamAppId } from "../../shared/games";
import { normalizeTitle } from "../common/games";
import type { ArchiveRequest } from "../common/requests";
import { archiveEndings } from "../../shared/archiveFormats";

const ARCHIVE_ENDING = new RegExp(`(${archiveEndings.map((ending) => ending.replaceAll(".", "\\.")).join("|")})$`, "i");

/** A file name ending (any case) in one of the endings the native side extracts (.rar, .zip, .7z, .tar, .tar.gz, .tgz). */
export function isArchivePath(path: string): boolean {
  return ARCHIVE_ENDING.test(path);
}

/** The title a dropped file gives: its name without the archive ending, "_" runs as spaces. */
export function dropTitle(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const title = name.replace(ARCHIVE_ENDING, "").replace(/_+/g, " ").trim();
  return title === "" ? "Imported game" : title;
}

/** The archive request for a dropped file: the storefront candidate, a single catalog match, or the file's own title. */
export function dropRequest(
  path: string,
  catalog: readonly CatalogGame[] | undefined,
  candidate: ArchiveRequest | undefined,
): ArchiveRequest {
  const title = dropTitle(path);
  const key = normalizeTitle(title);
  const compact = key.replaceAll(" ", "");
  if (candidate) {
    const candidateKey = normalizeTitle(candidate.title);
    if (candidateKey !== "" && (candidateKey.replaceAll(" ", "") === compact || key.startsWith(`${candidateKey} `))) {
      return { ...candidate, path };
    }
  }
  if (Array.isArray(catalog) && compact !== "") {
    const groups = new Map<string, CatalogGame>();
    for (const game of catalog) {
      if (typeof game !== "object" || game === null || typeof game.title !== "string" || typeof game.id !== "string") continue;
      if (game.contentType === "dlc") continue;
      if (normalizeTitle(game.title).replaceAll(" ", "") !== compact) continue;
      const appId = validSteamAppId(game.steamAppId);
      groups.set(appId !== undefined ? `steam:${appId}` : game.id, game);
    }
    if (groups.size === 1) {
      const [[catalogId, game]] = [...groups];
      return { title: game.title, catalogId, path };
    }
  }
  return { title, path };
}

export interface DropState {
  dialogOpen: boolean;
  archiveRequestSet: boolean;
  catalog: readonly CatalogGame[] | undefined;
  candidate: ArchiveRequest | undefined;
}

export interface DropOutcome {
  /** The new overlay flag; undefined leaves it as it is. */
  overlay?: boolean;
  /** An error notice to show. */
  error?: string;
  /** The archive request to open. */
  open?: ArchiveRequest;
}

/** What one event of the drop watch does. */
export function handleDrop(event: FileDropEvent, state: DropState): DropOutcome {
  if (event.type === "over") return {};
  if (event.type === "leave") return { overlay: false };
  const someArchive = event.paths.some(isArchivePath);
  const overlay = event.type === "enter" && someArchive && !state.dialogOpen;
  if (event.type === "enter") return { overlay };
  if (!someArchive || state.dialogOpen) return { overlay };
  if (event.paths.length > 1) return { overlay, error: "Drop one game archive at a time." };
  if (state.archiveRequestSet) return { overlay };
  return { overlay, open: dropRequest(event.paths[0], state.catalog, state.candidate) };
}
