// Where the launcher page is: the view, the library game whose page is open, and the catalog game
// whose storefront page is open with the game it was reached from. One reducer holds all three,
// so that a move changes them together.
import type { CatalogGame } from "../../shared/api/types";
import { viewInfo } from "./views";
import type { ViewKey } from "../common/viewKeys";

export interface OpenStorefront {
  game: CatalogGame;
  /** The game whose page led here (a DLC's base game, or a base game's DLC), or none. */
  parent: CatalogGame | null;
}

export interface Navigation {
  view: ViewKey;
  selectedGameId: string | null;
  storefront: OpenStorefront | null;
}

export type NavigationMove =
  /** Another view, with no game page open. */
  | { type: "switchView"; view: ViewKey }
  | { type: "selectGame"; id: string | null }
  /** A catalog game's page, reached from a list. */
  | { type: "openCatalogGame"; game: CatalogGame }
  /** A related game from the storefront page (its DLC or base game). */
  | { type: "openRelatedGame"; game: CatalogGame }
  /** The storefront page's back button: to the parent's page, else off the storefront. */
  | { type: "back" }
  | { type: "closeStorefront" };

export const START: Navigation = { view: "library", selectedGameId: null, storefront: null };

function sameGame(a: CatalogGame, b: CatalogGame): boolean {
  return a.id === b.id || (a.steamAppId !== undefined && a.steamAppId !== 0 && a.steamAppId === b.steamAppId);
}

function withStorefront(state: Navigation, storefront: OpenStorefront | null): Navigation {
  return state.storefront === storefront ? state : { ...state, storefront };
}

export function navigate(state: Navigation, move: NavigationMove): Navigation {
  switch (move.type) {
    case "switchView":
      if (state.view === move.view && state.selectedGameId === null && state.storefront === null) return state;
      return { view: move.view, selectedGameId: null, storefront: null };
    case "selectGame":
      return state.selectedGameId === move.id ? state : { ...state, selectedGameId: move.id };
    case "openCatalogGame":
      return withStorefront(state, { game: move.game, parent: null });
    case "openRelatedGame": {
      const current = state.storefront;
      if (!current) return withStorefront(state, { game: move.game, parent: null });
      if (current.parent && sameGame(current.parent, move.game)) return withStorefront(state, { game: current.parent, parent: null });
      return withStorefront(state, { game: move.game, parent: current.game });
    }
    case "back":
      return withStorefront(state, state.storefront?.parent ? { game: state.storefront.parent, parent: null } : null);
    case "closeStorefront":
      return withStorefront(state, null);
  }
}

/** The label of the storefront page's back button. */
export function backLabel(view: ViewKey, parent: CatalogGame | null): string {
  if (parent) return parent.contentType === "dlc" ? "Back to DLC" : "Back to game";
  if (view === "library") return "Back to Library";
  if (view === "providers") return "Back to Discover";
  return `Back to ${viewInfo(view).label}`;
}
