// The profile's derived data: art slots and their pictures, initials, the metrics
// and the recent-activity list the frame builds for the Account tab.
import type { AppearanceImage, CatalogGame, ProfileAppearance, SteamConnection } from "../../shared/api/types";
import type { LocalGame } from "../../shared/native";
import { gamesOf, steamStub, type ArtMotion, type InventoryItem } from "../common/steamConnection";

export type ArtSlot = "avatar" | "frame" | "background" | "banner";

export const ART_SLOTS: ReadonlyArray<{ slot: ArtSlot; label: string }> = [
  { slot: "avatar", label: "Profile picture" },
  { slot: "frame", label: "Picture frame" },
  { slot: "background", label: "Profile background" },
  { slot: "banner", label: "Profile banner" },
];

export interface ResolvedArt {
  url: string;
  motion?: ArtMotion;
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

export function resolveProfileArt(
  entry: AppearanceImage | undefined,
  slot: ArtSlot,
  inventory: readonly InventoryItem[],
): ResolvedArt | undefined {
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
export function bannerEntry(
  appearance: ProfileAppearance | undefined,
  steamBannerId: string | null | undefined,
  inventory: readonly InventoryItem[],
): AppearanceImage | undefined {
  if (appearance && Object.hasOwn(appearance, "banner")) return appearance.banner ?? undefined;
  if (!steamBannerId) return undefined;
  const item = inventory.find((candidate) => candidate.id === steamBannerId);
  return item && item.backgroundUrl ? { source: "steam", id: item.id } : undefined;
}

/** The first two characters (code points) of the trimmed name, in upper case. */
export function initials(name: string): string {
  return Array.from(name.trim()).slice(0, 2).join("").toUpperCase();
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
    metrics.push({
      scope: "device",
      label: "Played in ZOVA",
      value: count(library.filter((g) => g.lastPlayedAt !== null && g.lastPlayedAt !== undefined).length),
    });
    metrics.push({ scope: "device", label: "Favorites", value: count(library.filter((g) => g.favorite).length) });
  }
  if (inShell && typeof steamInstalled === "number")
    metrics.push({ scope: "device", label: "Steam installs", value: count(steamInstalled) });
  if (connection) {
    const numeric = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : undefined);
    const owned = numeric(connection.ownedGames);
    const friends = numeric(connection.friendCount);
    const level = numeric(connection.level);
    if (owned !== undefined) metrics.push({ scope: "steam", label: "Steam games owned", value: count(owned) });
    if (friends !== undefined) metrics.push({ scope: "steam", label: "Steam friends", value: count(friends) });
    if (level !== undefined) metrics.push({ scope: "steam", label: "Steam level", value: count(level) });
    if (achievementStatus && achievementStatus.synced !== 0)
      metrics.push({ scope: "steam", label: "Steam achievements", value: count(achievementStatus.unlocked) });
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
    entries.push({
      id: `local:${game.id}`,
      title: game.title,
      coverUrl: localCover(game),
      source: "ZOVA",
      playedAt: game.lastPlayedAt * 1000,
      target: { kind: "library", game },
    });
  }
  for (const game of gamesOf(connection) ?? []) {
    const parsed = game.lastPlayedAt ? Date.parse(game.lastPlayedAt) : NaN;
    const playedAt = Number.isFinite(parsed) && parsed > 0 ? parsed : undefined;
    const recent = game.recentMinutes ?? 0;
    if (playedAt === undefined && recent === 0) continue;
    const stub = steamStub(game.appId, game.title);
    entries.push({
      id: stub.id,
      title: game.title,
      coverUrl: catalogCover(stub.id),
      source: "Steam",
      playedAt,
      recentMinutes: game.recentMinutes,
      target: { kind: "catalog", game: stub },
    });
  }
  // Array.prototype.sort is stable: equal entries keep local-then-Steam order.
  return entries.sort((a, b) => (b.playedAt ?? -Infinity) - (a.playedAt ?? -Infinity) || 0);
}
