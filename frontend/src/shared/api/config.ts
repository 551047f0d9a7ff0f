// Build settings: the API's origin, the web site's origin and the outside hosts. The build
// checks them and always defines each (see build-settings.ts).

function origin(value: string | undefined): string {
  return (value ?? "").trim().replace(/\/+$/, "");
}

export const apiOrigin: string = origin(import.meta.env.VITE_ZOVA_API_BASE_URL as string | undefined);
export const webOrigin: string = origin(import.meta.env.VITE_ZOVA_WEB_ORIGIN as string | undefined);

/** The API base address: the configured origin followed by "/api/v1". */
export const apiBaseUrl: string = `${apiOrigin}/api/v1`;

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function isLoopbackHttp(url: URL): boolean {
  return url.protocol === "http:" && LOOPBACK.has(url.hostname);
}

/** Test builds talk to a loopback API over plain http; only they accept such link targets. */
export const loopbackLinksAllowed: boolean = (() => {
  try {
    return isLoopbackHttp(new URL(apiOrigin));
  } catch {
    return false;
  }
})();

function setting(value: string | undefined): string {
  return (value ?? "").trim();
}

/** The host of Steam's store pages (Steam's own host unless the build says otherwise). */
export const steamStoreHost: string = setting(import.meta.env.VITE_ZOVA_STEAM_STORE_HOST as string | undefined) || "store.steampowered.com";

/** The outside source-search site's host; empty when the build has none. */
export const sourceSearchHost: string = setting(import.meta.env.VITE_ZOVA_SOURCE_SEARCH_HOST as string | undefined);

/** The source-search site's name, shown after "Search on" and in Discover's introduction. */
export const sourceSearchName: string = setting(import.meta.env.VITE_ZOVA_SOURCE_SEARCH_NAME as string | undefined);
