import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The overlay page ships without the launcher page: its modules reach only overlay/ and shared/.
const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../src");

function imports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  return [...text.matchAll(/(?:import|export)\s[^;]*?from\s+["']([^"']+)["']|import\s*\(\s*["']([^"']+)["']\s*\)|import\s+["']([^"']+)["']/g)].map(
    (match) => match[1] ?? match[2] ?? match[3],
  );
}

/** Every module the overlay entry reaches through relative imports. */
function reachable(entry: string): Set<string> {
  const seen = new Set<string>();
  const visit = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    if (!/\.tsx?$/.test(file)) return;
    for (const spec of imports(file)) {
      if (!spec.startsWith(".")) continue;
      const base = path.resolve(path.dirname(file), spec);
      const found = [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts")].find((candidate) => {
        try {
          return readdirSync(path.dirname(candidate)).includes(path.basename(candidate));
        } catch {
          return false;
        }
      });
      if (found) visit(found);
    }
  };
  visit(entry);
  return seen;
}

describe("the overlay page's modules", () => {
  it("reach only overlay/ and shared/", () => {
    const files = [...reachable(path.join(src, "overlay", "Overlay.tsx"))].map((file) => path.relative(src, file));
    expect(files.length).toBeGreaterThan(5);
    expect(files.filter((file) => !file.startsWith("overlay/") && !file.startsWith("shared/"))).toEqual([]);
  });
});
