import { describe, expect, it } from "vitest";
import type { CatalogGame } from "../../../src/shared/api/types";
import { navigate, START, type Navigation, type NavigationMove } from "../../../src/launcher/frame/navigation";

const game = (id: string, steamAppId?: number): CatalogGame => ({ id, title: id, summary: "", genre: "", steamAppId });
const BASE = game("base", 10);
const DLC = game("dlc", 11);

function walk(moves: NavigationMove[], from: Navigation = START): Navigation {
  return moves.reduce(navigate, from);
}

describe("navigation", () => {
  it.each<[string, NavigationMove[], Navigation["storefront"]]>([
    [
      "a related game keeps the page it came from",
      [
        { type: "openCatalogGame", game: BASE },
        { type: "openRelatedGame", game: DLC },
      ],
      { game: DLC, parent: BASE },
    ],
    [
      "the parent again (same Steam app under another id) goes back to it",
      [
        { type: "openCatalogGame", game: BASE },
        { type: "openRelatedGame", game: DLC },
        { type: "openRelatedGame", game: game("steam:10", 10) },
      ],
      { game: BASE, parent: null },
    ],
    [
      "back from a related game shows its parent",
      [{ type: "openCatalogGame", game: BASE }, { type: "openRelatedGame", game: DLC }, { type: "back" }],
      { game: BASE, parent: null },
    ],
    ["back from a page reached from a list closes it", [{ type: "openCatalogGame", game: BASE }, { type: "back" }], null],
    ["a related game with no page open opens on its own", [{ type: "openRelatedGame", game: DLC }], { game: DLC, parent: null }],
  ])("%s", (_, moves, storefront) => {
    expect(walk(moves).storefront).toEqual(storefront);
  });

  it("switching views closes both game pages, and a move that changes nothing keeps the state", () => {
    const open = walk([
      { type: "selectGame", id: "g1" },
      { type: "openCatalogGame", game: BASE },
    ]);
    expect(navigate(open, { type: "switchView", view: "providers" })).toEqual({
      view: "providers",
      selectedGameId: null,
      storefront: null,
    });
    expect(navigate(START, { type: "switchView", view: "library" })).toBe(START);
    expect(navigate(START, { type: "closeStorefront" })).toBe(START);
  });
});
