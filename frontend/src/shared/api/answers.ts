// Readers of the API's answers. Every answer is read here once, where it enters the page: an
// answer whose shape cannot be used fails like any other failed request (the views then show
// their own failure text and "Retry"); entries of a list that cannot be used are left out and
// optional fields of the wrong type read as absent.
import type {
  Achievement,
  AppearanceImage,
  CatalogDetails,
  CatalogEnrichment,
  CatalogGame,
  Dashboard,
  Friend,
  Health,
  LauncherSignIn,
  LauncherSignInPoll,
  ProfileAppearance,
  SteamAchievementStatus,
  SteamConnection,
  SteamFeatured,
  SteamLabel,
  SteamProgress,
  SteamShowcase,
  WishlistItem,
} from "./types";

/** An answer that arrived whole but has a shape the page cannot use. */
export class AnswerShapeError extends Error {
  constructor() {
    super("The ZOVA API sent an answer the launcher cannot read.");
    this.name = "AnswerShapeError";
  }
}

type Fields = Record<string, unknown>;

/** A plain object (not a list). */
export function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A string field, else "". */
export function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A list field, else []. */
export function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** The strings of a list field. */
export function textsOf(value: unknown): string[] {
  return listOf(value).filter((entry): entry is string => typeof entry === "string");
}

/** A finite number field, else undefined. */
export function numberOf(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

function fail(): never {
  throw new AnswerShapeError();
}

function record(value: unknown): Fields {
  return isRecord(value) ? value : fail();
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : fail();
}

function count(value: unknown): number {
  const number = numberOf(value);
  return number === undefined || number < 0 ? fail() : number;
}

function optionalText(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function optionalTexts(value: unknown): string[] | undefined {
  return Array.isArray(value) ? textsOf(value) : undefined;
}

function labels(value: unknown): SteamLabel[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.filter(
    (entry): entry is SteamLabel =>
      isRecord(entry) && (typeof entry.id === "number" || typeof entry.id === "string") && typeof entry.name === "string",
  );
}

/** The entries of a list that `read` accepts. */
function entries<T>(value: unknown, read: (entry: unknown) => T | undefined): T[] {
  const out: T[] = [];
  for (const entry of list(value)) {
    const item = read(entry);
    if (item !== undefined) out.push(item);
  }
  return out;
}

/** Sets `key` to `value`, or drops it when `value` is undefined. */
function put(target: Fields, key: string, value: unknown) {
  if (value === undefined) delete target[key];
  else target[key] = value;
}

/** One catalog game: it needs a non-empty id and a title; other fields of the wrong type are dropped. */
export function catalogGameOf(value: unknown): CatalogGame | undefined {
  if (!isRecord(value) || typeof value.id !== "string" || value.id === "" || typeof value.title !== "string") return undefined;
  const game: Fields = { ...value, summary: textOf(value.summary), genre: textOf(value.genre) };
  put(game, "steamAppId", numberOf(value.steamAppId));
  put(game, "releaseYear", numberOf(value.releaseYear));
  put(game, "coverUrl", typeof value.coverUrl === "string" && value.coverUrl !== "" ? value.coverUrl : undefined);
  put(game, "contentType", value.contentType === "dlc" || value.contentType === "game" ? value.contentType : undefined);
  for (const key of ["metadataSource", "mediaSource", "coverAuthor"]) put(game, key, optionalText(value[key]));
  for (const key of ["genres", "developers", "publishers"]) put(game, key, optionalTexts(value[key]));
  for (const key of ["steamCategories", "steamTags"]) put(game, key, labels(value[key]));
  return game as unknown as CatalogGame;
}

export function readCatalogGames(value: unknown): CatalogGame[] {
  return entries(value, catalogGameOf);
}

export function readHealth(value: unknown): Health {
  const answer = record(value);
  return { ...answer, discordApplicationId: optionalText(answer.discordApplicationId) };
}

export function readSteamFeatured(value: unknown): SteamFeatured {
  const answer = record(value);
  return { curated: readCatalogGames(answer.curated), popular: readCatalogGames(answer.popular) };
}

export function readCatalogDetails(value: unknown): CatalogDetails {
  const details: Fields = { ...record(value) };
  put(details, "game", details.game === undefined ? undefined : catalogGameOf(details.game));
  put(details, "steamAppId", numberOf(details.steamAppId));
  put(details, "contentType", details.contentType === "dlc" || details.contentType === "game" ? details.contentType : undefined);
  for (const key of ["summary", "description"]) put(details, key, optionalText(details[key]));
  for (const key of ["developers", "publishers", "platforms"]) put(details, key, optionalTexts(details[key]));
  for (const key of ["steamCategories", "steamTags"]) put(details, key, labels(details[key]));
  for (const key of ["screenshots", "requirements", "dlcAppIds"]) put(details, key, Array.isArray(details[key]) ? details[key] : undefined);
  put(details, "baseGame", isRecord(details.baseGame) ? details.baseGame : undefined);
  return details as unknown as CatalogDetails;
}

export function readCatalogEnrichment(value: unknown): CatalogEnrichment {
  const answer = record(value);
  return { ...answer, games: readCatalogGames(answer.games) };
}

export function readAchievements(value: unknown): Achievement[] {
  return entries(value, (entry) =>
    isRecord(entry) && typeof entry.id === "string" && entry.id !== "" && typeof entry.name === "string"
      ? ({
          ...entry,
          description: optionalText(entry.description),
          iconUrl: optionalText(entry.iconUrl),
          globalPercent: numberOf(entry.globalPercent),
          hidden: entry.hidden === true,
        } as Achievement)
      : undefined,
  );
}

export function readLauncherSignIn(value: unknown): LauncherSignIn {
  const answer = record(value);
  const { id, secret, code } = answer;
  if (typeof id !== "string" || typeof secret !== "string" || typeof code !== "string") fail();
  return { id, secret, code, expiresInSeconds: count(answer.expiresInSeconds) };
}

export function readLauncherSignInPoll(value: unknown): LauncherSignInPoll {
  const answer = record(value);
  if (typeof answer.status !== "string") fail();
  return { status: answer.status, token: optionalText(answer.token) };
}

const FRIEND_STATUSES = new Set(["incoming", "outgoing", "friend"]);

export function readDashboard(value: unknown): Dashboard {
  const answer = record(value);
  const profile = record(answer.profile);
  if (typeof profile.displayName !== "string" || typeof profile.username !== "string") fail();
  const achievements = entries(answer.achievements, (entry) =>
    isRecord(entry) && typeof entry.id === "string" && typeof entry.name === "string"
      ? {
          id: entry.id,
          name: entry.name,
          description: textOf(entry.description),
          unlockedAt: typeof entry.unlockedAt === "string" && entry.unlockedAt !== "" ? entry.unlockedAt : null,
        }
      : undefined,
  );
  const friends = entries(answer.friends, (entry): Friend | undefined =>
    isRecord(entry) && typeof entry.id === "string" && typeof entry.username === "string" && FRIEND_STATUSES.has(entry.status as string)
      ? {
          id: entry.id,
          username: entry.username,
          displayName: typeof entry.displayName === "string" ? entry.displayName : entry.username,
          status: entry.status as Friend["status"],
        }
      : undefined,
  );
  return {
    profile: { displayName: profile.displayName, username: profile.username, createdAt: textOf(profile.createdAt) },
    achievements,
    friends,
  };
}

function appearanceImage(value: unknown): AppearanceImage | undefined {
  if (value === null) return null;
  if (!isRecord(value)) return undefined;
  if (value.source === "upload" && typeof value.dataUrl === "string") return { source: "upload", dataUrl: value.dataUrl };
  if (value.source === "steam" && (typeof value.id === "string" || typeof value.id === "number"))
    return { source: "steam", id: String(value.id) };
  return undefined;
}

export function readProfileAppearance(value: unknown): ProfileAppearance {
  const answer = record(value);
  const appearance: ProfileAppearance = {};
  for (const slot of ["avatar", "frame", "background", "banner"] as const) {
    const image = appearanceImage(answer[slot]);
    if (image !== undefined) appearance[slot] = image;
  }
  if (typeof answer.backgroundMotion === "boolean") appearance.backgroundMotion = answer.backgroundMotion;
  return appearance;
}

/** A Steam connection: it needs its Steam ID; fields of the wrong type read as absent. */
export function readSteamConnection(value: unknown): SteamConnection {
  const connection: Fields = { ...record(value) };
  if (typeof connection.steamId !== "string" || connection.steamId === "") fail();
  put(connection, "syncedAt", optionalText(connection.syncedAt));
  put(
    connection,
    "statisticsConfigured",
    typeof connection.statisticsConfigured === "boolean" ? connection.statisticsConfigured : undefined,
  );
  for (const key of ["profileSyncVersion", "ownedGames", "friendCount", "level"]) put(connection, key, numberOf(connection[key]));
  put(connection, "games", Array.isArray(connection.games) || connection.games === null ? connection.games : undefined);
  for (const key of ["issues", "badges", "inventory", "wishlist"])
    put(connection, key, Array.isArray(connection[key]) ? connection[key] : undefined);
  put(connection, "showcase", isRecord(connection.showcase) ? connection.showcase : undefined);
  return connection as unknown as SteamConnection;
}

/** The answer of the connection read: {connection} with a connection or null. */
export function readSteamConnectionAnswer(value: unknown): SteamConnection | null {
  const connection = record(value).connection;
  return connection === undefined || connection === null ? null : readSteamConnection(connection);
}

export function readSteamLink(value: unknown): { url: string } {
  const url = record(value).url;
  return typeof url === "string" ? { url } : fail();
}

export function readSteamProgress(value: unknown): SteamProgress {
  const achievements = entries(record(value).achievements, (entry) =>
    isRecord(entry) && typeof entry.id === "string"
      ? {
          id: entry.id,
          achieved: entry.achieved === true,
          ...(typeof entry.unlockedAt === "string" ? { unlockedAt: entry.unlockedAt } : {}),
        }
      : undefined,
  );
  return { achievements };
}

export function readSteamAchievementStatus(value: unknown): SteamAchievementStatus {
  const answer = record(value);
  const games = entries(answer.games, (entry) => {
    if (!isRecord(entry) || numberOf(entry.appId) === undefined) return undefined;
    const appId = entry.appId as number;
    return {
      appId,
      title: typeof entry.title === "string" ? entry.title : `Steam app ${appId}`,
      unlocked: numberOf(entry.unlocked) ?? 0,
      total: numberOf(entry.total) ?? 0,
    };
  });
  return {
    unlocked: count(answer.unlocked),
    totalAchievements: count(answer.totalAchievements),
    synced: count(answer.synced),
    totalGames: count(answer.totalGames),
    pending: count(answer.pending),
    unavailable: count(answer.unavailable),
    games,
  };
}

function idOrNull(value: unknown): string | null {
  if (typeof value === "string" && value !== "") return value;
  return typeof value === "number" ? String(value) : null;
}

export function readSteamShowcase(value: unknown): SteamShowcase {
  const answer = record(value);
  return { badgeId: idOrNull(answer.badgeId), backgroundId: idOrNull(answer.backgroundId) };
}

export function readWishlist(value: unknown): WishlistItem[] {
  return entries(value, (entry) =>
    isRecord(entry) && typeof entry.id === "string" && entry.id !== ""
      ? { id: entry.id, title: typeof entry.title === "string" ? entry.title : entry.id }
      : undefined,
  );
}
