import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import {
  AccountRequestError,
  ZovaApiError,
  createApiClient,
  isValidToken,
  pathId,
  safeLinkUrl,
  withLimit,
  stretchLimits,
  type ApiClient,
} from "../../../src/shared/api/client";

const fake = fakeServerForFile();
let api: ApiClient;
let token: string;

beforeEach(() => {
  api = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
  token = fake.server.issueToken();
});

function last() {
  const entries = fake.server.requests();
  return entries[entries.length - 1];
}

describe("request addresses", () => {
  it.each([
    ["health", (c: ApiClient) => c.health(), "GET", "/api/v1/health"],
    ["catalog", (c: ApiClient) => c.catalog(), "GET", "/api/v1/catalog"],
    ["featured", (c: ApiClient) => c.steamFeatured(), "GET", "/api/v1/catalog/steam-featured"],
    ["details of a Steam id", (c: ApiClient) => c.catalogDetails("steam:1091500"), "GET", "/api/v1/catalog/details/steam%3A1091500"],
    ["dlc", (c: ApiClient) => c.catalogDlc("steam:10"), "GET", "/api/v1/catalog/dlc/steam%3A10"],
    [
      "enrichment",
      (c: ApiClient) => c.catalogEnrichment(["steam:10", "half-life"]),
      "GET",
      "/api/v1/catalog/enrichment?ids=steam%3A10%2Chalf-life",
    ],
    ["achievements", (c: ApiClient) => c.gameAchievements(1091500), "GET", "/api/v1/catalog/achievements/1091500"],
    ["remove wish", (c: ApiClient) => c.removeWish(token, "steam:10"), "DELETE", "/api/v1/accounts/wishlist/steam%3A10"],
    ["remove friend with a slash", (c: ApiClient) => c.removeFriend(token, "../steam"), "DELETE", "/api/v1/accounts/friends/..%2Fsteam"],
    ["accept friend", (c: ApiClient) => c.acceptFriend(token, "a b"), "POST", "/api/v1/accounts/friends/a%20b/accept"],
    ["steam progress", (c: ApiClient) => c.steamProgress(token, 620), "GET", "/api/v1/accounts/steam/progress/620"],
    ["disconnect", (c: ApiClient) => c.disconnectSteam(token), "DELETE", "/api/v1/accounts/steam"],
  ])("%s", async (_name, call, method, path) => {
    await call(api);
    expect(last()).toMatchObject({ method, path });
  });

  it("gives the same addresses for a base with trailing slashes", async () => {
    const slashed = createApiClient(`${fake.server.apiBaseUrl}//`, `${fake.server.origin}/`);
    await slashed.catalogDetails("steam:1");
    expect(last().path).toBe("/api/v1/catalog/details/steam%3A1");
    expect(slashed.baseUrl).toBe(fake.server.apiBaseUrl);
    expect(slashed.catalogCover("steam:1091500")).toBe(`${fake.server.apiBaseUrl}/catalog/cover/steam%3A1091500`);
    expect(slashed.accountPageUrl("a&b")).toBe(`${fake.server.origin}/account?launcher=a%26b&channel=nightly`);
  });

  it.each(["", ".", ".."])("refuses the path id %j without sending anything", async (id) => {
    expect(() => pathId(id)).toThrow();
    await expect(api.removeFriend(token, id)).rejects.toThrow();
    await expect(api.catalogDetails(id)).rejects.toThrow();
    expect(fake.server.requests()).toHaveLength(0);
  });

  it("rewrites achievement icons to the API's icon address and leaves the others alone", async () => {
    const list = await api.gameAchievements(42);
    expect(list[0].iconUrl).toBe(`${fake.server.apiBaseUrl}/catalog/achievements/42/icon/FIRST_STEPS`);
    expect(list[1].iconUrl).toBeUndefined();
    expect(list[1].name).toBe("The end");
    await expect(api.gameAchievements(-1)).rejects.toThrow();
  });
});

describe("headers and bodies", () => {
  it("sends public calls as plain GETs", async () => {
    await api.catalog();
    expect(last()).toMatchObject({ authorization: null, contentType: null, cacheControl: null, pragma: null });
  });

  it("sends account calls with the token, JSON bodies and no caching", async () => {
    await api.addWish(token, { id: "steam:10", title: "Ten" });
    expect(last()).toMatchObject({
      method: "PUT",
      path: "/api/v1/accounts/wishlist",
      authorization: `Bearer ${token}`,
      contentType: "application/json",
      cacheControl: "no-cache",
      json: { id: "steam:10", title: "Ten" },
    });
    await api.setSteamShowcase(token, { badgeId: null, backgroundId: "b1" });
    expect(last().json).toEqual({ badgeId: null, backgroundId: "b1" });
    await api.pollLauncherSignIn({ id: "x", secret: "y" }).catch(() => undefined);
    expect(last()).toMatchObject({ authorization: null, json: { id: "x", secret: "y" } });
  });

  it("sends a form body with the browser's own multipart type", async () => {
    const form = new FormData();
    form.set("avatar", "steam:1");
    await api.updateProfileAppearance(token, form);
    expect(last().method).toBe("PATCH");
    expect(last().contentType).toMatch(/^multipart\/form-data; boundary=/);
  });

  it("reads the answers the pages use", async () => {
    expect(await api.steam(token)).toBeNull();
    fake.server.set("steam", { connection: { steamId: "7656" } });
    expect(await api.steam(token)).toEqual({ steamId: "7656" });
    await api.addWish(token, { id: "steam:10", title: "Ten" });
    expect(await api.wishlist(token)).toEqual([{ id: "steam:10", title: "Ten" }]);
    expect((await api.catalogEnrichment(["steam:1000"])).games.map((g) => g.id)).toEqual(["steam:1000"]);
  });
});

describe("failures", () => {
  it.each([
    ["429 whatever the body says", { status: 429, body: { message: "slow down" } }, 429, "Too many attempts. Try again in a minute."],
    ["a text message", { status: 400, body: { message: "Username taken" } }, 400, "Username taken"],
    ["the first of a list", { status: 400, body: { message: ["first", "second"] } }, 400, "first"],
    ["an empty message stays", { status: 409, body: { message: "" } }, 409, ""],
    ["a number message", { status: 400, body: { message: 3 } }, 400, "ZOVA API returned HTTP 400"],
    ["an object message", { status: 400, body: { message: { text: "x" } } }, 400, "ZOVA API returned HTTP 400"],
    ["a list of non-texts", { status: 422, body: { message: [{ a: 1 }, "b"] } }, 422, "ZOVA API returned HTTP 422"],
    ["a body that is not JSON", { status: 400, raw: "<html>bad</html>" }, 400, "ZOVA API returned HTTP 400"],
    ["an empty body", { status: 503 }, 503, "ZOVA API returned HTTP 503"],
  ])("account failure: %s", async (_name, fault, status, message) => {
    fake.server.fail("wishlist", { ...fault, times: 1 });
    const failure = await api.wishlist(token).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(AccountRequestError);
    expect(failure).toMatchObject({ name: "AccountRequestError", status, message });
  });

  it("fails a public call with the status only", async () => {
    fake.server.fail("catalog", { status: 500, body: { message: "do not show" }, times: 1 });
    const failure = await api.catalog().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ZovaApiError);
    expect(failure).toMatchObject({ name: "ZovaApiError", status: 500, message: "ZOVA API returned HTTP 500" });
  });

  it("refuses a redirect for account calls and follows it for public ones", async () => {
    fake.server.fail("wishlist", { redirect: true, times: 1 });
    const failure = await api.wishlist(token).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
    expect(failure).not.toBeInstanceOf(AccountRequestError);
    fake.server.fail("health", { redirect: true, times: 1 });
    await expect(api.health()).resolves.toEqual({ discordApplicationId: "112233445566778899" });
  });

  it("passes a dropped connection through unwrapped", async () => {
    fake.server.fail("health", { close: true, times: 1 });
    const failure = await api.health().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
  });

  it("never puts the token into an error text", async () => {
    fake.server.fail("dashboard", { status: 401, times: 1 });
    const failure = (await api.dashboard(token).catch((e: unknown) => e)) as Error;
    expect(failure.message).toBe("ZOVA API returned HTTP 401");
    expect(failure.message).not.toContain(token);
    const bad = "abc\ndef";
    const refused = (await api.dashboard(bad).catch((e: unknown) => e)) as Error;
    expect(refused.message).not.toContain("abc");
    expect(fake.server.requests("dashboard")).toHaveLength(1);
  });
});

describe("time limits", () => {
  // The limits as the page sets them (the test set-up stretches them for a loaded machine).
  let stretch = 1;
  beforeEach(() => {
    stretch = stretchLimits(1);
  });
  afterEach(() => {
    stretchLimits(stretch);
  });

  it("gives an account call 10 s when the caller passes no signal", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fake.server.fail("wishlist", { delayMs: 60_000, times: 1 });
    const result = api.wishlist(token).catch((e: unknown) => e);
    await vi.waitFor(() => expect(fake.server.requests("wishlist")).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(9_999);
    await vi.advanceTimersByTimeAsync(1);
    const failure = (await result) as DOMException;
    expect(failure.name).toBe("TimeoutError");
  });

  it("lets a caller's signal replace the default limit", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fake.server.fail("wishlist", { delayMs: 300, times: 1 });
    const caller = new AbortController();
    const result = api.wishlist(token, caller.signal);
    await vi.advanceTimersByTimeAsync(20_000);
    vi.useRealTimers();
    await expect(result).resolves.toEqual([]);
  });

  it("ends a limited call at its limit or at the caller's abort, and clears its timer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const caller = new AbortController();
    const pending = withLimit(
      5_000,
      caller.signal,
      (signal) => new Promise((_, reject) => signal.addEventListener("abort", () => reject(signal.reason))),
    );
    caller.abort(new Error("gone"));
    await expect(pending).rejects.toThrow("gone");
    const timed = withLimit(
      5_000,
      undefined,
      (signal) => new Promise((_, reject) => signal.addEventListener("abort", () => reject(signal.reason))),
    );
    const checked = expect(timed).rejects.toMatchObject({ name: "TimeoutError" });
    await vi.advanceTimersByTimeAsync(5_000);
    await checked;
    await withLimit(5_000, undefined, async () => 1);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("values that enter from outside", () => {
  it.each([
    ["a 43-character base64url token", "a".repeat(42) + "_", true],
    ["padding", "abc+/==", true],
    ["empty", "", false],
    ["a space", "abc def", false],
    ["a line break", "abc\r\nX-Other: 1", false],
    ["padding in the middle", "ab=c", false],
    ["a number", 42, false],
  ])("token %s", (_name, value, valid) => {
    expect(isValidToken(value)).toBe(valid);
  });

  it.each([
    ["https://store.example.com/app/1", true, "https://store.example.com/app/1"],
    ["http://store.example.com/app/1", true, undefined],
    ["http://127.0.0.1:3000/x", true, "http://127.0.0.1:3000/x"],
    ["http://127.0.0.1:3000/x", false, undefined],
    ["javascript:alert(1)", true, undefined],
    ["file:///etc/passwd", true, undefined],
    ["not a url", true, undefined],
  ])("link %s (loopback allowed: %s)", (value, loopback, expected) => {
    expect(safeLinkUrl(value, loopback)).toBe(expected);
  });
});

describe("build settings in the page", () => {
  it("uses the configured origin with /api/v1 as the base address", async () => {
    const config = await import("../../../src/shared/api/config");
    expect(config.apiBaseUrl).toBe("http://127.0.0.1:3000/api/v1");
    expect(config.webOrigin).toBe("http://127.0.0.1:3000");
    expect(config.loopbackLinksAllowed).toBe(true);
  });
});

it.each([
  [undefined, false],
  [{}, false],
  [{ pending: 0 }, false],
  [{ pending: false }, false],
  [{ pending: null }, false],
  [{ pending: true }, true],
  [{ pending: 3 }, true],
  [{ pending: "yes" }, true],
  [{ pending: [] }, true],
])("enrichment %j is pending: %s", async (answer, pending) => {
  const { isEnrichmentPending } = await import("../../../src/shared/api/client");
  expect(isEnrichmentPending(answer as { pending?: unknown } | undefined)).toBe(pending);
});
