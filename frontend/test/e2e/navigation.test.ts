import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fake, launch, openPage, screenshot, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch({ width: 1000, height: 640 });
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

describe("pages and navigation", () => {
  it.each([
    ["#game-overlay", true],
    ["#game-overlay-extra", false],
    ["#library", false],
    ["", false],
  ])("hash %j loads the overlay page: %s", async (hash, overlay) => {
    const scripts: string[] = [];
    const listener = (request: { url(): string }) => {
      if (request.url().endsWith(".js")) scripts.push(request.url().split("/").pop()!);
    };
    browser.context.on("request", listener);
    const page = await openPage(browser, { shell: true, hash });
    await page.locator(overlay ? ".game-overlay" : ".launcher").waitFor();
    browser.context.off("request", listener);
    expect(scripts.some((name) => name.startsWith("App-"))).toBe(!overlay);
    expect(scripts.some((name) => name.startsWith("Overlay-"))).toBe(overlay);
    await page.evaluate(() => {
      window.location.hash = "#game-overlay";
    });
    expect(await page.locator(".launcher").count()).toBe(overlay ? 0 : 1);
    await page.close();
  });

  it("returns to the Discover position with the focus on the opened card", async () => {
    const page = await openPage(browser);
    await page.getByRole("button", { name: "Discover" }).click();
    await page.locator(".catalog-card").first().waitFor();
    await screenshot(page, "discover");
    await page.evaluate(() => window.scrollTo(0, 1200));
    await page.waitForFunction(() => window.scrollY === 1200);
    const card = page.locator(".catalog-card-button").last();
    const id = (await card.getAttribute("id"))!;
    await card.scrollIntoViewIfNeeded();
    const offset = await page.evaluate(() => window.scrollY);
    expect(offset).toBeGreaterThan(1000);
    await card.click();
    await page.getByRole("button", { name: "Back to Discover" }).waitFor();
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await page.getByRole("button", { name: "Back to Discover" }).click();
    await page.waitForFunction((target) => document.activeElement?.id === target, id);
    expect(await page.evaluate(() => window.scrollY)).toBe(offset);

    await page.getByRole("button", { name: "Wishlist" }).click();
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await page.evaluate(() => window.scrollTo(0, 300));
    await page.getByRole("button", { name: "Discover" }).click();
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    await page.close();
  });
});
