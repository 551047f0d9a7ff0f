import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, matchesBaseline, openPage, type Browser } from "./harness";

// The Settings tab and the overlay page in Chromium: layout, computed look, what the overlay
// loads, and baselines.
let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

const SETTINGS = {
  installDirectory: "/home/player/Games",
  gameDirectories: ["/home/player/Old Games", "/mnt/library"],
  runtimeId: "wine:/usr/local/bin/wine",
  discordPresenceEnabled: true,
};
const SETTINGS_PRESET = {
  get_settings: { value: SETTINGS },
  detect_compatibility: {
    value: {
      supported: true,
      items: [
        { id: "wine:/usr/local/bin/wine", name: "Wine 9.0", kind: "wine", location: "/usr/local/bin/wine", available: true },
        { id: "proton:/p/GE", name: "GE-Proton9-20", kind: "proton", location: "/p/GE/proton", available: false },
      ],
    },
  },
  check_launcher_update: {
    value: {
      channel: "nightly",
      currentVersion: "0.1.0-alpha.4.0",
      status: "available",
      version: "0.1.0-alpha.5.0",
      notes: "Faster start.\n<b>Not bold</b>",
    },
  },
  install_launcher_update: { error: "Close running games before updating ZOVA." },
  discord_activity_accepted: { value: true },
};

/** Parses a computed colour (rgb(), rgba() or color(srgb …)) into 0..255 channels and alpha. */
function channels(value: string): number[] {
  const numbers = value.match(/[\d.]+/g)!.map(Number);
  if (value.startsWith("color(")) return [...numbers.slice(0, 3).map((n) => Math.round(n * 255)), numbers[3] ?? 1];
  return [...numbers.slice(0, 3), numbers[3] ?? 1];
}

function near(actual: number[], expected: number[], tolerance = 1.5) {
  expect(actual).toHaveLength(expected.length);
  actual.forEach((value, i) => expect(Math.abs(value - expected[i])).toBeLessThanOrEqual(i === 3 ? 0.01 : tolerance));
}

async function computed(page: Page, selector: string, properties: string[]): Promise<string[]> {
  return page.evaluate(
    ([sel, props]) => {
      const style = getComputedStyle(document.querySelector(sel)!);
      return props.map((p) => style.getPropertyValue(p));
    },
    [selector, properties] as const,
  );
}

async function openSettings(width = 1360) {
  const page = await openPage(browser, { shell: true, preset: SETTINGS_PRESET });
  await page.setViewportSize({ width, height: 900 });
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.getByRole("button", { name: /API connected|API offline/ }).waitFor();
  await page.getByText("Launcher update could not be installed.").waitFor();
  await page.getByRole("button", { name: "View update" }).click();
  await page.getByRole("heading", { name: "Game folders", exact: true }).waitFor();
  await page.getByRole("combobox", { name: "Runtime for Windows games" }).and(page.locator(":enabled")).waitFor();
  await page.getByText("Connected", { exact: true }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  await page.mouse.move(1, 1);
  return page;
}

const columns = (page: Page) =>
  page.evaluate(() => getComputedStyle(document.querySelector(".settings-columns")!).gridTemplateColumns.split(" ").length);

describe("the Settings tab", () => {
  it("shows two columns above an 850 px container and one at or below it", async () => {
    const page = await openSettings();
    expect(await columns(page)).toBe(2);
    await matchesBaseline(page, "settings-1360");
    // The content column is the viewport less the sidebar and the side padding.
    await page.setViewportSize({ width: 1120, height: 900 });
    const width = await page.evaluate(() => document.querySelector(".settings-view")!.getBoundingClientRect().width);
    expect(width).toBeLessThanOrEqual(850);
    expect(await columns(page)).toBe(1);
    await page.close();
  });

  it("draws the switch on and off, the notes as text and the select's border", async () => {
    const page = await openSettings();
    const on = await computed(page, ".settings-switch", ["width", "height", "background-color", "transition-duration"]);
    expect(on.slice(0, 2)).toEqual(["48px", "28px"]);
    near(channels(on[2]), [180, 255, 57, 1]);
    expect(on[3].split(", ").every((d) => d === "0s")).toBe(true);
    const knobOn = await page.evaluate(() => getComputedStyle(document.querySelector(".settings-switch")!, "::after").transform);
    expect(knobOn).toBe("matrix(1, 0, 0, 1, 20, 0)");
    await page.evaluate(() => document.querySelector(".settings-switch")!.setAttribute("aria-checked", "false"));
    const off = await computed(page, ".settings-switch", ["background-color", "border-top-width"]);
    near(channels(off[0]), [24, 24, 29, 1]);
    expect(off[1]).toBe("1px");
    await page.getByText("Release notes").click();
    expect(await page.locator(".settings-notes-text b").count()).toBe(0);
    expect(await computed(page, ".settings-notes-text", ["white-space", "overflow-wrap"])).toEqual(["pre-wrap", "anywhere"]);
    const select = await computed(page, ".settings-field select", ["min-height", "border-top-width", "border-top-style"]);
    expect(select).toEqual(["38px", "1px", "solid"]);
    await page.close();
  });
});

const NOW = Date.UTC(2026, 0, 5, 14, 30, 0);
const GAME = { id: "g1", title: "Neon Drift", steamAppId: 1000, startedAt: NOW / 1000 - 3725, phase: "playing" };

describe("the overlay page", () => {
  it("loads no launcher chunk or sheet, and keeps its own transparent look", async () => {
    const manifest = JSON.parse(readFileSync(path.join(process.env.ZOVA_E2E_DIST!, ".vite", "manifest.json"), "utf8")) as Record<
      string,
      { file: string; css?: string[] }
    >;
    const app = manifest["src/launcher/App.tsx"];
    const launcherFiles = [app.file, ...(app.css ?? [])].map((file) => path.basename(file));
    const requested: string[] = [];
    const listener = (request: { url(): string }) => requested.push(path.basename(new URL(request.url()).pathname));
    browser.context.on("request", listener);
    await browser.context.clock.setFixedTime(NOW);
    const page = await openPage(browser, {
      shell: true,
      hash: "#game-overlay",
      preset: {
        game_overlay_context: { value: { game: GAME, shortcut: "Ctrl+Shift+F12", canConfigureShortcut: false } },
        game_sessions: { never: true },
        load_account_session: { value: null },
        read_local_game_unlocks: { value: [] },
      },
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByRole("heading", { level: 1, name: "Neon Drift" }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    browser.context.off("request", listener);
    expect(requested.filter((name) => launcherFiles.includes(name))).toEqual([]);
    expect(requested.some((name) => name.startsWith("Overlay-"))).toBe(true);

    expect((await computed(page, "html", ["background-color"]))[0]).toBe("rgba(0, 0, 0, 0)");
    expect(await computed(page, "body", ["background-color", "margin-top"])).toEqual(["rgba(0, 0, 0, 0)", "0px"]);
    near(channels((await computed(page, ".game-overlay-page", ["background-color"]))[0]), [9, 9, 11, 0.24]);
    near(channels((await computed(page, ".game-overlay", ["background-color"]))[0]), [9, 9, 11, 0.78]);
    expect(await computed(page, ".game-overlay h1", ["margin-top", "margin-bottom"])).toEqual(["0px", "0px"]);
    expect((await computed(page, ".game-overlay-close", ["font-family"]))[0]).toBe('"Inter Variable", system-ui, sans-serif');
    expect(await computed(page, ".game-overlay-clock time", ["font-family", "font-weight", "font-variant-numeric"])).toEqual([
      '"Space Grotesk Variable", system-ui, sans-serif',
      "600",
      "tabular-nums",
    ]);
    expect((await computed(page, ".overlay-tabs button[aria-current]", ["border-bottom-width"]))[0]).toBe("2px");
    expect(await page.locator(".game-overlay-footer").innerText()).toMatch(/Esc\s*Close overlay\s*·\s*Ctrl\+Shift\+F12\s*Toggle overlay/);

    expect(await page.locator(".game-overlay-session time").innerText()).toBe("01:02:05");
    expect(await page.locator(".game-overlay-clock").innerText()).toMatch(/2:30\sPM\s+Mon, Jan 5/);
    await page.mouse.move(1, 1);
    await matchesBaseline(page, "overlay");
    await page.close();
  });
});
