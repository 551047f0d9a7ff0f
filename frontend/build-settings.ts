// The API origin, the web-site origin and the outside hosts the page links to are baked
// into the page at build time. A plain-http origin is accepted only on the loopback
// interface, so the bearer token never crosses a network in the clear. A host is a bare
// lower-case name (with an optional port): it is spliced into link addresses and into the
// shell's allow-list patterns, where anything else could widen what they match.

export const TEST_ORIGIN = "http://127.0.0.1:3000";

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function checkOrigin(name: string, value: string | undefined): string {
  const given = (value ?? "").trim();
  const text = given === "" ? TEST_ORIGIN : given.replace(/\/+$/, "");
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`${name} is not a valid address: ${text}`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`${name} must use https: ${text}`);
  }
  if (url.protocol === "http:" && !LOOPBACK_HOSTS.has(url.hostname)) {
    throw new Error(`${name} may use plain http only on the loopback interface: ${text}`);
  }
  if (url.username !== "" || url.password !== "") {
    throw new Error(`${name} must not carry user information`);
  }
  if (url.search !== "" || url.hash !== "" || text.includes("?") || text.includes("#")) {
    throw new Error(`${name} must be a bare origin without query or fragment: ${text}`);
  }
  if (url.pathname !== "/") {
    throw new Error(`${name} must be a bare origin without a path: ${text}`);
  }
  return url.origin;
}

export function buildOrigins(env: Record<string, string | undefined>): { api: string; web: string } {
  return {
    api: checkOrigin("VITE_ZOVA_API_BASE_URL", env.VITE_ZOVA_API_BASE_URL),
    web: checkOrigin("VITE_ZOVA_WEB_ORIGIN", env.VITE_ZOVA_WEB_ORIGIN),
  };
}

export const DEFAULT_STEAM_STORE_HOST = "store.steampowered.com";

const HOST = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?(?::[0-9]{1,5})?$/;

/** A host setting: trimmed, `fallback` when blank, else a bare lower-case host with an optional port. */
export function checkHost(name: string, value: string | undefined, fallback = ""): string {
  const text = (value ?? "").trim() || fallback;
  if (text !== "" && (!HOST.test(text) || text.includes(".."))) {
    throw new Error(`${name} must be a bare lower-case host name (letters, digits, dots, hyphens, an optional :port): ${text}`);
  }
  return text;
}

export interface BuildHosts {
  steamStore: string;
  /** The outside source-search site's host; empty when the build has none. */
  sourceSearch: string;
  /** The source-search site's name as the page shows it after "Search on". */
  sourceSearchName: string;
}

export function buildHosts(env: Record<string, string | undefined>): BuildHosts {
  const sourceSearch = checkHost("VITE_ZOVA_SOURCE_SEARCH_HOST", env.VITE_ZOVA_SOURCE_SEARCH_HOST);
  const sourceSearchName = (env.VITE_ZOVA_SOURCE_SEARCH_NAME ?? "").trim();
  if (sourceSearch !== "" && sourceSearchName === "") {
    throw new Error("VITE_ZOVA_SOURCE_SEARCH_NAME must name the source-search site when VITE_ZOVA_SOURCE_SEARCH_HOST is set");
  }
  const controlCharacter = (ch: string) => ch.charCodeAt(0) < 0x20 || ch.charCodeAt(0) === 0x7f;
  if ([...sourceSearchName].some(controlCharacter) || [...sourceSearchName].length > 40) {
    throw new Error("VITE_ZOVA_SOURCE_SEARCH_NAME must be one line of at most 40 characters");
  }
  return {
    steamStore: checkHost("VITE_ZOVA_STEAM_STORE_HOST", env.VITE_ZOVA_STEAM_STORE_HOST, DEFAULT_STEAM_STORE_HOST),
    sourceSearch,
    sourceSearchName: sourceSearch === "" ? "" : sourceSearchName,
  };
}

/** The source-search site the test builds link to (the fake server's loopback has none). */
export const TEST_SOURCE_SEARCH = { VITE_ZOVA_SOURCE_SEARCH_HOST: "sources.zova.test", VITE_ZOVA_SOURCE_SEARCH_NAME: "Test Sources" };

/** The API's base address as the page uses it (src/shared/api/config.ts): the origin and "/api/v1". */
export function buildApiBaseUrl(env: Record<string, string | undefined>): string {
  return `${buildOrigins(env).api}/api/v1`;
}

/** Where index.html's inline start-up script takes the API's base address (a JS string). */
export const API_BASE_URL_MARK = '"%ZOVA_API_BASE_URL%"';

/**
 * index.html with the build settings its inline start-up script reads written in. The program
 * carries that script's hash, taken from the built file, so the value is fixed at build time.
 */
export function inlineBuildSettings(html: string, env: Record<string, string | undefined>): string {
  if (!html.includes(API_BASE_URL_MARK)) throw new Error("index.html has no place for the API address");
  // A checked origin holds no quote or "<"; escaped anyway, it can never close the script.
  const url = JSON.stringify(buildApiBaseUrl(env)).replaceAll("<", "\\u003c");
  return html.replaceAll(API_BASE_URL_MARK, url);
}

/** Every build setting the page reads, checked, as Vite `define` entries. */
export function buildDefines(env: Record<string, string | undefined>): Record<string, string> {
  const origins = buildOrigins(env);
  const hosts = buildHosts(env);
  return {
    "import.meta.env.VITE_ZOVA_API_BASE_URL": JSON.stringify(origins.api),
    "import.meta.env.VITE_ZOVA_WEB_ORIGIN": JSON.stringify(origins.web),
    "import.meta.env.VITE_ZOVA_STEAM_STORE_HOST": JSON.stringify(hosts.steamStore),
    "import.meta.env.VITE_ZOVA_SOURCE_SEARCH_HOST": JSON.stringify(hosts.sourceSearch),
    "import.meta.env.VITE_ZOVA_SOURCE_SEARCH_NAME": JSON.stringify(hosts.sourceSearchName),
  };
}
