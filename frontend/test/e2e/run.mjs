// Runs the Chromium tests: finds Debian's chromium (or ZOVA_CHROMIUM), makes sure a test
// build of the page exists, then runs Vitest on test/e2e.
//
// The page is the one ZOVA_E2E_DIST names (the native build's test page, with the API and web
// origins it bakes in ZOVA_E2E_ORIGINS), else frontend/dist, built here when it is stale. The fake
// API listens on a free port; the page server writes that origin in place of the baked ones.
//
// Without a browser it fails under CI; elsewhere it says so and exits 77, which ctest counts as
// skipped.
import { spawnSync } from "node:child_process";
import { accessSync, constants, existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const TEST_ORIGIN = "http://127.0.0.1:3000";

function findChromium() {
  const candidates = [];
  if (process.env.ZOVA_CHROMIUM) candidates.push(process.env.ZOVA_CHROMIUM);
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) if (dir) candidates.push(path.join(dir, "chromium"));
  candidates.push("/usr/bin/chromium");
  for (const candidate of candidates) {
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  return undefined;
}

function newestMtime(dir) {
  let newest = 0;
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    const info = statSync(full);
    newest = Math.max(newest, info.isDirectory() ? newestMtime(full) : info.mtimeMs);
  }
  return newest;
}

// The source-search site of the test builds: build-settings.ts TEST_SOURCE_SEARCH.
const SOURCE_SEARCH = { VITE_ZOVA_SOURCE_SEARCH_HOST: "sources.zova.test", VITE_ZOVA_SOURCE_SEARCH_NAME: "Test Sources" };

function build(outDir, origin) {
  const result = spawnSync("npm", ["run", "build", "--", "--outDir", outDir, "--emptyOutDir"], {
    cwd: root,
    stdio: "inherit",
    env: { ...process.env, ...SOURCE_SEARCH, VITE_ZOVA_API_BASE_URL: origin, VITE_ZOVA_WEB_ORIGIN: origin },
  });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function builtFor(distDir, origin) {
  const index = path.join(distDir, "index.html");
  if (!existsSync(index)) return false;
  const assets = path.join(distDir, "assets");
  const scripts = readdirSync(assets).filter((name) => name.endsWith(".js"));
  const texts = scripts.map((name) => readFileSync(path.join(assets, name), "utf8"));
  const bakesOrigin =
    texts.some((text) => text.includes(`"${origin}"`)) &&
    texts.some((text) => text.includes(`"${SOURCE_SEARCH.VITE_ZOVA_SOURCE_SEARCH_HOST}"`));
  const settings = statSync(path.join(root, "build-settings.ts")).mtimeMs;
  const sources = Math.max(
    newestMtime(path.join(root, "src")),
    newestMtime(path.join(root, "..", "icons")),
    statSync(path.join(root, "index.html")).mtimeMs,
    settings,
  );
  return bakesOrigin && statSync(index).mtimeMs >= sources;
}

const chromium = findChromium();
if (!chromium) {
  const why = "the Chromium tests need Debian's chromium (apt-get install chromium) or ZOVA_CHROMIUM; none was found.";
  if (process.env.CI) {
    console.error(`FAILED: ${why}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

let distDir = process.env.ZOVA_E2E_DIST;
let origins = (process.env.ZOVA_E2E_ORIGINS ?? "").split(/\s+/).filter(Boolean);
if (distDir) {
  if (!existsSync(path.join(distDir, "index.html"))) {
    console.error(`FAILED: ZOVA_E2E_DIST names ${distDir}, which holds no built page`);
    process.exit(1);
  }
  if (origins.length === 0) origins = [TEST_ORIGIN];
} else {
  distDir = path.join(root, "dist");
  origins = [TEST_ORIGIN];
  if (!builtFor(distDir, TEST_ORIGIN)) build(distDir, TEST_ORIGIN);
}

// A browser test that fails is run once more: on a loaded machine Chromium's first paint can
// miss a wait now and then, while a real fault fails both times.
const vitest = spawnSync("npx", ["vitest", "run", "--config", "vitest.e2e.config.ts", "--retry", "1", ...process.argv.slice(2)], {
  cwd: root,
  stdio: "inherit",
  env: {
    ...process.env,
    LC_ALL: "en_US.UTF-8",
    TZ: "UTC",
    ZOVA_CHROMIUM: chromium,
    ZOVA_E2E_DIST: distDir,
    ZOVA_E2E_ORIGINS: origins.join(" "),
  },
});
process.exit(vitest.status ?? 1);
