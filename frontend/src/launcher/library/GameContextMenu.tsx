// The "Edit game" context menu that the grid's cards and the sidebar's rows share.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { Pencil } from "lucide-react";
import { menuPlacement } from "./model";
import type { LocalGame } from "../../shared/native";

/** The lists whose rows open the menu. */
type MenuList = "grid" | "rail";

interface MenuState {
  game: LocalGame;
  list: MenuList;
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

  const openAt = (game: LocalGame, list: MenuList, row: HTMLElement, x: number, y: number) => {
    const rect = row.getBoundingClientRect();
    const at = x === 0 && y === 0 ? { x: rect.left, y: rect.bottom } : { x, y };
    setMenu({ game, list, row, ...menuPlacement(at.x, at.y, window.innerWidth, window.innerHeight) });
  };

  const rowProps = (game: LocalGame, disabled: boolean, list: MenuList) => ({
    "aria-haspopup": "menu" as const,
    "aria-expanded": menu !== null && menu.game.id === game.id && menu.list === list,
    onContextMenu: (event: MouseEvent<HTMLElement>) => {
      event.preventDefault();
      if (!disabled) openAt(game, list, event.currentTarget, event.clientX, event.clientY);
    },
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.key !== "ContextMenu" && !(event.key === "F10" && event.shiftKey)) return;
      event.preventDefault();
      if (!disabled) openAt(game, list, event.currentTarget, 0, 0);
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
    <div
      ref={menu}
      className="library-context-menu"
      role="menu"
      aria-label={`Actions for ${state.game.title}`}
      style={{ left: state.left, top: state.top }}
    >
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
