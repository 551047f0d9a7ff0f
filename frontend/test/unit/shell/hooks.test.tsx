import { StrictMode } from "react";
import { renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useFileDrops, useShellEvent } from "../../../src/shared/bridge/hooks";

const double = window.__ZOVA_DOUBLE__!;

describe("subscriptions held by components", () => {
  it("keep exactly one listener under StrictMode's double effects and end with the component", async () => {
    const seen = vi.fn();
    const drops = vi.fn();
    const { unmount } = renderHook(
      () => {
        useShellEvent<string>("game-session-error", (event) => seen(event.payload));
        useFileDrops(drops);
      },
      { wrapper: StrictMode },
    );
    await waitFor(() => expect(double.listenerCount("game-session-error")).toBe(1));
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    double.emit("game-session-error", "Could not record the play session.");
    double.drag("drop", ["/tmp/a.7z"]);
    expect(seen.mock.calls).toEqual([["Could not record the play session."]]);
    expect(drops.mock.calls).toEqual([[{ type: "drop", paths: ["/tmp/a.7z"] }]]);
    unmount();
    expect(double.listenerCount()).toBe(0);
  });
});
