// The sidebar list of installed games, windowed like the grid.
import { memo, useRef, type ReactNode } from "react";
import { Plus } from "lucide-react";
import { CoverImage } from "../common/covers";
import { itemPlacement, useKeptItem, useSlots, useVirtualRows } from "./virtualRows";
import type { LocalGame } from "../../shared/native";
import { useGameContextMenu } from "./GameContextMenu";
import { useStableCallbacks } from "../../shared/stableCallbacks";

const gameKey = (game: LocalGame) => game.id;

type MenuRowProps = ReturnType<typeof useGameContextMenu>["rowProps"];

export interface InstalledRailProps {
  games: LocalGame[];
  total: number;
  selectedId: string | null;
  covers: Map<string, string | undefined>;
  menuRowProps: MenuRowProps;
  onAdd: () => void;
  onSelect: (game: LocalGame) => void;
}

export function InstalledRail({ games, total, selectedId, covers, menuRowProps, onAdd, onSelect }: InstalledRailProps) {
  const list = useRef<HTMLUListElement>(null);
  const { keep, setKept } = useKeptItem(games, gameKey);
  const rows = useVirtualRows(list, games, keep);
  // The same functions for every render, so that an unchanged row is not rendered again.
  const actions = useStableCallbacks({ rowProps: menuRowProps, onSelect });
  const slots = useSlots(
    rows.indexes.map((index) => ({ game: games[index], index })),
    (entry) => entry.game.id,
    rows.holding,
  );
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
      <div className="installed-rail-scroll">
        <ul ref={list} className="installed-rail-list" style={rows.listStyle}>
          {slots.map(({ key, item: { game, index }, held }) => (
            <InstalledRow
              key={key}
              held={held}
              row={held ? undefined : rows.cell(index)?.row}
              position={index + 1}
              size={games.length}
              id={game.id}
              onKept={setKept}
            >
              <InstalledButton
                game={game}
                cover={covers.get(game.id)}
                selected={selectedId === game.id}
                menuOpen={menuRowProps(game, false, "rail")["aria-expanded"]}
                actions={actions}
              />
            </InstalledRow>
          ))}
        </ul>
      </div>
    </section>
  );
}

interface InstalledRowProps {
  /** Held while a new list shows only the rows in view: hidden, its content as it was. */
  held: boolean;
  row: number | undefined;
  position: number;
  size: number;
  id: string;
  onKept: (id: string) => void;
  children: ReactNode;
}

/** A row's place in the list; its button renders only when its game or state change. */
function InstalledRow({ held, row, position, size, id, onKept, children }: InstalledRowProps) {
  if (held) return <li hidden>{children}</li>;
  return (
    <li {...itemPlacement(row, row === undefined ? undefined : 1, position, size)} onFocus={() => onKept(id)}>
      {children}
    </li>
  );
}

interface InstalledButtonProps {
  game: LocalGame;
  cover: string | undefined;
  selected: boolean;
  /** Whether the context menu is open for this row. */
  menuOpen: boolean;
  actions: { rowProps: MenuRowProps; onSelect: (game: LocalGame) => void };
}

const InstalledButton = memo(function InstalledButton({ game, cover, selected, menuOpen, actions }: InstalledButtonProps) {
  return (
    <button
      type="button"
      className="installed-game"
      aria-label={game.title}
      title={game.title}
      aria-current={selected ? "true" : undefined}
      onClick={() => actions.onSelect(game)}
      {...actions.rowProps(game, false, "rail")}
      aria-expanded={menuOpen}
    >
      <span className="installed-thumb">
        <CoverImage url={cover} />
      </span>
      <span className="installed-title">{game.title}</span>
    </button>
  );
});
