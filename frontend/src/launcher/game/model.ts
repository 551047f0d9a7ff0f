// The storefront page's rules as plain functions: Steam app ids, the derived values of the
// open page, and the benchmark table with its GPU matching.
import type { CatalogDetails, CatalogGame, SteamConnection } from "../../shared/api/types";
import { validSteamAppId } from "../../shared/games";
import { listOf, numberOf, textOf } from "../common/fields";
import table from "./benchmarks.json";
import { normalizeTitle } from "../common/games";
import type { ArchiveRequest } from "../common/requests";
import type { DetectedGpu, HardwareFacts, LocalGame } from "../../shared/native";

// ---- Steam app ids ---------------------------------------------------------------------------

/**
 * A Steam app id the page may show and ask the API about: a safe integer from 1 up. Ids above
 * 4294967295 are known (Steam links, wishlist, API paths) but never reach a native command
 * (`validSteamAppId`) or the source-search address. Anything else counts as absent.
 */
export function knownSteamAppId(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1 ? value : undefined;
}

/** The app id of a catalog id of the form "steam:" and digits beginning with 1 to 9. */
export function steamAppIdOfId(id: unknown): number | undefined {
  const digits = typeof id === "string" ? /^steam:([1-9][0-9]*)$/.exec(id)?.[1] : undefined;
  return digits === undefined ? undefined : knownSteamAppId(Number(digits));
}

/** The page's app id: the details', else the game's, else the one in its id. */
export function storefrontAppId(details: CatalogDetails | undefined, game: CatalogGame): number | undefined {
  return knownSteamAppId(details?.steamAppId) ?? knownSteamAppId(game.steamAppId) ?? steamAppIdOfId(game.id);
}

/** The source-search address of an app id, for ids a native command accepts. */
export function sourceSearchUrl(appId: number | undefined, host: string): string | undefined {
  const id = validSteamAppId(appId);
  return id === undefined || host === "" ? undefined : `https://${host}/?q=${id}`;
}

// ---- Derived values of the open page --------------------------------------------------------------

/** Whether the page is a DLC page. */
export function isDlcPage(details: CatalogDetails | undefined, game: CatalogGame): boolean {
  return (details?.contentType ?? game.contentType) === "dlc";
}

/**
 * The single catalog game titled like the details' game, for a page opened under a "steam:" id;
 * none with zero or several.
 */
export function alternativeCatalogId(
  game: CatalogGame,
  details: CatalogDetails | undefined,
  list: readonly CatalogGame[] | undefined,
): string | undefined {
  const title = textOf(details?.game?.title);
  if (steamAppIdOfId(game.id) === undefined || title === "" || !list) return undefined;
  const key = normalizeTitle(title);
  const same = list.filter((entry) => typeof entry.title === "string" && normalizeTitle(entry.title) === key);
  return same.length === 1 ? same[0].id : undefined;
}

export interface LibraryMatchInput {
  game: CatalogGame;
  details: CatalogDetails | undefined;
  appId: number | undefined;
  alternativeId: string | undefined;
  games: readonly LocalGame[] | undefined;
  matches: ReadonlyMap<string, CatalogGame>;
  /** The library game whose "Store page" opened this page, while the page still shows that game. */
  openedFromLibrary: LocalGame | undefined;
}

/** The library game the page plays (never on DLC pages). */
export function storefrontLibraryGame(input: LibraryMatchInput): LocalGame | undefined {
  const { game, details, appId, alternativeId, games, matches } = input;
  if (isDlcPage(details, game)) return undefined;
  if (input.openedFromLibrary) return input.openedFromLibrary;
  const ids = new Set([game.id, ...(alternativeId ? [alternativeId] : []), ...(appId !== undefined ? [`steam:${appId}`] : [])]);
  const byId = games?.find((local) => local.catalogId !== undefined && ids.has(local.catalogId));
  if (byId) return byId;
  return games?.find((local) => {
    if (local.catalogId !== undefined) return false;
    const match = matches.get(local.id)?.id;
    return match !== undefined && (match === game.id || match === alternativeId);
  });
}

/** What a dropped archive installs as: a game page not in the library yet. */
export function storefrontInstallCandidate(
  game: CatalogGame,
  details: CatalogDetails | undefined,
  appId: number | undefined,
  libraryGame: LocalGame | undefined,
): ArchiveRequest | undefined {
  if (isDlcPage(details, game) || libraryGame) return undefined;
  return { title: textOf(game.title), catalogId: appId !== undefined ? `steam:${appId}` : game.id, fromStorefront: true };
}

/** Whether the page still waits to know if the game is installed (inside the shell). */
export function checkingInstallation(input: {
  shell: boolean;
  dlc: boolean;
  libraryGame: LocalGame | undefined;
  libraryLoading: boolean;
  detailsLoading: boolean;
  games: readonly LocalGame[] | undefined;
}): boolean {
  if (!input.shell || input.dlc || input.libraryGame) return false;
  return input.libraryLoading || (input.detailsLoading && (input.games ?? []).some((local) => local.catalogId?.startsWith("steam:")));
}

/** "{hours} h played on Steam" when the Steam connection lists the app. */
export function playtimeText(connection: SteamConnection | null | undefined, appId: number | undefined): string | undefined {
  if (appId === undefined || !connection) return undefined;
  const entry = listOf(connection.games).find(
    (game) => typeof game === "object" && game !== null && (game as { appId?: unknown }).appId === appId,
  ) as { minutes?: unknown } | undefined;
  const minutes = numberOf(entry?.minutes);
  return minutes === undefined ? undefined : `${hoursFormat.format(minutes / 60)} h played on Steam`;
}

const hoursFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });

/** The genres text: the game's `genres` joined, else its `genre`. */
export function genresText(game: CatalogGame): string {
  const genres = listOf(game.genres).filter((genre): genre is string => typeof genre === "string" && genre !== "");
  return genres.length > 0 ? genres.join(", ") : textOf(game.genre);
}

/** The base game a "Requires" button opens: only with a positive integer Steam app id. */
export function requiredBaseGame(details: CatalogDetails | undefined): CatalogGame | undefined {
  const base = details?.baseGame;
  if (typeof base !== "object" || base === null) return undefined;
  const appId = knownSteamAppId(base.steamAppId);
  const title = textOf(base.title);
  if (appId === undefined || title === "") return undefined;
  return { ...(base as CatalogGame), id: `steam:${appId}`, title, steamAppId: appId, summary: "", genre: "" };
}

// ---- Benchmarks ----------------------------------------------------------------------------------

export interface BenchmarkRow {
  settings: string;
  fps: number;
}

export interface BenchmarkEntry {
  source: string;
  year: number;
  vr: boolean;
  url: string;
  /** GPU row name → its settings rows, in table order. */
  cards: Map<string, BenchmarkRow[]>;
}

export const BENCHMARKS: ReadonlyMap<number, BenchmarkEntry> = new Map(
  table.games.map((game) => {
    const cards = new Map<string, BenchmarkRow[]>();
    for (const card of game.cards) cards.set(card.gpu, [...(cards.get(card.gpu) ?? []), { settings: card.settings, fps: card.fps }]);
    const host = (table.publications as Record<string, string>)[game.source];
    return [game.steamAppId, { source: game.source, year: game.year, vr: game.vr, url: `https://${host}${game.path}`, cards }];
  }),
);

/** The benchmark table's name for a detected GPU. */
export function benchmarkGpuName(gpu: DetectedGpu): string {
  const name = textOf(gpu.name)
    .replace(/^(nvidia|amd)\s*/i, "")
    .replace(/^(geforce|radeon)\s*/i, "");
  return name === "RTX 3080" && gpu.memoryMib === 10240 ? "RTX 3080 10 GB" : name;
}

/** The first detected GPU whose table name is one of the entry's rows. */
export function detectedBenchmarkGpu(hardware: HardwareFacts | undefined, entry: BenchmarkEntry | undefined): string | undefined {
  if (!entry) return undefined;
  for (const gpu of listOf(hardware?.graphics)) {
    if (typeof gpu !== "object" || gpu === null) continue;
    const name = benchmarkGpuName(gpu as DetectedGpu);
    if (entry.cards.has(name)) return name;
  }
  return undefined;
}

export interface BenchmarkChoice {
  gpu: string | undefined;
  row: BenchmarkRow | undefined;
}

/** The chosen GPU (the pick, else the detected one) and its settings row (the pick, else the first). */
export function chooseBenchmark(
  entry: BenchmarkEntry | undefined,
  detected: string | undefined,
  gpuPick: string,
  settingsPick: string,
): BenchmarkChoice {
  if (!entry) return { gpu: undefined, row: undefined };
  const gpu = entry.cards.has(gpuPick) ? gpuPick : detected;
  const rows = gpu === undefined ? undefined : entry.cards.get(gpu);
  return { gpu, row: rows ? (rows.find((row) => row.settings === settingsPick) ?? rows[0]) : undefined };
}
