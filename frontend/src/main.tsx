import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import type { FirstView } from "./shared/firstView";

// Start-up marks (read by bench/shell_startup.py): the entry module running, the page's module loaded.
performance.mark("zova:entry");

// The page is chosen once, from the address at load time; a later hash change does nothing.
const isOverlay = window.location.hash === "#game-overlay";

// Each page is a chunk of its own, loaded before the first render: the root has no Suspense
// boundary, so React never holds the page's first commit back behind a fallback.
const page: Promise<{ default: ComponentType<FirstView> }> = isOverlay ? import("./overlay/Overlay") : import("./launcher/App");

// The launcher's first render waits for the library that index.html asked for (it is answered
// while the modules load), so that the first frame shows the library, not its loading state and then
// the library in a second layout and paint. The answer stays where it is for the library's own first
// read; a failure, or no answer within a second, leaves the library to load as usual.
const LIBRARY_WAIT_MS = 1000;
const firstGames = (): Promise<unknown> =>
  isOverlay
    ? Promise.resolve(undefined)
    : Promise.race([
        window.__ZOVA_EARLY__?.list_games?.answer.catch(() => undefined),
        new Promise((done) => setTimeout(done, LIBRARY_WAIT_MS)),
      ]);

void Promise.all([page, firstGames()]).then(([{ default: Page }, games]) => {
  performance.mark("zova:page module");
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Page first={{ games }} />
    </StrictMode>,
  );
});
