// A shelf of catalog games whose columns fill the rows evenly, and the details reads that
// replace Steam stubs with their catalog entries.
import { useEffect, useRef, useState } from "react";
import { useQueries } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogGame } from "../../shared/api/types";
import { CardGloss, CoverImage } from "../common/covers";
import { SHELF_CARD_WIDTH, shelfColumns } from "./model";

/** Each "steam:" game replaced by its loaded details' game; a failed read leaves it as it was. */
export function useShelfDetails(games: readonly CatalogGame[], catalog: CachedCatalog, enabled = true): CatalogGame[] {
  const steamGames = games.filter((game) => game.id.startsWith("steam:"));
  const results = useQueries({
    queries: steamGames.map((game) => ({
      queryKey: ["steam-shelf-details", game.id],
      enabled,
      staleTime: 1_800_000,
      queryFn: ({ signal }: { signal: AbortSignal }) => catalog.catalogDetails(game.id, signal),
    })),
  });
  const loaded = new Map<string, CatalogGame>();
  steamGames.forEach((game, index) => {
    const details = results[index]?.data?.game;
    if (details) loaded.set(game.id, details);
  });
  return games.map((game) => loaded.get(game.id) ?? game);
}

export interface SteamShelfProps {
  games: readonly CatalogGame[];
  cover: (game: CatalogGame) => string | undefined;
  onOpen: (game: CatalogGame) => void;
  onRemove?: (game: CatalogGame) => void;
}

export function SteamShelf({ games, cover, onOpen, onRemove }: SteamShelfProps) {
  const grid = useRef<HTMLUListElement>(null);
  const [layout, setLayout] = useState({ columns: 1, gap: 0 });
  useEffect(() => {
    const element = grid.current;
    // The room the shelf may take is its container's: the grid itself is capped below.
    const room = element?.parentElement;
    if (!element || !room) return;
    const measure = () => {
      const gap = parseFloat(getComputedStyle(element).columnGap) || 0;
      const columns = shelfColumns(room.getBoundingClientRect().width, gap, games.length);
      setLayout((current) => (current.columns === columns && current.gap === gap ? current : { columns, gap }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(room);
    return () => observer.disconnect();
  }, [games.length]);

  return (
    // Cards grow to fill their row, but never past half again their base width.
    <ul
      ref={grid}
      className="steam-shelf"
      style={{
        gridTemplateColumns: `repeat(${layout.columns}, minmax(0, 1fr))`,
        maxWidth: layout.columns * SHELF_CARD_WIDTH * 1.5 + (layout.columns - 1) * layout.gap,
      }}
    >
      {games.map((game) => {
        const url = cover(game);
        const genres = (game.genres ?? []).slice(0, 3).join(" · ");
        return (
          <li key={game.id} className="steam-shelf-card">
            <CardGloss url={url} />
            <button type="button" className="steam-shelf-open" aria-label={`Open ${game.title}`} onClick={() => onOpen(game)}>
              <span className="steam-shelf-cover">
                <CoverImage url={url} />
              </span>
              <strong>{game.title}</strong>
              {genres && <small>{genres}</small>}
            </button>
            {onRemove && (
              <button
                type="button"
                className="steam-shelf-remove"
                title="Remove from wishlist"
                aria-label={`Remove ${game.title} from wishlist`}
                onClick={() => onRemove(game)}
              >
                <Trash2 size={16} aria-hidden="true" />
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
