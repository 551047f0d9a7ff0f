import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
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
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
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
  const response = await fetch(`${apiOrigin()}/__test/${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return response.json();
}

export const fake = {
  reset: () => control("reset"),
  set: (route: string, body: unknown) => control("set", { route, body }),
  fail: (route: string, fault: unknown) => control("fail", { route, fault }),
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
