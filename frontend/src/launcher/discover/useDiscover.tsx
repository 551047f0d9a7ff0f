// Discover's state inside the launcher frame: the page number and the filters, the results of
// the catalog list, and the enrichment of the shown page. It lives in the frame because the
// storefront page takes its game from the shown Discover games while the view is hidden.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useQuery, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogGame } from "../../shared/api/types";
import { inDesktopShell } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { catalogEnrichmentQuery } from "../common/queries";
import { catalogGameCover } from "../common/covers";
import type { ViewKey } from "../common/viewKeys";
import { deferredPart, VIEW_PENDING } from "../common/deferred";
import { catalogGames } from "../common/fields";
import {
  catalogOptions,
  discoverResults,
  enrichedGames,
  facetMatches,
  facetValues,
  mergeEnrichment,
  searchKey,
  NO_FILTERS,
  type DiscoverFilters,
} from "./search";

// A deferred part (common/deferred): loaded after the first view, imported nowhere else.
const DiscoverView = deferredPart(() => import("./DiscoverView"), "DiscoverView", VIEW_PENDING);

export interface DiscoverFrame {
  view: ViewKey;
  client: ApiClient;
  catalogApi: CachedCatalog;
  catalog: UseQueryResult<CatalogGame[]>;
  search: string;
  setSearch: (text: string) => void;
  /** Moves the focus to the search field. */
  focusSearch: () => void;
  onOpen: (game: CatalogGame) => void;
  /** Reads the API's health and the catalog again (the view's "Retry"). */
  onRetry: () => void;
}

export interface Discover {
  content: ReactNode;
  /** The covers of the shown page's games, for the view's cover wall (none while not current). */
  coverWallUrls: Array<string | undefined>;
  /** A game of the shown page by id, as its card shows it (with enrichment). */
  shownGame: (id: string) => CatalogGame | undefined;
  /** Back to the first page without filters (a change of view). */
  reset: () => void;
  /** A new search text: the first page, and no facet choice. */
  searchChanged: () => void;
}

/**
 * Stores the newest list in the native catalog cache: one write at a time, and while one runs
 * only the newest waiting list is kept for the next (lists reach tens of megabytes).
 */
export function latestValueWriter<T>(write: (value: T) => Promise<unknown>) {
  let running = false;
  let waiting: { value: T } | null = null;
  const next = () => {
    if (running || !waiting) return;
    const { value } = waiting;
    waiting = null;
    running = true;
    write(value)
      .catch(() => undefined)
      .finally(() => {
        running = false;
        next();
      });
  };
  return (value: T) => {
    waiting = { value };
    next();
  };
}

export function useDiscover(frame: DiscoverFrame): Discover {
  const { view, client, catalog } = frame;
  const queryClient = useQueryClient();
  const [page, setPage] = useState(1);
  const [filters, setFilters] = useState<DiscoverFilters>(NO_FILTERS);
  const reset = useCallback(() => {
    setPage(1);
    setFilters(NO_FILTERS);
  }, []);
  const searchChanged = useCallback(() => {
    setPage(1);
    setFilters((current) => (current.facet === null ? current : { ...current, facet: null }));
  }, []);

  // ---- Results ------------------------------------------------------------------------------
  const current = view === "providers";
  const list = useMemo(() => catalogGames(catalog.data), [catalog.data]);
  const options = useMemo(() => catalogOptions(list), [list]);
  const values = useMemo(() => facetValues(list), [list]);
  const deferredSearch = useDeferredValue(frame.search);
  const key = searchKey(deferredSearch);
  const outcome = useMemo(
    () => (current ? discoverResults(list, options, { key, ...filters, page }) : undefined),
    [current, list, options, key, filters, page],
  );
  const matches = useMemo(() => (current ? facetMatches(values, key) : []), [current, values, key]);

  // ---- Enrichment of the shown page -----------------------------------------------------------
  const ids = useMemo(() => (outcome?.shown ?? []).map((game) => game.id), [outcome]);
  const enrichment = useQuery({ ...catalogEnrichmentQuery(client, ids), enabled: current && ids.length > 0 });
  const answer = current && ids.length > 0 ? enrichment.data : undefined;
  const answerGames = useMemo(() => enrichedGames(answer), [answer]);
  const shown = useMemo(
    () => (outcome?.shown ?? []).map((game) => (game.metadataSource ? game : (answerGames.get(game.id) ?? game))),
    [outcome, answerGames],
  );

  const store = useMemo(
    () =>
      latestValueWriter((payload: CatalogGame[]) => native.writeCatalogCache({ apiUrl: client.baseUrl, key: "steam-catalog", payload })),
    [client],
  );
  // The merge follows the answer of the current ids only: an older entry's answer is not merged.
  const merged = useRef<{ answer: unknown; at: number } | null>(null);
  useEffect(() => {
    if (!answer || (merged.current?.answer === answer && merged.current.at === enrichment.dataUpdatedAt)) return;
    merged.current = { answer, at: enrichment.dataUpdatedAt };
    const before = queryClient.getQueryData<CatalogGame[]>(["steam-catalog"]);
    if (!Array.isArray(before)) return;
    const after = mergeEnrichment(before, answer);
    if (after === before) return;
    queryClient.setQueryData(["steam-catalog"], after);
    if (inDesktopShell) store(after);
  }, [answer, enrichment.dataUpdatedAt, queryClient, store]);

  const shownGame = useCallback((id: string) => shown.find((game) => game.id === id), [shown]);
  const coverWallUrls = useMemo(() => shown.map((game) => catalogGameCover(client.gameCover, game)), [shown, client]);

  const content = outcome ? (
    <DiscoverView
      catalogApi={frame.catalogApi}
      client={client}
      catalog={catalog}
      list={list}
      options={options}
      outcome={outcome}
      shown={shown}
      matches={matches}
      filters={filters}
      search={frame.search}
      onFilters={(change) => {
        setFilters((before) => ({ ...before, ...change }));
        setPage(1);
      }}
      onPage={setPage}
      onClear={() => {
        frame.focusSearch();
        frame.setSearch("");
        setFilters(NO_FILTERS);
        setPage(1);
      }}
      onOpen={frame.onOpen}
      onRetry={frame.onRetry}
    />
  ) : null;
  return { content, coverWallUrls, shownGame, reset, searchChanged };
}
