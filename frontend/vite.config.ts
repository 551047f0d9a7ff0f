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

// The first view's files, asked for while index.html is read instead of one after another: the
// Latin faces of the three families (the first text of either page is Latin; the other subsets
// stay on demand, as their ranges ask) and the logo, and on the launcher page (through index.html's early
// script) the launcher's chunk with the modules it imports and its style sheets, which the entry
// module would otherwise ask for only once it has run.
const FIRST_FILES_MARK = "[/* first view files */]";
const FIRST_FACES = /^(inter|space-grotesk|jetbrains-mono)-latin-wght-normal-[\w-]+\.woff2$/;
const firstViewFiles: Plugin = {
  name: "zova-first-view-files",
  transformIndexHtml: {
    order: "post",
    handler: (html, { bundle }) => {
      if (!html.includes(FIRST_FILES_MARK)) throw new Error("index.html has no place for the first view's files");
      // The dev server serves modules one by one: nothing to ask for ahead.
      if (!bundle) return html.replace(FIRST_FILES_MARK, "[]");
      const faces = Object.keys(bundle).filter((file) => FIRST_FACES.test(file.slice(file.lastIndexOf("/") + 1)));
      if (faces.length !== 3) throw new Error(`expected the three Latin faces, found ${faces.join(", ")}`);
      // The logo both pages show at the top of their first view.
      const logo = Object.keys(bundle).find((file) => /(^|\/)128x128-[\w-]+\.png$/.test(file));
      if (!logo) throw new Error("no logo in the build");
      const launcher = Object.values(bundle).find(
        (item) => item.type === "chunk" && item.facadeModuleId?.endsWith("/src/launcher/App.tsx"),
      );
      if (!launcher || launcher.type !== "chunk") throw new Error("no launcher chunk in the build");
      const scripts: string[] = [];
      const sheets: string[] = [];
      const visit = (file: string) => {
        const chunk = bundle[file];
        if (!chunk || chunk.type !== "chunk" || chunk.isEntry || scripts.includes(file)) return;
        scripts.push(file);
        chunk.imports.forEach(visit);
        for (const sheet of chunk.viteMetadata?.importedCss ?? []) if (!sheets.includes(sheet)) sheets.push(sheet);
      };
      visit(launcher.fileName);
      // The sheets come out in the order the launcher chunk's loader adds them: its imports' first.
      const files = [...sheets.map((file) => ["stylesheet", file]), ...scripts.map((file) => ["modulepreload", file])];
      return {
        html: html.replace(FIRST_FILES_MARK, JSON.stringify(files).replaceAll("<", "\\u003c")),
        tags: [
          ...faces.map((file) => ({
            tag: "link",
            attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `./${file}` },
            injectTo: "head" as const,
          })),
          { tag: "link", attrs: { rel: "preload", as: "image", href: `./${logo}` }, injectTo: "head" as const },
        ],
      };
    },
  },
};

export default defineConfig({
  base: "./",
  plugins: [react(), devIconLink, inlineSettings, firstViewFiles],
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
