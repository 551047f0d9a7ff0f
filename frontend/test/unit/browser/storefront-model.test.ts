import { describe, expect, it } from "vitest";
import type { CatalogGame } from "../../../src/shared/api/types";
import table from "../../../src/launcher/game/benchmarks.json";
import {
  BENCHMARKS,
  alternativeCatalogId,
  benchmarkGpuName,
  chooseBenchmark,
  detectedBenchmarkGpu,
  knownSteamAppId,
  requiredBaseGame,
  sourceSearchUrl,
  storefrontAppId,
  storefrontInstallCandidate,
  storefrontLibraryGame,
} from "../../../src/launcher/game/model";
import { unlockDate } from "../../../src/shared/achievements";
import type { LocalGame } from "../../../src/shared/native";

const game = (id: string, extra: Partial<CatalogGame> = {}): CatalogGame => ({ id, title: "Game", summary: "", genre: "", ...extra });
const local = (id: string, extra: Partial<LocalGame> = {}): LocalGame => ({
  id,
  title: id,
  executable: "/x",
  lastPlayedAt: null,
  favorite: false,
  collections: [],
  ...extra,
});

describe("Steam app ids", () => {
  it.each([
    ["a native id", 1091500, 1091500, "https://find.example/?q=1091500"],
    ["the largest native id", 4294967295, 4294967295, "https://find.example/?q=4294967295"],
    ["a known id too large for native commands", 4294967296, 4294967296, undefined],
    ["zero", 0, undefined, undefined],
    ["a negative number", -3, undefined, undefined],
    ["a fraction", 1.5, undefined, undefined],
    ["an unsafe integer", 2 ** 60, undefined, undefined],
    ["a string", "1/../x", undefined, undefined],
    ["NaN", Number.NaN, undefined, undefined],
  ])("%s", (_name, value, known, search) => {
    expect(knownSteamAppId(value)).toBe(known);
    expect(sourceSearchUrl(knownSteamAppId(value), "find.example")).toBe(search);
  });

  it.each([
    ["the details' id first", { steamAppId: 5 }, game("steam:7", { steamAppId: 6 }), 5],
    ["then the game's", { steamAppId: 0 }, game("steam:7", { steamAppId: 6 }), 6],
    ["then the digits of a steam: id", undefined, game("steam:7", { steamAppId: "6" as never }), 7],
    ["steam:0 gives none", undefined, game("steam:0"), undefined],
    ["steam:01 gives none", undefined, game("steam:01"), undefined],
    ["an id with more after the digits gives none", undefined, game("steam:12x"), undefined],
  ])("the page's app id: %s", (_name, details, shown, id) => {
    expect(storefrontAppId(details, shown)).toBe(id);
  });

  it("opens a base game only with a positive integer app id and a title", () => {
    expect(requiredBaseGame({ baseGame: { steamAppId: 1091500, title: "Base", summary: "x", genre: "y" } })).toMatchObject({
      id: "steam:1091500",
      summary: "",
      genre: "",
      title: "Base",
    });
    expect(requiredBaseGame({ baseGame: { title: "Base" } })).toBeUndefined();
    expect(requiredBaseGame({ baseGame: { steamAppId: "12" as never, title: "Base" } })).toBeUndefined();
    expect(requiredBaseGame({ baseGame: { steamAppId: 0, title: "Base" } })).toBeUndefined();
  });
});

describe("the page's library game and install candidate", () => {
  const matches = new Map<string, CatalogGame>([["m", game("catalog-x")]]);
  const input = (over: Partial<Parameters<typeof storefrontLibraryGame>[0]>) => ({
    game: game("steam:10"),
    details: undefined,
    appId: 10,
    alternativeId: undefined,
    games: [local("a", { catalogId: "other" }), local("b", { catalogId: "steam:10" }), local("m")],
    matches,
    openedFromLibrary: undefined,
    ...over,
  });

  it.each([
    ["by catalog id", {}, "b"],
    ["by the alternative id", { game: game("steam:99"), appId: 99, alternativeId: "other" }, "a"],
    ["by a catalog match of a game without catalog id", { game: game("catalog-x"), appId: undefined }, "m"],
    ["the library page that opened it", { openedFromLibrary: local("z") }, "z"],
    ["never on a DLC page", { details: { contentType: "dlc" as const }, openedFromLibrary: local("z") }, undefined],
  ])("%s", (_name, over, id) => {
    expect(storefrontLibraryGame(input(over))?.id).toBe(id);
  });

  it("offers an install candidate only for a game page not in the library", () => {
    expect(storefrontInstallCandidate(game("zova-x", { title: "X" }), undefined, 42, undefined)).toEqual({
      title: "X",
      catalogId: "steam:42",
      fromStorefront: true,
    });
    expect(storefrontInstallCandidate(game("zova-x", { title: "X" }), undefined, undefined, undefined)).toEqual({
      title: "X",
      catalogId: "zova-x",
      fromStorefront: true,
    });
    expect(storefrontInstallCandidate(game("zova-x"), undefined, 42, local("in"))).toBeUndefined();
    expect(storefrontInstallCandidate(game("zova-x", { contentType: "dlc" }), undefined, 42, undefined)).toBeUndefined();
  });

  it("finds the alternative catalog id only when exactly one title matches", () => {
    const list = [
      game("a", { title: "Hades" }),
      game("b", { title: "Hades II" }),
      game("c", { title: "Twin" }),
      game("d", { title: "twin" }),
    ];
    expect(alternativeCatalogId(game("steam:1"), { game: game("steam:1", { title: "HADES" }) }, list)).toBe("a");
    expect(alternativeCatalogId(game("steam:1"), { game: game("steam:1", { title: "Twin" }) }, list)).toBeUndefined();
    expect(alternativeCatalogId(game("zova-1"), { game: game("zova-1", { title: "Hades" }) }, list)).toBeUndefined();
  });
});

describe("benchmarks", () => {
  it.each([
    [{ name: "NVIDIA GeForce RTX 3080", memoryMib: 10240 }, "RTX 3080 10 GB"],
    [{ name: "nvidia  geforce RTX 3080", memoryMib: 12288 }, "RTX 3080"],
    [{ name: "AMD Radeon RX 6800 XT" }, "RX 6800 XT"],
    [{ name: "GeForce RTX 4070" }, "RTX 4070"],
    [{ name: "Intel Arc A770" }, "Intel Arc A770"],
  ])("names %j as %s", (gpu, name) => {
    expect(benchmarkGpuName(gpu)).toBe(name);
  });

  it("detects the first matching GPU, prefers the pick, and falls back to the first settings row", () => {
    const entry = BENCHMARKS.get(1091500)!;
    const hardware = {
      graphics: [
        { name: "NVIDIA GeForce RTX 3080", memoryMib: 12288 },
        { name: "NVIDIA GeForce RTX 3080", memoryMib: 10240 },
      ],
    };
    expect(detectedBenchmarkGpu(hardware, entry)).toBe("RTX 3080 10 GB");
    expect(detectedBenchmarkGpu({ graphics: [{ name: "NVIDIA GeForce RTX 3080", memoryMib: 12288 }] }, entry)).toBeUndefined();
    expect(detectedBenchmarkGpu({ graphics: "nope" as never }, entry)).toBeUndefined();
    expect(chooseBenchmark(entry, "RTX 3080 10 GB", "", "")).toEqual({
      gpu: "RTX 3080 10 GB",
      row: { settings: "1080p · Ultra · RT off · Native", fps: 109.1 },
    });
    expect(chooseBenchmark(entry, "RTX 3080 10 GB", "", "1440p · RT Ultra · DLSS Quality").row?.fps).toBe(57.9);
    // Another GPU with a settings pick it does not have: its first row.
    expect(chooseBenchmark(entry, "RTX 3080 10 GB", "RTX 4070", "1440p · RT Ultra · DLSS Quality").row).toEqual({
      settings: "1080p · Ultra · RT off · Native",
      fps: 103.3,
    });
    expect(chooseBenchmark(entry, undefined, "", "")).toEqual({ gpu: undefined, row: undefined });
    expect(chooseBenchmark(entry, undefined, "Not a row", "")).toEqual({ gpu: undefined, row: undefined });
  });

  it("holds article addresses that the opener can allow exactly as they are sent", () => {
    expect(BENCHMARKS.size).toBe(4);
    for (const entry of BENCHMARKS.values()) {
      expect(entry.url).toMatch(/^https:\/\/[a-z0-9.-]+\//);
      expect(new URL(entry.url).href).toBe(entry.url);
      expect(entry.url).not.toMatch(/[*?[\]]/);
    }
    for (const host of Object.values(table.publications)) expect(host).toMatch(/^[a-z0-9.-]+$/);
    expect(BENCHMARKS.get(823500)).toMatchObject({ vr: true, source: "BabelTechReviews", year: 2020 });
  });
});

describe("unlock dates", () => {
  it.each([
    ["an ISO text", "2026-01-02T10:00:00Z", "2026-01-02T10:00:00.000Z"],
    ["UNIX seconds", 1797168599, "2026-12-13T13:29:59.000Z"],
    ["an unreadable text", "yesterday-ish", undefined],
    ["null", null, undefined],
    ["a date too far out", 1e20, undefined],
  ])("%s", (_name, value, iso) => {
    expect(unlockDate(value)?.toISOString()).toBe(iso);
  });
});
