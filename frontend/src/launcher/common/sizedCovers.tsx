// Covers decoded at the size they are shown, shared by every box that shows them at that size:
// the library's cards and the cover wall's tiles.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { CoverFallback } from "./covers";

/**
 * Covers decoded once at the size they are shown (the wall's tiles, the library's cards). A cover
 * comes at several times that size, and the engine keeps every picture it shows decoded at full
 * size: a wall or a grid of distinct covers (a big library) outgrows its cache of decoded pictures,
 * which then decodes and scales them again at every step of the drift or frame of a scroll, and
 * scrolling through them leaves hundreds of megabytes behind. Here each cover is loaded and decoded
 * off the page, cropped as `object-fit: cover` would and scaled to the box in device pixels, and the
 * full-size picture is let go. Pictures in use are shared by every box that shows them at that size;
 * a few unused ones are kept for the rows that come back round.
 */
interface SizedPicture {
  picture: Promise<ImageBitmap | undefined>;
  users: number;
  /** Its pixels' bytes, from the size asked for. */
  bytes: number;
  /** The picture once decoded: a box given a cover already decoded draws it at once. */
  bitmap?: ImageBitmap;
}
const sizedPictures = new Map<string, SizedPicture>();
/**
 * Unused pictures are kept, most recently released last, up to this many bytes of pixels (some
 * 200 card covers at their usual size): enough for the cards a few search keys in turn show, so
 * that typing back and forth in a big library finds its covers decoded as a small one does.
 */
const KEPT_BYTES = 32 * 1024 * 1024;

/** Full-size covers being decoded, shared by the sizes asked for meanwhile (a card and its gloss). */
const sources = new Map<string, { element: HTMLImageElement; decoded: Promise<void>; users: number }>();

async function decodeAtSize(url: string, width: number, height: number): Promise<ImageBitmap | undefined> {
  let source = sources.get(url);
  if (!source) {
    const element = new Image();
    element.referrerPolicy = "no-referrer";
    element.decoding = "async";
    element.src = url;
    source = { element, decoded: element.decode(), users: 0 };
    sources.set(url, source);
  }
  source.users++;
  try {
    await source.decoded;
    const image = source.element;
    // The part of the cover the box shows, centred, in whole pixels of the cover (at least one).
    const scale = Math.max(width / image.naturalWidth, height / image.naturalHeight);
    const sw = Math.max(1, Math.min(image.naturalWidth, Math.round(width / scale)));
    const sh = Math.max(1, Math.min(image.naturalHeight, Math.round(height / scale)));
    return await createImageBitmap(image, Math.floor((image.naturalWidth - sw) / 2), Math.floor((image.naturalHeight - sh) / 2), sw, sh, {
      resizeWidth: width,
      resizeHeight: height,
      resizeQuality: "high",
    });
  } catch {
    return undefined;
  } finally {
    source.users--;
    if (source.users === 0 && sources.get(url) === source) {
      sources.delete(url);
      source.element.removeAttribute("src");
    }
  }
}

function newPicture(load: () => Promise<ImageBitmap | undefined>, bytes: number): SizedPicture {
  const entry: SizedPicture = { picture: load(), users: 0, bytes };
  void entry.picture.then((bitmap) => {
    entry.bitmap = bitmap;
  });
  return entry;
}

function takePicture(key: string, load: () => Promise<ImageBitmap | undefined>, bytes: number): SizedPicture {
  const entry = sizedPictures.get(key) ?? newPicture(load, bytes);
  // Re-inserted: the map's order is the order of last use.
  sizedPictures.delete(key);
  sizedPictures.set(key, entry);
  entry.users++;
  return entry;
}

function releasePicture(key: string): void {
  const entry = sizedPictures.get(key);
  if (!entry) return;
  entry.users--;
  if (entry.users > 0) return;
  sizedPictures.delete(key);
  sizedPictures.set(key, entry);
  // A failure is not kept: the next box to show the cover tries again.
  entry.picture.then((bitmap) => {
    if (!bitmap && entry.users === 0 && sizedPictures.get(key) === entry) sizedPictures.delete(key);
  });
  let unused = 0;
  for (const [, candidate] of sizedPictures) if (candidate.users === 0) unused += candidate.bytes;
  for (const [other, candidate] of sizedPictures) {
    if (unused <= KEPT_BYTES) break;
    if (candidate.users > 0) continue;
    sizedPictures.delete(other);
    unused -= candidate.bytes;
    candidate.picture.then((bitmap) => bitmap?.close());
  }
}

type PictureState = "loading" | "drawn" | "failed";
const drawnCanvases = new WeakSet<HTMLCanvasElement>();

/**
 * Draws `url` into `canvas` at `width` × `height` device pixels once the canvas and a size are
 * there; the canvas is emptied first, so a reused box never shows the cover it had before. A cover
 * already decoded at that size is drawn before the box is painted, and the box is "drawn" from its
 * first render with it: a box handed another cover (a card that shows another game as a search
 * changes) goes from one picture to the next without a frame, or a fade, in between.
 */
export function useSizedPicture(url: string | undefined, width: number, height: number, canvas: HTMLCanvasElement | null): PictureState {
  const [result, setResult] = useState<{ key: string; state: PictureState }>();
  const key = url && width > 0 && height > 0 ? `${width}x${height} ${url}` : undefined;
  const decoded = key !== undefined && sizedPictures.get(key)?.bitmap !== undefined;
  // What the latest render showed for want of a result: "drawn" when it found the cover decoded.
  const assumed = useRef(false);
  assumed.current = decoded;
  useLayoutEffect(() => {
    if (!key || !url || !canvas) return;
    const context = () => canvas.getContext("2d");
    // Only a canvas drawn on before holds pixels to clear: asking a new one for its context would
    // give it a buffer before it has anything to show (or forever, when its cover fails).
    if (drawnCanvases.has(canvas)) context()?.clearRect(0, 0, canvas.width, canvas.height);
    const entry = takePicture(key, () => decodeAtSize(url, width, height), width * height * 4);
    const draw = (bitmap: ImageBitmap | undefined) => {
      const drawing = bitmap && context();
      if (!bitmap || !drawing) return false;
      drawing.drawImage(bitmap, 0, 0);
      drawnCanvases.add(canvas);
      return true;
    };
    let current = true;
    if (!entry.bitmap || !draw(entry.bitmap)) {
      // On its way: let go meanwhile, though the render found it decoded, it is not drawn yet.
      if (assumed.current && entry.bitmap === undefined) setResult({ key, state: "loading" });
      void entry.picture.then((bitmap) => {
        if (current) setResult({ key, state: draw(bitmap) ? "drawn" : "failed" });
      });
    }
    return () => {
      current = false;
      releasePicture(key);
    };
  }, [key, url, width, height, canvas]);
  if (!key) return "loading";
  if (result?.key === key) return result.state;
  return decoded ? "drawn" : "loading";
}

/** CSS px to whole device pixels. */
export function devicePixels(size: number): number {
  const ratio = typeof window === "undefined" ? 1 : window.devicePixelRatio || 1;
  return Math.round(size * ratio);
}

// One observer for the size of every box that draws a sized picture.
const boxListeners = new Map<Element, (width: number, height: number) => void>();
let boxObserver: ResizeObserver | undefined;

/**
 * The size last measured of a box of each kind (a card's cover, a card's gloss): the style sheet
 * gives every box of a kind one size, so a new box starts from it and draws a cover already decoded
 * before its first paint, instead of a frame after its own measure (a card handed a game with a
 * cover where its last one had none).
 */
const knownSizes = new Map<string, { width: number; height: number }>();

/**
 * The laid-out size of `element` in CSS px, followed as it changes while it is laid out (until
 * measured, the last of its `kind`).
 */
function useBoxSize(element: Element | null, kind: string): { width: number; height: number } | undefined {
  const [size, setSize] = useState<{ width: number; height: number }>();
  useEffect(() => {
    if (!element || typeof ResizeObserver === "undefined") return;
    boxObserver ??= new ResizeObserver((entries) => {
      for (const entry of entries) boxListeners.get(entry.target)?.(entry.contentRect.width, entry.contentRect.height);
    });
    boxListeners.set(element, (width, height) => {
      // A box taken out of the layout (a held card, hidden) keeps its size and its picture.
      if (width === 0 || height === 0) return;
      knownSizes.set(kind, { width, height });
      setSize((current) => (current?.width === width && current.height === height ? current : { width, height }));
    });
    boxObserver.observe(element);
    return () => {
      boxListeners.delete(element);
      boxObserver?.unobserve(element);
    };
  }, [element, kind]);
  return size ?? knownSizes.get(kind);
}

/** A canvas that draws `url` at its own laid-out size: its ref, its size in device pixels, the state. */
function useBoxPicture(url: string | undefined, kind: string) {
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const box = useBoxSize(canvas, kind);
  const width = box ? devicePixels(box.width) : 0;
  const height = box ? devicePixels(box.height) : 0;
  return { setCanvas, width, height, state: useSizedPicture(url, width, height, canvas) };
}

/**
 * A library card's cover, decoded at the size shown: a canvas filling its box, marked `data-ready`
 * "false" while the cover is on its way and "true" once drawn; with no URL, or once loading
 * failed, the gamepad symbol in its place, as `CoverImage`. A new URL starts over.
 */
export function SizedCoverImage({ url }: { url: string | undefined }) {
  const { setCanvas, width, height, state } = useBoxPicture(url, "cover");
  if (!url || state === "failed") return <CoverFallback />;
  return <canvas ref={setCanvas} width={width} height={height} aria-hidden="true" data-src={url} data-ready={String(state === "drawn")} />;
}

/**
 * `CardGloss` for a library card, its blurred copy of the cover decoded at the size it is drawn
 * (a quarter of the card's, as the style sheet sizes it). The container and the picture carry
 * `data-ready` "true" once it is drawn; the picture is "false" while on its way.
 */
export function SizedCardGloss({ url }: { url: string | undefined }) {
  const { setCanvas, width, height, state } = useBoxPicture(url, "gloss");
  const ready = state === "drawn" ? "true" : undefined;
  return (
    <div className="game-card-gloss" aria-hidden="true" data-ready={ready}>
      {url && state !== "failed" && <canvas ref={setCanvas} width={width} height={height} data-src={url} data-ready={ready ?? "false"} />}
    </div>
  );
}
