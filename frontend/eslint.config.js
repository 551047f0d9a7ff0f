import { readdirSync } from "node:fs";
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The parts the launcher page's first view does not show: each feature's hook declares its own
// with `deferredPart` (src/launcher/common/deferred.tsx) and loads them lazily; a static import
// anywhere puts them back in the first chunk. Type imports are erased and stay allowed.
const DEFERRED = ["DiscoverView", "StorefrontPage", "AccountPanel", "SettingsView", "SteamView", "SteamViews", "adding", "dialogs"];

// The launcher page's folders: every folder of src/launcher/ is a feature (one view or area) but
// common/, what several features use, and frame/, which places the features. A feature imports
// only its own files, common/ and shared/, never the frame; common/ imports no feature and not
// the frame; shared/ serves both pages and imports neither
// page's folders. Type imports count too: a type one feature exports for another belongs in
// common/.
const FEATURES = readdirSync(new URL("./src/launcher/", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && entry.name !== "common" && entry.name !== "frame")
  .map((entry) => entry.name);

/** A relative import into one of `folders` of src/launcher/ (or of src/ with `root`). */
function into(folders, root = "(launcher/)?") {
  return `^(\\.\\./)+${root}(${folders.join("|")})(/|$)`;
}

function boundaries(files, patterns) {
  return { files, rules: { "no-restricted-imports": ["error", { patterns }] } };
}

const MOVE_SHARED = "Move what two features use into src/launcher/common/ (or src/shared/ when both pages use it).";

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
    // No import circles, type imports and lazy imports included: a circle through a lazy part's
    // loader is still a circle between the folders.
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: { "import-x/no-cycle": ["error", { includeTypes: true }] },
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
              message: "A deferred part is imported only lazily, through deferredPart in its feature's hook.",
            },
          ],
        },
      ],
    },
  },
  ...FEATURES.map((feature) =>
    boundaries(
      [`src/launcher/${feature}/**`],
      [
        {
          regex: into(FEATURES.filter((other) => other !== feature)),
          message: `A feature does not import another feature's folder. ${MOVE_SHARED}`,
        },
        { regex: into(["frame"]), message: `A feature does not import the frame, which places it. ${MOVE_SHARED}` },
        { regex: into(["overlay"], ""), message: "The launcher page does not import the overlay page." },
      ],
    ),
  ),
  boundaries(
    ["src/launcher/common/**"],
    [
      { regex: into([...FEATURES, "frame"]), message: "launcher/common/ is below the features and the frame: it imports neither." },
      { regex: into(["overlay"], ""), message: "The launcher page does not import the overlay page." },
    ],
  ),
  boundaries(
    ["src/launcher/*", "src/launcher/frame/**"],
    [{ regex: into(["overlay"], ""), message: "The launcher page does not import the overlay page." }],
  ),
  boundaries(["src/overlay/**"], [{ regex: into(["launcher"], ""), message: "The overlay page does not import the launcher page." }]),
  boundaries(
    ["src/shared/**"],
    [{ regex: into(["launcher", "overlay"], ""), message: "shared/ serves both pages and imports neither page's folders." }],
  ),
  // Native commands are called only through native.ts, one typed function per command of the
  // native table (a test compares the two); the bridge itself keeps its own plugin calls.
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/shared/native.ts", "src/shared/bridge/bridge.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        ...[
          "ImportSpecifier[imported.name=/^(invokeCommand|takeEarlyAnswer)$/]",
          "MemberExpression[property.name=/^(invokeCommand|takeEarlyAnswer|__ZOVA_IPC__)$/]",
        ].map((selector) => ({
          selector,
          message: "Call native commands through their typed functions in src/shared/native.ts.",
        })),
      ],
    },
  },
  {
    files: ["test/**", "*.{js,ts,mjs}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
