import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import type { DoubleAnswer } from "../double";

const here = path.dirname(new URL(import.meta.url).pathname);
export const doubleScript = readFileSync(path.join(here, "..", "bridge-double.js"), "utf8");
export const shotsDir = path.resolve(here, "../../test-results/screenshots");

export const apiOrigin = () => inject("apiOrigin");
export const pageOrigin = () => inject("pageOrigin");

const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(viewport = { width: 1360, height: 860 }): Promise<Browser> {
  const profile = mkdtempSync(path.join(os.tmpdir(), "zova-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZOVA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    locale: "en-US",
    timezoneId: "UTC",
    viewport,
    args: ARGS,
  });
  // A wait for the page gives up after a minute rather than Playwright's 30 s: on a loaded machine
  // opening a page alone can take half of that.
  context.setDefaultTimeout(60_000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Library records of plain games with these titles (ids game-0, game-1, ...). */
export function libraryGames(titles: readonly string[]) {
  return titles.map((title, i) => ({
    id: `game-${i}`,
    title,
    executable: `/home/player/Games/game-${i}/start.x86_64`,
    lastPlayedAt: null,
    favorite: false,
    collections: [],
  }));
}

export interface OpenOptions {
  /** Run as a page of the desktop shell (the bridge double injected at document start). */
  shell?: boolean;
  /** First answers of the double, before any page script runs. */
  preset?: Record<string, DoubleAnswer>;
  hash?: string;
}

export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<Page> {
  const page = await browser.context.newPage();
  if (options.shell) {
    await page.addInitScript((preset) => {
      (window as unknown as { __ZOVA_DOUBLE_PRESET__: unknown }).__ZOVA_DOUBLE_PRESET__ = preset;
    }, options.preset ?? {});
    await page.addInitScript({ content: doubleScript });
  }
  await page.goto(`${pageOrigin()}/index.html${options.hash ?? ""}`);
  return page;
}

export async function shellCalls(page: Page, cmd?: string): Promise<Array<{ cmd: string; args: Record<string, unknown> }>> {
  return page.evaluate((name) => window.__ZOVA_DOUBLE__!.callsOf(name).map(({ cmd, args }) => ({ cmd, args })), cmd);
}

async function control(route: string, body: unknown = {}): Promise<unknown> {
  const response = await fetch(`${apiOrigin()}/__test/${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`/__test/${route} answered ${response.status}: ${await response.text()}`);
  return response.json();
}

export const fake = {
  reset: () => control("reset"),
  set: (route: string, body: unknown) => control("set", { route, body }),
  fail: (route: string, fault: unknown) => control("fail", { route, fault }),
  clearFaults: (route?: string) => control("clear-faults", { route }),
  approve: async (id?: string) => ((await control("approve", { id })) as { token: string | null }).token,
  async log(): Promise<Array<Record<string, unknown>>> {
    return (await fetch(`${apiOrigin()}/__test/log`)).json() as Promise<Array<Record<string, unknown>>>;
  },
};

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

export const baselinesDir = path.resolve(here, "baselines");

/**
 * Compares a screenshot with its committed baseline, decoding both in the browser. Passes when
 * at most `share` of the pixels differ by more than `channel` in any colour channel. With
 * ZOVA_UPDATE_BASELINES=1 the baseline is written instead.
 */
export async function matchesBaseline(
  page: Page,
  name: string,
  share = 0.005,
  channel = 24,
): Promise<{ differing: number; total: number }> {
  const shot = await page.screenshot();
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(path.join(shotsDir, `${name}.png`), shot);
  const baseline = path.join(baselinesDir, `${name}.png`);
  if (process.env.ZOVA_UPDATE_BASELINES === "1" || !existsSync(baseline)) {
    if (process.env.ZOVA_UPDATE_BASELINES !== "1")
      throw new Error(`No baseline ${baseline}; run with ZOVA_UPDATE_BASELINES=1 and look at it`);
    mkdirSync(baselinesDir, { recursive: true });
    writeFileSync(baseline, shot);
    return { differing: 0, total: 1 };
  }
  const expected = readFileSync(baseline);
  const judge = await page.context().newPage();
  try {
    const result = await judge.evaluate(
      async ([a, b, limit]) => {
        const decode = async (base64: string) => {
          const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
          const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const context = canvas.getContext("2d")!;
          context.drawImage(bitmap, 0, 0);
          return { width: bitmap.width, height: bitmap.height, data: context.getImageData(0, 0, bitmap.width, bitmap.height).data };
        };
        const [x, y] = await Promise.all([decode(a), decode(b)]);
        if (x.width !== y.width || x.height !== y.height) return { differing: Number.MAX_SAFE_INTEGER, total: 1 };
        let differing = 0;
        for (let i = 0; i < x.data.length; i += 4) {
          if (
            Math.abs(x.data[i] - y.data[i]) > limit ||
            Math.abs(x.data[i + 1] - y.data[i + 1]) > limit ||
            Math.abs(x.data[i + 2] - y.data[i + 2]) > limit
          )
            differing += 1;
        }
        return { differing, total: x.width * x.height };
      },
      [shot.toString("base64"), expected.toString("base64"), channel] as const,
    );
    if (result.differing / result.total > share) {
      throw new Error(`${name}: ${result.differing} of ${result.total} pixels differ from the baseline (see ${shotsDir})`);
    }
    return result;
  } finally {
    await judge.close();
  }
}
