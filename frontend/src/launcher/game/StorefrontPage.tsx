import { ArrowLeft } from "lucide-react";
import type { CatalogGame } from "../../shared/api/types";

export interface StorefrontPageProps {
  game: CatalogGame;
  backLabel: string;
  onBack: () => void;
}

/** A catalog game's storefront page, opened over the current view. */
export function StorefrontPage({ game, backLabel, onBack }: StorefrontPageProps) {
  return (
    <article className="storefront-page" aria-labelledby="storefront-title">
      <div>
        <button type="button" className="button secondary" onClick={onBack}>
          <ArrowLeft size={16} aria-hidden="true" /> {backLabel}
        </button>
      </div>
      <h1 id="storefront-title">{game.title}</h1>
      {game.summary && <p className="profile-muted">{game.summary}</p>}
    </article>
  );
}
