import { inflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, libraryGames, openPage, type Browser } from "./harness";

// What moves in the built page: the cover wall drifts in steps from a timer while somebody can
// watch it, and the session spinner turns only then or while a game runs in front.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());

const GAMES = libraryGames(["Neon Drift", "Iron Drift", "Silent Drift", "Neon Harbor"]);

/** How far up the belt has moved, in px along the plane. */
const drifted = (page: Page) =>
  page.evaluate(() => -new DOMMatrix(getComputedStyle(document.querySelector(".cover-wall-belt")!).transform).m42);

/**
 * From now on, records each step of the belt as [page time, drift]: the speed is read against the
 * page's own clock, so a step that a loaded machine's late timer makes longer still reads 16 px a
 * second.
 */
const recordSteps = (page: Page) =>
  page.evaluate(() => {
    const belt = document.querySelector<HTMLElement>(".cover-wall-belt")!;
    const drift = () => -new DOMMatrix(getComputedStyle(belt).transform).m42;
    const steps: Array<[number, number]> = [];
    (window as unknown as { __steps: typeof steps }).__steps = steps;
    let last = drift();
    new MutationObserver(() => {
      const now = drift();
      if (now !== last) steps.push([performance.now(), (last = now)]);
    }).observe(belt, { attributes: true, attributeFilter: ["style"] });
  });
const stepsSoFar = (page: Page) => page.evaluate(() => (window as unknown as { __steps: Array<[number, number]> }).__steps);
const pageTime = (page: Page) => page.evaluate(() => performance.now());

const setFocus = (page: Page, focused: boolean) =>
  page.evaluate((focused) => {
    document.hasFocus = () => focused;
    window.dispatchEvent(new Event(focused ? "focus" : "blur"));
  }, focused);

describe("the cover wall", () => {
  it("drifts 16 px a second in two-second steps in front, holds still at rest and with reduced motion, and goes on from where it stopped", async () => {
    const page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.getByRole("heading", { name: "Installed games" }).waitFor();
    await setFocus(page, true);
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLElement>(".cover-wall-tile")].some((tile) => tile.dataset.ready === "true"),
    );
    await page.waitForFunction(() => new DOMMatrix(getComputedStyle(document.querySelector(".cover-wall-belt")!).transform).m42 < 0);

    // in front: a step every two seconds, 16 px a second (a late timer makes a longer step, never a faster drift)
    await recordSteps(page);
    await page.waitForFunction(() => (window as unknown as { __steps: unknown[] }).__steps.length >= 2);
    const [[before, from], [after, to]] = await stepsSoFar(page);
    expect(after - before).toBeGreaterThanOrEqual(1_900);
    const speed = ((to - from) / (after - before)) * 1000;
    expect(speed).toBeGreaterThan(14);
    expect(speed).toBeLessThan(18);

    // at rest (no focus) and with reduced motion, nothing moves
    for (const still of [() => setFocus(page, false), () => page.emulateMedia({ reducedMotion: "reduce" })]) {
      await still();
      await page.waitForTimeout(100);
      const held = await drifted(page);
      await page.waitForTimeout(2_500);
      expect(await drifted(page)).toBe(held);
      await recordSteps(page);
      const woken = await pageTime(page);
      await setFocus(page, true);
      await page.emulateMedia({ reducedMotion: "no-preference" });
      // awake again, the drift goes on from where it stopped, at its speed from the moment it woke
      await page.waitForFunction(() => (window as unknown as { __steps: unknown[] }).__steps.length >= 1);
      const [[at, now]] = await stepsSoFar(page);
      expect(now).toBeGreaterThan(held);
      expect(now - held).toBeLessThanOrEqual(((at - woken) / 1000) * 16 + 1);
    }
    await page.close();
  });
});

describe("the wall's tiles", () => {
  it("are drawn once at their size in device pixels, and a tile whose cover fails hides", async () => {
    await fake.reset();
    const tiles = (page: Page) =>
      page.evaluate(() =>
        [...document.querySelectorAll<HTMLCanvasElement>(".cover-wall-tile")].map((tile) => ({
          src: tile.dataset.src!,
          ready: tile.dataset.ready,
          hidden: tile.style.visibility === "hidden",
          pixels: [tile.width, tile.height],
          box: [Math.round(tile.offsetWidth * devicePixelRatio), Math.round(tile.offsetHeight * devicePixelRatio)],
        })),
      );
    const drawn = () => [...document.querySelectorAll<HTMLElement>(".cover-wall-tile")].every((tile) => tile.dataset.ready !== "false");
    let page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.locator(".cover-wall-tile").first().waitFor({ state: "attached" });
    await page.waitForFunction(drawn);
    const first = await tiles(page);
    expect(first.every((tile) => tile.ready === "true" && !tile.hidden)).toBe(true);
    for (const tile of first) expect(tile.pixels).toEqual(tile.box);
    await page.close();

    const failing = first[0].src;
    await fake.set("missingImages", [decodeURIComponent(failing.slice(failing.lastIndexOf("/") + 1))]);
    page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.locator(".cover-wall-tile").first().waitFor({ state: "attached" });
    await page.waitForFunction(drawn);
    const second = await tiles(page);
    expect(second.some((tile) => tile.src === failing)).toBe(true);
    expect(second.filter((tile) => tile.src === failing).every((tile) => tile.hidden && tile.ready === undefined)).toBe(true);
    expect(second.filter((tile) => tile.src !== failing).every((tile) => tile.ready === "true" && !tile.hidden)).toBe(true);
    expect(new Set(second.map((tile) => tile.src)).size).toBeGreaterThan(1);
    await page.close();
    await fake.reset();
  });
});

/** The colour of the page at (x, y): one pixel's screenshot (a PNG of one row of one pixel). */
async function pixel(page: Page, x: number, y: number): Promise<number[]> {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const chunks: Buffer[] = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  // After the row's filter byte; any filter leaves the first pixel of the first row as it is.
  return [...inflateSync(Buffer.concat(chunks)).subarray(1, 4)];
}

describe("the wall's picture", () => {
  it("shows each drawn tile at its place on the turned, drifted belt, dimmed to 28 %, with the background between tiles", async () => {
    const page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.locator(".cover-wall-tile").first().waitFor({ state: "attached" });
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLElement>(".cover-wall-tile")].every((tile) => tile.dataset.ready === "true"),
    );
    // Only the wall shows; the picture follows its last tile within a tenth of a second.
    await page.addStyleTag({ content: "body * { visibility: hidden !important } .cover-wall-picture { visibility: visible !important }" });
    await page.waitForTimeout(500);
    const points = await page.evaluate(() => {
      const picture = document.querySelector<HTMLCanvasElement>(".cover-wall-picture")!;
      const plane = document.querySelector<HTMLElement>(".cover-wall-plane")!;
      const box = picture.getBoundingClientRect();
      const style = getComputedStyle(plane);
      const columns = Number(style.getPropertyValue("--cover-wall-columns"));
      const tileHeight = parseFloat(style.getPropertyValue("--cover-wall-tile-height"));
      const gap = parseFloat(style.getPropertyValue("--cover-wall-gap"));
      const planeWidth = parseFloat(plane.style.width);
      const diagonal = parseFloat(plane.style.height);
      const drift = -new DOMMatrix(getComputedStyle(document.querySelector(".cover-wall-belt")!).transform).m42;
      const columnWidth = (planeWidth - (columns - 1) * gap) / columns;
      // A point of the belt (from the plane's top left, before the drift) in the page, when it lies
      // where neither shade reaches (right of 30 % of the width, above 35 % of the height).
      const at = (a: number, b: number) => {
        const pa = a - planeWidth / 2;
        const pb = b - drift - diagonal / 2;
        const x = box.width / 2 + (pa - pb) / Math.SQRT2;
        const y = box.height / 2 + (pa + pb) / Math.SQRT2;
        if (x < box.width * 0.32 || x > box.width - 3 || y < 3 || y > box.height * 0.33) return null;
        return { x: Math.round(box.left + x), y: Math.round(box.top + y) };
      };
      const tiles = [];
      const gaps = [];
      for (const tile of document.querySelectorAll<HTMLElement>(".cover-wall-tile")) {
        const [row, column] = tile.dataset.cell!.split(",").map(Number);
        const left = column * (columnWidth + gap);
        const top = row * (tileHeight + gap);
        const centre = at(left + columnWidth / 2, top + tileHeight / 2);
        if (centre) tiles.push(centre);
        const between = column < columns - 1 ? at(left + columnWidth + gap / 2, top + tileHeight / 2) : null;
        if (between) gaps.push(between);
      }
      return { tiles: tiles.slice(0, 6), gaps: gaps.slice(0, 6) };
    });
    expect(points.tiles.length).toBeGreaterThan(0);
    expect(points.gaps.length).toBeGreaterThan(0);
    // Every cover is the fake server's slate grey (44, 48, 58) and the background is #09090b: a tile
    // shows 28 % of the grey over 72 % of the background.
    const dimmed = [44, 48, 58].map((grey, i) => 0.28 * grey + 0.72 * [9, 9, 11][i]);
    for (const { x, y } of points.tiles) {
      const colour = await pixel(page, x, y);
      colour.forEach((value, i) => expect(Math.abs(value - dimmed[i])).toBeLessThanOrEqual(2));
    }
    for (const { x, y } of points.gaps) {
      const colour = await pixel(page, x, y);
      colour.forEach((value, i) => expect(Math.abs(value - [9, 9, 11][i])).toBeLessThanOrEqual(2));
    }
    await page.close();
  });
});

describe("the session spinner", () => {
  it("holds still at rest and turns in front, also while a game runs", async () => {
    const page = await openPage(browser, { shell: true, preset: { list_games: { value: GAMES } } });
    await page.getByRole("heading", { name: "Installed games" }).waitFor();
    const states = await page.evaluate(() => {
      const status = document.createElement("div");
      status.className = "game-session-status";
      status.innerHTML = "<svg></svg>";
      document.body.append(status);
      const root = document.documentElement.classList;
      const rows = [[], ["at-rest"], ["at-rest", "in-front"], ["in-front"]].map((classes) => {
        root.remove("at-rest", "in-front");
        root.add(...classes);
        return getComputedStyle(status.querySelector("svg")!).animationPlayState;
      });
      status.remove();
      return rows;
    });
    expect(states).toEqual(["running", "paused", "running", "running"]);
    await page.close();
  });
});
