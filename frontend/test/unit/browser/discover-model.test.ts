import { describe, expect, it } from "vitest";
import type { CatalogGame } from "../../../src/shared/api/types";
import { catalogGames } from "../../../src/launcher/common/fields";
import {
  catalogOptions,
  discoverResults,
  facetMatches,
  facetValues,
  mergeEnrichment,
  searchKey,
  type DiscoverQuery,
} from "../../../src/launcher/discover/search";
import { latestValueWriter } from "../../../src/launcher/discover/useDiscover";

function game(id: string, title: string, extra: Partial<CatalogGame> = {}): CatalogGame {
  return { id, title, summary: "", genre: "", ...extra };
}

const query = (over: Partial<DiscoverQuery> = {}): DiscoverQuery => ({
  key: "",
  contentType: "",
  genre: "",
  category: "",
  facet: null,
  page: 1,
  ...over,
});

function titles(list: readonly CatalogGame[], over: Partial<DiscoverQuery>): string[] {
  return discoverResults(list, catalogOptions(list), query(over)).results.map((entry) => entry.title);
}

describe("searchKey", () => {
  it.each([
    ["accents drop", "Pokémon Legends", "pokemon legends"],
    ["a trade-mark sign before NFKD (it would become TM)", "Portal™ 2", "portal 2"],
    ["® and ©", "Brand® Game©", "brand game"],
    ["only a trade-mark sign", "™", ""],
    ["punctuation and spacing", "  Half-Life: 2 ", "half life 2"],
    ["compatibility forms", "ﬁnal ＦＡＮＴＡＳＹ Ⅻ", "final fantasy xii"],
    ["letters of other scripts", "Ёлки — Новый год", "елки новыи год"],
  ])("%s", (_name, text, key) => {
    expect(searchKey(text)).toBe(key);
  });
});

describe("Discover results", () => {
  const portal2 = game("p2", "Portal 2");
  const portal = game("p1", "Portal");
  const studio = game("ps", "Chamber", { developers: ["Portal Studios"] });

  it("ranks exact, prefix, substring, then other fields, keeping catalog order within a rank", () => {
    expect(titles([portal2, portal, studio], { key: "portal" })).toEqual(["Portal", "Portal 2", "Chamber"]);
    expect(titles([game("a", "Big Portal"), game("b", "Old Portal")], { key: "portal" })).toEqual(["Big Portal", "Old Portal"]);
  });

  it("finds years, and keeps the better-ranked game of a repeated Steam app id", () => {
    const list = [
      game("x", "Copy of Cube", { steamAppId: 7 }),
      game("y", "Cube", { steamAppId: 7, releaseYear: 2011 }),
      game("z", "Other", { steamAppId: 0 }),
      game("w", "Other 2", { steamAppId: 0 }),
    ];
    expect(titles(list, { key: "2011" })).toEqual(["Cube"]);
    expect(titles(list, { key: "cube" })).toEqual(["Cube"]);
    expect(titles(list, {})).toEqual(["Copy of Cube", "Other", "Other 2"]);
  });

  it("filters by content type, genre, Steam label and facet; a vanished genre counts as none", () => {
    const list = [
      game("a", "Alpha", { genres: ["RPG"], steamTags: [{ id: 5, name: "Co-op" }], publishers: ["North"] }),
      game("b", "Beta", { genre: "Racing", contentType: "dlc", steamCategories: [{ id: "2", name: "Single-player" }] }),
      game("c", "Gamma", { genre: " rpg ", publishers: ["South"] }),
    ];
    expect(titles(list, { contentType: "game" })).toEqual(["Alpha", "Gamma"]);
    expect(titles(list, { contentType: "dlc" })).toEqual(["Beta"]);
    expect(titles(list, { genre: "rpg" })).toEqual(["Alpha", "Gamma"]);
    expect(titles(list, { category: "tag:5" })).toEqual(["Alpha"]);
    expect(titles(list, { category: "category:2" })).toEqual(["Beta"]);
    expect(titles(list, { facet: { group: "publishers", key: "south" } })).toEqual(["Gamma"]);
    const gone = discoverResults(list, catalogOptions(list), query({ genre: "strategy", category: "tag:99" }));
    expect(gone).toMatchObject({ genre: "", category: "" });
    expect(gone.results).toHaveLength(3);
  });

  it("pages by 24 and clamps the page at display only", () => {
    const list = Array.from({ length: 25 }, (_, i) => game(`g${i}`, `Game ${i}`));
    const second = discoverResults(list, catalogOptions(list), query({ page: 2 }));
    expect(second).toMatchObject({ pageCount: 2, shownPage: 2 });
    expect(second.shown.map((entry) => entry.id)).toEqual(["g24"]);
    expect(discoverResults(list, catalogOptions(list), query({ page: 9 })).shownPage).toBe(2);
    expect(discoverResults([], catalogOptions([]), query({ page: 3 }))).toMatchObject({ pageCount: 1, shownPage: 1, shown: [] });
  });

  it("offers sorted, de-duplicated options by first-seen label", () => {
    const list = [
      game("a", "A", { genres: ["Strategy", "rpg"], genre: "RPG", steamTags: [{ id: 1, name: "Old name" }] }),
      game("b", "B", {
        genre: "Action",
        steamTags: [
          { id: 1, name: "New name" },
          { id: 2, name: "Arcade" },
        ],
      }),
    ];
    const options = catalogOptions(list);
    expect(options.genres).toEqual([
      { value: "action", label: "Action" },
      { value: "rpg", label: "rpg" },
      { value: "strategy", label: "Strategy" },
    ]);
    expect(options.tags).toEqual([
      { value: "tag:2", label: "Arcade" },
      { value: "tag:1", label: "New name" },
    ]);
  });

  it("reads malformed entries as empty instead of failing", () => {
    const list = catalogGames([
      null,
      { title: "no id" },
      { id: "ok", title: 5, genres: "RPG", steamTags: [null, { id: {}, name: "x" }], publishers: [1, "Real"], releaseYear: "2011" },
    ]);
    expect(list.map((entry) => entry.id)).toEqual(["ok"]);
    expect(discoverResults(list, catalogOptions(list), query({ key: "real" })).results).toHaveLength(1);
    expect(discoverResults(list, catalogOptions(list), query({ key: "2011" })).results).toHaveLength(0);
  });
});

describe("facet matches", () => {
  const list = [
    game("a", "A", { developers: ["Valve", "Valve Studio"], publishers: ["Nvalve"] }),
    game("b", "B", { steamTags: [{ id: 1, name: "Valve Classic" }], genres: ["Action"] }),
  ];

  it("start at two characters, put the exact key first, and leave empty groups out", () => {
    const values = facetValues(list);
    expect(facetMatches(values, "v")).toEqual([]);
    expect(facetMatches(values, "valve")).toEqual([
      { group: "publishers", label: "Publishers", matches: [{ key: "nvalve", value: "Nvalve" }] },
      {
        group: "developers",
        label: "Developers",
        matches: [
          { key: "valve", value: "Valve" },
          { key: "valve studio", value: "Valve Studio" },
        ],
      },
      { group: "tags", label: "Steam tags", matches: [{ key: "valve classic", value: "Valve Classic" }] },
    ]);
  });
});

describe("mergeEnrichment", () => {
  const a = game("a", "A", { summary: "Old", developers: ["Old Studio"] });
  const b = game("b", "B");
  const list = [a, b];

  it.each([
    ["an answer carrying only a summary", { games: [{ id: "a", title: "A", summary: "New", genre: "" }] }],
    ["an answer equal to the list", { games: [{ id: "a", title: "A", summary: "Old", genre: "", developers: ["Old Studio"] }] }],
    ["no answer", undefined],
  ])("returns the same list for %s", (_name, answer) => {
    expect(mergeEnrichment(list, answer as never)).toBe(list);
  });

  it("overlays enriching games, keeps unchanged ones and the old summary when the new one is empty", () => {
    const merged = mergeEnrichment(list, {
      games: [
        { id: "a", title: "A", summary: "", genre: "", metadataSource: "Steam", publishers: ["P"] },
        { id: "zz", title: "Z", summary: "", genre: "", developers: ["X"] },
      ],
    });
    expect(merged).not.toBe(list);
    expect(merged[1]).toBe(b);
    expect(merged[0]).toEqual({ ...a, metadataSource: "Steam", publishers: ["P"] });
    // Its developers stay (absent from the answer), and the new publisher becomes searchable.
    expect(titles(merged, { key: "p" })).toContain("A");
  });
});

describe("latestValueWriter", () => {
  it("writes one list at a time and only the newest of those that waited", async () => {
    const written: number[] = [];
    let finish!: () => void;
    const write = latestValueWriter((value: number) => {
      written.push(value);
      return new Promise<void>((resolve) => (finish = resolve));
    });
    write(1);
    write(2);
    write(3);
    expect(written).toEqual([1]);
    finish();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(written).toEqual([1, 3]);
    finish();
  });
});
