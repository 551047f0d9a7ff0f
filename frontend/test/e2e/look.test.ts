import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fake, launch, openPage, screenshot, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

/** A CSS colour as the page paints it, as [r, g, b]. */
function paint(page: Page, selector: string, property: string): Promise<number[]> {
  return page.evaluate(
    ([sel, prop]) => {
      const value = getComputedStyle(document.querySelector(sel)!).getPropertyValue(prop);
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1;
      const context = canvas.getContext("2d")!;
      context.fillStyle = value;
      context.fillRect(0, 0, 1, 1);
      return Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
    },
    [selector, property] as const,
  );
}

async function firstColumn(page: Page): Promise<number> {
  return page.evaluate(() => parseFloat(getComputedStyle(document.querySelector(".launcher")!).gridTemplateColumns));
}

async function ready(page: Page) {
  await page.getByRole("button", { name: /API connected|API offline/ }).waitFor();
  await page.evaluate(() => document.fonts.ready);
}

describe("the look", () => {
  it("paints the tokens, the fonts and the current navigation button", async () => {
    const page = await openPage(browser, { shell: true });
    await ready(page);
    expect(await paint(page, "body", "background-color")).toEqual([9, 9, 11]);
    expect(await paint(page, ".sidebar", "background-color")).toEqual([17, 17, 20]);
    // accent on a surface mixed 92 % surface, 8 % accent; border mixed 81 % border, 19 % accent
    expect(await paint(page, '.navigation button[aria-current="page"]', "color")).toEqual([180, 255, 57]);
    const mixed = await paint(page, '.navigation button[aria-current="page"]', "background-color");
    [30, 36, 23].forEach((channel, i) => expect(Math.abs(mixed[i] - channel)).toBeLessThanOrEqual(1));
    const styles = await page.evaluate(() => {
      const pick = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      return {
        root: [pick("html").fontSize, pick("html").lineHeight, pick("html").fontFamily],
        brand: [pick(".brand").fontFamily, pick(".brand").fontSize, pick(".brand").fontWeight],
        status: [pick(".api-status").fontFamily, pick(".api-status").fontSize],
        scheme: pick("html").colorScheme,
        fonts: ["Inter Variable", "Space Grotesk Variable", "JetBrains Mono Variable"].map((f) => document.fonts.check(`16px "${f}"`)),
      };
    });
    expect(styles).toEqual({
      root: ["14px", "21px", '"Inter Variable", system-ui, sans-serif'],
      brand: ['"Space Grotesk Variable", system-ui, sans-serif', "21px", "700"],
      status: ['"JetBrains Mono Variable", monospace', "12px"],
      scheme: "dark",
      fonts: [true, true, true],
    });
    await page.close();
  });

  it("fetches only the Latin font files for a Latin page", async () => {
    const context = browser.context;
    const fonts: string[] = [];
    const listener = (request: { url(): string }) => {
      if (request.url().endsWith(".woff2"))
        fonts.push(
          request
            .url()
            .split("/")
            .pop()!
            .replace(/-[\w-]{8}\.woff2$/, ""),
        );
    };
    context.on("request", listener);
    const page = await openPage(browser);
    await ready(page);
    context.off("request", listener);
    expect(fonts.length).toBeGreaterThan(0);
    expect(fonts.every((name) => /-latin-wght-normal$/.test(name))).toBe(true);
    await page.close();
  });

  it("shows the accent focus ring on keyboard focus", async () => {
    const page = await openPage(browser);
    await ready(page);
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement!);
      return [document.activeElement!.textContent?.trim(), style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    });
    expect(ring).toEqual(["Library", "solid", "2px", "rgb(180, 255, 57)", "3px"]);
    await page.close();
  });

  it("forces the compact sidebar at 720 px and below, and widening restores the user's choice", async () => {
    const page = await openPage(browser);
    await ready(page);
    await page.setViewportSize({ width: 721, height: 700 });
    await expect.poll(() => firstColumn(page)).toBe(224);
    await page.setViewportSize({ width: 720, height: 700 });
    await expect.poll(() => firstColumn(page)).toBe(72);
    expect(await page.locator(".sidebar-toggle").isVisible()).toBe(false);
    expect(await page.getByRole("button", { name: "Library" }).getAttribute("aria-current")).toBe("page");
    await screenshot(page, "frame-720");
    await page.setViewportSize({ width: 1360, height: 860 });
    await expect.poll(() => firstColumn(page)).toBe(224);
    await page.getByRole("button", { name: "Collapse navigation" }).click();
    await expect.poll(() => firstColumn(page)).toBe(72);
    await page.mouse.move(700, 400);
    await screenshot(page, "frame-compact");
    await page.setViewportSize({ width: 700, height: 700 });
    await page.setViewportSize({ width: 1360, height: 860 });
    await page.waitForTimeout(300);
    expect(await firstColumn(page)).toBe(72);
    await page.close();
  });

  it("drops every transition when reduced motion is preferred", async () => {
    const page = await openPage(browser);
    await ready(page);
    const durations = () =>
      page.evaluate(() =>
        [".launcher", ".navigation button", ".api-status"].map((sel) => getComputedStyle(document.querySelector(sel)!).transitionDuration),
      );
    expect((await durations()).every((d) => d.split(", ").every((part) => part === "0.15s"))).toBe(true);
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect((await durations()).every((d) => d.split(", ").every((part) => part === "0s"))).toBe(true);
    await page.close();
  });
});
