// The Library view's screens: the hero of an empty library, the grid, a game's page, and the
// sidebar list of installed games, with the context menu that both lists share.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type MutableRefObject, type RefObject } from "react";
import { createPortal } from "react-dom";
import { ArrowLeft, ArrowRight, Compass, FolderOpen, FolderPlus, Gamepad2, Pencil, Plus, Star, Trash } from "lucide-react";
import type { CatalogDetails, CatalogGame } from "../../shared/api/types";
import { CardGloss, CoverImage } from "../common/covers";
import { fileName, launchDirectory, menuPlacement, steamIdOf } from "./model";
import { validSteamAppId } from "../../shared/games";
import { AchievementsPanel, type AchievementsLoader, type SteamPlayer } from "../../shared/achievements";
import { SteamClassifications } from "../../shared/panels";
import { PlayControl, type PlayPhase } from "../../shared/PlayControl";
import type { LibraryFilter, LibrarySort } from "./types";
import { useKeptItem, useVirtualRows } from "./virtualRows";
import type { LocalGame } from "../../shared/native";

// ---- Context menu ---------------------------------------------------------------------------

interface MenuState {
  game: LocalGame;
  row: HTMLElement;
  left: number;
  top: number;
}

/**
 * The "Edit game" menu of the grid's cards and the sidebar's rows. The rows stay plain buttons
 * that open the game; the menu opens with the pointer's second button, the context-menu key or
 * Shift+F10.
 */
export function useGameContextMenu(onEdit: (game: LocalGame) => void) {
  const [menu, setMenu] = useState<MenuState | null>(null);

  const openAt = (game: LocalGame, row: HTMLElement, x: number, y: number) => {
    const rect = row.getBoundingClientRect();
    const at = x === 0 && y === 0 ? { x: rect.left, y: rect.bottom } : { x, y };
    setMenu({ game, row, ...menuPlacement(at.x, at.y, window.innerWidth, window.innerHeight) });
  };

  const rowProps = (game: LocalGame, disabled: boolean) => ({
    onContextMenu: (event: MouseEvent<HTMLElement>) => {
      event.preventDefault();
      if (!disabled) openAt(game, event.currentTarget, event.clientX, event.clientY);
    },
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.key !== "ContextMenu" && !(event.key === "F10" && event.shiftKey)) return;
      event.preventDefault();
      if (!disabled) openAt(game, event.currentTarget, 0, 0);
    },
  });

  const close = useCallback(() => setMenu(null), []);
  const element = menu ? <ContextMenu state={menu} onClose={close} onEdit={onEdit} /> : null;
  return { rowProps, element, close };
}

function ContextMenu({ state, onClose, onEdit }: { state: MenuState; onClose: () => void; onEdit: (game: LocalGame) => void }) {
  const item = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    item.current?.focus();
    const onPointer = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("scroll", onClose, { capture: true });
    window.addEventListener("resize", onClose);
    return () => {
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("scroll", onClose, { capture: true });
      window.removeEventListener("resize", onClose);
    };
  }, [onClose]);

  const backToRow = () => {
    state.row.focus();
    onClose();
  };

  return createPortal(
    <div ref={menu} className="library-context-menu" role="menu" aria-label={`Actions for ${state.game.title}`} style={{ left: state.left, top: state.top }}>
      <button
        ref={item}
        type="button"
        role="menuitem"
        onClick={() => {
          backToRow();
          onEdit(state.game);
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            backToRow();
          }
        }}
        onBlur={onClose}
      >
        <Pencil size={15} aria-hidden="true" /> Edit game
      </button>
    </div>,
    document.body,
  );
}

// ---- Shared pieces --------------------------------------------------------------------------

export function FavoriteButton({ game, busy, onFavorite }: { game: LocalGame; busy: boolean; onFavorite: (game: LocalGame) => void }) {
  return (
    <button
      type="button"
      className="icon-button library-favorite"
      aria-label={`Favorite ${game.title}`}
      aria-pressed={game.favorite}
      title={game.favorite ? "Remove from favorites" : "Add to favorites"}
      disabled={busy}
      onClick={() => onFavorite(game)}
    >
      <Star size={16} fill={game.favorite ? "currentColor" : "none"} aria-hidden="true" />
    </button>
  );
}

// ---- Hero -----------------------------------------------------------------------------------

export interface LibraryHeroProps {
  shell: boolean;
  loading: boolean;
  error: string | undefined;
  onRetry: () => void;
  onAdd: () => void;
  onBrowse: () => void;
}

export function LibraryHero({ shell, loading, error, onRetry, onAdd, onBrowse }: LibraryHeroProps) {
  return (
    <section className="library-hero" aria-labelledby="library-hero-title">
      <div className="hero-content">
        <Gamepad2 className="hero-symbol" size={72} strokeWidth={1.25} aria-hidden="true" />
        <h1 id="library-hero-title">Game library</h1>
        {!shell ? (
          <>
            <p>Open the desktop launcher to add and play installed games.</p>
            <button type="button" className="button primary" onClick={onBrowse}>
              <Compass size={16} aria-hidden="true" /> Browse catalog
            </button>
          </>
        ) : loading ? (
          <p role="status">Loading your library…</p>
        ) : error !== undefined ? (
          <>
            <p role="alert">{error}</p>
            <button type="button" className="button secondary" onClick={onRetry}>
              Retry
            </button>
          </>
        ) : (
          <>
            <p>Drop a game archive to install it, or add an installed executable.</p>
            <button type="button" className="button primary" onClick={onAdd}>
              <Plus size={16} aria-hidden="true" /> Add a game
            </button>
          </>
        )}
      </div>
    </section>
  );
}

// ---- Grid -----------------------------------------------------------------------------------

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

export function LibraryGrid(props: LibraryGridProps) {
  const { games, collections, filter, sort, search, position } = props;
  const heading = useRef<HTMLHeadingElement>(null);
  const empty = games.length === 0;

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
          <select value={filter} onChange={(event) => props.onFilter(event.target.value)}>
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
            <button type="button" className="text-button" onClick={() => props.onFilter("all")}>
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

/** The grid's cards: only the rows near the view are rendered (plus the focused card). */
function LibraryCards(props: LibraryGridProps & { heading: RefObject<HTMLHeadingElement | null> }) {
  const { games, busy, covers, position, menuRowProps, heading } = props;
  const list = useRef<HTMLUListElement>(null);
  const { keep, setKept } = useKeptItem(games, gameKey, position.current?.id ?? null);
  const rows = useVirtualRows(list, games.length, keep);

  useLayoutEffect(() => {
    if (rows.ready) restorePosition(position, heading.current);
  }, [rows.ready, position, heading]);

  return (
    <ul ref={list} className="library-grid" style={rows.listStyle}>
      {rows.indexes.map((index) => {
        const game = games[index];
        const cell = rows.cell(index);
        return (
          <LibraryCard
            key={game.id}
            game={game}
            cover={covers.get(game.id)}
            busy={busy}
            row={cell?.row}
            column={cell?.column}
            position={index + 1}
            size={games.length}
            rowProps={menuRowProps}
            onKept={setKept}
            onOpen={props.onOpen}
            onFavorite={props.onFavorite}
            onEdit={props.onEdit}
            onCollections={props.onCollections}
            onRemove={props.onRemove}
          />
        );
      })}
    </ul>
  );
}

/** Where a rendered item of a windowed list sits, and its place in the whole list. */
function itemPlacement(row: number | undefined, column: number | undefined, position: number, size: number) {
  return {
    style: row !== undefined ? { gridRow: row, gridColumn: column } : undefined,
    "aria-posinset": position,
    "aria-setsize": size,
  };
}

interface LibraryCardProps {
  game: LocalGame;
  cover: string | undefined;
  busy: boolean;
  row: number | undefined;
  column: number | undefined;
  position: number;
  size: number;
  rowProps: LibraryGridProps["menuRowProps"];
  onKept: (id: string) => void;
  onOpen: (game: LocalGame) => void;
  onFavorite: (game: LocalGame) => void;
  onEdit: (game: LocalGame) => void;
  onCollections: (game: LocalGame) => void;
  onRemove: (game: LocalGame) => void;
}

const LibraryCard = memo(function LibraryCard({ game, cover, busy, row, column, position, size, rowProps, onKept, ...actions }: LibraryCardProps) {
  return (
    <li className="library-card game-card" {...itemPlacement(row, column, position, size)} onFocus={() => onKept(game.id)}>
      <CardGloss url={cover} />
      <button
        type="button"
        id={`library-card-${game.id}`}
        className="library-card-open"
        aria-label={`Open details for ${game.title}`}
        title={game.title}
        onClick={() => actions.onOpen(game)}
        {...rowProps(game, busy)}
      >
        <span className="library-card-art">
          <CoverImage url={cover} />
        </span>
        <span className="library-card-title">{game.title}</span>
      </button>
      <FavoriteButton game={game} busy={busy} onFavorite={actions.onFavorite} />
      <div className="library-card-footer">
        <span className="library-card-file" title={game.executable}>
          {fileName(game.executable)}
        </span>
        <button type="button" className="icon-button" aria-label={`Edit ${game.title}`} title="Edit game" disabled={busy} onClick={() => actions.onEdit(game)}>
          <Pencil size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={`Manage collections for ${game.title}`}
          title="Manage collections"
          disabled={busy}
          onClick={() => actions.onCollections(game)}
        >
          <FolderPlus size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button library-card-remove"
          aria-label={`Remove ${game.title} from Library`}
          title="Remove from Library"
          disabled={busy}
          onClick={() => actions.onRemove(game)}
        >
          <Trash size={15} aria-hidden="true" />
        </button>
      </div>
    </li>
  );
});

// ---- Game page ------------------------------------------------------------------------------

type GameTab = "overview" | "files" | "achievements";

const lastPlayedFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

function joined(list: unknown): string {
  return Array.isArray(list) ? list.filter((item) => typeof item === "string" && item !== "").join(", ") : "";
}

export interface LibraryGamePageProps {
  game: LocalGame;
  catalog: CatalogGame | undefined;
  details: CatalogDetails | undefined;
  loadingMetadata: boolean;
  loadAchievements: AchievementsLoader;
  steamPlayer: SteamPlayer | null;
  coverUrl: string | undefined;
  busy: boolean;
  phase: PlayPhase;
  onBack: () => void;
  onPlay: () => void;
  onSessionError: (text: string) => void;
  onEdit: () => void;
  onFavorite: (game: LocalGame) => void;
  onCollections: () => void;
  onRemove: () => void;
  onStore?: () => void;
}

export function LibraryGamePage(props: LibraryGamePageProps) {
  const { game, catalog, details, busy } = props;
  const [tab, setTab] = useState<GameTab>("overview");
  const [coverFailed, setCoverFailed] = useState(false);
  const title = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    title.current?.focus({ preventScroll: true });
  }, []);
  useEffect(() => setCoverFailed(false), [props.coverUrl]);

  const genres = joined(catalog?.genres) || (typeof catalog?.genre === "string" ? catalog.genre : "");
  const description =
    (typeof details?.description === "string" && details.description) ||
    (typeof catalog?.summary === "string" && catalog.summary) ||
    (props.loadingMetadata ? "Looking up game details…" : "A description is unavailable for this game.");
  const developers = joined(details?.developers) || joined(catalog?.developers);
  const publishers = joined(details?.publishers) || joined(catalog?.publishers);
  const coverShows = props.coverUrl !== undefined && !coverFailed;
  const credits: string[] = [];
  if (typeof details?.description === "string" && details.description) credits.push("Metadata from Steam");
  else if (catalog?.metadataSource) credits.push(`Metadata from ${catalog.metadataSource}`);
  if (coverShows && catalog?.mediaSource) credits.push(`Artwork from ${catalog.mediaSource}${catalog.coverAuthor ? ` by ${catalog.coverAuthor}` : ""}`);
  const played = game.lastPlayedAt !== null && game.lastPlayedAt !== undefined ? new Date(game.lastPlayedAt * 1000) : null;
  const appId = validSteamAppId(details?.steamAppId) ?? steamIdOf(game.catalogId);
  const directory = launchDirectory(game.executable);

  return (
    <article className="library-workspace" aria-labelledby="library-game-title">
      <div>
        <button type="button" className="button secondary" onClick={props.onBack}>
          <ArrowLeft size={16} aria-hidden="true" /> Back to Library
        </button>
      </div>
      <header className="library-game-hero">
        <div className="library-game-cover">
          {coverShows ? (
            <img src={props.coverUrl} alt="" fetchPriority="high" referrerPolicy="no-referrer" onError={() => setCoverFailed(true)} />
          ) : (
            <Gamepad2 size={52} strokeWidth={1.25} aria-hidden="true" />
          )}
        </div>
        <div className="library-game-heading">
          <span className="library-local-label">
            <span aria-hidden="true" />
            In library
          </span>
          <h1 id="library-game-title" ref={title} tabIndex={-1}>
            {game.title}
          </h1>
          {genres && <p className="metadata">{genres}</p>}
        </div>
      </header>
      <div className="game-page-actions">
        <PlayControl id={game.id} title={game.title} phase={props.phase} busy={busy} onPlay={props.onPlay} onError={props.onSessionError} />
        <button type="button" className="button secondary" disabled={busy} onClick={props.onEdit}>
          <Pencil size={16} aria-hidden="true" /> Edit game
        </button>
        <button type="button" className="button secondary" disabled={busy} onClick={props.onCollections}>
          <FolderPlus size={16} aria-hidden="true" /> Collections
        </button>
        <FavoriteButton game={game} busy={busy} onFavorite={props.onFavorite} />
      </div>
      <dl className="library-game-facts">
        <div>
          <dt>Last played</dt>
          <dd>{played ? <time dateTime={played.toISOString()}>{lastPlayedFormat.format(played)}</time> : "Never"}</dd>
        </div>
        <div>
          <dt>Installation</dt>
          <dd>Local executable</dd>
        </div>
      </dl>
      <nav className="library-game-sections" aria-label="Game details">
        <button type="button" aria-current={tab === "overview" ? "true" : undefined} onClick={() => setTab("overview")}>
          Overview
        </button>
        <button type="button" aria-current={tab === "files" ? "true" : undefined} onClick={() => setTab("files")}>
          <FolderOpen size={15} aria-hidden="true" /> Game files
        </button>
        <button type="button" aria-current={tab === "achievements" ? "true" : undefined} onClick={() => setTab("achievements")}>
          Achievements
        </button>
        {props.onStore && (
          <button type="button" onClick={props.onStore}>
            Store page <ArrowRight size={15} aria-hidden="true" />
          </button>
        )}
      </nav>
      <div className="library-game-body">
        <div className="library-game-main">
          {tab === "overview" && (
            <section aria-labelledby="library-about-title">
              <h2 id="library-about-title" className="section-heading">
                About the game
              </h2>
              <p className="library-game-description">{description}</p>
              <dl className="library-game-facts">
                {typeof catalog?.releaseYear === "number" && (
                  <div>
                    <dt>Release year</dt>
                    <dd>{catalog.releaseYear}</dd>
                  </div>
                )}
                {developers && (
                  <div>
                    <dt>Developer</dt>
                    <dd>{developers}</dd>
                  </div>
                )}
                {publishers && (
                  <div>
                    <dt>Publisher</dt>
                    <dd>{publishers}</dd>
                  </div>
                )}
              </dl>
              <SteamClassifications game={catalog} details={details} />
              {credits.length > 0 && <p className="metadata">{credits.join(" · ")}</p>}
            </section>
          )}
          {tab === "files" && (
            <section aria-labelledby="library-files-title">
              <h2 id="library-files-title" className="section-heading">
                Game files
              </h2>
              <dl className="library-game-facts">
                <div>
                  <dt>Executable</dt>
                  <dd className="dialog-path">{game.executable}</dd>
                </div>
                {directory && (
                  <div>
                    <dt>Launch directory</dt>
                    <dd className="dialog-path">{directory}</dd>
                  </div>
                )}
              </dl>
              <button type="button" className="button secondary" disabled={busy} onClick={props.onRemove}>
                <Trash size={16} aria-hidden="true" /> Remove from Library
              </button>
            </section>
          )}
          {tab === "achievements" && (
            <AchievementsPanel appId={appId} gameId={game.id} live={false} loading={props.loadingMetadata} load={props.loadAchievements} player={props.steamPlayer} />
          )}
        </div>
        <aside className="library-local-copy" aria-labelledby="library-local-copy-title">
          <h2 id="library-local-copy-title">
            <FolderOpen size={16} aria-hidden="true" /> Local copy
          </h2>
          <p className="dialog-path">{game.executable}</p>
          {tab === "overview" && (
            <button type="button" className="text-button" onClick={() => setTab("files")}>
              Manage game
            </button>
          )}
        </aside>
      </div>
    </article>
  );
}

// ---- Sidebar list ---------------------------------------------------------------------------

export interface InstalledRailProps {
  games: LocalGame[];
  total: number;
  selectedId: string | null;
  covers: Map<string, string | undefined>;
  menuRowProps: ReturnType<typeof useGameContextMenu>["rowProps"];
  onAdd: () => void;
  onSelect: (game: LocalGame) => void;
}

export function InstalledRail({ games, total, selectedId, covers, menuRowProps, onAdd, onSelect }: InstalledRailProps) {
  const list = useRef<HTMLUListElement>(null);
  const { keep, setKept } = useKeptItem(games, gameKey);
  const rows = useVirtualRows(list, games.length, keep);
  return (
    <section className="installed-rail" aria-labelledby="installed-rail-title">
      <div className="installed-rail-heading">
        <h2 id="installed-rail-title">
          Installed <span>{total}</span>
        </h2>
        <button type="button" className="icon-button" aria-label="Add a game" title="Add a game" onClick={onAdd}>
          <Plus size={16} aria-hidden="true" />
        </button>
      </div>
      <ul ref={list} className="installed-rail-list" style={rows.listStyle}>
        {rows.indexes.map((index) => {
          const game = games[index];
          return (
            <InstalledRow
              key={game.id}
              game={game}
              cover={covers.get(game.id)}
              selected={selectedId === game.id}
              row={rows.cell(index)?.row}
              position={index + 1}
              size={games.length}
              rowProps={menuRowProps}
              onKept={setKept}
              onSelect={onSelect}
            />
          );
        })}
      </ul>
    </section>
  );
}

interface InstalledRowProps {
  game: LocalGame;
  cover: string | undefined;
  selected: boolean;
  row: number | undefined;
  position: number;
  size: number;
  rowProps: InstalledRailProps["menuRowProps"];
  onKept: (id: string) => void;
  onSelect: (game: LocalGame) => void;
}

const InstalledRow = memo(function InstalledRow({ game, cover, selected, row, position, size, rowProps, onKept, onSelect }: InstalledRowProps) {
  return (
    <li {...itemPlacement(row, row === undefined ? undefined : 1, position, size)} onFocus={() => onKept(game.id)}>
      <button
        type="button"
        className="installed-game"
        aria-label={game.title}
        title={game.title}
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(game)}
        {...rowProps(game, false)}
      >
        <span className="installed-thumb">
          <CoverImage url={cover} />
        </span>
        <span className="installed-title">{game.title}</span>
      </button>
    </li>
  );
});
