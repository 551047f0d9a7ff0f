// Discover's state inside the launcher frame: the page number and the filters. The frame
// resets them when the view changes; a new search text goes back to the first page.
import { useCallback, useState, type ReactNode } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import type { CatalogGame } from "../../shared/api/types";
import { DiscoverView } from "./DiscoverView";

export interface DiscoverFrame {
  client: ApiClient;
  catalog: UseQueryResult<CatalogGame[]>;
  search: string;
  onOpen: (game: CatalogGame) => void;
  /** Reads the API's health and the catalog again (the view's "Retry"). */
  onRetry: () => void;
}

export interface DiscoverFilters {
  contentType: string;
  genre: string;
  category: string;
  facet: string;
}

export const NO_FILTERS: DiscoverFilters = { contentType: "", genre: "", category: "", facet: "" };

export interface Discover {
  content: ReactNode;
  page: number;
  filters: DiscoverFilters;
  /** Back to the first page without filters (a change of view). */
  reset: () => void;
  /** A new search text: the first page, and no facet choice. */
  searchChanged: () => void;
}

export function useDiscover(frame: DiscoverFrame): Discover {
  const [page, setPage] = useState(1);
  const [filters, setFilters] = useState<DiscoverFilters>(NO_FILTERS);
  const reset = useCallback(() => {
    setPage(1);
    setFilters(NO_FILTERS);
  }, []);
  const searchChanged = useCallback(() => {
    setPage(1);
    setFilters((current) => (current.facet === "" ? current : { ...current, facet: "" }));
  }, []);
  const content = <DiscoverView client={frame.client} catalog={frame.catalog} search={frame.search} onOpen={frame.onOpen} />;
  return { content, page, filters, reset, searchChanged };
}
