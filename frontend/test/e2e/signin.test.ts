import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { apiOrigin, fake, launch, openPage, pageOrigin, screenshot, shellCalls, type Browser } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(() => browser?.close());
beforeEach(() => fake.reset());

describe("signing in against the fake API", () => {
  it("in a plain browser: code, approval, session storage that survives a reload, sign-out", async () => {
    const page = await openPage(browser);
    await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Profile" }).click();
    await screenshot(page, "profile-signed-out");
    await page.getByRole("button", { name: /Sign in with browser/ }).click();
    const code = page.getByLabel("Launcher sign-in code");
    await code.waitFor();
    expect(await code.innerText()).toMatch(/^[A-Z0-9]{5}-[A-Z0-9]{5}$/);
    const link = page.getByRole("link", { name: /Open browser/ });
    const href = (await link.getAttribute("href"))!;
    expect(href).toMatch(new RegExp(`^${apiOrigin()}/account\\?launcher=[0-9a-f-]{36}&channel=nightly$`));
    expect(await link.getAttribute("target")).toBe("_blank");
    expect(await link.getAttribute("rel")).toBe("noreferrer");
    await screenshot(page, "profile-code");

    const token = await fake.approve(new URL(href).searchParams.get("launcher")!);
    await page.getByRole("button", { name: "Sign out" }).waitFor({ timeout: 10_000 });
    expect(await page.evaluate(() => sessionStorage.getItem("zova-account-session"))).toBe(token);

    const log = await fake.log();
    const polls = log.filter((entry) => entry.path === "/api/v1/accounts/launcher/poll");
    expect(polls.filter((entry) => entry.method === "OPTIONS").length).toBeGreaterThan(0);
    const sent = polls.find((entry) => entry.method === "POST")!;
    expect(sent).toMatchObject({ origin: pageOrigin(), contentType: "application/json", authorization: null, cacheControl: "no-cache" });
    expect(log.some((entry) => String(entry.path).includes("secret"))).toBe(false);

    await page.reload();
    await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Profile" }).click();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: /Sign in with browser/ }).waitFor();
    expect(await page.evaluate(() => sessionStorage.getItem("zova-account-session"))).toBeNull();
    const logout = (await fake.log()).find((entry) => entry.path === "/api/v1/accounts/logout" && entry.method === "POST");
    expect(logout?.authorization).toBe(`Bearer ${token}`);
    await page.close();
  });

  it("in the desktop shell: opens the browser with the opener and saves the token natively", async () => {
    const page = await openPage(browser, { shell: true });
    await page.getByRole("navigation", { name: "Launcher" }).getByRole("button", { name: "Profile" }).click();
    await page.getByRole("button", { name: /Sign in with browser/ }).click();
    await page.getByLabel("Launcher sign-in code").waitFor();
    const [opened] = await shellCalls(page, "plugin:opener|open_url");
    const url = new URL(String(opened.args.url));
    expect(url.origin + url.pathname).toBe(`${apiOrigin()}/account`);

    const token = await fake.approve(url.searchParams.get("launcher")!);
    await page.getByRole("button", { name: "Sign out" }).waitFor({ timeout: 10_000 });
    expect((await shellCalls(page, "save_account_session")).map((c) => c.args)).toEqual([
      { apiUrl: `${apiOrigin()}/api/v1`, token, previousToken: null },
    ]);
    expect(await page.evaluate(() => sessionStorage.getItem("zova-account-session"))).toBeNull();
    await page.close();
  });
});
