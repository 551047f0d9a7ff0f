// Catalog answers are kept in the native catalog cache after each good fetch and served
// from it when the API cannot be reached. Outside the desktop shell nothing is cached.
import { inDesktopShell } from "../bridge/bridge";
import * as native from "../native";
import { AccountRequestError, LIMITS, withLimit, type ApiClient } from "./client";
import { readAchievements, readCatalogDetails, readCatalogGames, readSteamFeatured, readSteamProgress } from "./answers";
import type { SteamProgress } from "./types";

async function readStored(apiUrl: string, key: string): Promise<{ payload: unknown } | undefined> {
  try {
    const payload = await native.readCatalogCache({ apiUrl, key });
    return payload === null || payload === undefined ? undefined : { payload };
  } catch {
    return undefined;
  }
}

/**
 * Fetches through the catalog cache: a valid answer is stored (the store is awaited, its
 * failure ignored) and answered; an invalid answer or any failure of the fetch (aborts
 * included) answers the stored payload when there is one.
 */
export async function cacheThrough<T>(
  apiUrl: string,
  key: string,
  fetch: () => Promise<T>,
  valid: (value: T) => boolean = () => true,
  read: (stored: unknown) => T = (stored) => stored as T,
): Promise<T> {
  if (!inDesktopShell) return fetch();
  let fresh: T;
  try {
    fresh = await fetch();
  } catch (failure) {
    const stored = await readStoredAs(apiUrl, key, read);
    if (stored) return stored.payload;
    throw failure;
  }
  if (valid(fresh)) {
    try {
      await native.writeCatalogCache({ apiUrl, key, payload: fresh });
    } catch {
      // a failed store only means no offline copy
    }
    return fresh;
  }
  const stored = await readStoredAs(apiUrl, key, read);
  return stored ? stored.payload : fresh;
}

/** A stored payload as `read` gives it; one that `read` refuses counts as none. */
async function readStoredAs<T>(apiUrl: string, key: string, read: (stored: unknown) => T): Promise<{ payload: T } | undefined> {
  const stored = await readStored(apiUrl, key);
  if (!stored) return undefined;
  try {
    return { payload: read(stored.payload) };
  } catch {
    return undefined;
  }
}

/** Reads the stored payload of one catalog cache key (inside the shell) with `read`, or undefined. */
export async function readCatalogCache<T>(apiUrl: string, key: string, read: (stored: unknown) => T): Promise<T | undefined> {
  if (!inDesktopShell) return undefined;
  return (await readStoredAs(apiUrl, key, read))?.payload;
}

/** The personal Steam progress of one game, with the local copy as fallback for outages. */
export async function loadSteamProgress(client: ApiClient, token: string, appId: number, signal?: AbortSignal): Promise<SteamProgress> {
  const store = { apiUrl: client.baseUrl, token, appId };
  try {
    const progress = await withLimit(LIMITS.steamProgress, signal, (limited) => client.steamProgress(token, appId, limited));
    if (inDesktopShell) {
      try {
        await native.localSteamProgress({ ...store, payload: progress });
      } catch {
        // the local copy is best effort
      }
    }
    return progress;
  } catch (failure) {
    const refused = failure instanceof AccountRequestError && failure.status < 500;
    if (inDesktopShell && !signal?.aborted && !refused) {
      try {
        const stored = await native.localSteamProgress(store);
        if (stored !== null && stored !== undefined) return readSteamProgress(stored);
      } catch {
        // no local copy
      }
    }
    throw failure;
  }
}

/** The launcher page's catalog calls: the four that go through the cache, plus the list. */
export function createCachedCatalog(client: ApiClient) {
  const apiUrl = client.baseUrl;
  return {
    catalog: (signal?: AbortSignal) =>
      cacheThrough(apiUrl, "steam-catalog", () => withLimit(LIMITS.catalog, signal, (s) => client.catalog(s)), undefined, readCatalogGames),
    catalogDetails: (id: string, signal?: AbortSignal) =>
      cacheThrough(
        apiUrl,
        `details:${id}`,
        () => withLimit(LIMITS.catalogDetails, signal, (s) => client.catalogDetails(id, s)),
        (details) => typeof details?.steamAppId === "number" && details.steamAppId !== 0,
        readCatalogDetails,
      ),
    catalogDlc: (id: string, signal?: AbortSignal) =>
      cacheThrough(
        apiUrl,
        `dlc:${id}`,
        () => withLimit(LIMITS.catalogDlc, signal, (s) => client.catalogDlc(id, s)),
        undefined,
        readCatalogGames,
      ),
    steamFeatured: (signal?: AbortSignal) =>
      cacheThrough(
        apiUrl,
        "steam-featured",
        () => withLimit(LIMITS.steamFeatured, signal, (s) => client.steamFeatured(s)),
        undefined,
        readSteamFeatured,
      ),
    gameAchievements: (appId: number, signal?: AbortSignal) =>
      cacheThrough(apiUrl, `achievements:${appId}`, () => client.gameAchievements(appId, signal), undefined, readAchievements),
  };
}

export type CachedCatalog = ReturnType<typeof createCachedCatalog>;
