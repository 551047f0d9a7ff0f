// Every API answer the page reads, answered with shapes it cannot use: the view that shows it
// takes its failure path (its own text, and "Retry" where it has one) and everything around it
// stays; nothing shows "NaN" or "undefined". The table of cases (answers.cases.json) is also run
// in the real window of the desktop shell (tests/shell/window_answers_test.cpp).
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { apiOrigin, fake, launch, openPage, pageOrigin, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

/** The table's rows share one tab (a new tab costs Chromium about a second of CPU): each row loads
 * the page afresh in it and leaves it blank, its session storage emptied as a new tab's is. */
let tab: Page | undefined;

async function open(signedIn: boolean, shared = false): Promise<Page> {
  let page: Page;
  if (shared && tab && !tab.isClosed()) {
    page = tab;
    await page.goto(`${pageOrigin()}/index.html`);
  } else {
    page = await openPage(browser);
    if (shared) tab = page;
  }
  if (signedIn) {
    const { token } = (await (await fetch(`${apiOrigin()}/__test/token`, { method: "POST" })).json()) as { token: string };
    await page.evaluate((value) => sessionStorage.setItem("zova-account-session", value), token);
    await page.reload();
  }
  await page.getByRole("navigation", { name: "Launcher" }).waitFor();
  return page;
}

/** Ends a row in the shared tab: its session (a sign-in) goes, and the page with its timers and requests. */
async function leave(page: Page) {
  try {
    await page.evaluate(() => sessionStorage.clear());
    await page.goto("about:blank");
  } catch {
    // A tab that cannot be left so is closed; the next row opens a new one.
    await page.close();
  }
}

const nav = (page: Page, name: string) =>
  page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name, exact: true }).click();

/** One step towards the view, as the real-window runner (tests/shell/window_answers_test.cpp) also reads it. */
type Step = { nav: string } | { tab: string } | { fill: string; text: string } | { press: string; partial?: boolean } | { await: string };

interface Case {
  name: string;
  route: string;
  bodies: unknown[];
  signedIn?: boolean;
  connection?: boolean;
  steps: Step[];
  /** The failure text the view shows, with "Retry" when `retry` is set. */
  failure?: string;
  retry?: boolean;
  /** Text that shows when the view is drawn anyway (an answer whose bad entries were left out). */
  shown?: string;
  /** The profile's tab bar stays. */
  tabBar?: boolean;
}

// The table is shared with the real-window runner.
const TABLE = JSON.parse(readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "answers.cases.json"), "utf8")) as {
  connection: unknown;
  cases: Case[];
};
const CONNECTION = TABLE.connection;

async function perform(page: Page, step: Step) {
  if ("nav" in step) return nav(page, step.nav);
  if ("tab" in step) return page.getByRole("navigation", { name: "Profile sections" }).getByRole("button", { name: step.tab }).click();
  if ("fill" in step) return page.locator(step.fill).fill(step.text);
  if ("press" in step) {
    if (!step.partial) return page.getByRole("button", { name: step.press, exact: true }).click();
    return page.getByRole("button", { name: step.press }).first().click();
  }
  return page.getByRole("button", { name: step.await }).first().waitFor();
}

/** Until the page shows every wanted text and has not changed for half a second: a view can draw a
 * failure for a frame before its own read of the same answer starts again, and the checks read the
 * view it settles on. */
async function heldStill(page: Page, wanted: string[]) {
  await page.waitForFunction(
    (texts) => {
      const seen = window as unknown as { __still?: { text: string; since: number } | null };
      const text = document.body.innerText;
      if (!texts.every((want) => text.toLowerCase().includes(want.toLowerCase()))) {
        seen.__still = null;
        return false;
      }
      if (seen.__still?.text !== text) seen.__still = { text, since: performance.now() };
      return performance.now() - seen.__still.since >= 500;
    },
    wanted,
    { polling: 100, timeout: 15_000 },
  );
}

async function checkPage(page: Page, name: string, body: unknown) {
  const label = `${name} answered ${JSON.stringify(body)}`;
  const text = await page.evaluate(() => document.body.innerText);
  expect(text, label).not.toMatch(/\bNaN\b|\bundefined\b|\[object Object\]/);
  expect(text, label).not.toContain("This view is unavailable");
  expect(text, label).not.toContain("This game’s page is unavailable");
  expect(await page.getByRole("navigation", { name: "Launcher" }).count(), label).toBe(1);
}

const ROWS = TABLE.cases.flatMap((entry) => entry.bodies.map((body) => [entry.name, JSON.stringify(body), entry, body] as const));

describe("answers of a shape the page cannot use", () => {
  it.each(ROWS)(
    "%s answered %s",
    async (name, _shown, entry, body) => {
      if (entry.connection) await fake.set("steam", { connection: CONNECTION });
      await fake.set(entry.route, body);
      const page = await open(entry.signedIn ?? false, true);
      try {
        for (const step of entry.steps) await perform(page, step);
        const label = `${name} answered ${JSON.stringify(body)}`;
        await heldStill(
          page,
          [entry.failure, entry.shown].filter((text): text is string => !!text),
        );
        if (entry.retry) expect(await page.getByRole("button", { name: "Retry", exact: true }).count(), label).toBeGreaterThan(0);
        await checkPage(page, name, body);
        if (entry.tabBar) {
          expect(await page.getByRole("navigation", { name: "Profile sections" }).count(), label).toBe(1);
        }
      } finally {
        await leave(page);
      }
    },
    60_000,
  );

  it("a good answer after Retry shows the view", async () => {
    await fake.set("steam", { connection: CONNECTION });
    await fake.set("steamFeatured", { curated: "x", popular: [null, 3] });
    const page = await open(true);
    await nav(page, "Steam Store");
    await page.getByText("Steam charts are temporarily unavailable.").waitFor();
    await fake.reset();
    await fake.set("steam", { connection: CONNECTION });
    await page.getByRole("button", { name: "Retry", exact: true }).click();
    await page.getByRole("heading", { name: "Popular on Steam" }).waitFor();
    await checkPage(page, "steamFeatured", "a good answer");
    await page.close();
  });
});
