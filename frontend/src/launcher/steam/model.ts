// The Steam views' derived data: playtime by genre, the shelf's column count, the personal pick.
import type { CatalogGame } from "../../shared/api/types";
import type { SteamGame } from "../common/steamConnection";

/** Minutes per genre, each game's minutes shared evenly by its genres; totals above 0, largest first. */
export function genrePlaytime(games: readonly SteamGame[]): Array<{ genre: string; total: number }> {
  const totals = new Map<string, number>();
  for (const game of games) {
    const genres = game.genres ?? [];
    if (genres.length === 0) continue;
    const share = game.minutes / genres.length;
    for (const genre of new Set(genres)) totals.set(genre, (totals.get(genre) ?? 0) + share);
  }
  return [...totals]
    .filter(([, total]) => total > 0)
    .map(([genre, total]) => ({ genre, total }))
    .sort((a, b) => b.total - a.total);
}

export const SHELF_CARD_WIDTH = 176;

/** Columns that fill a shelf's rows evenly: five cards where four fit make rows of three and two. */
export function shelfColumns(width: number, gap: number, count: number): number {
  if (count <= 0 || !Number.isFinite(width)) return 1;
  const fit = Math.max(1, Math.floor((width + gap) / (SHELF_CARD_WIDTH + gap)));
  const rows = Math.ceil(count / fit);
  return Math.ceil(count / rows);
}

export interface PickInput {
  curated: readonly CatalogGame[];
  ownedIds: ReadonlySet<string>;
  wishlistIds: ReadonlySet<string>;
  weights: ReadonlyMap<string, number>;
}

/** Curated games neither owned nor on the Steam wishlist, scored by their genres' weights; the first eight. */
export function pickedForYou({ curated, ownedIds, wishlistIds, weights }: PickInput): CatalogGame[] {
  return curated
    .filter((game) => !ownedIds.has(game.id) && !wishlistIds.has(game.id))
    .map((game, index) => ({
      game,
      index,
      score: [...new Set(game.genres ?? [])].reduce((sum, genre) => sum + (weights.get(genre) ?? 0), 0),
    }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .slice(0, 8)
    .map((entry) => entry.game);
}
