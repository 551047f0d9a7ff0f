import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { apiOrigin, fake, launch, openPage, type Browser } from "./harness";
import type { Page } from "playwright-core";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

async function signedIn(): Promise<Page> {
  const { token } = (await (await fetch(`${apiOrigin()}/__test/token`, { method: "POST" })).json()) as { token: string };
  const page = await openPage(browser);
  await page.evaluate((value) => sessionStorage.setItem("zova-account-session", value), token);
  await page.reload();
  return page;
}

async function openEditor(page: Page) {
  await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Profile" }).click();
  const edit = page.getByRole("button", { name: "Edit profile" });
  await edit.waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "Edit profile" && !b.disabled),
  );
  await edit.click();
  await page.locator(".profile-editor").waitFor();
  // every attempt's drawn size
  await page.evaluate(() => {
    const sizes: number[][] = [];
    (window as unknown as { __drawn: number[][] }).__drawn = sizes;
    const draw = CanvasRenderingContext2D.prototype.drawImage as (...args: unknown[]) => void;
    CanvasRenderingContext2D.prototype.drawImage = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
      if (args.length === 5) sizes.push([args[3] as number, args[4] as number]);
      return draw.apply(this, args);
    } as typeof CanvasRenderingContext2D.prototype.drawImage;
  });
}

/** Picks a file made in the page: a picture (gradient or noise) of a size and type, or raw bytes. */
async function pick(
  page: Page,
  label: string,
  file:
    | { kind: "gradient" | "noise"; width: number; height: number; type: string; name: string }
    | { kind: "bytes"; size: number; type: string; name: string },
) {
  await page.evaluate(
    async ({ label, file }) => {
      let blob: Blob;
      if (file.kind === "bytes") blob = new Blob([new Uint8Array(file.size)], { type: file.type });
      else {
        const canvas = document.createElement("canvas");
        canvas.width = file.width;
        canvas.height = file.height;
        const g = canvas.getContext("2d")!;
        if (file.kind === "gradient") {
          const fill = g.createLinearGradient(0, 0, file.width, file.height);
          fill.addColorStop(0, "#203060");
          fill.addColorStop(1, "#c0e040");
          g.fillStyle = fill;
          g.fillRect(0, 0, file.width, file.height);
        } else {
          const pixels = g.createImageData(file.width, file.height);
          for (let i = 0; i < pixels.data.length; i += 65536) crypto.getRandomValues(pixels.data.subarray(i, i + 65536));
          for (let i = 3; i < pixels.data.length; i += 4) pixels.data[i] = 255;
          g.putImageData(pixels, 0, 0);
        }
        blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), file.type));
      }
      const input = document.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
      const files = new DataTransfer();
      files.items.add(new File([blob], file.name, { type: file.type }));
      input.files = files.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    { label, file },
  );
}

describe("profile pictures are prepared before they leave the machine", () => {
  it.each([
    [
      "a file over 20 MB",
      { kind: "bytes" as const, size: 20_971_521, type: "image/jpeg", name: "huge.jpg" },
      "Choose an image under 20 MB.",
    ],
    ["a GIF", { kind: "bytes" as const, size: 40, type: "image/gif", name: "tiny.gif" }, "Choose a JPEG, PNG, or WebP image."],
    [
      "an unreadable PNG",
      { kind: "bytes" as const, size: 40, type: "image/png", name: "broken.png" },
      "Could not open this image. Choose a different file.",
    ],
  ])("refuses %s", async (_name, file, message) => {
    const page = await signedIn();
    await openEditor(page);
    await pick(page, "Upload profile picture", file);
    await expect.poll(() => page.locator(".profile-editor [role=alert]").textContent()).toBe(message);
    await page.close();
  });

  it("scales a large avatar to the slot's limit and sends WebP; shrinks a noisy banner until it fits", async () => {
    const page = await signedIn();
    await openEditor(page);
    await pick(page, "Upload profile picture", { kind: "gradient", width: 4000, height: 3000, type: "image/png", name: "big.png" });
    await page.waitForFunction(() => document.querySelectorAll(".profile-editor-preview img[src^='data:image/webp']").length === 1);
    expect(await page.evaluate(() => (window as unknown as { __drawn: number[][] }).__drawn)).toEqual([[384, 288]]);
    await pick(page, "Upload profile banner", { kind: "noise", width: 1600, height: 1200, type: "image/png", name: "noise.png" });
    await page.waitForFunction(() => document.querySelectorAll(".profile-editor-preview img[src^='data:image/webp']").length === 2, null, {
      timeout: 30_000,
    });
    const drawn = await page.evaluate(() => (window as unknown as { __drawn: number[][] }).__drawn.slice(1));
    expect(drawn.length).toBeGreaterThan(1);
    drawn.forEach(([w, h], i) => {
      expect(w).toBe(Math.max(1, Math.round(1600 * 0.7 ** i)));
      expect(h).toBe(Math.max(1, Math.round(1200 * 0.7 ** i)));
    });
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator(".profile-editor").waitFor({ state: "detached" });
    const upload = (await fake.log()).filter((entry) => entry.method === "PATCH").at(-1)!;
    const files = (upload.parts as Array<{ name: string; contentType: string; size: number; magic: string }>).filter(
      (part) => part.name !== "displayName",
    );
    expect(files.map((part) => [part.name, part.contentType, part.magic.slice(0, 8), part.magic.slice(16, 24)])).toEqual([
      ["avatar", "image/webp", "52494646", "57454250"],
      ["banner", "image/webp", "52494646", "57454250"],
    ]);
    expect(files.every((part) => part.size <= 524_288)).toBe(true);
    await page.close();
  });
});

describe("the signed-in views", () => {
  it("falls back to the still picture when motion fails, and follows reduced motion live", async () => {
    await fake.set("steam", {
      connection: {
        steamId: "7656",
        profileSyncVersion: 3,
        inventory: [
          {
            id: "bg",
            name: "Moving",
            backgroundUrl: `${apiOrigin()}/api/v1/catalog/cover/still`,
            motion: { kind: "video", webmUrl: `${apiOrigin()}/api/v1/missing.webm`, mp4Url: `${apiOrigin()}/api/v1/missing.mp4` },
          },
        ],
      },
    });
    await fake.set("profileAppearance", { background: { source: "steam", id: "bg" } });
    const page = await signedIn();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Profile" }).click();
    const background = page.locator(".profile-page-background");
    await background.locator("img").waitFor();
    // Motion plays only in front: a headless page need not have the focus (on a busy machine it
    // often has not), and at rest the still picture stands in.
    await page.evaluate(() => {
      document.hasFocus = () => true;
      window.dispatchEvent(new Event("focus"));
    });
    // the moving picture is tried, fails at once (its files are missing) and the still picture is
    // back: an observer notes the try, however short it was
    await page.evaluate(() => {
      const page = window as unknown as { __motionTried: boolean };
      page.__motionTried = false;
      new MutationObserver(() => {
        if (document.querySelector(".profile-page-background video")) page.__motionTried = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.waitForFunction(() => (window as unknown as { __motionTried: boolean }).__motionTried);
    await background.locator("img").waitFor();
    await page.close();
  });

  it("lays five shelf cards out as three and two where four fit", async () => {
    await fake.set("steam", {
      connection: { steamId: "7656", profileSyncVersion: 3, wishlist: [1, 2, 3, 4, 5].map((appId) => ({ appId })) },
    });
    const page = await signedIn();
    await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Wishlist" }).click();
    const shelf = page.locator(".steam-shelf").last();
    await expect.poll(() => shelf.locator(".steam-shelf-card").count()).toBe(5);
    // room for four cards of 176 px with the 16 px gap
    await shelf.evaluate((element) => (element.parentElement!.style.width = `${4 * 176 + 3 * 16}px`));
    await expect.poll(() => shelf.evaluate((element) => getComputedStyle(element).gridTemplateColumns.split(" ").length)).toBe(3);
    await page.close();
  });
});
