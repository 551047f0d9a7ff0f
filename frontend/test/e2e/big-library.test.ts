import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, openPage, type Browser } from "./harness";

// A library of 5,000 games: the grid and the sidebar list render only the rows near the view,
// and the keyboard, the focus and the menus behave as with every card in the page.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const COUNT = 5000;

// Titles sort in index order ("Game 2" before "Game 10"); every seventh game is a favourite; every
// other one has a Steam id, and so a cover.
function library() {
  return Array.from({ length: COUNT }, (_, i) => ({
    id: `game-${i}`,
    ...(i % 2 === 1 ? { catalogId: `steam:${200_000 + i}` } : {}),
    title: `Game ${i}`,
    executable: `/home/player/Games/game-${i}/start.x86_64`,
    lastPlayedAt: i % 2 === 0 ? 1_760_000_000 + i : null,
    favorite: i % 7 === 0,
    collections: [],
  }));
}

async function openBigLibrary(): Promise<Page> {
  const page = await openPage(browser, { shell: true, preset: { list_games: { value: library() } } });
  await page.getByRole("heading", { name: "Installed games" }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.emulateMedia({ reducedMotion: "reduce" });
  return page;
}

interface Rendered {
  cards: number;
  rows: number;
  /** Grid: columns, and every rendered card's index (from its place in the list) with its box. */
  columns: number;
  placed: Array<{ index: number; row: number; column: number; top: number; left: number }>;
  setsize: string | null;
}

function rendered(page: Page): Promise<Rendered> {
  return page.evaluate(() => {
    const grid = document.querySelector(".library-grid")!;
    const columns = getComputedStyle(grid).gridTemplateColumns.split(" ").length;
    // held cards (hidden, for the rows that follow a new list) are no part of the grid shown
    const cards = [...grid.querySelectorAll<HTMLElement>(":scope > li:not([hidden])")];
    return {
      cards: cards.length,
      rows: document.querySelectorAll(".installed-rail-list > li:not([hidden])").length,
      columns,
      placed: cards.map((card) => {
        const box = card.getBoundingClientRect();
        const index = Number(card.getAttribute("aria-posinset")) - 1;
        return { index, row: Number(card.style.gridRowStart), column: Number(card.style.gridColumnStart), top: box.top, left: box.left };
      }),
      setsize: cards[0]?.getAttribute("aria-setsize") ?? null,
    };
  });
}

/** The rendered cards sit where the whole list would put them: index order, row by row. */
function expectPlaced({ columns, placed }: Rendered) {
  for (const card of placed) expect([card.row, card.column]).toEqual([Math.floor(card.index / columns) + 1, (card.index % columns) + 1]);
  const sorted = [...placed].sort((a, b) => a.index - b.index);
  for (let i = 1; i < sorted.length; i++) {
    const [a, b] = [sorted[i - 1], sorted[i]];
    if (a.row === b.row) expect(b.left).toBeGreaterThan(a.left);
    else expect(b.top).toBeGreaterThan(a.top);
  }
}

/**
 * Moves the focus `stops` times with Tab held down (the key's repeat: one key event a stop, half the
 * events of separate presses), and lets the page draw a frame after every `group` stops. A windowed
 * list renders the items ahead of the focus when its scroll event arrives, on the next frame: a
 * person's key presses always leave it that time, and the walk waits for it instead of racing it.
 */
async function holdTab(page: Page, stops: number, group: number) {
  for (let done = 0; done < stops;) {
    for (let i = 0; i < group && done < stops; i++, done++) await page.keyboard.down("Tab");
    await page.evaluate(() => new Promise((frame) => requestAnimationFrame(frame)));
  }
  await page.keyboard.up("Tab");
}

/** For a wait that fails: the scroll, the focus, the grid's rows and its rendered cards. */
const whereThePageIs = (page: Page) =>
  page.evaluate(() => {
    const grid = document.querySelector<HTMLElement>(".library-grid")!;
    return {
      scrollY,
      innerHeight,
      scrollHeight: document.documentElement.scrollHeight,
      focused: document.activeElement?.id,
      rows: grid.style.gridTemplateRows,
      cards: [...grid.querySelectorAll<HTMLElement>(":scope > li")].map(
        (card) => `${card.getAttribute("aria-posinset")}${card.hidden ? " hidden" : ""}`,
      ),
    };
  });

const focusedId = (page: Page) =>
  page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("aria-label") || "");

// Each test opens a library of 5,000 games and walks hundreds of focus stops: on a loaded two-core
// machine that takes minutes rather than the usual half minute.
describe("a library of 5,000 games", { timeout: 180_000 }, () => {
  it("renders a window of cards and rows, placed as in the whole list, that follows scrolling and resizing", async () => {
    const page = await openBigLibrary();
    const first = await rendered(page);
    expect(first.setsize).toBe(String(COUNT));
    expect(first.cards).toBeGreaterThan(0);
    expect(first.cards).toBeLessThan(80);
    expect(first.rows).toBeLessThan(80);
    expectPlaced(first);
    // the cover wall behind them: 2,500 covers, but only the rows of its belt inside the plane
    const wall = await page.evaluate(() => {
      const band = document.querySelector<HTMLElement>(".cover-wall-band")!;
      const columns = Number(getComputedStyle(document.querySelector(".cover-wall-plane")!).getPropertyValue("--cover-wall-columns"));
      const tiles = [...band.querySelectorAll<HTMLElement>(".cover-wall-tile")];
      return {
        columns,
        rows: getComputedStyle(band).gridTemplateRows.split(" ").length,
        tiles: document.querySelectorAll(".cover-wall-tile").length,
        // each tile shows the cover the whole wall has in its place: the covers in order, repeated
        order: tiles.every((tile) => {
          const index = (Number(tile.style.gridRowStart) - 1) * columns + Number(tile.style.gridColumnStart) - 1;
          return tile.dataset.src!.endsWith(String(200_000 + 2 * (index % 2500) + 1));
        }),
      };
    });
    expect(wall.rows).toBe(Math.ceil(2500 / wall.columns));
    expect(wall.tiles).toBeLessThan(2 * 20 * wall.columns);
    expect(wall.order).toBe(true);
    // the list is as tall as every row: the scroll bar reaches the last game
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.getByRole("button", { name: `Open details for Game ${COUNT - 1}` }).waitFor();
    const bottom = await rendered(page);
    expect(bottom.cards).toBeLessThan(80);
    expectPlaced(bottom);
    const last = await page.getByRole("button", { name: `Open details for Game ${COUNT - 1}` }).boundingBox();
    expect(last!.y + last!.height).toBeLessThanOrEqual(860);

    // a narrower window has fewer columns; the cards move to their new places
    await page.setViewportSize({ width: 760, height: 860 });
    await page.waitForFunction(
      (columns) => getComputedStyle(document.querySelector(".library-grid")!).gridTemplateColumns.split(" ").length < columns,
      bottom.columns,
    );
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".library-grid > li")].some(
        (li) => li.getBoundingClientRect().top > 0 && li.getBoundingClientRect().bottom < innerHeight,
      ),
    );
    const narrow = await rendered(page);
    expect(narrow.columns).toBeLessThan(bottom.columns);
    expect(narrow.cards).toBeLessThan(80);
    expectPlaced(narrow);

    // the sidebar list, scrolled inside the sidebar to its end, shows the last game
    await page.evaluate(() => {
      const list = document.querySelector(".installed-rail-scroll")!;
      list.scrollTop = list.scrollHeight;
    });
    await page
      .locator(".installed-rail")
      .getByRole("button", { name: `Game ${COUNT - 1}`, exact: true })
      .waitFor();
    expect((await rendered(page)).rows).toBeLessThan(80);
    await page.close();
  });

  it("moves the focus far down card by card and keeps the focused card through scrolling", async () => {
    const page = await openBigLibrary();
    await page.getByRole("button", { name: "Open details for Game 0" }).focus();
    // five stops a card: open, favourite, edit, collections, remove
    await holdTab(page, 5 * 60, 5);
    expect(await focusedId(page)).toBe("library-card-game-60");
    const box = (await page.locator("#library-card-game-60").boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height).toBeLessThanOrEqual(860);
    expect((await rendered(page)).cards).toBeLessThan(80);
    for (let i = 0; i < 5; i++) await page.keyboard.press("Shift+Tab");
    expect(await focusedId(page)).toBe("library-card-game-59");

    // the page scrolled far away by keys: the focused card stays, Tab goes on to the next card
    await page.keyboard.press("End");
    await page
      .getByRole("button", { name: `Open details for Game ${COUNT - 1}` })
      .waitFor()
      .catch(async (error: Error) => {
        throw new Error(`${error.message}\nwhere the page is: ${JSON.stringify(await whereThePageIs(page))}`);
      });
    await page.waitForFunction(() => scrollY + innerHeight >= document.documentElement.scrollHeight - 1);
    expect(await focusedId(page)).toBe("library-card-game-59");
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Actions for Game 59" });
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await focusedId(page)).toBe("library-card-game-59");
    for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
    expect(await focusedId(page)).toBe("library-card-game-60");
    await page.waitForFunction(() => {
      const box = document.getElementById("library-card-game-60")!.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= innerHeight;
    });
    expect((await rendered(page)).cards).toBeLessThan(80);
    // a narrower, taller window deals the cards anew: the focus stays on it
    await page.setViewportSize({ width: 760, height: 1000 });
    await page.waitForFunction(() => innerHeight === 1000);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await focusedId(page)).toBe("library-card-game-60");
    await page.close();
  });

  it("walks the sidebar list by keys and opens a far game's page, then returns to its card", async () => {
    const page = await openBigLibrary();
    const rail = page.locator(".installed-rail");
    await rail.getByRole("button", { name: "Game 0", exact: true }).focus();
    await holdTab(page, 150, 5);
    expect(await focusedId(page)).toBe("Game 150");
    expect((await rendered(page)).rows).toBeLessThan(80);
    // the grid far down, then the game's page from the sidebar, then back: same place, card focused
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight * 0.6));
    // a card wholly in the window, once the grid has rendered the rows there (until its scroll event
    // arrives, it still holds the rows of the top, all above the window now)
    const inView = await page.waitForFunction(() => {
      const card = [...document.querySelectorAll(".library-grid > li")].find(
        (li) => li.getBoundingClientRect().top >= 0 && li.getBoundingClientRect().bottom <= innerHeight,
      );
      return card?.querySelector(".library-card-open")?.id;
    });
    const id = String(await inView.jsonValue());
    await page.locator(`#${id}`).click();
    await page.getByRole("button", { name: "Back to Library" }).waitFor();
    const offset = await page.evaluate(() => window.scrollY);
    expect(offset).toBe(0);
    await page.getByRole("button", { name: "Back to Library" }).click();
    await page.getByRole("heading", { name: "Installed games" }).waitFor();
    expect(await focusedId(page)).toBe(id);
    expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(10_000);
    expect((await rendered(page)).cards).toBeLessThan(80);
    await page.close();
  });

  it("shows a search's first frame with the cards in view, then the sidebar list, then the margins' rows", async () => {
    const page = await openBigLibrary();
    const drawn = () =>
      page.waitForFunction(() => {
        const canvases = [...document.querySelectorAll(".library-grid > li:not([hidden]) canvas")];
        return canvases.length > 0 && canvases.every((canvas) => canvas.getAttribute("data-ready") === "true");
      });
    await drawn();
    // What one key press commits, read in the same task: the rendered cards, those in view, the
    // first card's set size, the sidebar list's first row, and the cards whose cover is not drawn.
    const type = (text: string) =>
      page.evaluate((value) => {
        const field = document.querySelector<HTMLInputElement>("input[type=search]")!;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
        const shown = [...document.querySelectorAll<HTMLElement>(".library-grid > li:not([hidden])")];
        const inView = shown.filter((card) => {
          const box = card.getBoundingClientRect();
          return box.bottom > 0 && box.top < innerHeight;
        });
        return {
          shown: shown.length,
          inView: inView.length,
          setsize: shown[0]?.getAttribute("aria-setsize"),
          firstRow: document.querySelector(".installed-rail-list > li:not([hidden]) .installed-game")?.getAttribute("aria-label"),
          undrawn: shown.filter((card) => card.querySelector("canvas:not([data-ready='true'])")).length,
        };
      }, text);
    const full = (await rendered(page)).cards;

    const matches = Array.from({ length: COUNT }, (_, i) => `Game ${i}`).filter((title) => title.includes("1")).length;
    const first = await type("1");
    // only the rows in view, whatever the library's length; the sidebar list still as it was
    expect(first.setsize).toBe(String(matches));
    expect(first.shown).toBe(first.inView);
    expect(first.shown).toBeLessThan(full);
    expect(first.firstRow).toBe("Game 0");
    expectPlaced(await rendered(page));
    // the sidebar list follows after the paint; the margins' rows once typing rests
    await page.waitForFunction(
      () => document.querySelector(".installed-rail-list .installed-game")?.getAttribute("aria-label") === "Game 1",
    );
    await page.waitForFunction((count) => document.querySelectorAll(".library-grid > li:not([hidden])").length === count, full);
    expectPlaced(await rendered(page));
    await drawn();

    // back to the whole list: its covers, decoded already, are drawn in the commit that shows them
    const back = await type("");
    expect(back.setsize).toBe(String(COUNT));
    expect(back.undrawn).toBe(0);

    // a scroll right after a key brings the margins' rows at once
    await type("12");
    await page.evaluate(() => window.scrollBy(0, 300));
    await page.waitForFunction((count) => document.querySelectorAll(".library-grid > li:not([hidden])").length === count, full);
    expectPlaced(await rendered(page));
    await page.close();
  });

  it("filters and sorts the whole list, not the rendered window", async () => {
    const page = await openBigLibrary();
    await page.getByRole("combobox", { name: "Show" }).selectOption("favorites");
    await page.waitForFunction(
      () => document.querySelector(".library-grid > li")?.getAttribute("aria-setsize") === String(Math.ceil(5000 / 7)),
    );
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.getByRole("button", { name: "Open details for Game 4998" }).waitFor();
    expectPlaced(await rendered(page));
    await page.getByRole("combobox", { name: "Show" }).selectOption("all");
    await page.getByRole("combobox", { name: "Sort by" }).selectOption("recent");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(
      () => document.querySelector(".library-grid > li .library-card-open")?.getAttribute("title") === "Game 4998",
    );
    await page.close();
  });
});
