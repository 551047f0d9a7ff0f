// The sidebar list of installed games, windowed like the grid.
import { memo, useRef } from "react";
import { Plus } from "lucide-react";
import { CoverImage } from "../common/covers";
import { itemPlacement, useKeptItem, useVirtualRows } from "./virtualRows";
import type { LocalGame } from "../../shared/native";
import { useGameContextMenu } from "./GameContextMenu";

const gameKey = (game: LocalGame) => game.id;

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
      <div className="installed-rail-scroll">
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
      </div>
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

const InstalledRow = memo(function InstalledRow({
  game,
  cover,
  selected,
  row,
  position,
  size,
  rowProps,
  onKept,
  onSelect,
}: InstalledRowProps) {
  return (
    <li {...itemPlacement(row, row === undefined ? undefined : 1, position, size)} onFocus={() => onKept(game.id)}>
      <button
        type="button"
        className="installed-game"
        aria-label={game.title}
        title={game.title}
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(game)}
        {...rowProps(game, false, "rail")}
      >
        <span className="installed-thumb">
          <CoverImage url={cover} />
        </span>
        <span className="installed-title">{game.title}</span>
      </button>
    </li>
  );
});
