import { describe, expect, it } from "vitest";
import { formatCount, formatDate, formatDateTime, formatHourUnit } from "../../../src/shared/format";
import { bannerEntry, buildActivity, buildMetrics, initials, resolveProfileArt } from "../../../src/launcher/profile/model";
import { inventoryOf, steamBadgeName, type SteamGame } from "../../../src/launcher/common/steamConnection";
import { genrePlaytime, pickedForYou, shelfColumns } from "../../../src/launcher/steam/model";
import { wishTitle } from "../../../src/launcher/common/accountQueries";
import type { SteamConnection } from "../../../src/shared/api/types";
import type { LocalGame } from "../../../src/shared/native";

// The test command pins LC_ALL=en_US.UTF-8 and TZ=UTC.
describe("profile formats", () => {
  it.each([
    [formatHourUnit, 12.5, "12.5 hr"],
    [formatHourUnit, 1, "1 hr"],
    [formatHourUnit, 1.04, "1 hr"],
    [formatDateTime, "2024-03-05T10:00:00Z", "3/5/2024, 10:00:00 AM"],
    [formatDateTime, "garbage", ""],
    [formatDate, "garbage", ""],
  ] as const)("%o(%j) → %j", (format, value, text) => {
    expect((format as (v: unknown) => string)(value)).toBe(text);
  });
});

const inventory = inventoryOf({
  steamId: "1",
  inventory: [
    {
      id: "bg",
      name: "Skyline",
      backgroundUrl: "https://x/bg.jpg",
      miniBackgroundUrl: "https://x/mini.jpg",
      motion: { kind: "video", webmUrl: "https://x/m.webm" },
    },
    { id: "av", name: "Face", avatarUrl: "https://x/av.png" },
    { id: "wide", name: "Wide", backgroundUrl: "https://x/wide.jpg" },
    "junk",
    { name: "no id" },
  ],
} as SteamConnection);

describe("profile art", () => {
  it("keeps only well-formed inventory items", () => {
    expect(inventory.map((i) => i.id)).toEqual(["bg", "av", "wide"]);
  });

  it.each([
    ["upload", { source: "upload", dataUrl: "data:image/webp;base64,AA" }, "avatar", "data:image/webp;base64,AA"],
    ["steam avatar", { source: "steam", id: "av" }, "avatar", "https://x/av.png"],
    ["banner prefers the mini background", { source: "steam", id: "bg" }, "banner", "https://x/mini.jpg"],
    ["banner falls back to the background", { source: "steam", id: "wide" }, "banner", "https://x/wide.jpg"],
    ["item without that slot", { source: "steam", id: "av" }, "frame", undefined],
    ["unknown item", { source: "steam", id: "gone" }, "avatar", undefined],
    ["missing entry", null, "avatar", undefined],
  ] as const)("%s", (_, entry, slot, url) => {
    expect(resolveProfileArt(entry as never, slot, inventory)?.url).toBe(url);
  });

  it("carries the item's motion", () => {
    expect(resolveProfileArt({ source: "steam", id: "bg" }, "background", inventory)?.motion).toEqual({
      kind: "video",
      webmUrl: "https://x/m.webm",
      mp4Url: undefined,
    });
  });

  it.each([
    ["own banner key wins", { banner: { source: "upload", dataUrl: "data:x" } }, "bg", { source: "upload", dataUrl: "data:x" }],
    ["explicit null means no banner and no fallback", { banner: null }, "bg", undefined],
    ["no key: the showcase background", {}, "bg", { source: "steam", id: "bg" }],
    ["no key: an item without background is no banner", {}, "av", undefined],
    ["no key, no showcase", {}, null, undefined],
  ] as const)("banner: %s", (_, appearance, showcase, entry) => {
    expect(bannerEntry(appearance as never, showcase, inventory)).toEqual(entry);
  });

  it.each([
    ["  ada lovelace ", "AD"],
    ["é", "É"],
    ["😀x", "😀X"],
    ["", ""],
  ])("initials of %j", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it.each([
    [{ id: "1", badgeId: 7, name: "Named" }, "Named"],
    [{ id: "1", badgeId: 7, appId: 400, foil: true }, "Portal foil badge"],
    [{ id: "1", badgeId: 7, appId: 400 }, "Portal badge"],
    [{ id: "1", badgeId: 7, appId: 999 }, "Steam badge #7"],
  ])("badge name %#", (badge, name) => {
    expect(steamBadgeName(badge, [{ appId: 400, title: "Portal", minutes: 0 }])).toBe(name);
  });
});

const game = (id: string, over: Partial<LocalGame> = {}): LocalGame => ({
  id,
  title: id,
  executable: "/g",
  lastPlayedAt: null,
  favorite: false,
  collections: [],
  ...over,
});

describe("metrics", () => {
  const connection = {
    steamId: "1",
    ownedGames: 1234,
    level: 0,
    games: [
      { appId: 1, title: "A", minutes: 600 },
      { appId: 2, title: "B", minutes: 150 },
    ],
  } as SteamConnection;
  const build = (over: Partial<Parameters<typeof buildMetrics>[0]>) =>
    buildMetrics({
      inShell: true,
      library: undefined,
      steamInstalled: undefined,
      connection: null,
      achievementStatus: undefined,
      count: formatCount,
      hours: formatHourUnit,
      ...over,
    }).map((m) => `${m.scope}:${m.label}=${m.value}`);

  it("counts the device's library and Steam installs, 0 included", () => {
    const library = [game("a", { lastPlayedAt: 1, favorite: true }), game("b")];
    expect(build({ library, steamInstalled: 0 })).toEqual([
      "device:Installed in ZOVA=2",
      "device:Played in ZOVA=1",
      "device:Favorites=1",
      "device:Steam installs=0",
    ]);
    // No Steam installation: the native count answers null, and the metric is left out.
    expect(build({ library, steamInstalled: null })).toEqual([
      "device:Installed in ZOVA=2",
      "device:Played in ZOVA=1",
      "device:Favorites=1",
    ]);
  });

  it("shows no device metrics outside the shell", () => {
    expect(build({ inShell: false, library: [game("a")], steamInstalled: 3 })).toEqual([]);
  });

  it("lists the Steam values that exist, achievements only once synced", () => {
    expect(build({ connection, achievementStatus: { unlocked: 5, synced: 0 } })).toEqual([
      "steam:Steam games owned=1,234",
      "steam:Steam level=0",
      "steam:Steam playtime=12.5 hr",
    ]);
    expect(build({ connection, achievementStatus: { unlocked: 5, synced: 2 } })).toContain("steam:Steam achievements=5");
  });
});

describe("recent activity", () => {
  it("orders newest first, undated last, equal entries in their order", () => {
    const library = [game("old", { lastPlayedAt: 1_000 }), game("never"), game("new", { lastPlayedAt: 2_000_000_000 })];
    const connection = {
      steamId: "1",
      games: [
        { appId: 10, title: "Recent only", minutes: 90, recentMinutes: 90 },
        { appId: 11, title: "Dated", minutes: 5, lastPlayedAt: "2024-01-01T00:00:00Z" },
        { appId: 12, title: "Epoch", minutes: 5, lastPlayedAt: "1970-01-01T00:00:00Z" },
        { appId: 13, title: "Bad date", minutes: 5, lastPlayedAt: "garbage", recentMinutes: 3 },
      ],
    } as SteamConnection;
    const entries = buildActivity(
      library,
      connection,
      () => undefined,
      (id) => `cover:${id}`,
    );
    expect(entries.map((e) => e.id)).toEqual(["local:new", "steam:11", "local:old", "steam:10", "steam:13"]);
    expect(entries[1]).toMatchObject({
      source: "Steam",
      coverUrl: "cover:steam:11",
      target: { kind: "catalog", game: { id: "steam:11", title: "Dated", metadataSource: "Steam" } },
    });
    expect(entries[3]).toMatchObject({ recentMinutes: 90, playedAt: undefined });
  });
});

describe("Steam computations", () => {
  const games: SteamGame[] = [
    { appId: 1, title: "A", minutes: 300, genres: ["Action", "RPG", "Action"] },
    { appId: 2, title: "B", minutes: 100, genres: ["RPG"] },
    { appId: 3, title: "C", minutes: 500 },
    { appId: 4, title: "D", minutes: 0, genres: ["Puzzle"] },
  ];

  it("shares minutes by the full genre count, once per distinct genre, no zero totals", () => {
    expect(genrePlaytime(games)).toEqual([
      { genre: "RPG", total: 200 },
      { genre: "Action", total: 100 },
    ]);
  });

  it.each([
    [800, 16, 5, 3],
    [4 * 176 + 3 * 16, 16, 5, 3],
    [4 * 176 + 3 * 16, 16, 4, 4],
    [100, 16, 3, 1],
    [2000, 0, 3, 3],
    [800, 16, 0, 1],
  ])("shelf of width %d gap %d with %d cards has %d columns", (w, g, n, columns) => {
    expect(shelfColumns(w, g, n)).toBe(columns);
  });

  it("picks unowned, unwished curated games by genre weight, ties in curated order", () => {
    const curated = ["a:RPG", "b:Action", "c:RPG", "d:Puzzle", "e:RPG"].map((s) => {
      const [id, genre] = s.split(":");
      return { id: `steam:${id}`, title: id, summary: "", genre: "", genres: [genre] };
    });
    const picked = pickedForYou({
      curated,
      ownedIds: new Set(["steam:a"]),
      wishlistIds: new Set(["steam:e"]),
      weights: new Map([
        ["RPG", 2],
        ["Action", 1],
      ]),
    });
    expect(picked.map((g) => g.id)).toEqual(["steam:c", "steam:b"]);
  });

  it.each([
    ["short", "short"],
    ["x".repeat(250), "x".repeat(200)],
    ["x".repeat(199) + "😀", "x".repeat(199)],
    ["x".repeat(198) + "😀", "x".repeat(198) + "😀"],
  ])("wish title %#", (title, cut) => {
    const result = wishTitle(title);
    expect(result).toBe(cut);
    expect(/[\uD800-\uDBFF]$/.test(result)).toBe(false);
  });
});
