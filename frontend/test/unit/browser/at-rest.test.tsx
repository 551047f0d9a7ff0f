import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setGamesRunning, useAtRest, watchRest } from "../../../src/shared/atRest";

let focused = true;
let visibility: DocumentVisibilityState = "visible";
vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

function set(state: { focused: boolean; visibility: DocumentVisibilityState; games: boolean }) {
  focused = state.focused;
  visibility = state.visibility;
  setGamesRunning(state.games);
  window.dispatchEvent(new Event(state.focused ? "focus" : "blur"));
  document.dispatchEvent(new Event("visibilitychange"));
}

const root = () => document.documentElement.classList;

describe("at rest", () => {
  afterEach(() => set({ focused: true, visibility: "visible", games: false }));

  it("marks the root while nobody can watch, and in front only while shown and focused", () => {
    watchRest();
    for (const row of [
      { focused: true, visibility: "visible", games: false, rest: false, front: true },
      { focused: false, visibility: "visible", games: false, rest: true, front: false },
      { focused: true, visibility: "hidden", games: false, rest: true, front: false },
      { focused: false, visibility: "hidden", games: false, rest: true, front: false },
      { focused: true, visibility: "visible", games: true, rest: true, front: true },
      { focused: true, visibility: "visible", games: false, rest: false, front: true },
    ] as const) {
      set(row);
      expect([root().contains("at-rest"), root().contains("in-front")], JSON.stringify(row)).toEqual([row.rest, row.front]);
    }
  });

  it("tells its readers when the page comes to rest and when it wakes", () => {
    const { result } = renderHook(() => useAtRest());
    expect(result.current).toBe(false);
    act(() => set({ focused: false, visibility: "visible", games: false }));
    expect(result.current).toBe(true);
    act(() => set({ focused: true, visibility: "visible", games: false }));
    expect(result.current).toBe(false);
  });
});
