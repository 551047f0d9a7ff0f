import { defineConfig } from "vitest/config";

// Chromium tests: one fake API on a free port, one static server for the built page
// (another origin, so CORS is real; it points the page at the API). The files share the API, so they run one at a time.
export default defineConfig({
  test: {
    name: "chromium",
    environment: "node",
    include: ["test/e2e/**/*.test.ts"],
    globalSetup: ["test/e2e/global-setup.ts"],
    fileParallelism: false,
    // Limits that catch a hang, not a slow machine: every wait ends as soon as the page shows what it
    // waits for, and on a loaded two-core machine a flow that takes 10 s alone can take a minute.
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
