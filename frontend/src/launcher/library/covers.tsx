import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { Gamepad2 } from "lucide-react";
import { coverWallGeometry } from "./model";

function Picture({ url, className, fetchPriority }: { url: string; className?: string; fetchPriority?: "high" }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <Gamepad2 size={52} strokeWidth={1.25} aria-hidden="true" />;
  return (
    <img
      className={className}
      src={url}
      alt=""
      loading={fetchPriority ? undefined : "lazy"}
      fetchPriority={fetchPriority}
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}

/** A game's cover; the gamepad symbol without one or once it failed. A new URL starts over. */
export function CoverImage({ url, className, fetchPriority }: { url: string | undefined; className?: string; fetchPriority?: "high" }) {
  if (!url) return <Gamepad2 size={52} strokeWidth={1.25} aria-hidden="true" />;
  return <Picture key={url} url={url} className={className} fetchPriority={fetchPriority} />;
}

function GlossPicture({ url }: { url: string }) {
  const [ready, setReady] = useState(false);
  return <img src={url} alt="" loading="lazy" referrerPolicy="no-referrer" data-ready={ready ? "true" : undefined} onLoad={() => setReady(true)} />;
}

/** A blurred copy of the cover behind a card. */
export function CardGloss({ url }: { url: string | undefined }) {
  return <div className="game-card-gloss" aria-hidden="true">{url && <GlossPicture key={url} url={url} />}</div>;
}

/** The slowly drifting wall of covers behind the library hero and grid. */
export function CoverWall({ urls }: { urls: readonly (string | undefined)[] }) {
  const list = useMemo(() => [...new Set(urls.filter((url): url is string => typeof url === "string" && url !== ""))], [urls]);
  const viewport = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });

  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const measure = () => {
      const rect = element.getBoundingClientRect();
      setSize((current) => (current.width === rect.width && current.height === rect.height ? current : { width: rect.width, height: rect.height }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [list.length > 0]);

  if (list.length === 0) return null;
  const geometry = coverWallGeometry(size.width, size.height, list.length);
  const tiles = Array.from({ length: geometry.tiles }, (_, index) => list[index % list.length]);
  const band = (copy: number) => (
    <div className="cover-wall-band" key={copy}>
      {tiles.map((url, index) => (
        <img
          key={index}
          className="cover-wall-tile"
          src={url}
          alt=""
          loading="lazy"
          decoding="async"
          referrerPolicy="no-referrer"
          onError={(event) => {
            event.currentTarget.style.visibility = "hidden";
          }}
        />
      ))}
    </div>
  );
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
            <div className="cover-wall-belt">
              {band(0)}
              {band(1)}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

/** A catalog game's cover address, or none (no cover, or an id the API could never answer). */
export function catalogGameCover(gameCover: (game: { id: string; coverUrl?: string }) => string | undefined, game: { id: string; coverUrl?: string }): string | undefined {
  try {
    return gameCover(game);
  } catch {
    return undefined;
  }
}
