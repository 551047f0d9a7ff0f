import { describe, expect, it } from "vitest";
import type { CatalogGame } from "../../../src/shared/api/types";
import { dropRequest, dropTitle, handleDrop, isArchivePath, type DropState } from "../../../src/launcher/library/drop";

function entry(id: string, title: string, more: Partial<CatalogGame> = {}): CatalogGame {
  return { id, title, summary: "", genre: "", ...more };
}

describe("archive files", () => {
  it.each([
    ["/a/game.zip", true],
    ["/a/GAME.ZIP", true],
    ["/a/game.7z", true],
    ["/a/game.rar", true],
    ["/a/game.tar", true],
    ["/a/game.tar.gz", true],
    ["/a/game.TGZ", true],
    ["/a/game.gz", false],
    ["/a/game.zip.txt", false],
    ["/a/zip", false],
    ["/a/game.png", false],
  ])("%s is an archive: %s", (path, archive) => {
    expect(isArchivePath(path)).toBe(archive);
  });

  it.each([
    ["/home/me/Star_Drift__Deluxe.TAR.GZ", "Star Drift Deluxe"],
    ["/home/me/.zip", "Imported game"],
    ["/home/me/___.7z", "Imported game"],
    ["C:\\games\\Iron_Harbor.rar", "Iron Harbor"],
    ["/x/with space/My Game v1.2.zip", "My Game v1.2"],
    ["/x/a.tar.gz.zip", "a.tar.gz"],
  ])("%s gives the title %j", (path, title) => {
    expect(dropTitle(path)).toBe(title);
  });
});

describe("dropRequest", () => {
  const catalog = [
    entry("steam:10", "Star Drift", { steamAppId: 10 }),
    entry("steam:11", "Star-Drift", { steamAppId: 11 }),
    entry("steam:20", "Iron Harbor", { steamAppId: 20 }),
    entry("steam:20b", "IRON HARBOR™", { steamAppId: 20 }),
    entry("dlc", "Iron Harbor", { steamAppId: 21, contentType: "dlc" }),
    entry("orig", "Hollow Echo"),
    entry("orig-2", "Hollow Echo"),
    entry("big", "Solar Vault", { steamAppId: 4294967296 }),
  ];
  const candidate = { title: "Star Drift", catalogId: "steam:10", fromStorefront: true };

  it.each([
    ["the storefront candidate, by key prefix", "/d/star_drift_v1.2.zip", candidate, { ...candidate, path: "/d/star_drift_v1.2.zip" }],
    ["the storefront candidate, compact key", "/d/StarDrift.zip", candidate, { ...candidate, path: "/d/StarDrift.zip" }],
    [
      "no prefix without the space",
      "/d/star_drifter.zip",
      { ...candidate, catalogId: "x" },
      { title: "star drifter", path: "/d/star_drifter.zip" },
    ],
    ["two app ids with one compact key: own title", "/d/star_drift.zip", undefined, { title: "star drift", path: "/d/star_drift.zip" }],
    [
      "one app id over two entries (DLC aside): last entry's title",
      "/d/iron_harbor.tgz",
      undefined,
      { title: "IRON HARBOR™", catalogId: "steam:20", path: "/d/iron_harbor.tgz" },
    ],
    ["two ids without app ids: own title", "/d/Hollow_Echo.zip", undefined, { title: "Hollow Echo", path: "/d/Hollow_Echo.zip" }],
    [
      "an out-of-range app id groups by id",
      "/d/solarvault.zip",
      undefined,
      { title: "Solar Vault", catalogId: "big", path: "/d/solarvault.zip" },
    ],
  ])("%s", (_name, path, storefront, request) => {
    expect(dropRequest(path, catalog, storefront)).toEqual(request);
  });

  it("has no match while no catalog is loaded", () => {
    expect(dropRequest("/d/Iron_Harbor.zip", undefined, undefined)).toEqual({ title: "Iron Harbor", path: "/d/Iron_Harbor.zip" });
  });
});

describe("handleDrop", () => {
  const idle: DropState = { dialogOpen: false, archiveRequestSet: false, catalog: [], candidate: undefined };
  it.each([
    ["enter with an archive shows the overlay", { type: "enter", paths: ["/a.png", "/b.zip"] }, idle, { overlay: true }],
    ["enter without an archive hides it", { type: "enter", paths: ["/a.png"] }, idle, { overlay: false }],
    ["enter while a dialog is open hides it", { type: "enter", paths: ["/b.zip"] }, { ...idle, dialogOpen: true }, { overlay: false }],
    ["over changes nothing", { type: "over" }, idle, {}],
    ["leave hides it", { type: "leave" }, idle, { overlay: false }],
    [
      "one archive opens the dialog",
      { type: "drop", paths: ["/g/Neon_Drift.zip"] },
      idle,
      { overlay: false, open: { title: "Neon Drift", path: "/g/Neon_Drift.zip" } },
    ],
    [
      "two archives: one at a time",
      { type: "drop", paths: ["/a.zip", "/b.zip"] },
      idle,
      { overlay: false, error: "Drop one game archive at a time." },
    ],
    [
      "an archive and a picture: one at a time",
      { type: "drop", paths: ["/a.zip", "/b.png"] },
      idle,
      { overlay: false, error: "Drop one game archive at a time." },
    ],
    ["no archive: nothing", { type: "drop", paths: ["/a.gz"] }, idle, { overlay: false }],
    ["a dialog open: nothing", { type: "drop", paths: ["/a.zip"] }, { ...idle, dialogOpen: true }, { overlay: false }],
    ["an archive request kept", { type: "drop", paths: ["/a.zip"] }, { ...idle, archiveRequestSet: true }, { overlay: false }],
  ] as const)("%s", (_name, event, state, outcome) => {
    expect(handleDrop(event as never, state)).toEqual(outcome);
  });
});
