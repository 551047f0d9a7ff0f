import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeServer, type FakeServer } from "../../fake-server/server.mjs";
import { createApiClient, type ApiClient } from "../../../src/shared/api/client";
import { cacheThrough, createCachedCatalog, loadSteamProgress } from "../../../src/shared/api/cache";

const double = window.__ZOVA_DOUBLE__!;
let server: FakeServer;
let api: ApiClient;
let token: string;
/** The native catalog cache, as the double answers it. */
let store: Map<string, unknown>;
let order: string[];

beforeAll(async () => {
  server = await startFakeServer();
});
afterAll(() => server.close());
beforeEach(() => {
  server.reset();
  api = createApiClient(server.apiBaseUrl, server.origin);
  token = server.issueToken();
  store = new Map();
  order = [];
  double.answer("write_catalog_cache", (args) => {
    order.push(`write ${String(args.key)}`);
    store.set(String(args.key), args.payload);
    return null;
  });
  double.answer("read_catalog_cache", (args) => {
    order.push(`read ${String(args.key)}`);
    return store.has(String(args.key)) ? store.get(String(args.key)) : null;
  });
});

describe("cacheThrough", () => {
  it("stores a valid answer before answering it, keyed by the API address", async () => {
    const value = await cacheThrough(api.baseUrl, "k", async () => {
      order.push("fetched");
      return { a: 1 };
    }).then((v) => {
      order.push("answered");
      return v;
    });
    expect(value).toEqual({ a: 1 });
    expect(order).toEqual(["fetched", "write k", "answered"]);
    expect(double.callsOf("write_catalog_cache")[0].args).toEqual({ apiUrl: server.apiBaseUrl, key: "k", payload: { a: 1 } });
  });

  it.each([
    ["a failed fetch with a stored payload", "stored", () => Promise.reject(new Error("offline")), { old: true }, { old: true }],
    ["a failed fetch without one", "empty", () => Promise.reject(new Error("offline")), undefined, new Error("offline")],
    [
      "an aborted fetch with a stored payload",
      "stored",
      () => Promise.reject(new DOMException("aborted", "AbortError")),
      { old: true },
      { old: true },
    ],
    [
      "an invalid answer with a stored payload",
      "stored",
      () => Promise.resolve({ fresh: true, valid: false }),
      { old: true },
      { old: true },
    ],
    [
      "an invalid answer without one",
      "empty",
      () => Promise.resolve({ fresh: true, valid: false }),
      undefined,
      { fresh: true, valid: false },
    ],
  ])("%s", async (_name, _kind, fetch, stored, expected) => {
    if (stored !== undefined) store.set("k", stored);
    const result = cacheThrough(api.baseUrl, "k", fetch as () => Promise<unknown>, (v) => (v as { valid?: boolean }).valid !== false);
    if (expected instanceof Error) await expect(result).rejects.toThrow(expected.message);
    else await expect(result).resolves.toEqual(expected);
    expect(double.callsOf("write_catalog_cache")).toHaveLength(0);
  });

  it("ignores a failing store and a failing read", async () => {
    double.answer("write_catalog_cache", { error: "disk full" });
    await expect(cacheThrough(api.baseUrl, "k", async () => 1)).resolves.toBe(1);
    double.answer("read_catalog_cache", { error: "database is locked" });
    await expect(cacheThrough(api.baseUrl, "k", () => Promise.reject(new Error("offline")))).rejects.toThrow("offline");
  });
});

describe("the launcher's cached catalog", () => {
  it("keeps details only with a Steam app id and serves the stored copy otherwise", async () => {
    const catalog = createCachedCatalog(api);
    const withApp = await catalog.catalogDetails("steam:1000");
    expect(store.get("details:steam:1000")).toEqual(withApp);
    expect(await catalog.catalogDetails("zova-original-5")).not.toHaveProperty("steamAppId");
    expect(store.has("details:zova-original-5")).toBe(false);

    server.set("catalogDetails", { summary: "no app id now" });
    expect(await catalog.catalogDetails("steam:1000")).toEqual(withApp);
  });

  it("answers the stored payloads while the API is unreachable", async () => {
    const catalog = createCachedCatalog(api);
    const fresh = {
      list: await catalog.catalog(),
      featured: await catalog.steamFeatured(),
      dlc: await catalog.catalogDlc("steam:1000"),
      achievements: await catalog.gameAchievements(1000),
    };
    expect([...store.keys()].sort()).toEqual(["achievements:1000", "dlc:steam:1000", "steam-catalog", "steam-featured"]);
    await server.close();
    try {
      expect({
        list: await catalog.catalog(),
        featured: await catalog.steamFeatured(),
        dlc: await catalog.catalogDlc("steam:1000"),
        achievements: await catalog.gameAchievements(1000),
      }).toEqual(fresh);
    } finally {
      server = await startFakeServer();
    }
  });
});

describe("loadSteamProgress", () => {
  const stored = { achievements: [{ id: "A", achieved: true }] };

  beforeEach(() => {
    double.answer("local_steam_progress", (args) => ("payload" in args ? null : stored));
  });

  it("stores a fresh answer locally", async () => {
    server.set("steamProgress", { achievements: [{ id: "B", achieved: false }] });
    await expect(loadSteamProgress(api, token, 620)).resolves.toEqual({ achievements: [{ id: "B", achieved: false }] });
    expect(double.callsOf("local_steam_progress")[0].args).toEqual({
      apiUrl: server.apiBaseUrl,
      token,
      appId: 620,
      payload: { achievements: [{ id: "B", achieved: false }] },
    });
  });

  it.each([
    ["a server error answers the local copy", { status: 503 }, stored],
    ["a refused token is never hidden", { status: 401 }, 401],
    ["another client error is never hidden", { status: 404, body: { message: "No such game" } }, 404],
  ])("%s", async (_name, fault, expected) => {
    server.fail("steamProgress", { ...fault, times: 1 });
    const result = loadSteamProgress(api, token, 620);
    if (typeof expected === "number") await expect(result).rejects.toMatchObject({ status: expected });
    else await expect(result).resolves.toEqual(expected);
  });

  it("does not fall back after the caller's abort", async () => {
    server.fail("steamProgress", { delayMs: 2_000, times: 1 });
    const caller = new AbortController();
    const result = loadSteamProgress(api, token, 620, caller.signal);
    caller.abort();
    await expect(result).rejects.toBeDefined();
    expect(double.callsOf("local_steam_progress")).toHaveLength(0);
  });
});
