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
    // Flows run against a real local server and render the whole frame: on a loaded two-core
    // machine one can take several seconds.
    testTimeout: 30_000,
    projects: [
      {
        extends: true,
        test: {
          name: "shell",
          environment: "jsdom",
          include: ["test/unit/shell/**/*.test.{ts,tsx}"],
          setupFiles: ["test/bridge-double.js", "test/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "browser",
          environment: "jsdom",
          include: ["test/unit/browser/**/*.test.{ts,tsx}"],
          setupFiles: ["test/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "node",
          environment: "node",
          include: ["test/unit/node/**/*.test.ts"],
        },
      },
    ],
  },
});
