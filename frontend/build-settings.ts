// The API origin and the web-site origin are baked into the page at build time.
// A plain-http origin is accepted only on the loopback interface, so the bearer
// token never crosses a network in the clear.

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
