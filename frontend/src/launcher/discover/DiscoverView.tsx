import { Gamepad2 } from "lucide-react";
import type { UseQueryResult } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import type { CatalogGame } from "../../shared/api/types";
import { errorText } from "../../shared/bridge/bridge";

export interface DiscoverViewProps {
  client: ApiClient;
  catalog: UseQueryResult<CatalogGame[]>;
  search: string;
  onOpen: (game: CatalogGame) => void;
}

function matches(game: CatalogGame, search: string): boolean {
  const needle = search.trim().toLocaleLowerCase();
  return needle === "" || game.title.toLocaleLowerCase().includes(needle);
}

/** The Discover view: the catalog as a grid of cards. */
export function DiscoverView({ client, catalog, search, onOpen }: DiscoverViewProps) {
  const games = Array.isArray(catalog.data) ? catalog.data.filter((game) => matches(game, search)) : [];
  return (
    <section className="view-stack" aria-labelledby="discover-title">
      <header className="page-title">
        <h1 id="discover-title">Discover</h1>
        <p>Find your next game in the ZOVA catalog.</p>
      </header>
      {catalog.isPending && !catalog.isError && (
        <p className="profile-muted" role="status">
          Loading the catalog…
        </p>
      )}
      {catalog.isError && (
        <div className="empty-state" role="alert">
          <h2>The catalog is unavailable</h2>
          <p>{errorText(catalog.error)}</p>
        </div>
      )}
      {games.length > 0 && (
        <div className="catalog-grid">
          {games.map((game) => {
            const cover = client.gameCover(game);
            return (
              <article key={game.id} className="game-card catalog-card">
                <button type="button" id={`catalog-card-${game.id}`} className="catalog-card-button" onClick={() => onOpen(game)}>
                  {cover ? (
                    <img className="catalog-art" src={cover} alt="" loading="lazy" referrerPolicy="no-referrer" />
                  ) : (
                    <span className="catalog-art" style={{ display: "grid", placeItems: "center" }} aria-hidden="true">
                      <Gamepad2 size={28} />
                    </span>
                  )}
                  <span className="catalog-body">
                    <span className="catalog-title">{game.title}</span>
                    <span className="catalog-meta">
                      {[game.genre, game.releaseYear].filter((part) => part !== undefined && part !== "").join(" · ")}
                    </span>
                    <span className="catalog-summary">{game.summary}</span>
                  </span>
                </button>
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
