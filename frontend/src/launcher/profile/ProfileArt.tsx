// A profile picture with its optional motion (a looping video or a moving image), falling back
// to the still picture on failure or when the user prefers reduced motion.
import { useState } from "react";
import type { ResolvedArt } from "./model";
import { useAtRest, useReducedMotion } from "../../shared/atRest";

export function ProfileArt({ art, className, playMotion = true }: { art: ResolvedArt; className?: string; playMotion?: boolean }) {
  const reduced = useReducedMotion();
  const [failed, setFailed] = useState<ReadonlySet<string>>(() => new Set());
  const fail = (url: string) => setFailed((current) => new Set(current).add(url));
  // At rest the still picture stands in for the motion.
  const resting = useAtRest();
  const motion = playMotion && !reduced && !resting ? art.motion : undefined;

  if (motion?.kind === "video") {
    const source = motion.webmUrl ?? motion.mp4Url;
    if (source && !failed.has(source)) {
      const sourceFailed = (event: { currentTarget: HTMLSourceElement }) => {
        const video = event.currentTarget.parentElement as HTMLVideoElement | null;
        if (video && video.networkState === HTMLMediaElement.NETWORK_NO_SOURCE) fail(source);
      };
      return (
        <video
          key={source}
          className={className}
          poster={art.url}
          muted
          loop
          playsInline
          autoPlay
          aria-hidden="true"
          onError={() => fail(source)}
        >
          {motion.webmUrl && <source src={motion.webmUrl} type="video/webm" onError={sourceFailed} />}
          {motion.mp4Url && <source src={motion.mp4Url} type="video/mp4" onError={sourceFailed} />}
        </video>
      );
    }
  }
  const url = motion?.kind === "image" && !failed.has(motion.url) ? motion.url : art.url;
  return <img key={url} className={className} src={url} alt="" referrerPolicy="no-referrer" onError={() => url !== art.url && fail(url)} />;
}
