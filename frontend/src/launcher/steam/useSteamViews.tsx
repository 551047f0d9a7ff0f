// The Steam views inside the launcher frame: the connection's updates (`onConnection`), the
// one-time Steam profile sync, whether the Steam Store view is offered, and the contents of the
// Wishlist view, the Steam Store view and the profile's "Steam & stats" tab.
import { useCallback, useEffect, useRef, type ReactNode } from "react";
import { useQuery, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import { readCatalogCache, type CachedCatalog } from "../../shared/api/cache";
import { readSteamFeatured } from "../../shared/api/answers";
import type { CatalogGame, SteamAchievementStatus, SteamConnection } from "../../shared/api/types";
import { inDesktopShell } from "../../shared/bridge/bridge";
import { useAccountWishlist } from "../common/accountQueries";
import { deferredPart, VIEW_PENDING } from "../common/deferred";

// Deferred parts (common/deferred): loaded after the first view, imported nowhere else.
const SteamView = deferredPart(() => import("./SteamView"), "SteamView", VIEW_PENDING);
const SteamStoreView = deferredPart(() => import("./SteamViews"), "SteamStoreView", VIEW_PENDING);
const WishlistView = deferredPart(() => import("./SteamViews"), "WishlistView", VIEW_PENDING);

export interface SteamViewsFrame {
  client: ApiClient;
  catalog: CachedCatalog;
  token: string | null;
  /** The account's Steam connection entry: data undefined until read, null when none is linked. */
  connection: UseQueryResult<SteamConnection | null, unknown>;
  achievementStatus: UseQueryResult<SteamAchievementStatus>;
  /** True while the profile view shows (any tab). */
  profileShown: boolean;
  /** True while the API health call has failed. */
  apiDown: boolean;
  onOpen: (game: CatalogGame) => void;
  onSignIn: () => void;
  showError: (failure: unknown) => void;
}

export interface SteamViews {
  /** Whether the Steam Store view is offered. */
  storePresent: boolean;
  storeContent: ReactNode;
  wishlistContent: ReactNode;
  steamTabContent: ReactNode;
  /** Stores a new connection (or null) for the token it was read with. */
  onConnection: (connection: SteamConnection | null, forToken: string) => Promise<void>;
}

export function useSteamViews(frame: SteamViewsFrame): SteamViews {
  const {
    client,
    catalog,
    token,
    connection: connectionQuery,
    achievementStatus,
    profileShown,
    apiDown,
    onOpen,
    onSignIn,
    showError,
  } = frame;
  const queryClient = useQueryClient();
  const connection = connectionQuery.data;
  const currentToken = useRef(token);
  currentToken.current = token;

  const onConnection = useCallback(
    async (next: SteamConnection | null, forToken: string) => {
      // A late answer must never land in another account.
      if (currentToken.current !== forToken) return;
      await queryClient.cancelQueries({ queryKey: ["steam-connection", forToken] });
      queryClient.setQueryData(["steam-connection", forToken], next);
      void queryClient.invalidateQueries({ queryKey: ["steam-achievement-sync", forToken] });
      if (next === null) queryClient.removeQueries({ queryKey: ["steam-player-progress"] });
    },
    [queryClient],
  );

  // The one-time Steam profile sync: each token and Steam ID at most once in the page's life.
  const synced = useRef<string | null>(null);
  useEffect(() => {
    if (!profileShown || token === null || !connection || (connection.profileSyncVersion ?? 0) >= 3) return;
    const key = `${token}:${connection.steamId}:3`;
    if (synced.current === key) return;
    synced.current = key;
    client.syncSteam(token).then(
      (answer) => onConnection(answer, token),
      () => {
        // the frame's sync fails silently
      },
    );
  }, [profileShown, token, connection, client, onConnection]);

  const cachedFeatured = useQuery({
    queryKey: ["cached-steam-featured"],
    enabled: inDesktopShell && token !== null && apiDown && !connection,
    queryFn: async () => (await readCatalogCache(client.baseUrl, "steam-featured", readSteamFeatured)) ?? null,
  });
  const storePresent =
    (connection !== undefined && connection !== null) || (inDesktopShell && token !== null && apiDown && cachedFeatured.data != null);

  const wishes = useAccountWishlist(client, token);
  const removeWish = (id: string) => {
    if (token === null) return;
    client.removeWish(token, id).then(() => void wishes.refetch(), showError);
  };

  return {
    storePresent,
    onConnection,
    storeContent: storePresent ? <SteamStoreView api={client} catalog={catalog} connection={connection} onOpen={onOpen} /> : null,
    wishlistContent: (
      <WishlistView
        api={client}
        catalog={catalog}
        token={token}
        connection={connection}
        wishes={wishes}
        onOpen={onOpen}
        onRemove={removeWish}
        onSignIn={onSignIn}
      />
    ),
    steamTabContent:
      token === null ? null : (
        <SteamView
          token={token}
          api={client}
          connection={connectionQuery}
          onConnection={onConnection}
          onOpen={onOpen}
          achievementStatus={achievementStatus}
        />
      ),
  };
}
