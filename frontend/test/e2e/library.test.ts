import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, openPage, screenshot, shellCalls, type Browser } from "./harness";

// The library against the built page, the bridge double and the fake API.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const TITLES = ["Neon Drift", "Iron Drift", "Silent Drift", "Crimson Drift", "Hollow Drift", "Solar Drift", "Neon Harbor", "Iron Harbor"];

function library(count = TITLES.length) {
  return Array.from({ length: count }, (_, i) => ({
    id: `game-${i}`,
    title: i < TITLES.length ? TITLES[i] : `Local Game ${i}`,
    executable: `/home/player/Games/game-${i}/start.x86_64`,
    lastPlayedAt: i % 3 === 0 ? 1_760_000_000 + i : null,
    favorite: i === 1,
    collections: i % 2 === 0 ? ["Racing"] : [],
  }));
}

async function openLibrary(count?: number, preset: Record<string, unknown> = {}): Promise<Page> {
  const page = await openPage(browser, { shell: true, preset: { list_games: { value: library(count) }, ...preset } });
  await page.getByRole("heading", { name: "Installed games" }).waitFor();
  await page.getByRole("button", { name: "API connected" }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.emulateMedia({ reducedMotion: "reduce" });
  return page;
}

describe("the library grid", () => {
  it("shows covers, the sidebar list and a cover wall sized for the window", async () => {
    const page = await openLibrary();
    // covers and glosses drawn at the size shown, in device pixels
    await page.waitForFunction(
      () =>
        document.querySelector(".library-card-art canvas[data-ready='true']") &&
        document.querySelector(".game-card-gloss canvas[data-ready='true']"),
    );
    const pictures = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLCanvasElement>(".library-card canvas[data-ready='true']")].map((canvas) => ({
        pixels: [canvas.width, canvas.height],
        box: [
          Math.round(parseFloat(getComputedStyle(canvas).width) * devicePixelRatio),
          Math.round(parseFloat(getComputedStyle(canvas).height) * devicePixelRatio),
        ],
      })),
    );
    for (const picture of pictures) expect(picture.pixels).toEqual(picture.box);
    const plane = page.locator(".cover-wall-plane");
    await plane.waitFor({ state: "attached" });
    const wall = await plane.evaluate((element) => {
      const style = getComputedStyle(element);
      const viewport = element.parentElement!.getBoundingClientRect();
      return {
        columns: style.getPropertyValue("--cover-wall-columns"),
        height: style.getPropertyValue("--cover-wall-tile-height"),
        gap: style.getPropertyValue("--cover-wall-gap"),
        width: viewport.width,
        viewportHeight: viewport.height,
      };
    });
    const diagonal = Math.ceil(Math.hypot(wall.width, wall.viewportHeight));
    const tile = Math.max(164, Math.min(274, Math.round(wall.width / 6)));
    expect(wall).toMatchObject({
      columns: String(Math.ceil(diagonal / (tile + 9)) + 1),
      height: `${Math.round(tile * 0.53)}px`,
      gap: "9px",
    });
    expect(await page.locator(".cover-wall").getAttribute("aria-hidden")).toBe("true");
    expect(await page.locator(".installed-game").count()).toBe(TITLES.length);
    await page.mouse.move(1, 1);
    await screenshot(page, "library-grid");
    await page.close();
  });

  it("places the context menu inside the window and closes it on an inner scroll", async () => {
    const page = await openLibrary();
    // the last card of the first row reaches close to the window's right edge
    const cards = page.locator(".library-card-open");
    const boxes = await cards.evaluateAll((elements) => elements.map((element) => element.getBoundingClientRect().right));
    const index = boxes.indexOf(Math.max(...boxes));
    const card = cards.nth(index);
    const title = (await card.getAttribute("title"))!;
    const width = await page.evaluate(() => window.innerWidth);
    const box = (await card.boundingBox())!;
    const x = Math.round(box.x + box.width - 4);
    expect(x).toBeGreaterThan(width - 164);
    await page.mouse.click(x, Math.round(box.y + 40), { button: "right" });
    const menu = page.getByRole("menu", { name: `Actions for ${title}` });
    await menu.waitFor();
    expect(await menu.evaluate((element) => [element.style.left, element.style.top])).toEqual([
      `${width - 164}px`,
      `${Math.round(box.y + 40)}px`,
    ]);
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe("Edit game");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await card.evaluate((element) => element === document.activeElement)).toBe(true);

    await card.press("Shift+F10");
    await menu.waitFor();
    const [left, top] = await menu.evaluate((element) => [parseFloat(element.style.left), parseFloat(element.style.top)]);
    expect(left).toBeCloseTo(Math.min(box.x, width - 164), 1);
    expect(top).toBeCloseTo(box.y + box.height, 1);
    await page.evaluate(() => document.querySelector(".installed-rail-list")!.dispatchEvent(new Event("scroll")));
    await menu.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Open details for Neon Drift" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Edit game" }).click();
    await page.getByRole("dialog", { name: "Edit game" }).waitFor();
    expect(await page.getByRole("textbox", { name: "Game name" }).inputValue()).toBe("Neon Drift");
    await page.close();
  });

  it("returns to the grid's scroll position with the card focused", async () => {
    const page = await openLibrary(40, {});
    const card = page.getByRole("button", { name: "Open details for Local Game 30" });
    // only the rows near the view exist: the card is there once the window is near it
    await page.mouse.move(600, 500);
    await page.mouse.wheel(0, 1600);
    await card.scrollIntoViewIfNeeded();
    const offset = await page.evaluate(() => window.scrollY);
    expect(offset).toBeGreaterThan(200);
    await card.click();
    await page.getByRole("heading", { level: 1, name: "Local Game 30" }).waitFor();
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("library-game-title");
    await page.getByRole("button", { name: "Back to Library" }).click();
    await page.getByRole("heading", { name: "Installed games" }).waitFor();
    expect(await page.evaluate(() => window.scrollY)).toBe(offset);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("library-card-game-30");
    await page.close();
  });
});

describe("the game page", () => {
  it("shows the catalog's details as text and plays the game with its Steam app id", async () => {
    await fake.set("catalogDetails", {
      steamAppId: 1000,
      description: '<img src=x onerror="window.__pwned=1">Race through neon.',
      developers: ["Fixture Studio"],
      publishers: ["Fixture Publishing"],
      steamTags: [{ id: 1, name: "Racing" }],
    });
    const page = await openLibrary();
    await page.evaluate(() => {
      const double = window.__ZOVA_DOUBLE__!;
      double.answer("launch_game", () => new Promise(() => undefined));
    });
    await page.getByRole("button", { name: "Open details for Neon Drift" }).click();
    await page.getByText("Race through neon.").waitFor();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await page.locator(".library-game-cover img").evaluate((img: HTMLImageElement) => img.decode());
    await page.mouse.move(1, 1);
    await screenshot(page, "library-game-page");
    await page.getByRole("button", { name: "Play" }).click();
    await page.getByRole("status").filter({ hasText: "Launching…" }).waitFor();
    expect((await shellCalls(page, "launch_game")).map((call) => call.args)).toEqual([
      { id: "game-0", steamAppId: 1000, shareDiscordTitle: true },
    ]);
    expect(await page.getByRole("button", { name: "Edit game" }).isDisabled()).toBe(true);
    await page.close();
  });
});

describe("dialogs", () => {
  it.each([
    ["once", 1],
    ["twice after a click", 2],
  ])("stay open on Escape pressed %s while their request runs", async (_name, presses) => {
    const page = await openLibrary();
    await page.evaluate(() => window.__ZOVA_DOUBLE__!.answer("edit_game", { never: true }));
    await page.getByRole("button", { name: "Edit Iron Drift" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit game" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await dialog.getByRole("button", { name: "Saving…" }).waitFor();
    await dialog.click({ position: { x: 30, y: 30 } });
    for (let i = 0; i < presses; i += 1) await page.keyboard.press("Escape");
    await page.waitForTimeout(150);
    expect(await dialog.evaluate((element: HTMLDialogElement) => element.open)).toBe(true);
    expect(await dialog.isVisible()).toBe(true);
    await page.close();
  });

  it("closes on Escape when idle", async () => {
    const page = await openLibrary();
    await page.getByRole("button", { name: "Manage collections for Iron Drift" }).click();
    const dialog = page.getByRole("dialog", { name: "Collections" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  it("installs a dropped archive after its password and keeps the password out of the page", async () => {
    const page = await openLibrary(3, {
      get_settings: {
        value: { installDirectory: "/home/player/Games", gameDirectories: [], runtimeId: null, discordPresenceEnabled: false },
      },
    });
    await page.evaluate(() => {
      const double = window.__ZOVA_DOUBLE__!;
      double.answer("prepare_game_archive", (args) => {
        if (args.password === "right") return { id: "stage", candidates: ["Game/Game.x86_64"], destination: "/home/player/Games" };
        throw { code: args.password === undefined ? "passwordRequired" : "badPassword", path: args.path };
      });
      double.answer("install_game_archive", () => ({ games: [], directory: "/home/player/Games/Locked Game" }));
    });
    await page.waitForFunction(() => window.__ZOVA_DOUBLE__!.listenerCount("zova://drag-drop") === 1);
    await page.evaluate(() => window.__ZOVA_DOUBLE__!.drag("enter", ["/tmp/Locked_Game.zip"]));
    await page.locator(".archive-drop-overlay").waitFor();
    await page.mouse.move(1, 1);
    await screenshot(page, "library-drop-overlay");
    await page.evaluate(() => {
      window.__ZOVA_DOUBLE__!.drag("leave");
      window.__ZOVA_DOUBLE__!.drag("drop", ["/tmp/Locked_Game.zip"]);
    });
    const dialog = page.getByRole("dialog", { name: "Archive password" });
    await dialog.waitFor();
    await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.type === "password");
    await page.keyboard.type("wrong");
    await page.keyboard.press("Enter");
    await dialog.getByText("The password is incorrect or the archive is damaged.").waitFor();
    await page.waitForFunction(() => (document.activeElement as HTMLInputElement | null)?.type === "password");
    const field = dialog.locator('input[type="password"]');
    expect([await field.inputValue(), (await field.getAttribute("value")) ?? ""]).toEqual(["", ""]);
    await screenshot(page, "library-archive-password");
    await page.keyboard.type("right");
    await page.keyboard.press("Enter");
    await page.getByText("Game added to Library. Installed in /home/player/Games/Locked Game").waitFor();
    const prepared = (await shellCalls(page, "prepare_game_archive")).map((call) => call.args);
    expect(prepared).toEqual([
      { title: "Locked Game", path: "/tmp/Locked_Game.zip" },
      { title: "Locked Game", path: "/tmp/Locked_Game.zip", password: "wrong" },
      { title: "Locked Game", path: "/tmp/Locked_Game.zip", password: "right" },
    ]);
    await page.close();
  });
});
