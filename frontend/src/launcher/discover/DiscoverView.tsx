// The Discover view: the catalog's filters, the facet matches of the search, a page of 24
// catalog cards and the page navigation.
import { Compass, ArrowDownToLine, Radar, RotateCw } from "lucide-react";
import type { ReactNode } from "react";
import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import type { ApiClient } from "../../shared/api/client";
import type { CachedCatalog } from "../../shared/api/cache";
import { sourceSearchName } from "../../shared/api/config";
import type { CatalogGame } from "../../shared/api/types";
import { CardGloss, CoverImage, catalogGameCover } from "../common/covers";
import { steamCatalogQuery } from "../common/queries";
import { numberOf, textOf, textsOf } from "../common/fields";
import { busyPress, firstControl, useFocusFollows } from "../../shared/keptFocus";
import type { CatalogOptions, DiscoverFilters, DiscoverResults, FacetMatchGroup, Option } from "./search";
import "./discover.css";

const numberFormat = new Intl.NumberFormat(undefined);

export interface DiscoverViewProps {
  catalogApi: CachedCatalog;
  client: ApiClient;
  catalog: UseQueryResult<CatalogGame[]>;
  list: CatalogGame[];
  options: CatalogOptions;
  outcome: DiscoverResults;
  /** The shown page's games as the cards show them. */
  shown: CatalogGame[];
  matches: FacetMatchGroup[];
  filters: DiscoverFilters;
  search: string;
  onFilters: (change: Partial<DiscoverFilters>) => void;
  onPage: (page: number) => void;
  onClear: () => void;
  onOpen: (game: CatalogGame) => void;
  onRetry: () => void;
}

/** The "DLC · genres · year" line of a catalog card. */
export function catalogMeta(game: CatalogGame): string {
  const genres = textsOf(game.genres);
  const year = numberOf(game.releaseYear);
  return [
    game.contentType === "dlc" ? "DLC" : "",
    genres.length > 0 ? genres.slice(0, 2).join(", ") : textOf(game.genre),
    year === undefined ? "" : String(year),
  ]
    .filter((part) => part !== "")
    .join(" · ");
}

function CatalogCard({ game, cover, onOpen }: { game: CatalogGame; cover: string | undefined; onOpen: () => void }) {
  const title = textOf(game.title);
  const meta = catalogMeta(game);
  const summary = textOf(game.summary);
  return (
    <article className="catalog-card game-card">
      <CardGloss url={cover} />
      <button type="button" id={`catalog-card-${game.id}`} className="catalog-card-button" aria-label={`Open ${title}`} onClick={onOpen}>
        <span className="catalog-art">
          <CoverImage url={cover} />
        </span>
        <span className="catalog-body">
          <span className="catalog-title">{title}</span>
          {meta !== "" && <span className="metadata catalog-meta">{meta}</span>}
          {summary !== "" && <span className="catalog-summary">{summary}</span>}
        </span>
      </button>
    </article>
  );
}

function OptionList({ options }: { options: Option[] }) {
  return options.map((option) => (
    <option key={option.value} value={option.value}>
      {option.label}
    </option>
  ));
}

function scrollToCatalog() {
  document.getElementById("discover-catalog")?.scrollIntoView({ block: "start" });
}

export function DiscoverView(props: DiscoverViewProps) {
  const { client, catalog, options, outcome, shown, matches, filters } = props;
  // Its own observer of the list: entering the view reads a list older than 60 s again.
  useQuery(steamCatalogQuery(props.catalogApi));
  // "Previous" on the first page and "Next" on the last are disabled: the other one takes the focus.
  const pager = useFocusFollows<HTMLElement>((nav) => firstControl(nav, "button"));

  const filtersActive = props.search.trim() !== "" || outcome.genre !== "" || outcome.category !== "" || filters.contentType !== "";
  const count = outcome.results.length;
  const firstRead = catalog.data === undefined && catalog.isFetching;
  let body: ReactNode;
  if (firstRead) {
    body = (
      <p className="empty-state" role="status">
        Loading the catalog…
      </p>
    );
  } else if (catalog.isError) {
    body = (
      <div className="empty-state">
        <Radar size={30} aria-hidden="true" />
        <h2>The catalog is unavailable</h2>
        <p>Check that the ZOVA Engine API is running and try again.</p>
        <button type="button" className="button secondary" onClick={props.onRetry}>
          <RotateCw size={15} aria-hidden="true" /> Retry
        </button>
      </div>
    );
  } else {
    body = (
      <>
        {matches.length > 0 && (
          <dl className="discover-search-matches">
            {matches.map((group) => (
              <div key={group.group}>
                <dt>{group.label}</dt>
                <dd>
                  {group.matches.map((match) => {
                    const pressed = filters.facet?.group === group.group && filters.facet.key === match.key;
                    return (
                      <button
                        key={match.key}
                        type="button"
                        className="button secondary"
                        aria-pressed={pressed}
                        onClick={() => props.onFilters({ facet: pressed ? null : { group: group.group, key: match.key } })}
                      >
                        {match.value}
                      </button>
                    );
                  })}
                </dd>
              </div>
            ))}
          </dl>
        )}
        <div className="discover-catalog-heading">
          <h2 id="discover-catalog" className="section-heading">
            Catalog
          </h2>
          <div className="catalog-tools">
            <button
              type="button"
              className="icon-button"
              aria-label="Refresh catalog"
              title="Refresh catalog"
              {...busyPress(catalog.isFetching, () => void catalog.refetch())}
            >
              <RotateCw size={16} aria-hidden="true" />
            </button>
            <select
              className="button secondary"
              aria-label="Content type"
              value={filters.contentType}
              onChange={(event) => props.onFilters({ contentType: event.target.value })}
            >
              <option value="">All content</option>
              <option value="game">Games</option>
              <option value="dlc">DLC</option>
            </select>
            {options.genres.length > 0 && (
              <select
                className="button secondary"
                aria-label="Game genre"
                value={outcome.genre}
                onChange={(event) => props.onFilters({ genre: event.target.value })}
              >
                <option value="">All genres</option>
                <OptionList options={options.genres} />
              </select>
            )}
            {(options.categories.length > 0 || options.tags.length > 0) && (
              <select
                className="button secondary"
                aria-label="Steam category or tag"
                value={outcome.category}
                onChange={(event) => props.onFilters({ category: event.target.value })}
              >
                <option value="">All Steam categories and tags</option>
                {options.categories.length > 0 && (
                  <optgroup label="Steam categories">
                    <OptionList options={options.categories} />
                  </optgroup>
                )}
                {options.tags.length > 0 && (
                  <optgroup label="Steam tags">
                    <OptionList options={options.tags} />
                  </optgroup>
                )}
              </select>
            )}
            <span className="catalog-count">
              <ArrowDownToLine size={14} aria-hidden="true" /> {numberFormat.format(count)} {count === 1 ? "result" : "results"}
            </span>
          </div>
        </div>
        {shown.length > 0 ? (
          <div className="catalog-grid">
            {shown.map((game) => (
              <CatalogCard key={game.id} game={game} cover={catalogGameCover(client.gameCover, game)} onOpen={() => props.onOpen(game)} />
            ))}
          </div>
        ) : (
          <div className="empty-state">
            <h2>{filtersActive ? "No matching games" : "The catalog is empty"}</h2>
            {filtersActive && (
              <button type="button" className="text-button" onClick={props.onClear}>
                Clear filters
              </button>
            )}
          </div>
        )}
        {outcome.pageCount > 1 && (
          <nav className="catalog-pages" aria-label="Catalog pagination" {...pager}>
            <button
              type="button"
              className="button secondary"
              disabled={outcome.shownPage <= 1}
              onClick={() => {
                props.onPage(outcome.shownPage - 1);
                scrollToCatalog();
              }}
            >
              Previous
            </button>
            <span aria-live="polite">
              Page {numberFormat.format(outcome.shownPage)} of {numberFormat.format(outcome.pageCount)}
            </span>
            <button
              type="button"
              className="button secondary"
              disabled={outcome.shownPage >= outcome.pageCount}
              onClick={() => {
                props.onPage(outcome.shownPage + 1);
                scrollToCatalog();
              }}
            >
              Next
            </button>
          </nav>
        )}
      </>
    );
  }

  return (
    <section className="providers-view view-stack" aria-labelledby="providers-heading">
      <header className="page-title">
        <span className="discover-icon">
          <Compass size={25} aria-hidden="true" />
        </span>
        <div>
          <h1 id="providers-heading">Discover</h1>
          <p>
            {sourceSearchName !== ""
              ? `Browse the Steam catalog and open a game to search its sources on ${sourceSearchName}.`
              : "Browse the Steam catalog and open a game to see its details."}
          </p>
        </div>
      </header>
      {body}
    </section>
  );
}
