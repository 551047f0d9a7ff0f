import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";

// The page is chosen once, from the address at load time; a later hash change does nothing.
const isOverlay = window.location.hash === "#game-overlay";

// Each page is a chunk of its own, loaded before the first render: the root has no Suspense
// boundary, so React never holds the page's first commit back behind a fallback.
const page: Promise<{ default: ComponentType }> = isOverlay ? import("./overlay/Overlay") : import("./launcher/App");

void page.then(({ default: Page }) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
});
