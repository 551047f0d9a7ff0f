import "@testing-library/jest-dom/vitest";
import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { stretchLimits } from "../src/shared/api/client";

// Waits cover real requests to the fake server and end as soon as what they wait for shows: the
// limit only bounds a hang (a loaded machine needs far more than the default second).
configure({ asyncUtilTimeout: 60_000 });
// The page's own request limits (5 to 60 s) stretched for the same reason, ten times or by
// ZOVA_TEST_TIME_SCALE when that is more. A test of a limit itself sets them back with stretchLimits(1).
stretchLimits(Math.max(10, Number(process.env.ZOVA_TEST_TIME_SCALE) || 0));

// jsdom lacks these; layout-bound behaviour is tested in Chromium instead.
if (!HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}

if (!("ResizeObserver" in globalThis)) {
  class ResizeObserverStub {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = ResizeObserverStub;
}

/** Every window.scrollTo call, as [x, y]. */
export const scrollCalls: Array<[number, number]> = [];
window.scrollTo = ((x: number | ScrollToOptions, y?: number) => {
  if (typeof x === "object") scrollCalls.push([x.left ?? 0, x.top ?? 0]);
  else scrollCalls.push([x, y ?? 0]);
}) as typeof window.scrollTo;

afterEach(() => {
  cleanup();
  scrollCalls.length = 0;
  vi.useRealTimers();
  window.__ZOVA_DOUBLE__?.reset();
  try {
    window.sessionStorage.clear();
  } catch {
    // ignore
  }
});

/** Every element scrollIntoView was called on, with its options. */
export const scrolledIntoView: Array<{ element: Element; options: unknown }> = [];
Element.prototype.scrollIntoView = function scrollIntoView(this: Element, options?: unknown) {
  scrolledIntoView.push({ element: this, options });
};
afterEach(() => {
  scrolledIntoView.length = 0;
});
