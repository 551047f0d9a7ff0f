// The slowly drifting wall of covers behind the library and the Steam views: its geometry, the
// test of which tiles show, and the wall itself.
import { memo, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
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
 * load hides its tile.
 */
const WallTile = memo(function WallTile({
  url,
  width,
  height,
  row,
  column,
  onShown,
}: {
  url: string;
  width: number;
  height: number;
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

/**
 * The slowly drifting wall of covers behind the library hero and grid. A wall of more rows than
 * the plane shows at once (a big library) renders only the rows of its belt inside the plane, plus
 * one either side, and of those only the tiles that show in the viewport, and moves them on as the
 * belt drifts: it holds fewer pictures than a small library's wall. Each tile is its cover decoded
 * at the tile's size (`WallTile`). The belt moves in steps from a timer, only while somebody can
 * watch it, motion is welcome and at least one of its pictures has been drawn (an empty wall has
 * nothing to move).
 */
export function CoverWall({ urls }: { urls: readonly (string | undefined)[] }) {
  const list = useMemo(() => [...new Set(urls.filter((url): url is string => typeof url === "string" && url !== ""))], [urls]);
  const viewport = useRef<HTMLDivElement>(null);
  const belt = useRef<HTMLDivElement>(null);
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
    };
    const timer = setInterval(step, DRIFT_STEP_MS);
    return () => clearInterval(timer);
  }, [drifting, windowed, bandHeight, pitch]);

  if (list.length === 0) return null;
  const url = (index: number) => list[index % list.length];
  // A tile fills its grid cell: a column's share of the plane's width, a row's height.
  const tileWidth = (geometry.planeWidth - (geometry.columns - 1) * geometry.gap) / geometry.columns;
  const tile = (index: number, row?: number, column?: number) => (
    <WallTile key={index} url={url(index)} width={tileWidth} height={geometry.tileHeight} row={row} column={column} onShown={setShowing} />
  );
  const band = (copy: number) => {
    if (!windowed) {
      return (
        <div className="cover-wall-band" key={copy}>
          {Array.from({ length: geometry.tiles }, (_, index) => tile(index))}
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
        tiles.push(tile(index, row + 1, column + 1));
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
}
