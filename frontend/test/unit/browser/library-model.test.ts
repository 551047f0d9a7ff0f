import { describe, expect, it } from "vitest";
import type { CatalogGame } from "../../../src/shared/api/types";
import {
  collectionList,
  effectiveFilter,
  launchArguments,
  libraryCatalogMatches,
  menuPlacement,
  parseCatalogId,
  savedCollections,
  startFolders,
  gameName,
  visibleGames,
  INVALID_CATALOG_ID,
  INVALID_STEAM_ID,
  type LaunchInput,
} from "../../../src/launcher/library/model";
import { coverWallGeometry, tileShows } from "../../../src/launcher/common/coverWall";
import { libraryCover, makeTitleCollator, normalizeTitle, textLocales } from "../../../src/launcher/common/games";
import type { LocalGame } from "../../../src/shared/native";

const STORE = "store.steampowered.com";

function local(id: string, title: string, more: Partial<LocalGame> = {}): LocalGame {
  return { id, title, executable: `/games/${id}/run`, lastPlayedAt: null, favorite: false, collections: [], ...more };
}

function entry(id: string, title: string, more: Partial<CatalogGame> = {}): CatalogGame {
  return { id, title, summary: "", genre: "", ...more };
}

describe("normalizeTitle", () => {
  it.each([
    ["The Witcher® 3: Wild Hunt™", "the witcher 3 wild hunt"],
    ["  ＦＵＬＬ－ＷＩＤＴＨ  ", "full width"],
    ["Half-Life²", "half life2"],
    ["DOOM (1993)", "doom 1993"],
    ["Pokémon", "pokémon"],
    ["Cafe\u0301", "café"],
    ["Star_Drift -- Deluxe!!", "star drift deluxe"],
    ["©®™", ""],
    ["Ａ™Ｂ", "ab"],
  ])("%j gives %j", (text, key) => {
    expect(normalizeTitle(text)).toBe(key);
  });
});

describe("parseCatalogId", () => {
  it.each([
    ["  1091500  ", "steam:1091500"],
    ["STEAM:1091500", "steam:1091500"],
    ["steam:0001091500", "steam:1091500"],
    ["4294967295", "steam:4294967295"],
    [`https://${STORE}/app/1091500/Cyberpunk_2077/`, "steam:1091500"],
    [`https://${STORE}/app/1091500`, "steam:1091500"],
    ["My-Game", "my-game"],
    ["", null],
    ["   ", null],
  ])("%j gives %j", (text, id) => {
    expect(parseCatalogId(text, STORE)).toBe(id);
  });

  it.each([
    ["0", INVALID_STEAM_ID],
    ["4294967296", INVALID_STEAM_ID],
    ["99999999999999999999", INVALID_STEAM_ID],
    [`https://${STORE}/app/0/`, INVALID_STEAM_ID],
    ["my game", INVALID_CATALOG_ID],
    ["-game", INVALID_CATALOG_ID],
    ["a".repeat(501), INVALID_CATALOG_ID],
    [`http://${STORE}/app/10/`, INVALID_CATALOG_ID],
    [`https://user:pw@${STORE}/app/10/`, INVALID_CATALOG_ID],
    [`https://${STORE}.evil.example/app/10/`, INVALID_CATALOG_ID],
    [`https://${STORE}/app/10x/`, INVALID_CATALOG_ID],
    [`https://${STORE}/sub/10/`, INVALID_CATALOG_ID],
    ["steam:", INVALID_CATALOG_ID],
  ])("%j fails with %j", (text, message) => {
    expect(() => parseCatalogId(text, STORE)).toThrow(message);
  });

  it("accepts 500 characters", () => {
    expect(parseCatalogId("A".repeat(500), STORE)).toBe("a".repeat(500));
  });
});

describe("collections and visible games", () => {
  const games = [
    local("a", "The Legend of Zelda", { collections: ["RPG"], lastPlayedAt: 100 }),
    local("b", "Game 10", { collections: ["rpg", "Épique"], favorite: true }),
    local("c", "Game 2", { lastPlayedAt: 300 }),
    local("d", "alpha", { collections: ["Arcade"] }),
    local("e", "Beta", { lastPlayedAt: 300 }),
  ];
  const collections = collectionList(games);

  it("keeps the first spelling of each collection and sorts them", () => {
    expect(collections).toEqual(["Arcade", "Épique", "RPG"]);
  });

  it.each([
    ["title sort, numbers by value, case aside", { search: "", filter: "all", sort: "title" }, ["d", "e", "c", "b", "a"]],
    ["recent: newest first, ties and never-played by title", { search: "", filter: "all", sort: "recent" }, ["e", "c", "a", "d", "b"]],
    ["search trimmed and case-blind", { search: "  zEL ", filter: "all", sort: "title" }, ["a"]],
    ["search as a plain substring", { search: "gend", filter: "all", sort: "title" }, ["a"]],
    ["favorites", { search: "", filter: "favorites", sort: "title" }, ["b"]],
    ["played", { search: "", filter: "played", sort: "title" }, ["e", "c", "a"]],
    ["unplayed", { search: "", filter: "unplayed", sort: "title" }, ["d", "b"]],
    ["a collection of both spellings", { search: "", filter: "collection:rpg", sort: "title" }, ["b", "a"]],
    ["a collection that no longer exists shows all", { search: "", filter: "collection:gone", sort: "title" }, ["d", "e", "c", "b", "a"]],
  ] as const)("%s", (_name, options, ids) => {
    expect(visibleGames(games, { ...options, collections }).map((game) => game.id)).toEqual(ids);
  });

  it.each(["en-US-u-va-posix", "c", "C", "en-US-POSIX"])("compares case and accents aside when the default locale is %s", (locale) => {
    expect(textLocales(locale)).toEqual(["en"]);
    const titles = ["The Witness", "half-life 2", "RPG", "Racing", "Éclair", "eden", "Game 10", "game 2"];
    expect([...titles].sort(makeTitleCollator(textLocales(locale)).compare)).toEqual([
      "Éclair",
      "eden",
      "game 2",
      "Game 10",
      "half-life 2",
      "Racing",
      "RPG",
      "The Witness",
    ]);
  });

  it.each(["en-US", "de-DE", "und", "fr-CA"])("keeps the user's locale %s", (locale) => {
    expect(textLocales(locale)).toBeUndefined();
  });

  it("shows a vanished collection filter as all and restores it when the collection returns", () => {
    expect(effectiveFilter("collection:gone", collections)).toBe("all");
    expect(effectiveFilter("collection:gone", [...collections, "Gone"])).toBe("collection:gone");
  });
});

describe("libraryCatalogMatches", () => {
  const catalog = [
    entry("steam:10", "Star Drift", { steamAppId: 10 }),
    entry("steam:10-dup", "STAR DRIFT™", { steamAppId: 10 }),
    entry("steam:20", "Iron Harbor", { steamAppId: 20 }),
    entry("steam:21", "Iron: Harbor", { steamAppId: 21 }),
    entry("orig-a", "Hollow Echo"),
    entry("orig-b", "Hollow Echo"),
    entry("big-a", "Solar Vault", { steamAppId: 4294967296 }),
    entry("big-b", "Solar Vault", { steamAppId: 4294967296 }),
    entry("zero-a", "Neon Signal", { steamAppId: 0 }),
    entry("zero-b", "Neon Signal", { steamAppId: 0 }),
    entry("lone", "Crimson Frontier"),
    entry("", "Empty Id"),
  ];

  it.each([
    ["same title, same valid app id: still matches the first", local("g", "Star Drift"), "steam:10"],
    ["same title, different app ids: ambiguous", local("g", "Iron Harbor"), undefined],
    ["same title, no app ids: ambiguous", local("g", "Hollow Echo"), undefined],
    ["same title, equal but out-of-range app ids: ambiguous", local("g", "Solar Vault"), undefined],
    ["same title, app id 0 on both: ambiguous", local("g", "Neon Signal"), undefined],
    ["a unique title", local("g", "crimson frontier"), "lone"],
    ["a catalog id matches that id only", local("g", "Crimson Frontier", { catalogId: "steam:20" }), "steam:20"],
    [
      "a catalog id not in the list matches nothing, whatever the title",
      local("g", "Crimson Frontier", { catalogId: "steam:999" }),
      undefined,
    ],
    ["no title match", local("g", "Unknown"), undefined],
  ])("%s", (_name, game, id) => {
    expect(libraryCatalogMatches([game], catalog).get(game.id)?.id).toBe(id);
  });

  it("is empty without a catalog or without games", () => {
    expect(libraryCatalogMatches([local("g", "Star Drift")], undefined).size).toBe(0);
    expect(libraryCatalogMatches([], catalog).size).toBe(0);
  });
});

describe("libraryCover", () => {
  const cover = (id: string) => `https://api.example/cover/${encodeURIComponent(id)}`;
  it.each([
    ["the entry's cover", local("g", "G", { catalogId: "steam:5" }), entry("x", "G", { coverUrl: "u" }), cover("x")],
    ["a steam id without an entry", local("g", "G", { catalogId: "steam:5" }), undefined, cover("steam:5")],
    ["an entry without a cover falls back to the steam id", local("g", "G", { catalogId: "steam:5" }), entry("x", "G"), cover("steam:5")],
    ["a catalog id that is not steam", local("g", "G", { catalogId: "zova-1" }), undefined, undefined],
    ["nothing", local("g", "G"), undefined, undefined],
  ])("%s", (_name, game, match, url) => {
    expect(libraryCover(game, match, cover)).toBe(url);
  });
});

describe("launchArguments", () => {
  const game = local("g", "Star Drift", { catalogId: "steam:77" });
  const none = () => [];

  it.each<[string, Partial<LaunchInput>, { steamAppId?: number; shareDiscordTitle: boolean }]>([
    ["no tags known anywhere: false, no app id", {}, { shareDiscordTitle: false }],
    [
      "harmless tags on the match: true",
      { match: entry("m", "Star Drift", { steamAppId: 5, steamTags: [{ id: 1, name: "Racing" }] }) },
      { steamAppId: 5, shareDiscordTitle: true },
    ],
    [
      "an empty tag list counts as no tags",
      { match: entry("m", "Star Drift", { steamAppId: 5, steamTags: [] }) },
      { steamAppId: 5, shareDiscordTitle: false },
    ],
    [
      "an adult tag with a trailing space anywhere: false",
      {
        match: entry("m", "S", { steamTags: [{ id: 1, name: "Racing" }] }),
        selected: { entry: entry("m", "S", { steamTags: [{ id: 2, name: "Nudity " }] }) },
      },
      { shareDiscordTitle: false },
    ],
    [
      "a tag without a text name never matches",
      { match: entry("m", "S", { steamTags: [{ id: 1, name: 42 as unknown as string }, null as never] }) },
      { shareDiscordTitle: true },
    ],
    [
      "an out-of-range match id falls back to the details'",
      { match: entry("m", "S", { steamAppId: 4294967296 }), selected: { details: { steamAppId: 9 } } },
      { steamAppId: 9, shareDiscordTitle: false },
    ],
    [
      "fractional and negative ids are unknown",
      { match: entry("m", "S", { steamAppId: 1.5 }), selected: { details: { steamAppId: -3 } } },
      { shareDiscordTitle: false },
    ],
    [
      "the storefront's id only when its library game is this one",
      { storefront: { game: entry("s", "S"), steamAppId: 31, libraryGameId: "other" } },
      { shareDiscordTitle: false },
    ],
    [
      "the storefront's id for its own library game",
      { storefront: { game: entry("s", "S"), steamAppId: 31, libraryGameId: "g" } },
      { steamAppId: 31, shareDiscordTitle: false },
    ],
    [
      "storefront game and list entry tags count",
      { storefront: { game: entry("s", "S"), listEntry: entry("s", "S", { steamTags: [{ id: 1, name: "Adults Only" }] }) } },
      { shareDiscordTitle: false },
    ],
  ])("%s", (_name, input, expected) => {
    const args = launchArguments({ game, cachedDetails: none, ...input });
    expect(args).toEqual({ id: "g", ...expected });
    // toEqual overlooks a key holding undefined; the command must not receive one
    expect("steamAppId" in args).toBe(expected.steamAppId !== undefined);
  });

  it("reads cached details of every known id, with their game's tags too", () => {
    const asked: string[] = [];
    const cached: Record<string, unknown[]> = {
      "steam:77": [{ steamTags: [{ id: 1, name: "Racing" }] }],
      m: [{ game: { steamTags: [{ id: 2, name: "Sexual Content" }] } }],
    };
    const args = launchArguments({
      game,
      match: entry("m", "S", { steamAppId: 5 }),
      cachedDetails: (id) => {
        asked.push(id);
        return cached[id] ?? [];
      },
    });
    expect(asked).toEqual(["steam:77", "m", "steam:5"]);
    expect(args).toEqual({ id: "g", steamAppId: 5, shareDiscordTitle: false });
  });

  it("survives malformed API data", () => {
    const broken = { id: "m", title: "S", steamTags: "tags", steamAppId: "5" } as unknown as CatalogGame;
    expect(launchArguments({ game, match: broken, cachedDetails: () => [null, 7, { steamTags: [undefined] }] })).toEqual({
      id: "g",
      shareDiscordTitle: true,
    });
  });
});

describe("small rules", () => {
  it.each([
    [790, 300, 800, 600, { left: 636, top: 300 }],
    [-20, -5, 800, 600, { left: 4, top: 4 }],
    [100, 590, 800, 600, { left: 100, top: 551 }],
    [500, 500, 100, 40, { left: 4, top: 4 }],
  ])("menu at (%d, %d) in %dx%d", (x, y, w, h, placed) => {
    expect(menuPlacement(x, y, w, h)).toEqual(placed);
  });

  it.each([
    [1360, 860, 10, { tileWidth: 227, tileHeight: 120, columns: 8, rows: 14, planeWidth: 1888, diagonal: 1610 }],
    [600, 400, 3, { tileWidth: 164, tileHeight: 87, columns: 6, rows: 9, planeWidth: 1038, diagonal: 722 }],
    [3000, 100, 500, { tileWidth: 274, tileHeight: 145, columns: 12, rows: 42, planeWidth: 3396, diagonal: 3002 }],
  ])("cover wall for %dx%d with %d covers", (width, height, count, expected) => {
    const geometry = coverWallGeometry(width, height, count);
    expect(geometry).toMatchObject(expected);
    expect(geometry.tiles).toBe(expected.columns * expected.rows);
    expect(geometry.duration).toBeCloseTo((expected.rows * (expected.tileHeight + 9)) / 16);
  });

  // Independently of the test's algebra: points of each tile, turned by 45° about the viewport's
  // centre as the style sheet turns the plane, at drifts across the window's range. A tile with a
  // point inside the viewport must be kept; most of the tiles in the corners are left out.
  it.each([
    [1360, 860, 10_000, 37],
    [600, 400, 2_500, 4],
    [3000, 100, 5_000, 0],
  ])("cover wall for %dx%d with %d covers keeps every tile that shows, from row %d", (width, height, count, firstRow) => {
    const geometry = coverWallGeometry(width, height, count);
    const pitch = geometry.tileHeight + geometry.gap;
    const columnWidth = (geometry.planeWidth - (geometry.columns - 1) * geometry.gap) / geometry.columns;
    const windowRows = Math.ceil(geometry.diagonal / pitch) + 3;
    let kept = 0;
    let all = 0;
    for (let row = Math.max(0, firstRow - 1); row < firstRow - 1 + windowRows; row++) {
      for (let column = 0; column < geometry.columns; column++) {
        all++;
        const keep = tileShows({ width, height }, geometry, column, row, firstRow * pitch, (firstRow + 1) * pitch);
        if (keep) kept++;
        let shows = false;
        for (let drift = firstRow * pitch; drift <= (firstRow + 1) * pitch && !shows; drift += pitch / 8) {
          for (let u = 0; u <= 1 && !shows; u += 1 / 16) {
            for (let v = 0; v <= 1 && !shows; v += 1 / 8) {
              const a = column * (columnWidth + geometry.gap) + u * columnWidth - geometry.planeWidth / 2;
              const b = row * pitch - drift + v * geometry.tileHeight - geometry.diagonal / 2;
              const x = (a - b) / Math.SQRT2;
              const y = (a + b) / Math.SQRT2;
              shows = Math.abs(x) <= width / 2 && Math.abs(y) <= height / 2;
            }
          }
        }
        if (shows) expect(keep, `row ${row}, column ${column}`).toBe(true);
      }
    }
    expect(kept).toBeLessThan(all * 0.75);
  });

  it.each([
    [{ gameDirectories: ["/a", "/b", "/a"], installDirectory: "/b" }, ["/a", "/b"]],
    [{ gameDirectories: [], installDirectory: "/i" }, ["/i"]],
    [{ gameDirectories: ["/a"], installDirectory: null }, ["/a"]],
    [undefined, []],
  ])("start folders of %j", (settings, folders) => {
    expect(startFolders(settings)).toEqual(folders);
  });

  it("cuts a game name at 100 code points", () => {
    expect(gameName(`  ${"😀".repeat(120)}  `)).toBe("😀".repeat(100));
  });

  it.each([
    ["ticked listed names keep list order and spelling", ["Arcade", "RPG"], ["rpg", "arcade"], "", ["Arcade", "RPG"]],
    ["a new name is added as typed", ["RPG"], [], "  Co-op ", ["Co-op"]],
    ["a new name that is listed uses the listed spelling", ["RPG"], [], "rpg", ["RPG"]],
    ["a new name already ticked is not repeated", ["RPG"], ["rpg"], "Rpg", ["RPG"]],
  ])("collections save: %s", (_name, list, ticked, typed, result) => {
    expect(savedCollections(list, new Set(ticked), typed)).toEqual(result);
  });
});
