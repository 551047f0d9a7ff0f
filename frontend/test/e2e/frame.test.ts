import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fake, launch, openPage, screenshot, shellCalls, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

describe("the frame in the desktop shell", () => {
  it("shows the sidebar, reports the view and the Discord application, and connects to the API", async () => {
    const page = await openPage(browser, { shell: true });
    await page.getByRole("button", { name: "API connected" }).waitFor();
    const labels = await page.getByRole("navigation", { name: "Launcher" }).getByRole("button").allInnerTexts();
    expect(labels.map((l) => l.trim())).toEqual(["Library", "Discover", "Profile", "Wishlist", "Game overlay"]);
    expect(await page.getByRole("button", { name: "Library" }).getAttribute("aria-current")).toBe("page");
    expect(await shellCalls(page, "set_discord_browsing")).toEqual([{ cmd: "set_discord_browsing", args: { activity: "library" } }]);
    expect(await shellCalls(page, "set_discord_application")).toEqual([
      { cmd: "set_discord_application", args: { applicationId: "112233445566778899" } },
    ]);
    await screenshot(page, "frame-library");
    await page.close();
  });
});

describe("the frame in a plain browser", () => {
  it("omits the desktop-only parts and shows the API offline when it is down", async () => {
    await fake.fail("health", { status: 503 });
    const page = await openPage(browser);
    await page.getByRole("button", { name: "API offline" }).waitFor();
    const labels = await page.getByRole("navigation", { name: "Launcher" }).getByRole("button").allInnerTexts();
    expect(labels.map((l) => l.trim())).toEqual(["Library", "Discover", "Profile", "Wishlist"]);
    await page.close();
  });
});
