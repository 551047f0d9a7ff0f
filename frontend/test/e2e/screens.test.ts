import { afterAll, beforeAll, beforeEach, describe, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, matchesBaseline, openPage, type Browser } from "./harness";

// Screens of the frame compared with committed pictures (looked at when they were made).
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

async function settled(page: Page) {
  await page.getByRole("button", { name: /API connected|API offline/ }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.mouse.move(1, 1);
}

describe("screens", () => {
  it("the library frame, expanded and at the 720 px minimum width", async () => {
    const page = await openPage(browser, { shell: true });
    await settled(page);
    await matchesBaseline(page, "library-1360");
    await page.setViewportSize({ width: 720, height: 600 });
    await matchesBaseline(page, "library-720");
    await page.close();
  });

  it("the signed-out profile with an error notice", async () => {
    const page = await openPage(browser, { shell: true, preset: { open_game_overlay: { error: "No game is running." } } });
    await settled(page);
    await page.getByRole("button", { name: "Profile" }).click();
    await page.getByRole("button", { name: "Game overlay" }).click();
    await page.getByRole("alert").waitFor();
    await page.mouse.move(1, 1);
    await matchesBaseline(page, "profile-signed-out");
    await page.close();
  });
});
