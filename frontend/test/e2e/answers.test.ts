// Every API answer the page reads, answered with shapes it cannot use: the view that shows it
// takes its failure path (its own text, and "Retry" where it has one) and everything around it
// stays; nothing shows "NaN" or "undefined".
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { apiOrigin, fake, launch, openPage, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const CONNECTION = {
  steamId: "76561190000000000",
  syncedAt: "2026-01-01T00:00:00Z",
  profileSyncVersion: 3,
  statisticsConfigured: true,
  games: [{ appId: 1091500, title: "Cyberpunk 2077", minutes: 600, genres: ["RPG"] }],
  wishlist: [],
};

async function open(signedIn: boolean): Promise<Page> {
  const page = await openPage(browser);
  if (signedIn) {
    const { token } = (await (await fetch(`${apiOrigin()}/__test/token`, { method: "POST" })).json()) as { token: string };
    await page.evaluate((value) => sessionStorage.setItem("zova-account-session", value), token);
    await page.reload();
  }
  await page.getByRole("navigation", { name: "Launcher" }).waitFor();
  return page;
}

const nav = (page: Page, name: string) =>
  page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name, exact: true }).click();

async function profileTab(page: Page, name: string) {
  await nav(page, "Profile");
  await page.getByRole("navigation", { name: "Profile sections" }).getByRole("button", { name }).click();
}

async function storefront(page: Page, title = "Cyberpunk 2077") {
  await nav(page, "Discover");
  await page.locator(".search input").fill(title);
  await page.getByRole("button", { name: `Open ${title}`, exact: true }).click();
  await page.getByRole("button", { name: "Back to Discover" }).waitFor();
}

interface Case {
  route: string;
  bodies: unknown[];
  signedIn?: boolean;
  connection?: boolean;
  go: (page: Page) => Promise<void>;
  /** The failure text the view shows, with "Retry" when `retry` is set. */
  failure?: string;
  retry?: boolean;
  /** Text that shows when the view is drawn anyway (an answer whose bad entries were left out). */
  shown?: string;
}

const NOT_A_LIST = [{ x: 1 }, "x", null];
const NOT_AN_OBJECT = ["x", null, [{ id: "a" }]];

const CASES: Record<string, Case> = {
  "the catalog": {
    route: "catalog",
    bodies: NOT_A_LIST,
    go: (page) => nav(page, "Discover"),
    failure: "The catalog is unavailable",
    retry: true,
  },
  "the catalog's entries": {
    route: "catalog",
    bodies: [[null, 3, "x", [], { id: 5, title: "Five" }, { id: "a" }, { title: "No id" }]],
    go: (page) => nav(page, "Discover"),
    shown: "The catalog is empty",
  },
  "catalog fields of the wrong type": {
    route: "catalog",
    bodies: [
      [
        {
          id: "odd",
          title: "Odd Fields",
          summary: 5,
          genre: ["x"],
          genres: "RPG",
          releaseYear: "2020",
          steamAppId: "x",
          coverUrl: 3,
          contentType: 7,
          developers: "y",
          publishers: [1, null],
          steamCategories: "x",
          steamTags: [null, { id: {}, name: 3 }],
        },
      ],
    ],
    go: (page) => nav(page, "Discover"),
    shown: "Odd Fields",
  },
  "the enrichment": {
    route: "catalogEnrichment",
    bodies: [...NOT_AN_OBJECT, { games: "x" }, { games: [null, 3] }],
    go: (page) => nav(page, "Discover"),
    shown: "Neon Drift",
  },
  "the game details": {
    route: "catalogDetails",
    bodies: [...NOT_AN_OBJECT, { game: "x", steamAppId: "y", screenshots: "z", requirements: 3, developers: {} }],
    go: (page) => storefront(page),
    shown: "Cyberpunk 2077",
  },
  "the DLC list": {
    route: "catalogDlc",
    bodies: NOT_A_LIST,
    go: (page) => storefront(page).then(() => page.getByRole("button", { name: "DLC", exact: true }).click()),
    failure: "The DLC list is unavailable.",
    retry: true,
  },
  "the game achievements": {
    route: "gameAchievements",
    bodies: [...NOT_A_LIST, [null, 3, { id: 5 }, { name: "No id" }]],
    go: (page) => storefront(page),
    shown: "Cyberpunk 2077",
  },
  "the health answer": { route: "health", bodies: NOT_AN_OBJECT, go: (page) => nav(page, "Discover"), shown: "Neon Drift" },
  "the Steam charts": {
    route: "steamFeatured",
    bodies: [{ curated: "x", popular: [null, 3] }, { curated: [] }, ...NOT_AN_OBJECT],
    signedIn: true,
    connection: true,
    go: (page) => nav(page, "Steam Store"),
    failure: "Steam charts are temporarily unavailable.",
    retry: true,
  },
  "the dashboard": {
    route: "dashboard",
    bodies: [
      { profile: "x", friends: "y", achievements: 3 },
      { profile: { displayName: 5, username: "u" }, friends: [], achievements: [] },
      ...NOT_AN_OBJECT,
    ],
    signedIn: true,
    go: (page) => nav(page, "Profile"),
    failure: "Couldn’t reach the ZOVA account service. Try again.",
    retry: true,
  },
  "the dashboard's entries": {
    route: "dashboard",
    bodies: [
      {
        profile: { displayName: "Odd Pilot", username: "odd", createdAt: 5 },
        achievements: [null, 3, { id: "a", name: 5 }, { id: "b", name: "Kept", unlockedAt: 7 }],
        friends: [null, { id: "f", username: "x", status: "enemy" }, { id: 3 }],
      },
    ],
    signedIn: true,
    go: (page) => nav(page, "Profile"),
    shown: "Odd Pilot",
  },
  "the appearance": {
    route: "profileAppearance",
    bodies: [...NOT_AN_OBJECT, { avatar: "x", banner: { source: "upload" }, frame: 3 }],
    signedIn: true,
    go: (page) => nav(page, "Profile"),
    shown: "Test Pilot",
  },
  "the Steam connection": {
    route: "steam",
    bodies: [
      ...NOT_AN_OBJECT,
      { connection: "x" },
      { connection: { steamId: 5 } },
      { connection: { steamId: "7", games: "x", ownedGames: "y", level: [], inventory: {}, badges: 3 } },
    ],
    signedIn: true,
    go: (page) => nav(page, "Profile"),
    shown: "Test Pilot",
  },
  "the Steam achievement status": {
    route: "steamAchievements",
    bodies: [
      { games: "x" },
      { unlocked: "1", totalAchievements: 2, synced: 1, totalGames: 1, pending: 0, unavailable: 0, games: [] },
      ...NOT_AN_OBJECT,
    ],
    signedIn: true,
    connection: true,
    go: (page) => profileTab(page, "Steam & stats"),
    failure: "Achievement status is unavailable.",
  },
  "the wishlist": {
    route: "wishlist",
    bodies: [{ x: 1 }, "x", null],
    signedIn: true,
    go: (page) => nav(page, "Wishlist"),
    failure: "Saved games are unavailable.",
    retry: true,
  },
  "the wishlist's entries": {
    route: "wishlist",
    bodies: [[null, 3, { id: 5 }, { title: "No id" }]],
    signedIn: true,
    go: (page) => nav(page, "Wishlist"),
    shown: "Save a game from its storefront to add it here.",
  },
  "the personal Steam progress": {
    route: "steamProgress",
    bodies: [...NOT_AN_OBJECT, { achievements: "x" }, { achievements: [null, { id: 3 }] }],
    signedIn: true,
    connection: true,
    go: (page) => storefront(page),
    shown: "Cyberpunk 2077",
  },
  "the sign-in request": {
    route: "beginLauncherSignIn",
    bodies: [
      ...NOT_AN_OBJECT,
      { id: "a", secret: "b", code: 3, expiresInSeconds: 600 },
      { id: "a", secret: "b", code: "C", expiresInSeconds: "x" },
    ],
    go: async (page) => {
      await nav(page, "Profile");
      await page
        .getByRole("button", { name: /Sign in/ })
        .first()
        .click();
    },
    shown: "Sign in",
  },
};

async function checkPage(page: Page, name: string, body: unknown) {
  const label = `${name} answered ${JSON.stringify(body)}`;
  const text = await page.evaluate(() => document.body.innerText);
  expect(text, label).not.toMatch(/\bNaN\b|\bundefined\b|\[object Object\]/);
  expect(text, label).not.toContain("This view is unavailable");
  expect(text, label).not.toContain("This game’s page is unavailable");
  expect(await page.getByRole("navigation", { name: "Launcher" }).count(), label).toBe(1);
}

const ROWS = Object.entries(CASES).flatMap(([name, entry]) =>
  entry.bodies.map((body) => [name, JSON.stringify(body), entry, body] as const),
);

describe("answers of a shape the page cannot use", () => {
  it.each(ROWS)(
    "%s answered %s",
    async (name, _shown, entry, body) => {
      if (entry.connection) await fake.set("steam", { connection: CONNECTION });
      await fake.set(entry.route, body);
      const page = await open(entry.signedIn ?? false);
      try {
        await entry.go(page);
        const label = `${name} answered ${JSON.stringify(body)}`;
        if (entry.failure) {
          await page.getByText(entry.failure, { exact: false }).first().waitFor({ timeout: 15_000 });
          if (entry.retry) expect(await page.getByRole("button", { name: "Retry", exact: true }).count(), label).toBeGreaterThan(0);
        }
        if (entry.shown) await page.getByText(entry.shown, { exact: false }).first().waitFor({ timeout: 15_000 });
        // let every read of the view settle
        await page.waitForTimeout(300);
        await checkPage(page, name, body);
        if (entry.route === "steamAchievements" || entry.route === "dashboard") {
          expect(await page.getByRole("navigation", { name: "Profile sections" }).count(), label).toBe(1);
        }
      } finally {
        await page.close();
      }
    },
    60_000,
  );

  it("a good answer after Retry shows the view", async () => {
    await fake.set("steam", { connection: CONNECTION });
    await fake.set("steamFeatured", { curated: "x", popular: [null, 3] });
    const page = await open(true);
    await nav(page, "Steam Store");
    await page.getByText("Steam charts are temporarily unavailable.").waitFor();
    await fake.reset();
    await fake.set("steam", { connection: CONNECTION });
    await page.getByRole("button", { name: "Retry", exact: true }).click();
    await page.getByRole("heading", { name: "Popular on Steam" }).waitFor();
    await checkPage(page, "steamFeatured", "a good answer");
    await page.close();
  });
});
