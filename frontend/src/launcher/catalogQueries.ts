import type { CachedCatalog } from "../shared/api/cache";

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
