// A window over a long list laid out as a CSS grid (the library's cards, the sidebar's rows): only
// the rows near the visible part of its scroll area are rendered. The list keeps one row track per
// row of the whole list, and every rendered item is placed on its own row and column, so the list
// keeps its full height, the scroll bar its meaning, and an item kept outside the window (the
// focused one and its neighbours) sits where it belongs.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { flushSync } from "react-dom";
import { afterNextPaint } from "../common/deferred";

/** How far beyond the visible part of the scroll area rows are rendered, in pixels. */
const OVERSCAN_PX = 360;

type Geometry =
  /** Not measured yet: one item renders, to be measured. */
  | { kind: "unmeasured" }
  /** No layout to measure (the list is not a grid here): every item renders, in flow. */
  | { kind: "flow" }
  /**
   * Rows firstRow..firstRow + span - 1 of the whole list are near the view (before clamping to the
   * list); `span` only changes with the view's height and the rows' height.
   */
  | { kind: "rows"; columns: number; rowHeight: number; firstRow: number; span: number };

export interface VirtualRows {
  /** False until the list has been measured: the first commit renders one item only. */
  ready: boolean;
  /** The indexes to render, ascending. */
  indexes: number[];
  /** The list's style: its row tracks. */
  listStyle: CSSProperties | undefined;
  /** An item's row and column (1-based), or none while the list is not laid out by rows. */
  cell: (index: number) => { row: number; column: number } | undefined;
  /**
   * The React keys of `indexes`, in order: a place in a ring of as many places as the window holds
   * items, so that as the window moves the rows leaving it hand their elements to the rows entering
   * it (the elements stay, their content changes) instead of dropping them and making new ones. A
   * kept item outside the window keeps its place, and the window's item of the same place takes a
   * spare key meanwhile: the focused item keeps its element wherever the list scrolls. None while
   * the list is not laid out by rows (the items' own keys serve).
   */
  keys: string[] | undefined;
  /**
   * True while a new list shows only the rows in view: the elements of the margins' rows are to be
   * held as they are, hidden (`useSlots`), until the margins follow.
   */
  holding: boolean;
}

function sameGeometry(a: Geometry, b: Geometry): boolean {
  if (a.kind !== "rows" || b.kind !== "rows") return a.kind === b.kind;
  return a.columns === b.columns && a.rowHeight === b.rowHeight && a.firstRow === b.firstRow && a.span === b.span;
}

/** The nearest ancestor that scrolls on its own, or none (the window scrolls the list). */
function scrollArea(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

/**
 * The columns of a list: one, or for a grid of auto-filled columns of at least
 * `--virtual-column-min` (or the whole width), as many as fit with their gaps. Worked out from the
 * width rather than read from the grid's tracks, which the placed items themselves can add to.
 */
function columnCount(list: HTMLElement, style: CSSStyleDeclaration): number {
  const least = parseFloat(style.getPropertyValue("--virtual-column-min"));
  const width = list.clientWidth;
  if (!(least > 0) || width === 0) return width === 0 ? 0 : 1;
  const gap = parseFloat(style.columnGap) || 0;
  return Math.max(1, Math.floor((width + gap) / (Math.min(width, least) + gap)));
}

/** How long typing rests, after the frame that shows a new list, before its margins' rows follow. */
const MARGINS_REST_MS = 400;

/**
 * `value` as it was before its latest change, until the frame that shows that change's first effects
 * has been painted and `restMs` more have passed; then `value`. What follows a change (the sidebar
 * list behind the grid, the margins' rows of a new list) is done after the frame the change needs,
 * and not at all for a change that a newer one replaced meanwhile (the next key of a word). Also
 * answers a function that takes `value` at once (before a scroll shows the margins).
 */
export function useAfterPaint<T>(value: T, restMs = 0): [T, () => void] {
  const [shown, setShown] = useState(() => value);
  const latest = useRef(value);
  latest.current = value;
  const behind = shown !== value;
  useEffect(() => {
    if (!behind) return undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const cancel = afterNextPaint(() => {
      timer = setTimeout(() => setShown(() => value), restMs);
    });
    return () => {
      cancel();
      clearTimeout(timer);
    };
  }, [behind, value, restMs]);
  const catchUp = useCallback(() => setShown(() => latest.current), []);
  return [shown, catchUp];
}

/** The first item shown: the one measured for the rows' height (held items are hidden). */
function shownItem(list: HTMLElement): Element | null {
  let item = list.firstElementChild;
  while (item && item.hasAttribute("hidden")) item = item.nextElementSibling;
  return item;
}

/** The rows of the whole list that the view itself meets (no margins), first and last. */
interface ViewRows {
  first: number;
  last: number;
}

function measure(list: HTMLElement, area: HTMLElement | null): { geometry: Geometry; view?: ViewRows } {
  const style = getComputedStyle(list);
  if (style.display !== "grid") return { geometry: { kind: "flow" } };
  const columns = columnCount(list, style);
  const item = shownItem(list);
  const rowHeight = item ? item.getBoundingClientRect().height : 0;
  if (columns === 0 || rowHeight === 0) return { geometry: { kind: "unmeasured" } };
  const pitch = rowHeight + (parseFloat(style.rowGap) || 0);
  const top = list.getBoundingClientRect().top;
  let viewTop = 0;
  let viewBottom = window.innerHeight;
  if (area) {
    const clip = area.getBoundingClientRect();
    viewTop = Math.max(viewTop, clip.top);
    viewBottom = Math.min(viewBottom, clip.bottom);
  }
  const firstRow = Math.floor((viewTop - top - OVERSCAN_PX) / pitch);
  // As many rows as can meet the view and its margins, wherever the rows' edges fall.
  const span = Math.ceil((Math.max(0, viewBottom - viewTop) + 2 * OVERSCAN_PX) / pitch) + 1;
  const view = { first: Math.floor((viewTop - top) / pitch), last: Math.ceil((viewBottom - top) / pitch) - 1 };
  return { geometry: { kind: "rows", columns, rowHeight, firstRow, span }, view };
}

/**
 * The rows of `list` (a grid of `items`, all of one height) to render, plus the items of `keep`
 * (indexes; out of range ones are ignored). Follows the window's and the list's scroll area's
 * scrolling, the window's size and the list's and its items' sizes.
 *
 * `items` is followed by identity (the same array while the list does not change). When it is a
 * new list (a search, a filter, a new library), the commit that shows it renders
 * only the rows in view, so that a key press costs what the view holds whatever the list's length;
 * the rows of the margins follow once typing rests after that frame (a newer list meanwhile puts
 * them off again), or at once when the list is scrolled.
 */
export function useVirtualRows(list: RefObject<HTMLElement | null>, items: readonly unknown[], keep: readonly number[]): VirtualRows {
  const count = items.length;
  const [geometry, setGeometry] = useState<Geometry>({ kind: "unmeasured" });
  const area = useRef<HTMLElement | null | undefined>(undefined);
  const observed = useRef<Element | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const view = useRef<ViewRows | undefined>(undefined);
  // The list whose margins are rendered: the first one, then each one after its first paint.
  const [filled, fill] = useAfterPaint(items, MARGINS_REST_MS);
  const marginsLater = filled !== items;

  // The item measured for the rows' height is watched for size changes (a font, a narrower card).
  const observeItem = useCallback(() => {
    const item = list.current ? shownItem(list.current) : null;
    if (!observer.current || item === observed.current) return;
    if (observed.current) observer.current.unobserve(observed.current);
    if (item) observer.current.observe(item);
    observed.current = item;
  }, [list]);

  const update = useCallback(() => {
    const element = list.current;
    if (!element) return;
    if (area.current === undefined) area.current = scrollArea(element);
    const { geometry: measured, view: viewRows } = measure(element, area.current);
    view.current = viewRows;
    observeItem();
    setGeometry((current) => (sameGeometry(current, measured) ? current : measured));
  }, [list, observeItem]);

  // Scrolling, resizing and font changes arrive between frames: the new rows are committed at
  // once, so the frame that shows the new position shows its rows.
  useLayoutEffect(() => {
    const updateNow = () => flushSync(update);
    // A scroll brings the margins' rows into view: a new list's margins follow at once.
    const scrolled = () =>
      flushSync(() => {
        fill();
        update();
      });
    observer.current = new ResizeObserver(updateNow);
    if (list.current) observer.current.observe(list.current);
    window.addEventListener("scroll", scrolled, { capture: true, passive: true });
    window.addEventListener("resize", updateNow);
    return () => {
      observer.current?.disconnect();
      observer.current = null;
      observed.current = null;
      window.removeEventListener("scroll", scrolled, { capture: true });
      window.removeEventListener("resize", updateNow);
    };
  }, [list, update, fill]);

  // A first measure once there is an item to measure. Later the list's own changes need none: its
  // place, its width and the rows' height are followed above, and measuring here would lay the page
  // out inside the commit, before the frame does it anyway. A new first item is watched instead;
  // the observer's first report measures it, in the frame, with the layout already done.
  const unmeasured = geometry.kind === "unmeasured";
  useLayoutEffect(() => {
    if (count > 0 && unmeasured) update();
    else observeItem();
  });

  const indexes: number[] = [];
  let listStyle: CSSProperties | undefined;
  let columns = 0;
  let ring = 0;
  let from = 0;
  let to = 0;
  let holding = false;
  if (geometry.kind === "flow") {
    for (let i = 0; i < count; i++) indexes.push(i);
  } else {
    to = Math.min(count, 1);
    if (geometry.kind === "rows" && count > 0) {
      columns = geometry.columns;
      ring = geometry.span * columns;
      const rows = Math.ceil(count / columns);
      // A whole span of rows where the list has them (at its end too).
      let lastRow = Math.min(Math.max(geometry.firstRow, 0) + geometry.span - 1, rows - 1);
      let firstRow = Math.max(0, lastRow - geometry.span + 1);
      // A new list: the rows in view now, the margins after the paint.
      const inView = view.current;
      if (marginsLater && inView && Math.max(firstRow, inView.first) <= Math.min(lastRow, inView.last)) {
        firstRow = Math.max(firstRow, inView.first);
        lastRow = Math.min(lastRow, inView.last);
        holding = true;
      }
      from = firstRow * columns;
      to = Math.min(count, (lastRow + 1) * columns);
      listStyle = { gridTemplateRows: `repeat(${rows}, ${geometry.rowHeight}px)` };
    }
    const kept = [...new Set(keep)].filter((index) => index >= 0 && index < count && (index < from || index >= to)).sort((a, b) => a - b);
    let k = 0;
    while (k < kept.length && kept[k] < from) indexes.push(kept[k++]);
    for (let i = from; i < to; i++) indexes.push(i);
    while (k < kept.length) indexes.push(kept[k++]);
  }

  const cell = useCallback(
    (index: number) => (columns > 0 ? { row: Math.floor(index / columns) + 1, column: (index % columns) + 1 } : undefined),
    [columns],
  );
  const keys = ring > 0 ? ringKeys(indexes, from, to, ring) : undefined;
  return { ready: geometry.kind !== "unmeasured", indexes, listStyle, cell, keys, holding };
}

/** A rendered element of a windowed list: its React key, and the item it shows. */
export interface Slot<T> {
  key: string;
  item: T;
  /** Held: the element shows the item it showed before, hidden (`VirtualRows.holding`). */
  held: boolean;
}

/**
 * The elements of a windowed list's rendered items (`items`, in order), then the held ones. An item
 * that stays rendered keeps its element when the list around it changes (as when typing narrows a
 * search); the elements of items no longer rendered pass to the items that come in, so that the
 * elements are handed on and their content changes instead of being dropped and made anew. With
 * `hold`, the elements left over stay too, with the item they showed, to be rendered hidden and
 * unchanged (the margins' rows of a new list, which show other items once they follow); without,
 * they go.
 */
export function useSlots<T>(items: readonly T[], keyOf: (item: T) => string, hold: boolean): Slot<T>[] {
  const slots = useRef({ byItem: new Map<string, { key: string; item: T }>(), made: 0 });
  const { byItem } = slots.current;
  const next = new Map<string, { key: string; item: T }>();
  for (const item of items) {
    const slot = byItem.get(keyOf(item));
    if (slot !== undefined) next.set(keyOf(item), { key: slot.key, item });
  }
  const taken = new Set([...next.values()].map((slot) => slot.key));
  const free = [...byItem].filter(([, slot]) => !taken.has(slot.key));
  const shown: Slot<T>[] = items.map((item) => {
    const id = keyOf(item);
    let slot = next.get(id);
    if (slot === undefined) {
      slot = { key: free.pop()?.[1].key ?? `slot-${slots.current.made++}`, item };
      next.set(id, slot);
    }
    return { key: slot.key, item, held: false };
  });
  const held: Slot<T>[] = [];
  if (hold) {
    for (const [id, slot] of free) {
      next.set(id, slot);
      held.push({ key: slot.key, item: slot.item, held: true });
    }
  }
  slots.current.byItem = next;
  return [...shown, ...held];
}

/** The keys of `indexes`: window items (from..to) and kept items outside it, on a ring of `size` places. */
export function ringKeys(indexes: readonly number[], from: number, to: number, size: number): string[] {
  const taken = new Set<number>();
  const keys = new Map<number, string>();
  for (const index of indexes) {
    if (index >= from && index < to) continue;
    const place = index % size;
    keys.set(index, taken.has(place) ? `kept-${index}` : `${place}`);
    taken.add(place);
  }
  return indexes.map((index) => keys.get(index) ?? (taken.has(index % size) ? `spare-${index % size}` : `${index % size}`));
}

/**
 * The item that last held the focus inside a list (by key, `initial` at first) and the indexes to
 * keep rendered for it: itself and its two neighbours. Kept, the focused item stays where the
 * focus is, a menu's Escape finds its row again, and Tab and Shift+Tab reach the next and the
 * previous item as in a whole list, wherever the list has scrolled meanwhile.
 */
export function useKeptItem<T>(items: readonly T[], keyOf: (item: T) => string, initial: string | null = null) {
  const [kept, setKept] = useState<string | null>(initial);
  const index = kept === null ? -1 : items.findIndex((item) => keyOf(item) === kept);
  const keep = index < 0 ? NOTHING : [index - 1, index, index + 1];
  return { kept, keep, setKept };
}

const NOTHING: readonly number[] = [];

/** Where a rendered item of a windowed list sits, and its place in the whole list. */
export function itemPlacement(row: number | undefined, column: number | undefined, position: number, size: number) {
  return {
    style: row !== undefined ? { gridRow: row, gridColumn: column } : undefined,
    "aria-posinset": position,
    "aria-setsize": size,
  };
}
