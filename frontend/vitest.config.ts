import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { TEST_SOURCE_SEARCH, buildDefines } from "./build-settings.ts";

const defines = buildDefines({ ...TEST_SOURCE_SEARCH, ...process.env });

// Three projects: "shell" runs with the bridge double installed before any import,
// "browser" runs as a plain browser page (no shell globals), "node" holds build and server checks.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@icons": fileURLToPath(new URL("../icons", import.meta.url)) } },
  define: defines,
  test: {
    // Limits that catch a hang, not a slow machine: every wait polls what it waits for, and a flow
    // that renders the whole frame against the real local server can take tens of seconds on a
    // loaded two-core machine.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // One long-lived worker per project runs all of its files, one after another. Vitest gives a
    // worker a fixed minute to start and to stop, which a fresh worker per file missed beside a
    // full load; now a run starts three. test/file-reset.ts, the first setup module of every
    // project, gives each file what a worker of its own gave it (fresh modules, a clean page). It
    // also takes a third of the CPU time: no process, jsdom or libraries loaded again per file.
    pool: "forks",
    maxWorkers: 1,
    isolate: false,
    // When a worker's stop is reported late (the default 10 s is reached under load).
    teardownTimeout: 120_000,
    projects: [
      {
        extends: true,
        test: {
          name: "shell",
          environment: "jsdom",
          include: ["test/unit/shell/**/*.test.{ts,tsx}"],
          setupFiles: ["test/file-reset.ts", "test/bridge-double.js", "test/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "jsdom",
          include: ["test/unit/browser/**/*.test.{ts,tsx}"],
          setupFiles: ["test/file-reset.ts", "test/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "node",
          environment: "node",
          include: ["test/unit/node/**/*.test.ts"],
          setupFiles: ["test/file-reset.ts"],
        },
      },
    ],
  },
});
