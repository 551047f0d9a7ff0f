import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { buildOrigins } from "./build-settings.ts";

const origins = buildOrigins(process.env);

// Three projects: "shell" runs with the bridge double installed before any import,
// "browser" runs as a plain browser page (no shell globals), "node" holds build and server checks.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@icons": fileURLToPath(new URL("../icons", import.meta.url)) } },
  define: {
    "import.meta.env.VITE_ZOVA_API_BASE_URL": JSON.stringify(origins.api),
    "import.meta.env.VITE_ZOVA_WEB_ORIGIN": JSON.stringify(origins.web),
  },
  test: {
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
