// The storefront page's state inside the launcher frame: the game it shows (from the shown
// Discover games, the catalog list or the opened object, then the details), the library game
// it plays, its install candidate for the library's drops, and its backdrop.
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogDetails, CatalogGame, SteamConnection } from "../../shared/api/types";
import type { SteamPlayer } from "../../shared/achievements";
import { inDesktopShell, openExternalUrl } from "../../shared/bridge/bridge";
import { sourceSearchHost, steamStoreHost } from "../../shared/api/config";
import { catalogDetailsQuery } from "../common/queries";
import type { WishlistToggle } from "../common/accountQueries";
import { catalogGameCover } from "../common/covers";
import type { Library } from "../common/library";
import { catalogGames } from "../common/fields";
import type { ViewKey } from "../common/viewKeys";
import {
  alternativeCatalogId,
  checkingInstallation,
  isDlcPage,
  playtimeText,
  sourceSearchUrl,
  storefrontAppId,
  storefrontInstallCandidate,
  storefrontLibraryGame,
} from "./model";
import { deferredPart, VIEW_PENDING } from "../common/deferred";
import type { ArchiveRequest } from "../common/requests";
import type { LocalGame } from "../../shared/native";

// A deferred part (common/deferred): loaded after the first view, imported nowhere else.
const StorefrontPage = deferredPart(() => import("./StorefrontPage"), "StorefrontPage", VIEW_PENDING);

export interface StorefrontFrame {
  /** The open catalog game and the game it was reached from, or none. */
  open: { game: CatalogGame; parent: CatalogGame | null } | null;
  view: ViewKey;
  /** The library game whose page is selected in the Library view. */
  selectedGameId: string | null;
  backLabel: string;
  onBack: () => void;
  onOpenRelated: (game: CatalogGame) => void;
  client: ApiClient;
  catalogApi: CachedCatalog;
  catalogList: unknown;
  shownDiscoverGame: (id: string) => CatalogGame | undefined;
  library: Library;
  steamPlayer: SteamPlayer | null;
  steamConnection: SteamConnection | null | undefined;
  wishlistToggle: (wishId: string | undefined, shownId: string, title: string) => WishlistToggle | undefined;
  showError: (failure: unknown) => void;
}

export interface Storefront {
  /** The page, or null when no game is open. */
  content: ReactNode;
  /** The backdrop picture of the open page. */
  coverUrl: string | undefined;
  /** What a dropped archive installs as while the page is open. */
  installCandidate: ArchiveRequest | undefined;
}

function detailsOf(data: unknown): CatalogDetails | undefined {
  return typeof data === "object" && data !== null && !Array.isArray(data) ? (data as CatalogDetails) : undefined;
}

function gameOf(value: unknown): CatalogGame | undefined {
  return typeof value === "object" && value !== null && typeof (value as CatalogGame).id === "string" ? (value as CatalogGame) : undefined;
}

/** Opens an address in the user's browser; outside the shell a new window (null by design). */
function openOutside(url: string): Promise<void> {
  if (inDesktopShell) return openExternalUrl(url);
  window.open(url, "_blank", "noopener,noreferrer");
  return Promise.resolve();
}

export function useStorefront(frame: StorefrontFrame): Storefront {
  const { open, library, client } = frame;
  const list = catalogGames(frame.catalogList);
  const opened = open?.game ?? null;
  // The details key comes from the game as known before its details: keying it from the
  // details' own game would change the key as soon as they land.
  const base = opened ? (frame.shownDiscoverGame(opened.id) ?? list.find((game) => game.id === opened.id) ?? opened) : null;
  const detailsQuery = useQuery({
    ...catalogDetailsQuery(frame.catalogApi, base?.id ?? "", base?.metadataSource),
    enabled: base !== null,
  });
  if (!base) return { content: null, coverUrl: undefined, installCandidate: undefined };

  const details = detailsOf(detailsQuery.data);
  const game = gameOf(details?.game) ?? base;
  const loading = detailsQuery.isLoading;
  const dlc = isDlcPage(details, game);
  const appId = storefrontAppId(details, game);
  const alternativeId = alternativeCatalogId(game, details, list);
  const selected = frame.selectedGameId === null ? undefined : library.games?.find((local) => local.id === frame.selectedGameId);
  const openedFromLibrary = frame.view === "library" && open?.parent === null ? selected : undefined;
  const libraryGame: LocalGame | undefined = storefrontLibraryGame({
    game,
    details,
    appId,
    alternativeId,
    games: library.games,
    matches: library.matches,
    openedFromLibrary,
  });
  const candidate = storefrontInstallCandidate(game, details, appId, libraryGame);
  const coverUrl = catalogGameCover(client.gameCover, game);
  const wishId = appId !== undefined ? `steam:${appId}` : game.id;
  const wish = frame.wishlistToggle(wishId, game.id, typeof game.title === "string" ? game.title : "");
  const listEntry = list.find((entry) => entry.id === game.id);

  const content = (
    <StorefrontPage
      key={base.id}
      game={game}
      details={details}
      loading={loading}
      coverUrl={coverUrl}
      loadDlc={(signal) => frame.catalogApi.catalogDlc(game.id, signal)}
      onOpenRelated={frame.onOpenRelated}
      backLabel={frame.backLabel}
      onBack={frame.onBack}
      onImport={inDesktopShell && !dlc ? () => library.openImport({ title: game.title, catalogId: game.id }) : undefined}
      onArchive={inDesktopShell && candidate && !library.dialogOpen ? () => library.openArchive(candidate) : undefined}
      archiveImportOpen={library.archiveRequestSet}
      onPlay={
        libraryGame
          ? () => void library.launch(libraryGame, { game, listEntry, steamAppId: appId, libraryGameId: libraryGame.id })
          : undefined
      }
      playBusy={library.busy}
      localGameId={libraryGame?.id}
      playPhase={libraryGame ? library.phaseOf(libraryGame) : undefined}
      onSessionError={frame.showError}
      checkingInstallation={checkingInstallation({
        shell: inDesktopShell,
        dlc,
        libraryGame,
        libraryLoading: library.loading,
        detailsLoading: loading,
        games: library.games,
      })}
      loadAchievements={frame.catalogApi.gameAchievements}
      steamPlayer={frame.steamPlayer}
      onWishlist={wish?.toggle}
      wishlisted={wish?.wishlisted ?? false}
      onSteamStore={
        appId !== undefined ? () => void openOutside(`https://${steamStoreHost}/app/${appId}/`).catch(frame.showError) : undefined
      }
      sourceSearchUrl={sourceSearchUrl(appId, sourceSearchHost)}
      playtime={playtimeText(frame.steamConnection, appId)}
      onError={frame.showError}
    />
  );
  return { content, coverUrl, installCandidate: candidate };
}
