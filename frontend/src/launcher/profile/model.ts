// The profile's derived data: art slots and their pictures, initials, badge names, the metrics
// and the recent-activity list the frame builds for the Account tab.
import type { AppearanceImage, CatalogGame, ProfileAppearance, SteamConnection } from "../../shared/api/types";
import type { LocalGame } from "../../shared/native";

export type ArtSlot = "avatar" | "frame" | "background" | "banner";

export const ART_SLOTS: ReadonlyArray<{ slot: ArtSlot; label: string }> = [
  { slot: "avatar", label: "Profile picture" },
  { slot: "frame", label: "Picture frame" },
  { slot: "background", label: "Profile background" },
  { slot: "banner", label: "Profile banner" },
];

export type ArtMotion = { kind: "video"; webmUrl?: string; mp4Url?: string } | { kind: "image"; url: string };

export interface InventoryItem {
  id: string;
  name: string;
  type?: string;
  amount?: number;
  iconUrl?: string;
  avatarUrl?: string;
  frameUrl?: string;
  backgroundUrl?: string;
  miniBackgroundUrl?: string;
  motion?: ArtMotion;
}

export interface SteamBadge {
  id: string;
  badgeId: string | number;
  appId?: number;
  name?: string;
  foil?: boolean;
  level?: number;
  xp?: number;
  iconUrl?: string;
}

export interface SteamGame {
  appId: number;
  title: string;
  minutes: number;
  recentMinutes?: number;
  lastPlayedAt?: string;
  genres?: string[];
}

export interface ResolvedArt {
  url: string;
  motion?: ArtMotion;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function motionOf(value: unknown): ArtMotion | undefined {
  if (value === null || typeof value !== "object") return undefined;
  const m = value as Record<string, unknown>;
  if (m.kind === "image" && text(m.url)) return { kind: "image", url: m.url as string };
  if (m.kind === "video" && (text(m.webmUrl) || text(m.mp4Url))) return { kind: "video", webmUrl: text(m.webmUrl), mp4Url: text(m.mp4Url) };
  return undefined;
}

/** The connection's inventory items with an id and a name; anything else is left out. */
export function inventoryOf(connection: SteamConnection | null | undefined): InventoryItem[] {
  const list = connection?.inventory;
  if (!Array.isArray(list)) return [];
  const items: InventoryItem[] = [];
  for (const raw of list) {
    if (raw === null || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.id !== "string" && typeof r.id !== "number") continue;
    items.push({
      id: String(r.id),
      name: typeof r.name === "string" ? r.name : String(r.id),
      type: text(r.type),
      amount: typeof r.amount === "number" ? r.amount : undefined,
      iconUrl: text(r.iconUrl),
      avatarUrl: text(r.avatarUrl),
      frameUrl: text(r.frameUrl),
      backgroundUrl: text(r.backgroundUrl),
      miniBackgroundUrl: text(r.miniBackgroundUrl),
      motion: motionOf(r.motion),
    });
  }
  return items;
}

/** The connection's badges with an id; anything else is left out. */
export function badgesOf(connection: SteamConnection | null | undefined): SteamBadge[] {
  const list = connection?.badges;
  if (!Array.isArray(list)) return [];
  const badges: SteamBadge[] = [];
  for (const raw of list) {
    if (raw === null || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.id !== "string" && typeof r.id !== "number") continue;
    badges.push({
      id: String(r.id),
      badgeId: typeof r.badgeId === "number" || typeof r.badgeId === "string" ? r.badgeId : String(r.id),
      appId: typeof r.appId === "number" ? r.appId : undefined,
      name: text(r.name),
      foil: r.foil === true,
      level: typeof r.level === "number" ? r.level : undefined,
      xp: typeof r.xp === "number" ? r.xp : undefined,
      iconUrl: text(r.iconUrl),
    });
  }
  return badges;
}

/** The connection's games list, or null before a library sync. */
export function gamesOf(connection: SteamConnection | null | undefined): SteamGame[] | null {
  const list = connection?.games;
  if (!Array.isArray(list)) return null;
  const games: SteamGame[] = [];
  for (const raw of list) {
    if (raw === null || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.appId !== "number") continue;
    games.push({
      appId: r.appId,
      title: typeof r.title === "string" ? r.title : `Steam app ${r.appId}`,
      minutes: typeof r.minutes === "number" ? r.minutes : 0,
      recentMinutes: typeof r.recentMinutes === "number" ? r.recentMinutes : undefined,
      lastPlayedAt: text(r.lastPlayedAt),
      genres: Array.isArray(r.genres) ? r.genres.filter((g): g is string => typeof g === "string") : undefined,
    });
  }
  return games;
}

/** The showcase's badge and background ids (either may be null). */
export function showcaseOf(connection: SteamConnection | null | undefined): { badgeId: string | null; backgroundId: string | null } {
  const s = connection?.showcase;
  if (s === null || typeof s !== "object") return { badgeId: null, backgroundId: null };
  const r = s as Record<string, unknown>;
  const id = (v: unknown) => (typeof v === "string" && v !== "" ? v : typeof v === "number" ? String(v) : null);
  return { badgeId: id(r.badgeId), backgroundId: id(r.backgroundId) };
}

export function inventoryArtUrl(item: InventoryItem, slot: ArtSlot): string | undefined {
  switch (slot) {
    case "avatar":
      return item.avatarUrl;
    case "frame":
      return item.frameUrl;
    case "background":
      return item.backgroundUrl;
    case "banner":
      return item.miniBackgroundUrl ?? item.backgroundUrl;
  }
}

export function resolveProfileArt(entry: AppearanceImage | undefined, slot: ArtSlot, inventory: readonly InventoryItem[]): ResolvedArt | undefined {
  if (!entry) return undefined;
  if (entry.source === "upload") return typeof entry.dataUrl === "string" && entry.dataUrl !== "" ? { url: entry.dataUrl } : undefined;
  if (entry.source === "steam") {
    const item = inventory.find((candidate) => candidate.id === String(entry.id));
    const url = item && inventoryArtUrl(item, slot);
    return url ? { url, motion: item.motion } : undefined;
  }
  return undefined;
}

/** The banner entry: the appearance's own key wins (an explicit null means none), else the showcase background. */
export function bannerEntry(appearance: ProfileAppearance | undefined, steamBannerId: string | null | undefined, inventory: readonly InventoryItem[]): AppearanceImage | undefined {
  if (appearance && Object.hasOwn(appearance, "banner")) return appearance.banner ?? undefined;
  if (!steamBannerId) return undefined;
  const item = inventory.find((candidate) => candidate.id === steamBannerId);
  return item && item.backgroundUrl ? { source: "steam", id: item.id } : undefined;
}

/** The first two characters (code points) of the trimmed name, in upper case. */
export function initials(name: string): string {
  return Array.from(name.trim()).slice(0, 2).join("").toUpperCase();
}

export function steamBadgeName(badge: SteamBadge, games: readonly SteamGame[] | null): string {
  if (badge.name) return badge.name;
  const game = badge.appId === undefined ? undefined : games?.find((candidate) => candidate.appId === badge.appId);
  if (game) return `${game.title}${badge.foil ? " foil badge" : " badge"}`;
  return `Steam badge #${badge.badgeId}`;
}

/** The catalog stub that opens a Steam game's storefront page. */
export function steamStub(appId: number, title?: string): CatalogGame {
  return { id: `steam:${appId}`, title: title ?? `Steam app ${appId}`, summary: "", genre: "", metadataSource: "Steam" };
}

// ---- Metrics and activity ---------------------------------------------------------------------

export interface Metric {
  scope: "device" | "steam";
  label: string;
  value: string;
}

export interface MetricInput {
  inShell: boolean;
  library: readonly LocalGame[] | undefined;
  steamInstalled: number | null | undefined;
  connection: SteamConnection | null | undefined;
  achievementStatus: { unlocked: number; synced: number } | undefined;
  count: (n: number) => string;
  hours: (h: number) => string;
}

export function buildMetrics({ inShell, library, steamInstalled, connection, achievementStatus, count, hours }: MetricInput): Metric[] {
  const metrics: Metric[] = [];
  if (inShell && library) {
    metrics.push({ scope: "device", label: "Installed in ZOVA", value: count(library.length) });
    metrics.push({ scope: "device", label: "Played in ZOVA", value: count(library.filter((g) => g.lastPlayedAt !== null && g.lastPlayedAt !== undefined).length) });
    metrics.push({ scope: "device", label: "Favorites", value: count(library.filter((g) => g.favorite).length) });
  }
  if (inShell && typeof steamInstalled === "number") metrics.push({ scope: "device", label: "Steam installs", value: count(steamInstalled) });
  if (connection) {
    const numeric = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);
    const owned = numeric(connection.ownedGames);
    const friends = numeric(connection.friendCount);
    const level = numeric(connection.level);
    if (owned !== undefined) metrics.push({ scope: "steam", label: "Steam games owned", value: count(owned) });
    if (friends !== undefined) metrics.push({ scope: "steam", label: "Steam friends", value: count(friends) });
    if (level !== undefined) metrics.push({ scope: "steam", label: "Steam level", value: count(level) });
    if (achievementStatus && achievementStatus.synced !== 0) metrics.push({ scope: "steam", label: "Steam achievements", value: count(achievementStatus.unlocked) });
    const games = gamesOf(connection);
    if (games) metrics.push({ scope: "steam", label: "Steam playtime", value: hours(games.reduce((sum, g) => sum + g.minutes, 0) / 60) });
  }
  return metrics;
}

export interface ActivityEntry<G = unknown> {
  id: string;
  title: string;
  coverUrl: string | undefined;
  source: "ZOVA" | "Steam";
  playedAt?: number;
  recentMinutes?: number;
  /** What opening the entry opens: a library game or a Steam catalog stub. */
  target: { kind: "library"; game: G } | { kind: "catalog"; game: CatalogGame };
}

export function buildActivity(
  library: readonly LocalGame[] | undefined,
  connection: SteamConnection | null | undefined,
  localCover: (game: LocalGame) => string | undefined,
  catalogCover: (id: string) => string | undefined,
): ActivityEntry<LocalGame>[] {
  const entries: ActivityEntry<LocalGame>[] = [];
  for (const game of library ?? []) {
    if (typeof game.lastPlayedAt !== "number") continue;
    entries.push({ id: `local:${game.id}`, title: game.title, coverUrl: localCover(game), source: "ZOVA", playedAt: game.lastPlayedAt * 1000, target: { kind: "library", game } });
  }
  for (const game of gamesOf(connection) ?? []) {
    const parsed = game.lastPlayedAt ? Date.parse(game.lastPlayedAt) : NaN;
    const playedAt = Number.isFinite(parsed) && parsed > 0 ? parsed : undefined;
    const recent = game.recentMinutes ?? 0;
    if (playedAt === undefined && recent === 0) continue;
    const stub = steamStub(game.appId, game.title);
    entries.push({ id: stub.id, title: game.title, coverUrl: catalogCover(stub.id), source: "Steam", playedAt, recentMinutes: game.recentMinutes, target: { kind: "catalog", game: stub } });
  }
  // Array.prototype.sort is stable: equal entries keep local-then-Steam order.
  return entries.sort((a, b) => (b.playedAt ?? -Infinity) - (a.playedAt ?? -Infinity) || 0);
}
