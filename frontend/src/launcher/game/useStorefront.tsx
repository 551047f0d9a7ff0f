// The storefront page's state inside the launcher frame: what the open page shows, the
// library game it plays, its install candidate for the library's drops, and its backdrop.
import type { ReactNode } from "react";
import type { ApiClient } from "../../shared/api/client";
import type { CatalogGame } from "../../shared/api/types";
import { catalogGameCover } from "../library/covers";
import type { Library } from "../library/controller";
import type { ArchiveRequest } from "../library/types";
import { StorefrontPage } from "./StorefrontPage";

export interface StorefrontFrame {
  /** The open catalog game, or none. */
  game: CatalogGame | null;
  backLabel: string;
  onBack: () => void;
  client: ApiClient;
  library: Library;
}

export interface Storefront {
  /** The page, or null when no game is open. */
  content: ReactNode;
  /** The backdrop picture of the open page. */
  coverUrl: string | undefined;
  /** What a dropped archive installs as while the page is open. */
  installCandidate: ArchiveRequest | undefined;
}

/** The page's install candidate: a game that is not DLC and not in the library yet. */
export function storefrontInstallCandidate(game: CatalogGame | null, library: Pick<Library, "games" | "matches">): ArchiveRequest | undefined {
  if (!game || game.contentType === "dlc") return undefined;
  const appId = typeof game.steamAppId === "number" && game.steamAppId > 0 ? game.steamAppId : undefined;
  const catalogId = appId !== undefined ? `steam:${appId}` : game.id;
  const inLibrary = (library.games ?? []).some(
    (local) => local.catalogId === game.id || local.catalogId === catalogId || library.matches.get(local.id)?.id === game.id,
  );
  return inLibrary ? undefined : { title: game.title, catalogId, fromStorefront: true };
}

export function useStorefront({ game, backLabel, onBack, client, library }: StorefrontFrame): Storefront {
  if (!game) return { content: null, coverUrl: undefined, installCandidate: undefined };
  return {
    content: <StorefrontPage key={game.id} game={game} backLabel={backLabel} onBack={onBack} />,
    coverUrl: catalogGameCover(client.gameCover, game),
    installCandidate: storefrontInstallCandidate(game, library),
  };
}
