import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fake, launch, libraryGames, openPage, type Browser } from "./harness";

// The views and dialogs the first view does not show, against the built page.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
  // From the document's start: when the first game card appeared, and every time a view's
  // stand-in was in the document.
  await browser.context.addInitScript(() => {
    const marks = { cardAt: -1, standIns: 0 };
    Object.assign(window, { __marks: marks });
    new MutationObserver(() => {
      if (marks.cardAt < 0 && document.querySelector(".library-card")) marks.cardAt = performance.now();
      if (document.querySelector(".view-pending")) marks.standIns += 1;
    }).observe(document, { childList: true, subtree: true });
  });
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const DEFERRED = [
  "discover/DiscoverView",
  "game/StorefrontPage",
  "profile/AccountPanel",
  "settings/SettingsView",
  "steam/SteamView",
  "steam/SteamViews",
  "library/adding",
  "library/dialogs",
];

const GAMES = libraryGames(["Neon Drift", "Iron Drift", "Silent Drift"]);

describe("the views the first view does not show", () => {
  it("load once the library is painted, and then open without their stand-in", async () => {
    const manifest = JSON.parse(readFileSync(path.join(process.env.ZOVA_E2E_DIST!, ".vite", "manifest.json"), "utf8")) as Record<
      string,
      { file: string; css?: string[] }
    >;
    const files = DEFERRED.flatMap((name) => {
      const entry = manifest[`src/launcher/${name}.tsx`];
      return [entry.file, ...(entry.css ?? [])].map((file) => path.basename(file));
    });
    const page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.locator(".library-card").first().waitFor();

    // Every chunk and sheet arrives without any navigation, each asked for after the first card.
    await page.waitForFunction(
      (names) => names.every((name) => performance.getEntriesByType("resource").some((entry) => entry.name.endsWith(`/${name}`))),
      files,
    );
    const starts = await page.evaluate(
      (names) => names.map((name) => performance.getEntriesByType("resource").find((entry) => entry.name.endsWith(`/${name}`))!.startTime),
      files,
    );
    const cardAt = await page.evaluate(() => (window as unknown as { __marks: { cardAt: number } }).__marks.cardAt);
    expect(cardAt).toBeGreaterThan(0);
    for (const start of starts) expect(start).toBeGreaterThan(cardAt);
    // Evaluated (the same module records as the page's), and the page's own waits are over.
    // (Given as text: the test runner rewrites an import() written here.)
    const scripts = JSON.stringify(files.filter((name) => name.endsWith(".js")));
    await page.evaluate(`Promise.all(${scripts}.map((name) => import("./assets/" + name)))
      .then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))`);

    const navigation = page.getByRole("navigation", { name: "Launcher" });
    await navigation.getByRole("button", { name: "Discover" }).click();
    await page.locator(".catalog-card-button").first().click();
    await page.getByRole("button", { name: "Back to Discover" }).waitFor();
    await navigation.getByRole("button", { name: "Profile" }).click();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".settings-view").waitFor();
    await navigation.getByRole("button", { name: "Wishlist" }).click();
    await page.locator("#wishlist-title").waitFor();
    expect(await page.evaluate(() => (window as unknown as { __marks: { standIns: number } }).__marks.standIns)).toBe(0);
    await page.close();
  });
});
