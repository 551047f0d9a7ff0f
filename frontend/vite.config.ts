import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { buildDefines, inlineBuildSettings } from "./build-settings.ts";

const defines = buildDefines(process.env);

// The program's icons live in ../icons: the page shows the same files as the window and the tray.
const icons = fileURLToPath(new URL("../icons", import.meta.url));

// index.html links the document icon as "../icons/…": the build resolves that itself, the dev
// server reaches files outside its root only through /@fs/.
const devIconLink: Plugin = {
  name: "zova-dev-icon-link",
  apply: "serve",
  transformIndexHtml: (html) => html.replaceAll('href="../icons/', `href="/@fs${icons}/`),
};

// The inline start-up script of index.html reads the API's address, written in here.
const inlineSettings: Plugin = {
  name: "zova-inline-settings",
  transformIndexHtml: { order: "pre", handler: (html) => inlineBuildSettings(html, process.env) },
};

export default defineConfig({
  base: "./",
  plugins: [react(), devIconLink, inlineSettings],
  resolve: { alias: { "@icons": icons } },
  define: defines,
  server: { host: "127.0.0.1", port: 1420, strictPort: true, fs: { allow: [".", icons] } },
  build: {
    manifest: true,
    target: "es2022",
    // The icons stay files of their own, byte for byte the program's, never inlined data URLs.
    assetsInlineLimit: (file) => (file.startsWith(icons + "/") ? false : undefined),
  },
});
