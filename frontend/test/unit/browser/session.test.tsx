import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SESSION_STORAGE_KEY, useAccountSession } from "../../../src/launcher/common/accountSession";
import { inDesktopShell, invokeCommand } from "../../../src/shared/bridge/bridge";
import { cacheThrough } from "../../../src/shared/api/cache";

const TOKEN = "t".repeat(43);

afterEach(() => vi.restoreAllMocks());

describe("outside the desktop shell", () => {
  it("calls nothing native", async () => {
    expect(inDesktopShell).toBe(false);
    expect(window.__ZOVA_IPC__).toBeUndefined();
    await expect(invokeCommand("list_games")).rejects.toThrow("only inside the ZOVA desktop app");
    await expect(cacheThrough("x", "k", async () => 5)).resolves.toBe(5);
    await expect(cacheThrough("x", "k", () => Promise.reject(new Error("offline")))).rejects.toThrow("offline");
  });

  it("keeps the token in session storage, valid tokens only", () => {
    sessionStorage.setItem(SESSION_STORAGE_KEY, TOKEN);
    const { result, unmount } = renderHook(() => useAccountSession("https://api.zova.example/api/v1"));
    expect(result.current.restoring).toBe(false);
    expect(result.current.token).toBe(TOKEN);
    act(() => result.current.setSession(null));
    expect(sessionStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    act(() => result.current.setSession("fresh"));
    expect(sessionStorage.getItem(SESSION_STORAGE_KEY)).toBe("fresh");
    unmount();

    sessionStorage.setItem(SESSION_STORAGE_KEY, "two words");
    expect(renderHook(() => useAccountSession("x")).result.current.token).toBeNull();
  });

  it("treats a session storage that throws as empty", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    const { result } = renderHook(() => useAccountSession("x"));
    expect(result.current.token).toBeNull();
    act(() => result.current.setSession("kept-in-memory"));
    expect(result.current.token).toBe("kept-in-memory");
  });
});
