import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { buildOrigins } from "./build-settings.ts";

const origins = buildOrigins(process.env);

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  define: {
    "import.meta.env.VITE_ZOVA_API_BASE_URL": JSON.stringify(origins.api),
    "import.meta.env.VITE_ZOVA_WEB_ORIGIN": JSON.stringify(origins.web),
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: { manifest: true, target: "es2022" },
});
