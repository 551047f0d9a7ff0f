// The library grid: the filter and sort bar and the windowed cards.
import { memo, useLayoutEffect, useRef, type MutableRefObject, type ReactNode, type RefObject } from "react";
import { FolderPlus, Pencil, Plus, Trash } from "lucide-react";
import { SizedCardGloss, SizedCoverImage } from "../common/sizedCovers";
import { fileName } from "./model";
import type { LibraryFilter, LibrarySort } from "./types";
import { itemPlacement, useKeptItem, useSlots, useVirtualRows } from "./virtualRows";
import type { LocalGame } from "../../shared/native";
import { useGameContextMenu } from "./GameContextMenu";
import { FavoriteButton } from "./FavoriteButton";
import { useStableCallbacks } from "../../shared/stableCallbacks";
import { focusQuietly } from "../../shared/keptFocus";

export interface SavedPosition {
  id: string;
  offset: number;
}

export interface LibraryGridProps {
  games: LocalGame[];
  collections: string[];
  filter: LibraryFilter;
  sort: LibrarySort;
  search: string;
  busy: boolean;
  covers: Map<string, string | undefined>;
  position: MutableRefObject<SavedPosition | null>;
  menuRowProps: ReturnType<typeof useGameContextMenu>["rowProps"];
  onFilter: (filter: LibraryFilter) => void;
  onSort: (sort: LibrarySort) => void;
  onClearSearch: () => void;
  onAdd: () => void;
  onOpen: (game: LocalGame) => void;
  onFavorite: (game: LocalGame) => void;
  onEdit: (game: LocalGame) => void;
  onCollections: (game: LocalGame) => void;
  onRemove: (game: LocalGame) => void;
}

/** Back from a game page: the grid returns where it was, with the game's card focused (else `fallback`). */
function restorePosition(position: MutableRefObject<SavedPosition | null>, fallback: HTMLElement | null) {
  const saved = position.current;
  if (!saved) return;
  position.current = null;
  window.scrollTo(0, saved.offset);
  const card = document.getElementById(`library-card-${saved.id}`);
  if (card) card.focus({ preventScroll: true });
  else fallback?.focus({ preventScroll: true });
}

/**
 * A search keeps the scroll bar's room as the whole list left it (library.css): without a search
 * the page has a scroll bar exactly when it overflows; while one narrows the grid it stays. Checked
 * after every commit of the grid and of its cards (whose rows change the page's height).
 */
function useScrollKept(search: string) {
  useLayoutEffect(() => {
    if (search.trim() !== "") return;
    const root = document.documentElement;
    root.classList.toggle("library-scroll-kept", root.scrollHeight > root.clientHeight);
  });
}

export function LibraryGrid(props: LibraryGridProps) {
  const { games, collections, filter, sort, search, position } = props;
  const heading = useRef<HTMLHeadingElement>(null);
  const shownSelect = useRef<HTMLSelectElement>(null);
  const empty = games.length === 0;

  useScrollKept(search);
  useLayoutEffect(() => () => document.documentElement.classList.remove("library-scroll-kept"), []);

  // The cards restore a saved position themselves, once they know where each card lies.
  useLayoutEffect(() => {
    if (empty) restorePosition(position, heading.current);
  }, [position, empty]);

  return (
    <section className="library-grid-section" aria-labelledby="library-grid-title">
      <div className="section-heading-row">
        <h1 id="library-grid-title" ref={heading} tabIndex={-1}>
          Installed games
        </h1>
        <button type="button" className="button secondary" onClick={props.onAdd}>
          <Plus size={16} aria-hidden="true" /> Add a game
        </button>
      </div>
      <div className="library-controls">
        <label>
          Show
          <select ref={shownSelect} value={filter} onChange={(event) => props.onFilter(event.target.value)}>
            <option value="all">All games</option>
            <option value="favorites">Favorites</option>
            <option value="played">Played</option>
            <option value="unplayed">Unplayed</option>
            {collections.length > 0 && (
              <optgroup label="Collections">
                {collections.map((name) => (
                  <option key={name.toLowerCase()} value={`collection:${name.toLowerCase()}`}>
                    {name}
                  </option>
                ))}
              </optgroup>
            )}
          </select>
        </label>
        <label>
          Sort by
          <select value={sort} onChange={(event) => props.onSort(event.target.value === "recent" ? "recent" : "title")}>
            <option value="title">Title</option>
            <option value="recent">Last played</option>
          </select>
        </label>
      </div>
      {games.length === 0 ? (
        <div className="empty-state">
          <h2>No matching games</h2>
          {search.trim() !== "" ? (
            <button type="button" className="text-button" onClick={props.onClearSearch}>
              Clear search
            </button>
          ) : (
            <button
              type="button"
              className="text-button"
              onClick={() => {
                // The button goes with the empty list: the drop-down it set takes the focus.
                if (shownSelect.current) focusQuietly(shownSelect.current);
                props.onFilter("all");
              }}
            >
              Show all games
            </button>
          )}
        </div>
      ) : (
        <LibraryCards {...props} heading={heading} />
      )}
    </section>
  );
}

const gameKey = (game: LocalGame) => game.id;

/** What a card does; the same functions for every render, so that a card whose game, cover and
 *  state stay the same is not rendered again (typing in the search field re-renders the grid). */
type CardActions = Pick<LibraryGridProps, "onOpen" | "onFavorite" | "onEdit" | "onCollections" | "onRemove" | "menuRowProps">;

/** The grid's cards: only the rows near the view are rendered (plus the focused card). */
function LibraryCards(props: LibraryGridProps & { heading: RefObject<HTMLHeadingElement | null> }) {
  const { games, busy, covers, position, menuRowProps, heading } = props;
  const { onOpen, onFavorite, onEdit, onCollections, onRemove } = props;
  const actions: CardActions = useStableCallbacks({ onOpen, onFavorite, onEdit, onCollections, onRemove, menuRowProps });
  const list = useRef<HTMLUListElement>(null);
  const { kept, keep, setKept } = useKeptItem(games, gameKey, position.current?.id ?? null);
  const rows = useVirtualRows(list, games, keep);
  const slots = useSlots(
    rows.indexes.map((index) => ({ game: games[index], index })),
    (entry) => entry.game.id,
    rows.holding,
  );
  useScrollKept(props.search);

  useLayoutEffect(() => {
    if (rows.ready) restorePosition(position, heading.current);
  }, [rows.ready, position, heading]);

  // Should the focused card's element go all the same (its key passed to another game while it was
  // out of the rendered rows), the focus, if it was on a card, goes back to the kept card.
  const focusInside = list.current?.contains(document.activeElement) ?? false;
  useLayoutEffect(() => {
    if (!focusInside || !kept || list.current?.contains(document.activeElement)) return;
    document.getElementById(`library-card-${kept}`)?.focus({ preventScroll: true });
  });

  return (
    <ul ref={list} className="library-grid" style={rows.listStyle}>
      {slots.map(({ key, item: { game, index }, held }) => {
        const cell = held ? undefined : rows.cell(index);
        return (
          <LibraryCard
            key={key}
            held={held}
            row={cell?.row}
            column={cell?.column}
            position={index + 1}
            size={games.length}
            id={game.id}
            onKept={setKept}
          >
            <CardBody
              game={game}
              cover={covers.get(game.id)}
              busy={busy}
              menuOpen={menuRowProps(game, busy, "grid")["aria-expanded"]}
              actions={actions}
            />
          </LibraryCard>
        );
      })}
    </ul>
  );
}

interface LibraryCardProps {
  /** Held while a new list shows only the rows in view: hidden, its content as it was. */
  held: boolean;
  row: number | undefined;
  column: number | undefined;
  position: number;
  size: number;
  id: string;
  onKept: (id: string) => void;
  children: ReactNode;
}

/** A card's place in the grid; its content (`CardBody`) renders only when its game or state change. */
function LibraryCard({ held, row, column, position, size, id, onKept, children }: LibraryCardProps) {
  if (held) {
    return (
      <li className="library-card game-card" hidden>
        {children}
      </li>
    );
  }
  return (
    <li className="library-card game-card" {...itemPlacement(row, column, position, size)} onFocus={() => onKept(id)}>
      {children}
    </li>
  );
}

interface CardBodyProps {
  game: LocalGame;
  cover: string | undefined;
  busy: boolean;
  /** Whether the context menu is open for this card. */
  menuOpen: boolean;
  actions: CardActions;
}

// The same elements for every card and render: React passes over them when a card shows another game.
const EDIT_ICON = <Pencil size={15} aria-hidden="true" />;
const COLLECTIONS_ICON = <FolderPlus size={15} aria-hidden="true" />;
const REMOVE_ICON = <Trash size={15} aria-hidden="true" />;

const CardBody = memo(function CardBody({ game, cover, busy, menuOpen, actions }: CardBodyProps) {
  return (
    <>
      <SizedCardGloss url={cover} />
      <button
        type="button"
        id={`library-card-${game.id}`}
        className="library-card-open"
        aria-label={`Open details for ${game.title}`}
        title={game.title}
        onClick={() => actions.onOpen(game)}
        {...actions.menuRowProps(game, busy, "grid")}
        aria-expanded={menuOpen}
      >
        <span className="library-card-art">
          <SizedCoverImage url={cover} />
        </span>
        <span className="library-card-title">{game.title}</span>
      </button>
      <FavoriteButton game={game} busy={busy} onFavorite={actions.onFavorite} />
      <div className="library-card-footer">
        <span className="library-card-file" title={game.executable}>
          {fileName(game.executable)}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label={`Edit ${game.title}`}
          title="Edit game"
          disabled={busy}
          onClick={() => actions.onEdit(game)}
        >
          {EDIT_ICON}
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={`Manage collections for ${game.title}`}
          title="Manage collections"
          disabled={busy}
          onClick={() => actions.onCollections(game)}
        >
          {COLLECTIONS_ICON}
        </button>
        <button
          type="button"
          className="icon-button library-card-remove"
          aria-label={`Remove ${game.title} from Library`}
          title="Remove from Library"
          disabled={busy}
          onClick={() => actions.onRemove(game)}
        >
          {REMOVE_ICON}
        </button>
      </div>
    </>
  );
});
