// Panels of the game pages that the library game page shows too.
import { useState } from "react";
import type { CatalogDetails, CatalogGame, SteamLabel } from "./api/types";

function names(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry) =>
    typeof entry === "object" && entry !== null && typeof (entry as SteamLabel).name === "string" ? [(entry as SteamLabel).name] : [],
  );
}

/** Steam categories and tags: the details' lists, else the game's; nothing when both are empty. */
export function SteamClassifications({ game, details }: { game: CatalogGame | undefined; details: CatalogDetails | undefined }) {
  const categories = names(details?.steamCategories).length > 0 ? names(details?.steamCategories) : names(game?.steamCategories);
  const tags = names(details?.steamTags).length > 0 ? names(details?.steamTags) : names(game?.steamTags);
  if (categories.length === 0 && tags.length === 0) return null;
  return (
    <dl className="steam-classifications">
      {categories.length > 0 && (
        <div>
          <dt>Steam categories</dt>
          <dd>
            <ul>
              {categories.map((name, index) => (
                <li key={index}>{name}</li>
              ))}
            </ul>
          </dd>
        </div>
      )}
      {tags.length > 0 && (
        <div>
          <dt>Steam tags</dt>
          <dd>
            <ul>
              {tags.map((name, index) => (
                <li key={index}>{name}</li>
              ))}
            </ul>
          </dd>
        </div>
      )}
    </dl>
  );
}

function BackdropPicture({ url }: { url: string }) {
  const [loaded, setLoaded] = useState(false);
  return (
    <img
      src={url}
      alt=""
      decoding="async"
      referrerPolicy="no-referrer"
      data-loaded={loaded ? "true" : "false"}
      onLoad={() => setLoaded(true)}
    />
  );
}

/** The blurred cover behind a game page. */
export function CoverBackdrop({ url }: { url: string | undefined }) {
  if (!url) return null;
  return (
    <div className="cover-backdrop" aria-hidden="true" key={url}>
      <div className="cover-backdrop-viewport">
        <BackdropPicture url={url} />
      </div>
    </div>
  );
}
