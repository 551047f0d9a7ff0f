// Client of the maker's HTTP API. Public catalog calls are plain GETs; account calls carry
// the bearer token, refuse redirects and are never cached by the browser.
import {
  readAchievements,
  readCatalogDetails,
  readCatalogEnrichment,
  readCatalogGames,
  readDashboard,
  readHealth,
  readLauncherSignIn,
  readLauncherSignInPoll,
  readProfileAppearance,
  readSteamAchievementStatus,
  readSteamConnection,
  readSteamConnectionAnswer,
  readSteamFeatured,
  readSteamLink,
  readSteamProgress,
  readSteamShowcase,
  readWishlist,
} from "./answers";
import { isLoopbackHttp, loopbackLinksAllowed } from "./config";
import type { Achievement, CatalogGame, SteamConnection, SteamShowcase, WishlistItem } from "./types";

/** A failed public request. */
export class ZovaApiError extends Error {
  readonly status: number;
  constructor(status: number) {
    super(`ZOVA API returned HTTP ${status}`);
    this.name = "ZovaApiError";
    this.status = status;
  }
}

/** A failed account request. */
export class AccountRequestError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "AccountRequestError";
    this.status = status;
  }
}

/** The default limit of an account request whose caller passes no signal. */
export const ACCOUNT_DEFAULT_LIMIT_MS = 10_000;

/** The limits the callers add to each operation. */
export const LIMITS = {
  health: 5_000,
  catalog: 5_000,
  steamFeatured: 8_000,
  catalogDetails: 9_000,
  catalogDlc: 20_000,
  gameAchievements: 9_000,
  beginLauncherSignIn: 10_000,
  pollLauncherSignIn: 10_000,
  dashboard: 5_000,
  steam: 5_000,
  syncSteam: 60_000,
  steamProgress: 9_000,
} as const;

let limitStretch = 1;

/** Stretches every limit `withLimit` sets by `factor` (at least 1) and answers the factor before.
 *  The page never calls this: the unit tests do, so that a loaded test machine answering late is not
 *  taken for a server that never answers (the window tests scale their waits the same way). */
export function stretchLimits(factor: number): number {
  const before = limitStretch;
  limitStretch = Number.isFinite(factor) && factor >= 1 ? factor : 1;
  return before;
}

/** Aborts after `ms` or when `outer` aborts. The timer ends as soon as `run` settles. */
export async function withLimit<T>(ms: number, outer: AbortSignal | undefined, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException("The operation timed out.", "TimeoutError")), ms * limitStretch);
  const signal = outer ? AbortSignal.any([outer, controller.signal]) : controller.signal;
  try {
    return await run(signal);
  } finally {
    clearTimeout(timer);
  }
}

/** An id for a request path: percent-encoded; "", "." and ".." are refused before any request. */
export function pathId(id: string): string {
  if (typeof id !== "string" || id === "" || id === "." || id === "..") {
    throw new Error("This item has an invalid ID.");
  }
  return encodeURIComponent(id);
}

function appIdPath(appId: number): string {
  if (!Number.isSafeInteger(appId) || appId < 0) throw new Error("This game has an invalid Steam app ID.");
  return String(appId);
}

const TOKEN_SHAPE = /^[A-Za-z0-9._~+/-]+=*$/;

/** A bearer token as RFC 6750 allows it; anything else never enters a header. */
export function isValidToken(value: unknown): value is string {
  return typeof value === "string" && TOKEN_SHAPE.test(value);
}

/** An address from the API that may be shown as a link: https (or loopback http in test builds). */
export function safeLinkUrl(value: unknown, allowLoopbackHttp: boolean = loopbackLinksAllowed): string | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return undefined;
  }
  if (url.protocol === "https:" || (allowLoopbackHttp && isLoopbackHttp(url))) return url.href;
  return undefined;
}

/** The server's message: `message` when it is text, or the first element of a list when that is text. */
export function serverMessage(body: unknown): string | undefined {
  if (typeof body !== "object" || body === null) return undefined;
  const message = (body as { message?: unknown }).message;
  if (typeof message === "string") return message;
  if (Array.isArray(message) && typeof message[0] === "string") return message[0];
  return undefined;
}

/** An enrichment answer is still pending unless `pending` is 0, false or absent. */
export function isEnrichmentPending(answer: { pending?: unknown } | null | undefined): boolean {
  const pending = answer?.pending;
  return !(pending === undefined || pending === null || pending === 0 || pending === false);
}

async function accountError(response: Response): Promise<AccountRequestError> {
  if (response.status === 429) {
    return new AccountRequestError(429, "Too many attempts. Try again in a minute.");
  }
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    body = undefined;
  }
  return new AccountRequestError(response.status, serverMessage(body) ?? `ZOVA API returned HTTP ${response.status}`);
}

interface AccountOptions {
  method?: "GET" | "POST" | "PUT" | "PATCH" | "DELETE";
  token?: string | null;
  json?: unknown;
  form?: FormData;
  signal?: AbortSignal;
}

export type ApiClient = ReturnType<typeof createApiClient>;

/** Makes the client for one API base address (origin + "/api/v1") and the web site's origin. */
export function createApiClient(baseUrl: string, webOrigin: string) {
  const base = baseUrl.replace(/\/+$/, "");
  const site = webOrigin.replace(/\/+$/, "");

  async function publicGet<T>(path: string, read: (answer: unknown) => T, signal?: AbortSignal): Promise<T> {
    const response = await fetch(`${base}/${path}`, signal ? { signal } : undefined);
    if (!response.ok) throw new ZovaApiError(response.status);
    return read(await response.json());
  }

  async function accountRequest(path: string, options: AccountOptions): Promise<Response> {
    const headers: Record<string, string> = {};
    if (options.token !== undefined && options.token !== null) {
      if (!isValidToken(options.token)) throw new AccountRequestError(401, "Your session expired. Sign in again.");
      headers.Authorization = `Bearer ${options.token}`;
    }
    let body: BodyInit | undefined;
    if (options.form) body = options.form;
    else if (options.json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(options.json);
    }
    const send = async (signal: AbortSignal) => {
      const response = await fetch(`${base}/accounts/${path}`, {
        method: options.method ?? "GET",
        headers,
        body,
        cache: "no-store",
        redirect: "error",
        signal,
      });
      if (!response.ok) throw await accountError(response);
      return response;
    };
    if (options.signal) return send(options.signal);
    return withLimit(ACCOUNT_DEFAULT_LIMIT_MS, undefined, send);
  }

  async function accountJson<T>(path: string, read: (answer: unknown) => T, options: AccountOptions): Promise<T> {
    const response = await accountRequest(path, options);
    return read(await response.json());
  }

  async function accountDone(path: string, options: AccountOptions): Promise<void> {
    await accountRequest(path, options);
  }

  function catalogCover(id: string): string {
    return `${base}/catalog/cover/${pathId(id)}`;
  }

  return {
    baseUrl: base,
    webOrigin: site,

    // Public catalog
    health: async (signal?: AbortSignal) => publicGet("health", readHealth, signal),
    catalog: async (signal?: AbortSignal) => publicGet("catalog", readCatalogGames, signal),
    steamFeatured: async (signal?: AbortSignal) => publicGet("catalog/steam-featured", readSteamFeatured, signal),
    catalogDetails: async (id: string, signal?: AbortSignal) => publicGet(`catalog/details/${pathId(id)}`, readCatalogDetails, signal),
    catalogDlc: async (id: string, signal?: AbortSignal) => publicGet(`catalog/dlc/${pathId(id)}`, readCatalogGames, signal),
    catalogEnrichment: async (ids: string[], signal?: AbortSignal) =>
      publicGet(`catalog/enrichment?${new URLSearchParams({ ids: ids.join(",") })}`, readCatalogEnrichment, signal),
    async gameAchievements(appId: number, signal?: AbortSignal): Promise<Achievement[]> {
      const app = appIdPath(appId);
      const list = await publicGet(`catalog/achievements/${app}`, readAchievements, signal);
      return list.map((achievement) =>
        achievement.iconUrl !== undefined
          ? { ...achievement, iconUrl: `${base}/catalog/achievements/${app}/icon/${pathId(achievement.id)}` }
          : achievement,
      );
    },
    catalogCover,
    /** The cover address of a catalog game: only when the game has a cover. */
    gameCover: (game: Pick<CatalogGame, "id" | "coverUrl">): string | undefined => (game.coverUrl ? catalogCover(game.id) : undefined),

    // Sign-in
    beginLauncherSignIn: async (signal?: AbortSignal) => accountJson("launcher", readLauncherSignIn, { method: "POST", signal }),
    pollLauncherSignIn: async (request: { id: string; secret: string }, signal?: AbortSignal) =>
      accountJson("launcher/poll", readLauncherSignInPoll, { method: "POST", json: { id: request.id, secret: request.secret }, signal }),
    accountPageUrl: (id: string) => `${site}/account?${new URLSearchParams({ launcher: id, channel: "nightly" })}`,

    // Account
    logout: async (token: string, signal?: AbortSignal) => accountDone("logout", { method: "POST", token, signal }),
    dashboard: async (token: string, signal?: AbortSignal) => accountJson("me", readDashboard, { token, signal }),
    profileAppearance: async (token: string, signal?: AbortSignal) =>
      accountJson("me/appearance", readProfileAppearance, { token, signal }),
    updateProfileAppearance: async (token: string, form: FormData, signal?: AbortSignal) =>
      accountDone("me/appearance", { method: "PATCH", token, form, signal }),
    steam: async (token: string, signal?: AbortSignal): Promise<SteamConnection | null> =>
      accountJson("steam", readSteamConnectionAnswer, { token, signal }),
    linkSteam: async (token: string, signal?: AbortSignal) => accountJson("steam/link", readSteamLink, { method: "POST", token, signal }),
    syncSteam: async (token: string, signal?: AbortSignal) =>
      accountJson("steam/sync", readSteamConnection, { method: "POST", token, signal }),
    steamProgress: async (token: string, appId: number, signal?: AbortSignal) =>
      accountJson(`steam/progress/${appIdPath(appId)}`, readSteamProgress, { token, signal }),
    steamAchievements: async (token: string, signal?: AbortSignal) =>
      accountJson("steam/achievements", readSteamAchievementStatus, { token, signal }),
    syncSteamAchievements: async (token: string, signal?: AbortSignal) =>
      accountJson("steam/achievements/sync", (answer) => answer, { method: "POST", token, signal }),
    setSteamShowcase: async (token: string, showcase: SteamShowcase, signal?: AbortSignal) =>
      accountJson("steam/showcase", readSteamShowcase, {
        method: "PUT",
        token,
        json: { badgeId: showcase.badgeId, backgroundId: showcase.backgroundId },
        signal,
      }),
    disconnectSteam: async (token: string, signal?: AbortSignal) => accountDone("steam", { method: "DELETE", token, signal }),
    wishlist: async (token: string, signal?: AbortSignal) => accountJson("wishlist", readWishlist, { token, signal }),
    addWish: async (token: string, item: WishlistItem, signal?: AbortSignal) =>
      accountDone("wishlist", { method: "PUT", token, json: { id: item.id, title: item.title }, signal }),
    removeWish: async (token: string, id: string, signal?: AbortSignal) =>
      accountDone(`wishlist/${pathId(id)}`, { method: "DELETE", token, signal }),
    requestFriend: async (token: string, username: string, signal?: AbortSignal) =>
      accountDone("friends", { method: "POST", token, json: { username }, signal }),
    acceptFriend: async (token: string, id: string, signal?: AbortSignal) =>
      accountDone(`friends/${pathId(id)}/accept`, { method: "POST", token, signal }),
    removeFriend: async (token: string, id: string, signal?: AbortSignal) =>
      accountDone(`friends/${pathId(id)}`, { method: "DELETE", token, signal }),
  };
}
