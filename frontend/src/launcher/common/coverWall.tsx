// The slowly drifting wall of covers behind the library and the Steam views: its geometry, the
// test of which tiles show, and the wall itself.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { useAtRest, useReducedMotion } from "../../shared/atRest";
import { devicePixels, useSizedPicture } from "./sizedCovers";

export interface CoverWallGeometry {
  diagonal: number;
  tileWidth: number;
  tileHeight: number;
  gap: number;
  columns: number;
  rows: number;
  tiles: number;
  planeWidth: number;
  /** Seconds for the belt to move one band: 16 px per second. */
  duration: number;
}

/** The cover wall for a viewport: a rotated plane wide and tall enough to cover the diagonal. */
export function coverWallGeometry(width: number, height: number, urlCount: number): CoverWallGeometry {
  const gap = 9;
  const diagonal = Math.ceil(Math.sqrt(width * width + height * height));
  const tileWidth = Math.max(164, Math.min(274, Math.round(width / 6)));
  const tileHeight = Math.round(tileWidth * 0.53);
  const columns = Math.ceil(diagonal / (tileWidth + gap)) + 1;
  const rows = Math.max(Math.ceil(diagonal / (tileHeight + gap)) + 1, Math.ceil(urlCount / columns));
  return {
    diagonal,
    tileWidth,
    tileHeight,
    gap,
    columns,
    rows,
    tiles: columns * rows,
    planeWidth: columns * (tileWidth + gap),
    duration: (rows * (tileHeight + gap)) / 16,
  };
}

/**
 * Whether the tile in `column` and belt row `beltRow` (the second band's rows follow the first's)
 * shows in the viewport at any drift from `driftFrom` to `driftTo` px. The plane is turned by 45°
 * about the viewport's centre, so the corners of its rows lie outside the viewport; the engine
 * paints every tile of the plane at each step whether it shows or not. The test separates the
 * tile's swept rectangle from the viewport along the plane's axes and the viewport's, with a pixel
 * to spare.
 */
export function tileShows(
  viewport: { width: number; height: number },
  geometry: CoverWallGeometry,
  column: number,
  beltRow: number,
  driftFrom: number,
  driftTo: number,
): boolean {
  const spare = 1;
  const { gap, columns, tileHeight, planeWidth, diagonal } = geometry;
  const columnWidth = (planeWidth - (columns - 1) * gap) / columns;
  // The tile in the plane's own axes, from the plane's centre.
  const a0 = column * (columnWidth + gap) - planeWidth / 2 - spare;
  const a1 = a0 + columnWidth + 2 * spare;
  const top = beltRow * (tileHeight + gap) - diagonal / 2;
  const b0 = top - driftTo - spare;
  const b1 = top + tileHeight - driftFrom + spare;
  // The viewport along the plane's axes: a and b both reach (width + height) ÷ 2√2 either way.
  const reach = (viewport.width + viewport.height) / (2 * Math.SQRT2);
  if (a1 < -reach || a0 > reach || b1 < -reach || b0 > reach) return false;
  // The tile along the viewport's axes: x = (a − b) ÷ √2, y = (a + b) ÷ √2.
  const x0 = (a0 - b1) / Math.SQRT2;
  const x1 = (a1 - b0) / Math.SQRT2;
  const y0 = (a0 + b0) / Math.SQRT2;
  const y1 = (a1 + b1) / Math.SQRT2;
  return x1 >= -viewport.width / 2 && x0 <= viewport.width / 2 && y1 >= -viewport.height / 2 && y0 <= viewport.height / 2;
}

/**
 * One tile of the wall: its cover, drawn once at the tile's size in device pixels. While the cover
 * is on its way the tile is marked `data-ready` "false", once drawn "true"; a cover that fails to
 * load hides its tile. The tile itself is not painted: the wall's picture (`CoverWall`) is drawn
 * from the drawn tiles, each at its place on the belt (`data-cell`: belt row, column; from 0).
 */
const WallTile = memo(function WallTile({
  url,
  width,
  height,
  row,
  column,
  cell,
  onShown,
}: {
  url: string;
  width: number;
  height: number;
  /** "belt row,column", from 0. */
  cell: string;
  /** Grid placement (1-based) in a windowed wall; the band's own flow otherwise. */
  row?: number;
  column?: number;
  /** Called with true once the cover is drawn (the wall's state setter: the same every render). */
  onShown: (shown: true) => void;
}) {
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const pixelWidth = Math.max(1, devicePixels(width));
  const pixelHeight = Math.max(1, devicePixels(height));
  const state = useSizedPicture(url, pixelWidth, pixelHeight, canvas);
  useEffect(() => {
    if (state === "drawn") onShown(true);
  }, [state, onShown]);
  const style: CSSProperties = { gridRow: row, gridColumn: column, visibility: state === "failed" ? "hidden" : undefined };
  return (
    <canvas
      ref={setCanvas}
      className="cover-wall-tile"
      width={pixelWidth}
      height={pixelHeight}
      style={style}
      data-src={url}
      data-cell={cell}
      data-ready={state === "failed" ? undefined : String(state === "drawn")}
    />
  );
});

/** How far the belt drifts a second, along the plane. */
const DRIFT_SPEED = 16;
/**
 * How often the drift takes a step. Each step changes every pixel of the wall, and without a GPU a
 * frame of the whole main area costs some 60–150 ms of the processor across the web and UI
 * processes: a smooth drift takes most of a core all the time the window is in front, one step a
 * second still about 15 %. A step every two seconds (32 px along the plane) stays under a tenth of a
 * core and still reads as a slow drift.
 */
const DRIFT_STEP_MS = 2000;

/** The shortest time between two drawings of the wall's picture, while its tiles come in. */
const REDRAW_MS = 100;

/** "rgb(9, 9, 11)" or "rgba(…)" as "rgba(9, 9, 11, alpha)". */
function withAlpha(color: string, alpha: number): string {
  const [r = "0", g = "0", b = "0"] = color.match(/[\d.]+/g) ?? [];
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/**
 * Draws the wall as the page would paint its turned plane of tiles, its dimming and its shade:
 * the wall's background, the plane turned by 45° about the viewport's centre and clipped to its
 * box, each drawn tile with its rounded corners at its place on the belt, moved up by the drift;
 * then the dimming (the background at 72 % over the plane) and the two shades (from the left
 * edge to 30 %, and from 35 % down to the bottom edge).
 */
function drawWall(
  canvas: HTMLCanvasElement,
  belt: HTMLElement,
  size: { width: number; height: number },
  geometry: CoverWallGeometry,
  drift: number,
) {
  const context = canvas.getContext("2d");
  if (!context || size.width === 0 || canvas.width === 0) return;
  const { width, height } = size;
  const { planeWidth, diagonal, columns, gap, tileHeight } = geometry;
  const background = getComputedStyle(canvas).color;
  const tiles = [...belt.querySelectorAll<HTMLCanvasElement>("canvas.cover-wall-tile[data-ready='true']")];
  const radius = tiles.length > 0 ? parseFloat(getComputedStyle(tiles[0]).borderTopLeftRadius) || 0 : 0;
  const columnWidth = (planeWidth - (columns - 1) * gap) / columns;
  context.setTransform(canvas.width / width, 0, 0, canvas.height / height, 0, 0);
  context.fillStyle = background;
  context.fillRect(0, 0, width, height);
  context.save();
  context.translate(width / 2, height / 2);
  context.rotate(Math.PI / 4);
  context.beginPath();
  context.rect(-planeWidth / 2, -diagonal / 2, planeWidth, diagonal);
  context.clip();
  context.translate(-planeWidth / 2, -diagonal / 2 - drift);
  for (const tile of tiles) {
    const [row, column] = (tile.dataset.cell ?? "").split(",").map(Number);
    if (!Number.isFinite(row) || !Number.isFinite(column)) continue;
    const x = column * (columnWidth + gap);
    const y = row * (tileHeight + gap);
    context.save();
    context.beginPath();
    context.roundRect(x, y, columnWidth, tileHeight, radius);
    context.clip();
    context.drawImage(tile, x, y, columnWidth, tileHeight);
    context.restore();
  }
  context.restore();
  context.fillStyle = withAlpha(background, 0.72);
  context.fillRect(0, 0, width, height);
  const down = context.createLinearGradient(0, 0, 0, height);
  down.addColorStop(0.35, withAlpha(background, 0));
  down.addColorStop(1, background);
  context.fillStyle = down;
  context.fillRect(0, 0, width, height);
  const across = context.createLinearGradient(0, 0, width, 0);
  across.addColorStop(0, background);
  across.addColorStop(0.3, withAlpha(background, 0));
  context.fillStyle = across;
  context.fillRect(0, 0, width, height);
}

/**
 * The slowly drifting wall of covers behind the library hero and grid. A wall of more rows than
 * the plane shows at once (a big library) renders only the rows of its belt inside the plane, plus
 * one either side, and of those only the tiles that show in the viewport, and moves them on as the
 * belt drifts: it holds fewer pictures than a small library's wall. Each tile is its cover decoded
 * at the tile's size (`WallTile`). What shows is one picture of the viewport's size drawn from the
 * tiles (`drawWall`), again at each step and as tiles are drawn: without a GPU the engine would
 * otherwise paint every turned tile, the dimming and the shades again under any part of the page
 * that changes above the wall (the grid's cards as a search narrows them), where a picture of the
 * viewport's size is only copied. The belt moves in steps from a timer, only while somebody can
 * watch it, motion is welcome and at least one of its pictures has been drawn (an empty wall has
 * nothing to move).
 */
export const CoverWall = memo(function CoverWall({ urls }: { urls: readonly (string | undefined)[] }) {
  const list = useMemo(() => [...new Set(urls.filter((url): url is string => typeof url === "string" && url !== ""))], [urls]);
  const viewport = useRef<HTMLDivElement>(null);
  const belt = useRef<HTMLDivElement>(null);
  const picture = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [firstRow, setFirstRow] = useState(0);
  const [showing, setShowing] = useState(false);
  // How far the belt has drifted into its first band, in px; kept across pauses.
  const drifted = useRef(0);

  const hasCovers = list.length > 0;
  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const measure = () => {
      const rect = element.getBoundingClientRect();
      setSize((current) =>
        current.width === rect.width && current.height === rect.height ? current : { width: rect.width, height: rect.height },
      );
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasCovers]);

  const geometry = coverWallGeometry(size.width, size.height, list.length);
  const pitch = geometry.tileHeight + geometry.gap;
  const bandHeight = geometry.rows * pitch;
  // Rows in the plane at once, and one more either side.
  const windowRows = Math.ceil(geometry.diagonal / pitch) + 3;
  const windowed = size.width > 0 && geometry.rows > windowRows;

  // The picture is drawn from a timer, at most every REDRAW_MS, with what the latest render knows.
  const draw = useRef<() => void>(() => undefined);
  draw.current = () => {
    if (picture.current && belt.current) drawWall(picture.current, belt.current, size, geometry, drifted.current);
  };
  const redraw = useRef({ timer: 0, last: -Infinity });
  const drawSoon = useCallback(() => {
    const state = redraw.current;
    if (state.timer !== 0) return;
    state.timer = window.setTimeout(
      () => {
        state.timer = 0;
        state.last = performance.now();
        draw.current();
      },
      Math.max(0, state.last + REDRAW_MS - performance.now()),
    );
  }, []);
  useEffect(() => () => window.clearTimeout(redraw.current.timer), []);
  // Drawn again when the picture is resized (which empties it), the covers change or a windowed
  // belt moves its rows (whose tiles then come in); a step of the drift draws it itself.
  useLayoutEffect(drawSoon, [drawSoon, size, list, firstRow]);
  const tileShown = useCallback(() => {
    setShowing(true);
    drawSoon();
  }, [drawSoon]);

  const resting = useAtRest();
  const reduced = useReducedMotion();
  const drifting = hasCovers && size.width > 0 && showing && !resting && !reduced;
  useEffect(() => {
    const element = belt.current;
    if (!drifting || !element) return;
    let last = performance.now();
    const step = () => {
      const now = performance.now();
      drifted.current = (drifted.current + ((now - last) / 1000) * DRIFT_SPEED) % bandHeight;
      last = now;
      element.style.transform = `translateY(${-drifted.current.toFixed(1)}px)`;
      if (windowed) setFirstRow(Math.floor(drifted.current / pitch));
      drawSoon();
    };
    const timer = setInterval(step, DRIFT_STEP_MS);
    return () => clearInterval(timer);
  }, [drifting, windowed, bandHeight, pitch, drawSoon]);

  if (list.length === 0) return null;
  const url = (index: number) => list[index % list.length];
  // A tile fills its grid cell: a column's share of the plane's width, a row's height.
  const tileWidth = (geometry.planeWidth - (geometry.columns - 1) * geometry.gap) / geometry.columns;
  // A windowed band places its tiles (`row`, `column` from 1); the cell is the tile's place on
  // the whole belt (from 0), for the picture.
  const tile = (index: number, beltRow: number, column: number, placed: boolean) => (
    <WallTile
      key={index}
      url={url(index)}
      width={tileWidth}
      height={geometry.tileHeight}
      row={placed ? (beltRow % geometry.rows) + 1 : undefined}
      column={placed ? column + 1 : undefined}
      cell={`${beltRow},${column}`}
      onShown={tileShown}
    />
  );
  const band = (copy: number) => {
    if (!windowed) {
      return (
        <div className="cover-wall-band" key={copy}>
          {Array.from({ length: geometry.tiles }, (_, index) =>
            tile(index, copy * geometry.rows + Math.floor(index / geometry.columns), index % geometry.columns, false),
          )}
        </div>
      );
    }
    // This band's rows inside the window of belt rows firstRow - 1 … firstRow + windowRows - 2, and
    // of those only the tiles that show in the viewport before the window moves on.
    const from = Math.max(0, firstRow - 1 - copy * geometry.rows);
    const to = Math.min(geometry.rows, firstRow - 1 + windowRows - copy * geometry.rows);
    const tiles = [];
    for (let row = from; row < to; row++) {
      for (let column = 0; column < geometry.columns; column++) {
        if (!tileShows(size, geometry, column, row + copy * geometry.rows, firstRow * pitch, (firstRow + 1) * pitch)) continue;
        const index = row * geometry.columns + column;
        tiles.push(tile(index, row + copy * geometry.rows, column, true));
      }
    }
    return (
      <div className="cover-wall-band" key={copy} style={{ gridTemplateRows: `repeat(${geometry.rows}, ${geometry.tileHeight}px)` }}>
        {tiles}
      </div>
    );
  };
  return (
    <div className="cover-wall" aria-hidden="true">
      <div className="cover-wall-viewport" ref={viewport}>
        {size.width > 0 && (
          <canvas ref={picture} className="cover-wall-picture" width={devicePixels(size.width)} height={devicePixels(size.height)} />
        )}
        {size.width > 0 && (
          <div
            className="cover-wall-plane"
            style={
              {
                width: `${geometry.planeWidth}px`,
                height: `${geometry.diagonal}px`,
                "--cover-wall-columns": String(geometry.columns),
                "--cover-wall-tile-height": `${geometry.tileHeight}px`,
                "--cover-wall-gap": "9px",
                "--cover-wall-duration": `${geometry.duration}s`,
              } as CSSProperties
            }
          >
            <div className="cover-wall-belt" ref={belt}>
              {band(0)}
              {band(1)}
            </div>
          </div>
        )}
      </div>
    </div>
  );
});
