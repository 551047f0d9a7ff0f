// Whether anybody can be watching the page move. The page is at rest while its window is hidden
// or minimised (the document is hidden), while the window does not have the focus, and while a
// game runs. The one rule for everything that moves or ticks for show:
// - the root element carries the class "at-rest" meanwhile, and the shared style sheet pauses
//   the endless CSS animations under it (a new one adds its selector to that rule: a rule for every
//   element would restyle the whole page at each change of focus); it also carries "in-front"
//   while the window is shown and focused, for status animations that keep turning in front of
//   the user while a game runs;
// - a component with its own clock or moving picture reads `useAtRest()` and stops it.
import { useSyncExternalStore } from "react";

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

const listeners = new Set<() => void>();
let gamesRunning = false;
let atRest = false;
let watching = false;

function update(): void {
  const inFront = document.visibilityState === "visible" && document.hasFocus();
  document.documentElement.classList.toggle("in-front", inFront);
  const next = gamesRunning || !inFront;
  if (next === atRest) return;
  atRest = next;
  document.documentElement.classList.toggle("at-rest", next);
  for (const listener of listeners) listener();
}

function watch(): void {
  if (watching || typeof document === "undefined") return;
  watching = true;
  window.addEventListener("focus", update);
  window.addEventListener("blur", update);
  document.addEventListener("visibilitychange", update);
  update();
}

/** Tells the rule whether a game runs (the frame passes the running-games list on). */
export function setGamesRunning(running: boolean): void {
  gamesRunning = running;
  watch();
  update();
}

function subscribe(listener: () => void): () => void {
  watch();
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** True while nobody can be watching: hidden, minimised, without focus or with a game running. */
export function useAtRest(): boolean {
  return useSyncExternalStore(
    subscribe,
    () => atRest,
    () => false,
  );
}

/** Starts following focus and visibility; the launcher page calls it once at start. */
export function watchRest(): void {
  watch();
}

function subscribeReducedMotion(onChange: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(REDUCED_MOTION);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;
}

/** True while the user prefers reduced motion (followed as the setting changes). */
export function useReducedMotion(): boolean {
  return useSyncExternalStore(subscribeReducedMotion, prefersReducedMotion, () => false);
}
