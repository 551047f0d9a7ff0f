// A game's cover as a plain picture: the cover boxes of the views, the gloss behind a card, and
// the fallback symbol every cover box shows without a cover.
import { useState } from "react";
import { Gamepad2 } from "lucide-react";

/** What a cover box shows without a cover, or once its cover failed. */
export function CoverFallback() {
  return <Gamepad2 size={52} strokeWidth={1.25} aria-hidden="true" />;
}

function Picture({ url, className, fetchPriority }: { url: string; className?: string; fetchPriority?: "high" }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <CoverFallback />;
  return (
    <img
      className={className}
      src={url}
      alt=""
      loading={fetchPriority ? undefined : "lazy"}
      decoding="async"
      fetchPriority={fetchPriority}
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}

/** A game's cover; the gamepad symbol without one or once it failed. A new URL starts over. */
export function CoverImage({ url, className, fetchPriority }: { url: string | undefined; className?: string; fetchPriority?: "high" }) {
  if (!url) return <CoverFallback />;
  return <Picture key={url} url={url} className={className} fetchPriority={fetchPriority} />;
}

/**
 * A blurred copy of the cover behind a card. Until its picture has loaded the gloss paints nothing
 * (its shade and its blur cost a card's paint for an invisible result), so the container carries
 * the same mark as the picture.
 */
export function CardGloss({ url }: { url: string | undefined }) {
  const [loaded, setLoaded] = useState<string>();
  const ready = url !== undefined && loaded === url ? "true" : undefined;
  return (
    <div className="game-card-gloss" aria-hidden="true" data-ready={ready}>
      {url && (
        <img
          key={url}
          src={url}
          alt=""
          loading="lazy"
          decoding="async"
          referrerPolicy="no-referrer"
          data-ready={ready}
          onLoad={() => setLoaded(url)}
        />
      )}
    </div>
  );
}

/** A catalog game's cover address, or none (no cover, or an id the API could never answer). */
export function catalogGameCover(
  gameCover: (game: { id: string; coverUrl?: string }) => string | undefined,
  game: { id: string; coverUrl?: string },
): string | undefined {
  try {
    return gameCover(game);
  } catch {
    return undefined;
  }
}
