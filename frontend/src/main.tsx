import { StrictMode, Suspense, lazy } from "react";
import { createRoot } from "react-dom/client";

// The page is chosen once, from the address at load time; a later hash change does nothing.
const isOverlay = window.location.hash === "#game-overlay";

const Page = isOverlay ? lazy(() => import("./overlay/Overlay")) : lazy(() => import("./launcher/App"));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Suspense fallback={null}>
      <Page />
    </Suspense>
  </StrictMode>,
);
