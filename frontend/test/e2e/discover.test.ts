import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, matchesBaseline, openPage, shellCalls, type Browser } from "./harness";

// Discover and the storefront page against the built page and the fake API.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const RTX_3080 = { cpu: "AMD Ryzen 7 5800X", memoryGib: 31.25, graphics: [{ name: "NVIDIA GeForce RTX 3080", memoryMib: 10240 }] };

async function openDiscover(options: Parameters<typeof openPage>[1] = {}): Promise<Page> {
  const page = await openPage(browser, options);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.getByRole("button", { name: "Discover" }).click();
  return page;
}

async function pictures(page: Page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() =>
    [...document.querySelectorAll<HTMLImageElement>("main img")].every((img) => {
      if (!img.checkVisibility()) return true;
      // The cover wall's tiles load lazily: those outside the window never do.
      const r = img.getBoundingClientRect();
      if (img.closest(".cover-wall") && (r.bottom < 0 || r.top > innerHeight || r.right < 0 || r.left > innerWidth)) return true;
      return img.complete && img.naturalWidth > 0;
    }),
  );
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[data-ready], [data-loaded]")].every(
      (el) => el.getAttribute("data-ready") !== "false" && el.getAttribute("data-loaded") !== "false",
    ),
  );
  await page.waitForFunction(() => !document.body.innerText.includes("Loading"));
  await page.mouse.move(1, 1);
}

describe("Discover", () => {
  it("ends a long title and a long summary in an ellipsis, each within the card", async () => {
    const title = `${"A very long fixture title that keeps going ".repeat(3)}on`.slice(0, 120);
    const summary = "A summary long enough to need more than two lines in the card, so that it must be cut short somewhere. ".repeat(3);
    await fake.set("catalog", [
      { id: "zova-long", title, summary, genre: "Puzzle", genres: ["Puzzle"], releaseYear: 2024, contentType: "game" },
    ]);
    const page = await openDiscover();
    const card = page.locator(".catalog-card").first();
    await card.waitFor();
    const layout = await card.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const part = (selector: string) => {
        const e = element.querySelector<HTMLElement>(selector)!;
        const r = e.getBoundingClientRect();
        return {
          clipped: e.scrollHeight > e.clientHeight + 1,
          ellipsis: getComputedStyle(e).webkitLineClamp,
          inside: r.top >= box.top && r.bottom <= box.bottom + 1,
          height: r.height,
        };
      };
      return { title: part(".catalog-title"), summary: part(".catalog-summary") };
    });
    expect(layout.title).toMatchObject({ clipped: true, ellipsis: "2", inside: true });
    expect(layout.summary).toMatchObject({ clipped: true, ellipsis: "2", inside: true });
    expect(layout.summary.height).toBeGreaterThan(10);
    await page.close();
  });

  it("searches, filters and pages the catalog, and comes back to the opened card", async () => {
    const page = await openDiscover();
    await page.locator(".catalog-card").first().waitFor();
    expect(await page.locator(".catalog-card").count()).toBe(24);
    // 42 catalog entries, two with the same Steam app id: 41 results on two pages.
    expect(await page.locator(".catalog-count").innerText()).toBe("41 results");
    await page.getByText("Page 1 of 2").waitFor();

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Page 2 of 2").waitFor();
    expect(await page.locator(".catalog-card").count()).toBe(17);
    expect(await page.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    // "Next" brings the catalog heading to the top of the window.
    expect(
      await page.evaluate(() => Math.round(document.getElementById("discover-catalog")!.getBoundingClientRect().top)),
    ).toBeLessThanOrEqual(16);

    const card = page.locator(".catalog-card-button").last();
    const id = (await card.getAttribute("id"))!;
    await card.scrollIntoViewIfNeeded();
    const offset = await page.evaluate(() => window.scrollY);
    await card.click();
    await page.getByRole("button", { name: "Back to Discover" }).click();
    await page.waitForFunction((target) => document.activeElement?.id === target, id);
    expect(await page.evaluate(() => window.scrollY)).toBe(offset);
    await page.getByText("Page 2 of 2").waitFor();

    // Accents and trade-mark signs do not matter; the exact title ranks first.
    const search = page.getByRole("searchbox", { name: "Search catalog" });
    await search.fill("pokemon");
    await page.getByRole("button", { name: "Open Pokémon Legends" }).waitFor();
    await search.fill("portal");
    await page.waitForFunction(() => document.querySelectorAll(".catalog-card").length === 2);
    expect(await page.locator(".catalog-title").allInnerTexts()).toEqual(["Portal", "Portal™ 2"]);

    // A studio offered as a facet narrows the results; typing again clears the choice.
    await search.fill("cd projekt");
    await page.getByRole("button", { name: "CD PROJEKT RED" }).first().click();
    await page.waitForFunction(() => document.querySelectorAll(".catalog-card").length === 2);
    await page.getByRole("combobox", { name: "Content type" }).selectOption("dlc");
    expect(await page.locator(".catalog-title").allInnerTexts()).toEqual(["Cyberpunk 2077: Phantom Liberty"]);
    await search.fill("zzz");
    await page.getByRole("heading", { name: "No matching games" }).waitFor();
    await page.getByRole("button", { name: "Clear filters" }).click();
    expect(await search.inputValue()).toBe("");
    expect(await page.locator(".catalog-count").innerText()).toBe("41 results");
    await page.close();
  });

  it("draws its cover wall from the covers of the page shown, and none behind a storefront page", async () => {
    const page = await openDiscover();
    await page.locator(".catalog-card").first().waitFor();
    const covers = () =>
      page.evaluate(() => {
        const cards = [...document.querySelectorAll<HTMLImageElement>(".catalog-art img")].map((img) => img.src);
        const band = document.querySelector(".cover-wall-band");
        const wall = band ? [...new Set([...band.querySelectorAll<HTMLElement>(".cover-wall-tile")].map((tile) => tile.dataset.src))] : [];
        return { cards: [...new Set(cards)].sort(), wall: wall.sort() };
      });
    await page.locator(".cover-wall-tile").first().waitFor({ state: "attached" });
    const first = await covers();
    expect(first.cards.length).toBeGreaterThan(1);
    expect(first.wall).toEqual(first.cards);

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Page 2 of 2").waitFor();
    await page.waitForFunction((before) => document.querySelector<HTMLElement>(".cover-wall-tile")?.dataset.src !== before, first.wall[0]);
    const second = await covers();
    expect(second.wall).toEqual(second.cards);
    expect(second.wall).not.toEqual(first.wall);

    await page.locator(".catalog-card-button").first().click();
    await page.getByRole("button", { name: "Back to Discover" }).waitFor();
    expect(await page.locator(".cover-wall").count()).toBe(0);
    await page.close();
  });

  it("shows the unavailable catalog with a retry that reads it and the API's health again", async () => {
    // The catalog fails until the page says so: the view, loaded late on a busy machine, reads it
    // again as it mounts.
    await fake.fail("catalog", { status: 503 });
    const page = await openDiscover();
    await page.getByRole("heading", { name: "The catalog is unavailable" }).waitFor();
    await fake.clearFaults("catalog");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.locator(".catalog-card").first().waitFor();
    const log = await fake.log();
    expect(log.filter((entry) => String(entry.path).endsWith("/catalog")).length).toBeGreaterThanOrEqual(2);
    expect(log.filter((entry) => String(entry.path).endsWith("/health")).length).toBeGreaterThanOrEqual(2);
    await page.close();
  });

  it("looks as designed: the grid and the storefront page", async () => {
    const page = await openDiscover({ shell: true, preset: { detect_hardware: { value: RTX_3080 } } });
    await page.locator(".catalog-card").nth(23).waitFor();
    await page.getByRole("button", { name: /API connected/ }).waitFor();
    await pictures(page);
    await page.keyboard.press("Shift");
    const grid = await page.locator(".catalog-grid").evaluate((element) => {
      const style = getComputedStyle(element);
      const art = getComputedStyle(element.querySelector(".catalog-art")!);
      const button = element.querySelector<HTMLElement>(".catalog-card-button")!;
      button.focus();
      const focus = getComputedStyle(button).outlineOffset;
      button.blur();
      return {
        gap: style.columnGap,
        art: art.aspectRatio,
        maxHeight: art.maxHeight,
        focus,
        column: element.querySelector(".catalog-card")!.getBoundingClientRect().width,
      };
    });
    expect(grid).toMatchObject({ gap: "14px", art: "920 / 430", maxHeight: "136px", focus: "-3px" });
    expect(grid.column).toBeGreaterThanOrEqual(222);
    await matchesBaseline(page, "discover-1360");

    await page.getByRole("searchbox", { name: "Search catalog" }).fill("cyberpunk 2077");
    await page.getByRole("button", { name: "Open Cyberpunk 2077", exact: true }).click();
    await page.getByRole("heading", { name: "Cyberpunk 2077", level: 1 }).waitFor();
    await page.getByText("≈109").waitFor();
    await page.locator(".cover-backdrop img[data-loaded='true']").waitFor();
    await pictures(page);
    const look = await page.evaluate(() => {
      const title = getComputedStyle(document.getElementById("storefront-title")!);
      const backdrop = getComputedStyle(document.querySelector(".cover-backdrop img")!);
      return {
        title: title.fontSize,
        backdrop: backdrop.opacity,
        container: getComputedStyle(document.querySelector(".storefront-layout")!).containerType,
      };
    });
    const width = await page.locator(".storefront-layout").evaluate((element) => element.getBoundingClientRect().width);
    expect(look.container).toBe("inline-size");
    expect(Number.parseFloat(look.title)).toBeCloseTo(Math.min(88, Math.max(32, width * 0.06)), 0);
    expect(look.backdrop).toBe("0.42");
    await matchesBaseline(page, "storefront-1360");
    await page.close();
  });
});

describe("the storefront page", () => {
  async function openCyberpunk(page: Page) {
    await page.getByRole("searchbox", { name: "Search catalog" }).fill("cyberpunk 2077");
    await page.getByRole("button", { name: "Open Cyberpunk 2077", exact: true }).click();
    await page.getByRole("heading", { name: "Cyberpunk 2077", level: 1 }).waitFor();
  }

  it("estimates FPS for this machine's GPU and opens the article through the shell's opener", async () => {
    const page = await openDiscover({ shell: true, preset: { detect_hardware: { value: RTX_3080 } } });
    await openCyberpunk(page);
    const panel = page.locator(".performance-panel");
    await panel.getByText("Estimate from a matching GPU").waitFor();
    expect(await panel.locator(".performance-value").innerText()).toMatch(/^≈109\s*FPS$/);
    expect(await panel.getByRole("combobox", { name: "Benchmark GPU" }).locator("option").allInnerTexts()).toEqual([
      "RTX 3080 10 GB · detected",
      "RTX 4070",
      "RX 6800 XT",
    ]);
    expect(await panel.locator(".performance-hardware").innerText()).toContain("31.3 GiB");
    const pages = browser.context.pages().length;
    await panel.getByRole("link", { name: "ComputerBase · 2023" }).click();
    await page.waitForFunction(() => window.__ZOVA_DOUBLE__!.callsOf("plugin:opener|open_url").length === 1);
    expect((await shellCalls(page, "plugin:opener|open_url"))[0].args).toEqual({
      url: "https://www.computerbase.de/artikel/gaming/cyberpunk-2077-phantom-liberty-benchmark-test.85634/seite-2",
    });
    expect(browser.context.pages()).toHaveLength(pages);
    await page.close();
  });

  it("walks the lightbox by keyboard and features the first screenshot on wide containers", async () => {
    const page = await openDiscover({ shell: true });
    await openCyberpunk(page);
    const gallery = page.locator(".storefront-gallery");
    await gallery.waitFor();
    const firstSpan = () =>
      gallery
        .locator("button")
        .first()
        .evaluate((element) => getComputedStyle(element).gridRowStart);
    expect(await firstSpan()).toBe("span 2");
    await page.setViewportSize({ width: 900, height: 860 });
    expect(await firstSpan()).not.toBe("span 2");
    await page.setViewportSize({ width: 1360, height: 860 });

    await gallery.getByRole("button", { name: "View screenshot 2" }).focus();
    await page.keyboard.press("Enter");
    const lightbox = page.getByRole("dialog", { name: "Cyberpunk 2077 screenshots" });
    await lightbox.getByText("Screenshot 2 of 3").waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Close screenshot");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await lightbox.getByText("Screenshot 3 of 3").waitFor();
    expect(await lightbox.getByRole("button", { name: "Next" }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await lightbox.waitFor({ state: "detached" });
    await page.close();
  });
});
