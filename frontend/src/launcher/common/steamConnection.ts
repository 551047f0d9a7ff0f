// The readers of the account's Steam connection, for the profile and the Steam views: its
// inventory, badges, games and showcase, each entry checked field by field, a badge's shown name
// and the catalog stub of a Steam game.
import type { CatalogGame, SteamConnection } from "../../shared/api/types";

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
