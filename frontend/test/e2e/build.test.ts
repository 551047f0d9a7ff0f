import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, inject, it } from "vitest";

const dist = process.env.ZOVA_E2E_DIST!;
// The API origin the page was built for (the page server points it at the test's API).
const builtFor = (process.env.ZOVA_E2E_ORIGINS ?? "").split(/\s+/)[0];

describe("the built page", () => {
  it("is one document with module scripts, the one early inline script and no style", async () => {
    const html = readFileSync(path.join(dist, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>ZOVA Launcher<\/title>/);
    expect(html).toMatch(/<link rel="icon" type="image\/png" href="\.\/assets\/[^"]+\.png"/);
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[^"]+\.js"><\/script>/);
    // Besides the module, only the attribute-less early script whose hash the program carries.
    expect(html.match(/<script/g)).toHaveLength(2);
    expect(html.match(/<script>/g)).toHaveLength(1);
    expect(html).toMatch(/<script>[\s\S]*__ZOVA_EARLY__[\s\S]*<\/script>/);
    // The account session's question carries the API address the page is built for.
    expect(html).toContain(`["load_account_session", { apiUrl: "${builtFor}/api/v1" }]`);
    // As served to the browser, it asks this run's API.
    const served = await (await fetch(`${inject("pageOrigin")}/`)).text();
    expect(served).toContain(`["load_account_session", { apiUrl: "${inject("apiOrigin")}/api/v1" }]`);
    expect(html).not.toMatch(/<style/);
    expect(html).toMatch(/<div id="root"><\/div>/);
  });

  it("asks for the first view's files ahead: the three Latin faces, the logo, and the launcher's chunk with its imports and sheets", () => {
    const html = readFileSync(path.join(dist, "index.html"), "utf8");
    const manifest = JSON.parse(readFileSync(path.join(dist, ".vite", "manifest.json"), "utf8")) as Record<
      string,
      { file: string; imports?: string[]; css?: string[] }
    >;
    const preloads = [...html.matchAll(/<link rel="preload" as="font" type="font\/woff2" crossorigin="" href="\.\/assets\/([^"]+)">/g)].map(
      (m) => m[1],
    );
    expect(preloads.map((file) => file.replace(/-wght-normal-.*/, "")).sort()).toEqual([
      "inter-latin",
      "jetbrains-mono-latin",
      "space-grotesk-latin",
    ]);
    for (const file of preloads) expect(readdirSync(path.join(dist, "assets"))).toContain(file);
    expect(html).toMatch(/<link rel="preload" as="image" href="\.\/assets\/128x128-[^"]+\.png">/);
    // In the early script (so never on the overlay page): sheets in the order the chunk's loader adds them.
    const listed = JSON.parse(html.match(/(\[\["stylesheet".*?\]\])\.forEach/)![1]) as Array<[string, string]>;
    const app = manifest["src/launcher/App.tsx"];
    const shared = (app.imports ?? []).filter((key) => key !== "index.html").map((key) => manifest[key]);
    expect(
      listed
        .filter(([rel]) => rel === "modulepreload")
        .map(([, file]) => file)
        .sort(),
    ).toEqual([app.file, ...shared.map((chunk) => chunk.file)].sort());
    expect(listed.filter(([rel]) => rel === "stylesheet").map(([, file]) => file)).toEqual([
      ...shared.flatMap((chunk) => chunk.css ?? []),
      ...(app.css ?? []),
    ]);
  });

  it("keeps the launcher page out of the overlay page's imports", () => {
    const manifest = JSON.parse(readFileSync(path.join(dist, ".vite", "manifest.json"), "utf8")) as Record<
      string,
      { file: string; imports?: string[] }
    >;
    const overlay = manifest["src/overlay/Overlay.tsx"];
    const app = manifest["src/launcher/App.tsx"];
    expect(overlay.file).toMatch(/^assets\/Overlay-/);
    const reachable = new Set<string>();
    const walk = (key: string) => {
      for (const next of manifest[key]?.imports ?? []) {
        if (reachable.has(next)) continue;
        reachable.add(next);
        walk(next);
      }
    };
    walk("src/overlay/Overlay.tsx");
    expect(reachable.has("src/launcher/App.tsx")).toBe(false);
    expect([...reachable].map((key) => manifest[key].file)).not.toContain(app.file);
  });

  it("keeps the views and dialogs the first view does not show out of its chunks, each loaded on demand", () => {
    const manifest = JSON.parse(readFileSync(path.join(dist, ".vite", "manifest.json"), "utf8")) as Record<
      string,
      { file: string; imports?: string[]; dynamicImports?: string[]; css?: string[] }
    >;
    // The first view: the entry of index.html and the launcher page it loads before the first render.
    const firstView = new Set<string>();
    const walk = (key: string) => {
      if (firstView.has(key)) return;
      firstView.add(key);
      for (const next of manifest[key].imports ?? []) walk(next);
    };
    walk("index.html");
    walk("src/launcher/App.tsx");
    const firstFiles = new Set([...firstView].flatMap((key) => [manifest[key].file, ...(manifest[key].css ?? [])]));
    const loadedLater = new Set([...firstView].flatMap((key) => manifest[key].dynamicImports ?? []));
    const deferred = [
      "src/launcher/discover/DiscoverView.tsx",
      "src/launcher/game/StorefrontPage.tsx",
      "src/launcher/profile/AccountPanel.tsx",
      "src/launcher/settings/SettingsView.tsx",
      "src/launcher/steam/SteamView.tsx",
      "src/launcher/steam/SteamViews.tsx",
      "src/launcher/library/adding.tsx",
      "src/launcher/library/dialogs.tsx",
    ];
    for (const key of deferred) {
      expect(manifest[key], key).toBeDefined();
      expect(firstFiles.has(manifest[key].file), key).toBe(false);
      expect(loadedLater.has(key), key).toBe(true);
    }
    // The views' own style sheets come with them.
    for (const sheet of ["AccountPanel", "SettingsView"])
      expect(
        [...firstFiles].some((file) => file.includes(`/${sheet}-`)),
        sheet,
      ).toBe(false);
  });

  it("carries the three variable fonts as WOFF2 files split by subset", () => {
    const fonts = readdirSync(path.join(dist, "assets"))
      .filter((name) => name.endsWith(".woff2"))
      .map((name) => name.replace(/-[\w-]{8}\.woff2$/, ""))
      .sort();
    expect(fonts).toEqual([
      "inter-cyrillic-ext-wght-normal",
      "inter-cyrillic-wght-normal",
      "inter-greek-ext-wght-normal",
      "inter-greek-wght-normal",
      "inter-latin-ext-wght-normal",
      "inter-latin-wght-normal",
      "inter-vietnamese-wght-normal",
      "jetbrains-mono-cyrillic-wght-normal",
      "jetbrains-mono-greek-wght-normal",
      "jetbrains-mono-latin-ext-wght-normal",
      "jetbrains-mono-latin-wght-normal",
      "jetbrains-mono-vietnamese-wght-normal",
      "space-grotesk-latin-ext-wght-normal",
      "space-grotesk-latin-wght-normal",
      "space-grotesk-vietnamese-wght-normal",
    ]);
    const sheets = readdirSync(path.join(dist, "assets")).filter((name) => name.endsWith(".css"));
    const shared = sheets
      .map((name) => readFileSync(path.join(dist, "assets", name), "utf8"))
      .filter((text) => text.includes("JetBrains Mono Variable"));
    expect(shared.some((text) => text.includes("data:font/woff2;base64,"))).toBe(true);
  });
});
