import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { buildOrigins, checkOrigin } from "../../../build-settings";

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
