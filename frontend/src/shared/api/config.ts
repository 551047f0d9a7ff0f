// Build settings: the API's origin and the web site's origin. The build checks them and
// always defines both (see build-settings.ts).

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

/** The host of Steam's store pages (a build setting; Steam's own host by default). */
export const steamStoreHost: string =
  ((import.meta.env.VITE_ZOVA_STEAM_STORE_HOST as string | undefined) ?? "").trim() || "store.steampowered.com";
