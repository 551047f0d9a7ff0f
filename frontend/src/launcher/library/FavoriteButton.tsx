// The favourite toggle of a grid card and of a game's page. While a game action runs it refuses
// presses but stays focusable, so the keyboard focus stays on it.
import { Star } from "lucide-react";
import type { LocalGame } from "../../shared/native";
import { busyPress } from "../../shared/keptFocus";

// The same elements every render: React passes over them when the button shows another game.
const FAVORITE_ICON = <Star size={16} fill="currentColor" aria-hidden="true" />;
const NOT_FAVORITE_ICON = <Star size={16} fill="none" aria-hidden="true" />;

export function FavoriteButton({ game, busy, onFavorite }: { game: LocalGame; busy: boolean; onFavorite: (game: LocalGame) => void }) {
  return (
    <button
      type="button"
      className="icon-button library-favorite"
      aria-label={`Favorite ${game.title}`}
      aria-pressed={game.favorite}
      title={game.favorite ? "Remove from favorites" : "Add to favorites"}
      {...busyPress(busy, () => onFavorite(game))}
    >
      {game.favorite ? FAVORITE_ICON : NOT_FAVORITE_ICON}
    </button>
  );
}
