import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

// The fallbacks cannot be seen in an engine that mixes colours, so they are read from the sheets.
const src = path.resolve(import.meta.dirname, "../../../src");
const tokens = readFileSync(path.join(src, "shared/tokens.css"), "utf8");
const supportsAt = tokens.indexOf("@supports (color: color-mix(in srgb, red 50%, blue))");
const before = tokens.slice(0, supportsAt);
const inside = tokens.slice(supportsAt, tokens.indexOf("}\n}", supportsAt));

const COLOURS = {
  "--void": "#09090b",
  "--surface": "#111114",
  "--elevated": "#18181d",
  "--border": "#27272f",
  "--accent": "#b4ff39",
  "--text": "#f4f4f5",
  "--muted": "#85858f",
  "--danger": "#ff4757",
  "--success": "#22c55e",
  "--achievement": "#a855f7",
};

describe("theme tokens", () => {
  it("reach both pages through the shared sheet", () => {
    expect(readFileSync(path.join(src, "shared/shared.css"), "utf8")).toContain(`@import "./tokens.css";`);
    for (const page of ["launcher/App.tsx", "overlay/Overlay.tsx"]) {
      expect(readFileSync(path.join(src, page), "utf8")).toContain(`import "../shared/shared.css";`);
    }
  });

  it.each(Object.entries(COLOURS))("%s is %s", (token, value) => {
    expect(tokens).toContain(`${token}: ${value};`);
  });

  it.each([
    ["--border-strong", "border", 76, "var(--muted)"],
    ["--surface-hover", "elevated", 92, "var(--muted)"],
    ["--accent-surface", "surface", 92, "var(--accent)"],
    ["--accent-border", "border", 81, "var(--accent)"],
    ["--accent-hover", "accent", 82, "var(--text)"],
    ["--success-surface", "surface", 90, "var(--success)"],
    ["--success-border", "border", 77, "var(--success)"],
    ["--danger-surface", "surface", 88, "var(--danger)"],
    ["--danger-surface-hover", "surface", 78, "var(--danger)"],
    ["--danger-border", "border", 70, "var(--danger)"],
    ["--danger-text", "text", 60, "var(--danger)"],
    ["--backdrop", "void", 76, "transparent"],
  ])("%s falls back to --%s and mixes it %i%% with %s where supported", (token, base, share, other) => {
    expect(supportsAt).toBeGreaterThan(0);
    expect(before).toContain(`${token}: var(--${base});`);
    expect(inside).toContain(`${token}: color-mix(in srgb, var(--${base}) ${share}%, ${other});`);
  });

  it("zeroes both motion tokens under reduced motion", () => {
    expect(tokens).toMatch(/@media \(prefers-reduced-motion: reduce\) \{\s*:root \{\s*--motion-standard: 0s;\s*--motion-page: 0s;/);
  });
});
