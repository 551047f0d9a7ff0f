import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { buildHosts, buildOrigins, checkHost, checkOrigin } from "../../../build-settings";

describe("build origins", () => {
  it.each([
    ["unset gives the test origin", undefined, "http://127.0.0.1:3000"],
    ["blank gives the test origin", "  ", "http://127.0.0.1:3000"],
    ["https", "https://api.zova.example", "https://api.zova.example"],
    ["https with a port and trailing slashes", "https://api.zova.example:8443//", "https://api.zova.example:8443"],
    ["loopback http", "http://localhost:3000/", "http://localhost:3000"],
    ["IPv6 loopback http", "http://[::1]:3000", "http://[::1]:3000"],
  ])("accepts %s", (_name, value, origin) => {
    expect(checkOrigin("VITE_ZOVA_API_BASE_URL", value)).toBe(origin);
  });

  it.each([
    ["plain http off loopback", "http://api.zova.example"],
    ["plain http on a private address", "http://192.168.1.10:3000"],
    ["a look-alike of loopback", "http://127.0.0.1.example.com"],
    ["another scheme", "ftp://api.zova.example"],
    ["user information", "https://user:pw@api.zova.example"],
    ["a path", "https://api.zova.example/api/v1"],
    ["a query", "https://api.zova.example/?x=1"],
    ["a fragment", "https://api.zova.example#x"],
    ["no address at all", "api.zova.example"],
  ])("refuses %s", (_name, value) => {
    expect(() => checkOrigin("VITE_ZOVA_API_BASE_URL", value)).toThrow(/VITE_ZOVA_API_BASE_URL/);
  });

  it("checks both settings", () => {
    expect(buildOrigins({})).toEqual({ api: "http://127.0.0.1:3000", web: "http://127.0.0.1:3000" });
    expect(() => buildOrigins({ VITE_ZOVA_WEB_ORIGIN: "http://zova.example" })).toThrow(/VITE_ZOVA_WEB_ORIGIN/);
  });
});

describe("build hosts", () => {
  it.each([
    ["a host", "store.example.com", "store.example.com"],
    ["a host with a port, trimmed", " search.example:8443 ", "search.example:8443"],
    ["blank gives the fallback", "", "fallback.example"],
  ])("accepts %s", (_name, value, host) => {
    expect(checkHost("VITE_ZOVA_STEAM_STORE_HOST", value, "fallback.example")).toBe(host);
  });

  it.each([
    ["upper case", "Store.Example.com"],
    ["a scheme", "https://store.example.com"],
    ["a path", "store.example.com/app"],
    ["a glob character", "store.*.com"],
    ["a bracket", "store[1].example"],
    ["user information", "user@store.example"],
    ["an empty label", "store..example"],
    ["a leading dot", ".example.com"],
    ["white space inside", "store example.com"],
  ])("refuses %s", (_name, value) => {
    expect(() => checkHost("VITE_ZOVA_STEAM_STORE_HOST", value)).toThrow(/VITE_ZOVA_STEAM_STORE_HOST/);
  });

  it("defaults the store host, allows no search site, and needs a name with one", () => {
    expect(buildHosts({})).toEqual({ steamStore: "store.steampowered.com", sourceSearch: "", sourceSearchName: "" });
    expect(buildHosts({ VITE_ZOVA_SOURCE_SEARCH_HOST: "find.example", VITE_ZOVA_SOURCE_SEARCH_NAME: " Find " })).toEqual({
      steamStore: "store.steampowered.com",
      sourceSearch: "find.example",
      sourceSearchName: "Find",
    });
    expect(() => buildHosts({ VITE_ZOVA_SOURCE_SEARCH_HOST: "find.example" })).toThrow(/VITE_ZOVA_SOURCE_SEARCH_NAME/);
    expect(() => buildHosts({ VITE_ZOVA_SOURCE_SEARCH_HOST: "find.example", VITE_ZOVA_SOURCE_SEARCH_NAME: "a\nb" })).toThrow(/one line/);
    expect(() => buildHosts({ VITE_ZOVA_SOURCE_SEARCH_HOST: "FIND.example", VITE_ZOVA_SOURCE_SEARCH_NAME: "Find" })).toThrow(
      /SOURCE_SEARCH_HOST/,
    );
  });
});

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? sourceFiles(full) : /\.(ts|tsx)$/.test(name) ? [full] : [];
  });
}

describe("page sources", () => {
  const root = path.resolve(import.meta.dirname, "../../../src");
  const files = sourceFiles(root).map((file) => [path.relative(root, file), readFileSync(file, "utf8")] as const);

  it.each([
    ["markup from strings", /dangerouslySetInnerHTML|\.innerHTML|outerHTML\s*=|insertAdjacentHTML|document\.write/],
    ["evaluated strings", /\beval\s*\(|new Function\s*\(/],
    ["the token in a log line", /console\.\w+\([^)]*token/i],
    ["the locale passed to Intl", /navigator\.language/],
  ])("contain no %s", (_name, pattern) => {
    expect(files.filter(([, text]) => pattern.test(text)).map(([name]) => name)).toEqual([]);
  });

  it("keep the overlay page to overlay/ and shared/, and shared/ to itself", () => {
    const outside = files.flatMap(([name, text]) => {
      const area = name.split(path.sep)[0];
      if (area !== "overlay" && area !== "shared") return [];
      const allowed = area === "overlay" ? ["overlay", "shared"] : ["shared"];
      return [...text.matchAll(/(?:from|import)\s*\(?\s*"(\.[^"]*)"/g)]
        .map((match) => path.relative(root, path.resolve(root, path.dirname(name), match[1])))
        .filter((target) => !allowed.includes(target.split(path.sep)[0]))
        .map((target) => `${name} -> ${target}`);
    });
    expect(outside).toEqual([]);
  });
});
