// The Steam Store view (Steam charts and a personal pick) and the Wishlist view.
import { useMemo, useRef, useState } from "react";
import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import { Bookmark, Gamepad2 } from "lucide-react";
import type { ApiClient } from "../../shared/api/client";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogGame, SteamConnection, WishlistItem } from "../../shared/api/types";
import { catalogGameCover } from "../common/covers";
import { CoverWall } from "../common/coverWall";
import { gamesOf, steamStub } from "../common/steamConnection";
import { genrePlaytime, pickedForYou } from "./model";
import { SteamShelf, useShelfDetails } from "./SteamShelf";
import { useFocusFollows } from "../../shared/keptFocus";
import "./steam.css";

function steamWishlistIds(connection: SteamConnection | null | undefined): number[] {
  const list = connection?.wishlist;
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry) =>
    entry !== null && typeof entry === "object" && typeof (entry as { appId?: unknown }).appId === "number"
      ? [(entry as { appId: number }).appId]
      : [],
  );
}

/** A shelf game's cover address, or none. */
function coverOf(api: ApiClient) {
  return (game: CatalogGame) => catalogGameCover(api.gameCover, game);
}

/** A read that has not answered yet, or failed: its status text, or its failure with "Retry". */
function Unsettled({ query, loading, failed }: { query: { isError: boolean; refetch: () => unknown }; loading: string; failed: string }) {
  if (!query.isError) {
    return (
      <p className="profile-muted" role="status">
        {loading}
      </p>
    );
  }
  return (
    <p className="profile-error" role="alert">
      {failed}{" "}
      <button type="button" className="text-button" onClick={() => void query.refetch()}>
        Retry
      </button>
    </p>
  );
}

interface ShelfProps {
  title: string;
  note?: string;
  /** Focus that follows the shelf's cards (useFocusFollows); its heading then takes the focus from script. */
  follows?: ReturnType<typeof useFocusFollows<HTMLElement>>;
  children: React.ReactNode;
}

function Shelf({ title, note, follows, children }: ShelfProps) {
  const id = `steam-shelf-${title.toLowerCase().replace(/[^a-z]+/g, "-")}`;
  return (
    <section className="steam-shelf-section" aria-labelledby={id} {...follows}>
      <h2 id={id} tabIndex={follows ? -1 : undefined}>
        {title}
      </h2>
      {note && <p className="profile-muted">{note}</p>}
      {children}
    </section>
  );
}

export interface SteamStoreViewProps {
  api: ApiClient;
  catalog: CachedCatalog;
  connection: SteamConnection | null | undefined;
  onOpen: (game: CatalogGame) => void;
}

export function SteamStoreView({ api, catalog, connection, onOpen }: SteamStoreViewProps) {
  const featured = useQuery({
    queryKey: ["steam-featured"],
    staleTime: 900_000,
    queryFn: ({ signal }) => catalog.steamFeatured(signal),
  });
  const games = gamesOf(connection);
  const wishIds = steamWishlistIds(connection);
  const curatedRaw = featured.data?.curated ?? [];
  const curated = useShelfDetails(curatedRaw, catalog, (games !== null && games.length > 0) || wishIds.length > 0);
  const playtime = useMemo(() => genrePlaytime(games ?? []), [games]);
  const wishStubs = useMemo(() => wishIds.slice(0, 6).map((appId) => steamStub(appId)), [wishIds.join(",")]); // eslint-disable-line react-hooks/exhaustive-deps
  const wishDetails = useShelfDetails(wishStubs, catalog, playtime.length === 0 && wishStubs.length > 0);
  const fromPlaytime = playtime.length > 0;
  const weights = new Map<string, number>();
  if (fromPlaytime) for (const { genre, total } of playtime) weights.set(genre, total);
  else for (const game of wishDetails) for (const genre of game.genres ?? []) weights.set(genre, (weights.get(genre) ?? 0) + 1);
  const picks = pickedForYou({
    curated,
    ownedIds: new Set((games ?? []).map((game) => `steam:${game.appId}`)),
    wishlistIds: new Set(wishIds.map((appId) => `steam:${appId}`)),
    weights,
  });
  const popular = featured.data?.popular ?? [];
  const newest = curated.slice(0, 12);
  const cover = coverOf(api);
  const wall = [...picks, ...popular, ...newest].map(cover);

  return (
    <section className="view-stack steam-store" aria-labelledby="steam-store-title">
      <CoverWall urls={wall} />
      <header className="page-title">
        <h1 id="steam-store-title">
          <Gamepad2 size={28} aria-hidden="true" /> Steam Store
        </h1>
        <p>Explore Steam charts and recommendations in ZOVA.</p>
      </header>
      {featured.isPending || featured.isError ? (
        <Unsettled query={featured} loading="Loading Steam charts…" failed="Steam charts are temporarily unavailable." />
      ) : (
        <>
          {picks.length > 0 && (
            <Shelf
              title="Picked for you"
              note={fromPlaytime ? "Matches genres you spend time playing." : "Matches genres from your Steam wishlist."}
            >
              <SteamShelf games={picks} cover={cover} onOpen={onOpen} />
            </Shelf>
          )}
          <Shelf title="Popular on Steam">
            <SteamShelf games={popular} cover={cover} onOpen={onOpen} />
          </Shelf>
          <Shelf title="Featured and new">
            <SteamShelf games={newest} cover={cover} onOpen={onOpen} />
          </Shelf>
        </>
      )}
    </section>
  );
}

export interface WishlistViewProps {
  api: ApiClient;
  catalog: CachedCatalog;
  token: string | null;
  connection: SteamConnection | null | undefined;
  wishes: UseQueryResult<WishlistItem[]>;
  onOpen: (game: CatalogGame) => void;
  onRemove: (id: string) => void;
  onSignIn: () => void;
}

export function WishlistView({ api, catalog, token, connection, wishes, onOpen, onRemove, onSignIn }: WishlistViewProps) {
  const [shown, setShown] = useState(12);
  const saved = useMemo(
    () =>
      (wishes.data ?? []).slice(0, shown).map((entry): CatalogGame => ({
        id: entry.id,
        title: entry.title,
        summary: "",
        genre: "",
        ...(entry.id.startsWith("steam:") ? {} : { coverUrl: "cover" }),
      })),
    [wishes.data, shown],
  );
  const savedGames = useShelfDetails(saved, catalog, token !== null);
  const steamIds = steamWishlistIds(connection);
  const imported = useMemo(() => steamIds.slice(0, shown).map((appId) => steamStub(appId)), [steamIds.join(","), shown]); // eslint-disable-line react-hooks/exhaustive-deps
  const importedGames = useShelfDetails(imported, catalog, token !== null && !!connection);
  const cover = coverOf(api);
  // A removed game's card goes with its button: the focus goes to the remove button of the card now
  // at its place (else of the last card), else to the shelf's heading.
  const removedAt = useRef(0);
  const savedShelf = useFocusFollows<HTMLElement>((section) => {
    const buttons = [...section.querySelectorAll<HTMLElement>(".steam-shelf-remove")];
    return buttons[Math.min(removedAt.current, buttons.length - 1)] ?? section.querySelector<HTMLElement>("h2");
  });

  const header = (
    <header className="page-title">
      <h1 id="wishlist-title">
        <Bookmark size={28} aria-hidden="true" /> Wishlist
      </h1>
      <p>Games saved in ZOVA and imported from Steam.</p>
    </header>
  );
  if (token === null) {
    return (
      <section className="view-stack" aria-labelledby="wishlist-title">
        {header}
        <div>
          <button type="button" className="button primary" onClick={onSignIn}>
            Sign in to manage your wishlist
          </button>
        </div>
      </section>
    );
  }
  const wall = [...savedGames, ...(connection ? importedGames : [])].map(cover);
  const more = (wishes.data?.length ?? 0) > shown || (connection ? steamIds.length > shown : false);
  return (
    <section className="view-stack" aria-labelledby="wishlist-title">
      <CoverWall urls={wall} />
      {header}
      <Shelf title="Saved in ZOVA" follows={savedShelf}>
        {wishes.isPending || wishes.isError ? (
          <Unsettled query={wishes} loading="Loading saved games…" failed="Saved games are unavailable." />
        ) : savedGames.length === 0 ? (
          <p className="profile-muted">Save a game from its storefront to add it here.</p>
        ) : (
          <SteamShelf
            games={savedGames}
            cover={cover}
            onOpen={onOpen}
            onRemove={(game) => {
              removedAt.current = savedGames.indexOf(game);
              onRemove(saved[savedGames.indexOf(game)]?.id ?? game.id);
            }}
          />
        )}
      </Shelf>
      {connection && (
        <Shelf title="Imported from Steam">
          {importedGames.length > 0 ? (
            <SteamShelf games={importedGames} cover={cover} onOpen={onOpen} />
          ) : (
            <p className="profile-muted">
              {Array.isArray(connection.wishlist)
                ? "Your Steam wishlist is empty."
                : "Use Sync Steam in your profile to import your wishlist."}
            </p>
          )}
        </Shelf>
      )}
      {more && (
        <button type="button" className="text-button" onClick={() => setShown((n) => n + 12)}>
          Show more games
        </button>
      )}
    </section>
  );
}
