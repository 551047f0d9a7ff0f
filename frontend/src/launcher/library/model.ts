// The library's rules as plain functions: collections, filters, matching library games to
// catalog games, catalog ids, launch arguments and a few geometry helpers.
import type { CatalogDetails, CatalogGame } from "../../shared/api/types";
import { MAX_STEAM_APP_ID, validSteamAppId } from "../../shared/games";
import type { LibraryFilter, LibrarySort } from "./types";
import type { LocalGame } from "../../shared/native";
import { titleCollator, normalizeTitle } from "../common/games";
import type { StorefrontContext } from "../common/library";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// ---- Collections, filter, visible games ---------------------------------------------------

/** Every collection name of the library, first spelling of each (case-blind) key kept, sorted. */
export function collectionList(games: readonly LocalGame[]): string[] {
  const seen = new Map<string, string>();
  for (const game of games) {
    for (const name of Array.isArray(game.collections) ? game.collections : []) {
      if (typeof name !== "string") continue;
      const key = name.toLowerCase();
      if (!seen.has(key)) seen.set(key, name);
    }
  }
  return [...seen.values()].sort(titleCollator.compare);
}

/** A collection filter whose collection no longer exists counts as "all". */
export function effectiveFilter(filter: LibraryFilter, collections: readonly string[]): LibraryFilter {
  if (!filter.startsWith("collection:")) return filter;
  const key = filter.slice("collection:".length).toLowerCase();
  return collections.some((name) => name.toLowerCase() === key) ? filter : "all";
}

export interface VisibleOptions {
  search: string;
  filter: LibraryFilter;
  sort: LibrarySort;
  collections: readonly string[];
}

/** The games the grid shows: search, then filter, then sort (stable). */
export function visibleGames(games: readonly LocalGame[], options: VisibleOptions): LocalGame[] {
  return keptGames(sortedGames(games, options.sort), options);
}

/**
 * The games in the order of `sort` (stable). The search and the filter keep the order of what they
 * keep, so the list is sorted once and each search text only filters it.
 */
export function sortedGames(games: readonly LocalGame[], sort: LibrarySort): LocalGame[] {
  const byTitle = (a: LocalGame, b: LocalGame) => titleCollator.compare(a.title, b.title);
  if (sort === "recent") {
    return [...games].sort((a, b) => (b.lastPlayedAt ?? 0) - (a.lastPlayedAt ?? 0) || byTitle(a, b));
  }
  return [...games].sort(byTitle);
}

/**
 * A game's title in lower case, made once per game record: a search key goes over every title of
 * the library, and the records stay the same objects until the library changes.
 */
const lowerTitles = new WeakMap<LocalGame, string>();
function lowerTitle(game: LocalGame): string {
  let title = lowerTitles.get(game);
  if (title === undefined) {
    title = game.title.toLowerCase();
    lowerTitles.set(game, title);
  }
  return title;
}

/** The games that the search text and the filter keep, in their order. */
export function keptGames(games: readonly LocalGame[], options: Omit<VisibleOptions, "sort">): LocalGame[] {
  const key = options.search.trim().toLowerCase();
  const filter = effectiveFilter(options.filter, options.collections);
  const collectionKey = filter.startsWith("collection:") ? filter.slice("collection:".length).toLowerCase() : null;
  if (key === "" && filter === "all") return [...games];
  return games.filter((game) => {
    if (key !== "" && !lowerTitle(game).includes(key)) return false;
    if (filter === "favorites") return game.favorite === true;
    if (filter === "played") return game.lastPlayedAt !== null && game.lastPlayedAt !== undefined;
    if (filter === "unplayed") return game.lastPlayedAt === null || game.lastPlayedAt === undefined;
    if (collectionKey !== null) return (game.collections ?? []).some((name) => name.toLowerCase() === collectionKey);
    return true;
  });
}

// ---- Matching library games to catalog games ------------------------------------------------

/**
 * The catalog game each library game stands for. A game with a catalog id matches that id
 * only; a game without one matches by title key, unless the key is ambiguous: two catalog
 * games share it and they are not the same Steam app (both with a valid, equal app id).
 */
export function libraryCatalogMatches(
  games: readonly LocalGame[] | undefined,
  catalog: readonly CatalogGame[] | undefined,
): Map<string, CatalogGame> {
  const matches = new Map<string, CatalogGame>();
  if (!games || games.length === 0 || !Array.isArray(catalog)) return matches;
  const byId = new Map<string, CatalogGame>();
  const byTitle = new Map<string, CatalogGame | null>();
  for (const entry of catalog as unknown[]) {
    if (!isObject(entry) || typeof entry.id !== "string") continue;
    const game = entry as unknown as CatalogGame;
    if (!byId.has(game.id)) byId.set(game.id, game);
    if (typeof game.title !== "string") continue;
    const key = normalizeTitle(game.title);
    if (key === "") continue;
    if (!byTitle.has(key)) {
      byTitle.set(key, game);
      continue;
    }
    const kept = byTitle.get(key);
    if (kept === null || kept === undefined) continue;
    const keptId = validSteamAppId(kept.steamAppId);
    if (keptId === undefined || keptId !== validSteamAppId(game.steamAppId)) byTitle.set(key, null);
  }
  for (const game of games) {
    if (typeof game.catalogId === "string" && game.catalogId !== "") {
      const match = byId.get(game.catalogId);
      if (match) matches.set(game.id, match);
      continue;
    }
    const match = byTitle.get(normalizeTitle(game.title));
    if (match) matches.set(game.id, match);
  }
  return matches;
}

// ---- Catalog ids ----------------------------------------------------------------------------

export const INVALID_STEAM_ID = "Enter a valid Steam App ID.";
export const INVALID_CATALOG_ID = "Enter an ZOVA catalog ID, a Steam App ID, or a Steam store URL.";

/**
 * A catalog id from what the user typed: a Steam store app URL, a Steam app id (with or
 * without "steam:"), or a catalog id. Blank gives null; anything else throws its message.
 */
export function parseCatalogId(text: string, storeHost: string): string | null {
  const value = text.trim();
  if (value === "") return null;
  let digits: string | undefined;
  try {
    const url = new URL(value);
    if (url.origin === `https://${storeHost}` && url.username === "" && url.password === "") {
      digits = /^\/app\/(\d+)(\/|$)/.exec(url.pathname)?.[1];
    }
  } catch {
    // not an address
  }
  digits ??= /^(?:steam:)?([0-9]+)$/i.exec(value)?.[1];
  if (digits !== undefined) {
    const number = Number(digits);
    if (!Number.isSafeInteger(number) || number < 1 || number > MAX_STEAM_APP_ID) throw new Error(INVALID_STEAM_ID);
    return `steam:${number}`;
  }
  if (/^[A-Za-z0-9][A-Za-z0-9-]{0,499}$/.test(value)) return value.toLowerCase();
  throw new Error(INVALID_CATALOG_ID);
}

/** The metadata field's text for a catalog id: without a leading "steam:". */
export function catalogIdText(catalogId: string | undefined): string {
  if (!catalogId) return "";
  return catalogId.startsWith("steam:") ? catalogId.slice("steam:".length) : catalogId;
}

/** The Steam app id inside a "steam:{digits}" catalog id, when it is a valid one. */
export function steamIdOf(catalogId: string | undefined): number | undefined {
  const digits = typeof catalogId === "string" ? /^steam:(\d+)$/.exec(catalogId)?.[1] : undefined;
  return digits === undefined ? undefined : validSteamAppId(Number(digits));
}

// ---- Launch ---------------------------------------------------------------------------------

/** Tags that keep the game's title out of the Discord status. */
export const ADULT_CONTENT_TAGS = new Set(["sexual content", "nudity", "adult only", "adults only"]);

export interface LaunchInput {
  game: LocalGame;
  match?: CatalogGame;
  /** Only when the game is the selected one: its catalog entry and details. */
  selected?: { entry?: CatalogGame; details?: CatalogDetails };
  /** Only for a launch from a storefront page. */
  storefront?: StorefrontContext;
  /** The data of every cached details entry for a catalog id (any metadata source). */
  cachedDetails: (catalogId: string) => unknown[];
}

export interface LaunchArgs {
  id: string;
  shareDiscordTitle: boolean;
  steamAppId?: number;
}

function tagsOf(value: unknown): unknown[] | undefined {
  return isObject(value) && Array.isArray(value.steamTags) ? value.steamTags : undefined;
}

/** The arguments of `launch_game`; reads only what is known already and fetches nothing. */
export function launchArguments(input: LaunchInput): LaunchArgs {
  const { game, match, selected, storefront } = input;
  const fromStorefront = storefront !== undefined && storefront.libraryGameId === game.id ? storefront : undefined;
  const appId =
    validSteamAppId(match?.steamAppId) ?? validSteamAppId(selected?.details?.steamAppId) ?? validSteamAppId(fromStorefront?.steamAppId);

  const ids = [game.catalogId, match?.id, storefront?.game?.id, appId !== undefined ? `steam:${appId}` : undefined].filter(
    (id): id is string => typeof id === "string" && id !== "",
  );

  const lists: Array<unknown[] | undefined> = [tagsOf(match), tagsOf(selected?.entry)];
  if (storefront) lists.push(tagsOf(storefront.game), tagsOf(storefront.listEntry));
  for (const id of new Set(ids)) {
    for (const data of input.cachedDetails(id)) {
      lists.push(tagsOf(data));
      if (isObject(data)) lists.push(tagsOf(data.game));
    }
  }
  const known = lists.filter((list): list is unknown[] => list !== undefined);
  const adult = known.some((list) =>
    list.some((tag) => isObject(tag) && typeof tag.name === "string" && ADULT_CONTENT_TAGS.has(tag.name.trim().toLowerCase())),
  );
  const shareDiscordTitle = known.some((list) => list.length > 0) && !adult;
  return { id: game.id, shareDiscordTitle, ...(appId !== undefined && { steamAppId: appId }) };
}

/** Where the context menu goes: at the point, kept 4 px inside a window of the given size. */
export function menuPlacement(x: number, y: number, innerWidth: number, innerHeight: number): { left: number; top: number } {
  return { left: Math.max(4, Math.min(x, innerWidth - 164)), top: Math.max(4, Math.min(y, innerHeight - 49)) };
}

/** The last part of a path after "/" or "\". */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** The path up to and including its last "/" or "\", or "" when it has none. */
export function launchDirectory(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? "" : path.slice(0, cut + 1);
}

/** The start folders of the import picker: game folders, then the install folder, no repeats. */
export function startFolders(settings: { gameDirectories?: unknown; installDirectory?: unknown } | undefined): string[] {
  const all: string[] = [];
  if (settings && Array.isArray(settings.gameDirectories)) {
    for (const folder of settings.gameDirectories) if (typeof folder === "string") all.push(folder);
  }
  if (settings && typeof settings.installDirectory === "string" && settings.installDirectory !== "") all.push(settings.installDirectory);
  return [...new Set(all)];
}

/** A game name cut to 100 characters, counted as code points. */
export function gameName(title: string): string {
  return Array.from(title.trim()).slice(0, 100).join("");
}

/** The new collection list of a game from the ticked keys and a new name. */
export function savedCollections(collections: readonly string[], ticked: ReadonlySet<string>, newName: string): string[] {
  const result = collections.filter((name) => ticked.has(name.toLowerCase()));
  const typed = newName.trim();
  if (typed !== "") {
    const listed = collections.find((name) => name.toLowerCase() === typed.toLowerCase());
    if (listed !== undefined) {
      if (!ticked.has(listed.toLowerCase())) result.push(listed);
    } else {
      result.push(typed);
    }
  }
  return result;
}
