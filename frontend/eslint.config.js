import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The parts the launcher page's first view does not show (src/launcher/frame/deferred.tsx): only
// that file loads them, lazily; a static import anywhere else puts them back in the first chunk.
// Type imports are erased and stay allowed.
const DEFERRED = ["DiscoverView", "StorefrontPage", "AccountPanel", "SettingsView", "SteamView", "SteamViews", "adding", "dialogs"];

export default defineConfig(
  { ignores: ["dist/", "test-results/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    rules: {
      "@typescript-eslint/no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: `(^|/)(${DEFERRED.join("|")})$`,
              allowTypeImports: true,
              message: "A deferred part is imported only lazily, from frame/deferred.tsx.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ["test/**", "*.{js,ts,mjs}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
