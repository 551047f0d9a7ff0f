// Discover's rules as plain functions: the search key, the filter options and the search
// index of the catalog list, the results with their pages, the facet matches, and the merge
// of an enrichment answer into the list.
import type { CatalogEnrichment, CatalogGame } from "../../shared/api/types";
import { catalogGames, listOf, numberOf, textOf, textsOf } from "../common/fields";
import { textLocales } from "../common/games";

export const PAGE_SIZE = 24;

const TRADE_MARKS = /[™®©]/g;

/**
 * The search form of a text: trade-mark signs dropped (before NFKD, which would turn "™" into
 * "TM"), NFKD, marks dropped, lower case, runs of anything but letters and digits as one space.
 */
export function searchKey(text: string): string {
  return text
    .replace(TRADE_MARKS, "")
    .normalize("NFKD")
    .replace(/\p{M}/gu, "")
    .replace(TRADE_MARKS, "")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
}

interface Label {
  id: string;
  name: string;
}

/** The {id, name} entries of a Steam category or tag list with a usable id and name. */
export function labelsOf(value: unknown): Label[] {
  return listOf(value).flatMap((entry) => {
    if (typeof entry !== "object" || entry === null) return [];
    const { id, name } = entry as { id?: unknown; name?: unknown };
    if ((typeof id !== "string" && typeof id !== "number") || typeof name !== "string") return [];
    return [{ id: String(id), name }];
  });
}

/** The genres of a game, in order: its `genres`, then its `genre`; trimmed, empty ones skipped. */
export function genresOf(game: CatalogGame): string[] {
  return [...textsOf(game.genres), textOf(game.genre)].map((genre) => genre.trim()).filter((genre) => genre !== "");
}

// ---- Options of the selects ------------------------------------------------------------------

const collator = new Intl.Collator(textLocales());

export interface Option {
  value: string;
  label: string;
}

export interface CatalogOptions {
  genres: Option[];
  categories: Option[];
  tags: Option[];
}

function labelOptions(map: Map<string, string>, prefix: string): Option[] {
  return [...map].map(([id, name]) => ({ value: `${prefix}:${id}`, label: name })).sort((a, b) => collator.compare(a.label, b.label));
}

/** The genre, Steam category and Steam tag options of a catalog list. */
export function catalogOptions(list: readonly CatalogGame[]): CatalogOptions {
  const genres = new Map<string, string>();
  const categories = new Map<string, string>();
  const tags = new Map<string, string>();
  for (const game of list) {
    for (const genre of genresOf(game)) {
      const key = genre.toLowerCase();
      if (!genres.has(key)) genres.set(key, genre);
    }
    for (const { id, name } of labelsOf(game.steamCategories)) categories.set(id, name);
    for (const { id, name } of labelsOf(game.steamTags)) tags.set(id, name);
  }
  return {
    genres: [...genres].map(([value, label]) => ({ value, label })).sort((a, b) => collator.compare(a.label, b.label)),
    categories: labelOptions(categories, "category"),
    tags: labelOptions(tags, "tag"),
  };
}

// ---- The search index --------------------------------------------------------------------------

export const FACET_GROUPS = ["publishers", "developers", "genres", "categories", "tags"] as const;
export type FacetGroup = (typeof FACET_GROUPS)[number];

export const FACET_LABELS: Record<FacetGroup, string> = {
  publishers: "Publishers",
  developers: "Developers",
  genres: "Genres",
  categories: "Steam categories",
  tags: "Steam tags",
};

export interface FacetChoice {
  group: FacetGroup;
  key: string;
}

/** The view's filters besides the search text. */
export interface DiscoverFilters {
  contentType: string;
  genre: string;
  category: string;
  facet: FacetChoice | null;
}

export const NO_FILTERS: DiscoverFilters = { contentType: "", genre: "", category: "", facet: null };

/** What the index knows of one game. */
export interface IndexEntry {
  titleKey: string;
  /** The title key, the release year, then every facet key in group order. */
  fields: string[];
  facets: Record<FacetGroup, Set<string>>;
  /** Lower-case genre keys. */
  genreKeys: Set<string>;
  /** "category:" + id and "tag:" + id of its Steam labels. */
  labelKeys: Set<string>;
  /** Facet key → the value as first seen in this game. */
  values: Record<FacetGroup, Map<string, string>>;
}

// Repeated texts (genres, studios, tags) are keyed once; games whose object did not change
// (an enrichment merge keeps them) are indexed once.
const keyCache = new Map<string, string>();
function cachedKey(text: string): string {
  let key = keyCache.get(text);
  if (key === undefined) {
    if (keyCache.size > 50_000) keyCache.clear();
    key = searchKey(text);
    keyCache.set(text, key);
  }
  return key;
}

const entries = new WeakMap<CatalogGame, IndexEntry>();

function facetTexts(game: CatalogGame, group: FacetGroup): string[] {
  switch (group) {
    case "publishers":
      return textsOf(game.publishers);
    case "developers":
      return textsOf(game.developers);
    case "genres":
      return [...textsOf(game.genres), textOf(game.genre)];
    case "categories":
      return labelsOf(game.steamCategories).map((label) => label.name);
    case "tags":
      return labelsOf(game.steamTags).map((label) => label.name);
  }
}

export function indexEntry(game: CatalogGame): IndexEntry {
  const known = entries.get(game);
  if (known) return known;
  const titleKey = cachedKey(textOf(game.title));
  const year = numberOf(game.releaseYear);
  const fields = [titleKey, year === undefined ? "" : String(year)];
  const facets = {} as Record<FacetGroup, Set<string>>;
  const values = {} as Record<FacetGroup, Map<string, string>>;
  for (const group of FACET_GROUPS) {
    facets[group] = new Set();
    values[group] = new Map();
    for (const text of facetTexts(game, group)) {
      const key = cachedKey(text);
      if (key === "") continue;
      fields.push(key);
      facets[group].add(key);
      if (!values[group].has(key)) values[group].set(key, text.trim());
    }
  }
  const entry: IndexEntry = {
    titleKey,
    fields,
    facets,
    values,
    genreKeys: new Set(genresOf(game).map((genre) => genre.toLowerCase())),
    labelKeys: new Set([
      ...labelsOf(game.steamCategories).map((label) => `category:${label.id}`),
      ...labelsOf(game.steamTags).map((label) => `tag:${label.id}`),
    ]),
  };
  entries.set(game, entry);
  return entry;
}

/** Per facet group: key → the first value seen for it over the list. */
export type FacetValues = Record<FacetGroup, Map<string, string>>;

export function facetValues(list: readonly CatalogGame[]): FacetValues {
  const all = Object.fromEntries(FACET_GROUPS.map((group) => [group, new Map<string, string>()])) as FacetValues;
  for (const game of list) {
    const entry = indexEntry(game);
    for (const group of FACET_GROUPS) for (const [key, value] of entry.values[group]) if (!all[group].has(key)) all[group].set(key, value);
  }
  return all;
}

// ---- Results -----------------------------------------------------------------------------------

export interface DiscoverQuery {
  /** The search key (already `searchKey` of the text). */
  key: string;
  contentType: string;
  genre: string;
  category: string;
  facet: FacetChoice | null;
  page: number;
}

export interface DiscoverResults {
  results: CatalogGame[];
  /** The filters as they count: a genre or label no longer offered counts as none. */
  genre: string;
  category: string;
  pageCount: number;
  shownPage: number;
  shown: CatalogGame[];
}

function rank(titleKey: string, key: string): number {
  if (titleKey === key) return 0;
  if (titleKey.startsWith(key)) return 1;
  if (titleKey.includes(key)) return 2;
  return 3;
}

export function discoverResults(list: readonly CatalogGame[], options: CatalogOptions, query: DiscoverQuery): DiscoverResults {
  const genre = options.genres.some((option) => option.value === query.genre) ? query.genre : "";
  const category = [...options.categories, ...options.tags].some((option) => option.value === query.category) ? query.category : "";
  const { key, contentType, facet } = query;

  let kept = list.filter((game) => {
    const entry = indexEntry(game);
    if (contentType !== "" && (game.contentType ?? "game") !== contentType) return false;
    if (genre !== "" && !entry.genreKeys.has(genre)) return false;
    if (category !== "" && !entry.labelKeys.has(category)) return false;
    if (facet && !entry.facets[facet.group]?.has(facet.key)) return false;
    return key === "" || entry.fields.some((field) => field.includes(key));
  });
  if (key !== "") {
    kept = kept
      .map((game, position) => ({ game, position, rank: rank(indexEntry(game).titleKey, key) }))
      .sort((a, b) => a.rank - b.rank || a.position - b.position)
      .map(({ game }) => game);
  }
  const seen = new Set<number>();
  const results = kept.filter((game) => {
    const appId = numberOf(game.steamAppId);
    if (appId === undefined || appId === 0) return true;
    if (seen.has(appId)) return false;
    seen.add(appId);
    return true;
  });

  const pageCount = Math.max(1, Math.ceil(results.length / PAGE_SIZE));
  const shownPage = Math.min(Math.max(1, query.page), pageCount);
  return { results, genre, category, pageCount, shownPage, shown: results.slice((shownPage - 1) * PAGE_SIZE, shownPage * PAGE_SIZE) };
}

// ---- Facet matches -----------------------------------------------------------------------------

export interface FacetMatchGroup {
  group: FacetGroup;
  label: string;
  matches: Array<{ key: string; value: string }>;
}

/** Facet values whose key contains the search key (from two characters on), at most 5 a group. */
export function facetMatches(values: FacetValues, key: string): FacetMatchGroup[] {
  if ([...key].length < 2) return [];
  return FACET_GROUPS.flatMap((group) => {
    const matches = [...values[group]]
      .filter(([facetKey]) => facetKey.includes(key))
      .map(([facetKey, value]) => ({ key: facetKey, value }))
      .sort((a, b) => Number(b.key === key) - Number(a.key === key) || collator.compare(a.value, b.value))
      .slice(0, 5);
    return matches.length > 0 ? [{ group, label: FACET_LABELS[group], matches }] : [];
  });
}

// ---- Enrichment ----------------------------------------------------------------------------------

const ENRICHING_FIELDS = ["metadataSource", "steamCategories", "steamTags", "developers", "publishers"] as const;
const LIST_FIELDS = ["steamCategories", "steamTags", "developers", "publishers"] as const;

/** Deep equality of JSON values (key order aside). */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((value, index) => sameJson(value, other[index]));
  }
  const left = Object.keys(a).filter((key) => (a as Record<string, unknown>)[key] !== undefined);
  const right = Object.keys(b).filter((key) => (b as Record<string, unknown>)[key] !== undefined);
  return (
    left.length === right.length && left.every((key) => sameJson((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]))
  );
}

/** The games of an enrichment answer, by id (entries without a string id are left out). */
export function enrichedGames(answer: CatalogEnrichment | undefined): Map<string, CatalogGame> {
  return new Map(catalogGames(answer?.games).map((game) => [game.id, game]));
}

/**
 * The catalog list with an enrichment answer merged in. Games that do not change keep their
 * object; when nothing changes the same list comes back.
 */
export function mergeEnrichment(list: CatalogGame[], answer: CatalogEnrichment | undefined): CatalogGame[] {
  const carrying = new Map(
    [...enrichedGames(answer)].filter(([, game]) =>
      ENRICHING_FIELDS.some((field) => (game as unknown as Record<string, unknown>)[field] !== undefined),
    ),
  );
  if (carrying.size === 0) return list;
  let changed = false;
  const merged = list.map((old) => {
    const fresh = carrying.get(old.id);
    if (!fresh) return old;
    const next: CatalogGame = { ...old, ...fresh };
    next.summary = typeof fresh.summary === "string" && fresh.summary !== "" ? fresh.summary : old.summary;
    for (const field of LIST_FIELDS) {
      if (!(field in fresh)) (next as unknown as Record<string, unknown>)[field] = old[field];
    }
    if (sameJson(next, old)) return old;
    changed = true;
    return next;
  });
  return changed ? merged : list;
}
