// The data-cache entries several views read: the library, the settings and the catalog. One
// definition per entry: the views and `fetchQuery` use the same key, function and freshness.
import type { QueryClient } from "@tanstack/react-query";
import * as native from "../../shared/native";
import type { CachedCatalog } from "../../shared/api/cache";
import { isEnrichmentPending, type ApiClient } from "../../shared/api/client";
import type { CatalogEnrichment, CatalogGame } from "../../shared/api/types";
import type { LauncherSettings, LocalGame } from "../../shared/native";

/** [library]: the native library list; read inside the desktop shell only. */
export const libraryQuery = {
  queryKey: ["library"] as const,
  queryFn: () => native.listGames(),
};

/**
 * [launcher-settings]: the native settings, never stale; inside the desktop shell only. A local
 * read, so it runs whatever the engine believes about the network.
 */
export const launcherSettingsQuery = {
  queryKey: ["launcher-settings"] as const,
  queryFn: () => native.getSettings(),
  staleTime: Infinity,
  networkMode: "always" as const,
};

/** [steam-catalog]: the catalog list through the catalog cache, fresh for 60 s. */
export function steamCatalogQuery(catalog: CachedCatalog) {
  return {
    queryKey: ["steam-catalog"] as const,
    queryFn: ({ signal }: { signal: AbortSignal }) => catalog.catalog(signal),
    staleTime: 60_000,
  };
}

/** [catalog-enrichment, ids]: polled every 5 s while the answer says it is pending. */
export function catalogEnrichmentQuery(client: ApiClient, ids: string[]) {
  return {
    queryKey: ["catalog-enrichment", ids] as const,
    queryFn: ({ signal }: { signal: AbortSignal }) => client.catalogEnrichment(ids, signal),
    refetchInterval: (query: { state: { data?: CatalogEnrichment } }) => (isEnrichmentPending(query.state.data) ? 5000 : false),
  };
}

/**
 * Writes a command's library answer. A read still in flight (a "Retry") is cancelled first,
 * so an older list cannot land over this one.
 */
export async function writeLibrary(queryClient: QueryClient, games: LocalGame[]): Promise<void> {
  await queryClient.cancelQueries({ queryKey: libraryQuery.queryKey });
  queryClient.setQueryData(libraryQuery.queryKey, games);
}

/** Writes a command's settings answer the same way: a read in flight is cancelled first. */
export async function writeSettings(queryClient: QueryClient, settings: LauncherSettings): Promise<void> {
  await queryClient.cancelQueries({ queryKey: launcherSettingsQuery.queryKey });
  queryClient.setQueryData(launcherSettingsQuery.queryKey, settings);
}

/** The catalog list as loaded right now. */
export function loadedCatalog(queryClient: QueryClient): CatalogGame[] | undefined {
  const data = queryClient.getQueryData<CatalogGame[]>(["steam-catalog"]);
  return Array.isArray(data) ? data : undefined;
}
/**
 * [catalog-details, id, metadata source]: the details of one catalog game, fresh for 60 s.
 * The source is part of the key only, so the entry is read again once the game is enriched.
 */
export function catalogDetailsQuery(catalog: CachedCatalog, id: string, metadataSource: string | undefined) {
  return {
    queryKey: ["catalog-details", id, metadataSource ?? null] as const,
    queryFn: ({ signal }: { signal: AbortSignal }) => catalog.catalogDetails(id, signal),
    staleTime: 60_000,
  };
}
