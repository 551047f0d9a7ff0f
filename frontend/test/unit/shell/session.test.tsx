import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SESSION_STORAGE_KEY, useAccountSession } from "../../../src/launcher/common/accountSession";
import { deferred } from "../helpers";

const double = window.__ZOVA_DOUBLE__!;
const API = "https://api.zova.example/api/v1";
const NATIVE = "n".repeat(43);
const STORED = "s".repeat(43);

function saves() {
  return double.callsOf("save_account_session").map((call) => call.args);
}

describe("restoring the sign-in", () => {
  it.each([
    ["the native store's token wins and the session entry goes", NATIVE, STORED, NATIVE, []],
    ["a session entry moves into the native store", null, STORED, STORED, [{ apiUrl: API, token: STORED, previousToken: null }]],
    ["nothing stored anywhere", null, null, null, []],
    ["a malformed session entry is ignored", null, "bad token", null, []],
  ])("%s", async (_name, native, entry, token, expectedSaves) => {
    double.answer("load_account_session", { value: native });
    if (entry !== null) sessionStorage.setItem(SESSION_STORAGE_KEY, entry);
    const { result } = renderHook(() => useAccountSession(API));
    expect(result.current.restoring).toBe(true);
    expect(result.current.token).toBeNull();
    await waitFor(() => expect(result.current.restoring).toBe(false));
    expect(result.current.token).toBe(token);
    expect(result.current.sessionError).toBe("");
    expect(sessionStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(double.callsOf("load_account_session").map((c) => c.args)).toEqual([{ apiUrl: API }]);
    expect(saves()).toEqual(expectedSaves);
  });

  it("keeps the session entry and says so when the native store cannot be read", async () => {
    double.answer("load_account_session", { error: "Could not lock the store" });
    sessionStorage.setItem(SESSION_STORAGE_KEY, STORED);
    const { result } = renderHook(() => useAccountSession(API));
    await waitFor(() => expect(result.current.restoring).toBe(false));
    expect(result.current.sessionError).toBe("Couldn’t read the saved sign-in.");
    expect(result.current.token).toBeNull();
    expect(sessionStorage.getItem(SESSION_STORAGE_KEY)).toBe(STORED);
  });

  it("does nothing when the answer comes after the frame has gone", async () => {
    const answer = deferred<unknown>();
    double.answer("load_account_session", () => answer.promise);
    sessionStorage.setItem(SESSION_STORAGE_KEY, STORED);
    const { unmount } = renderHook(() => useAccountSession(API));
    unmount();
    answer.resolve(null);
    await new Promise((r) => setTimeout(r, 10));
    expect(saves()).toEqual([]);
    expect(sessionStorage.getItem(SESSION_STORAGE_KEY)).toBe(STORED);
  });
});

describe("setSession", () => {
  it("changes the token at once and chains previousToken through the saves", async () => {
    const { result } = renderHook(() => useAccountSession(API));
    await waitFor(() => expect(result.current.restoring).toBe(false));
    double.answer("save_account_session", { never: true });
    act(() => result.current.setSession("first"));
    expect(result.current.token).toBe("first");
    act(() => result.current.setSession("second"));
    act(() => result.current.setSession(null));
    expect(result.current.token).toBeNull();
    expect(saves()).toEqual([
      { apiUrl: API, token: "first", previousToken: null },
      { apiUrl: API, token: "second", previousToken: "first" },
      { apiUrl: API, token: null, previousToken: "second" },
    ]);
  });

  it.each([
    ["setting", "tok", "Couldn’t save your sign-in on this device. You may need to sign in next time."],
    ["clearing", null, "Couldn’t remove the saved sign-in from this device."],
  ])("shows a failed save when %s", async (_name, value, text) => {
    const { result } = renderHook(() => useAccountSession(API));
    await waitFor(() => expect(result.current.restoring).toBe(false));
    double.answer("save_account_session", { error: "Invalid account token." });
    act(() => result.current.setSession(value));
    await waitFor(() => expect(result.current.sessionError).toBe(text));
    expect(result.current.token).toBe(value);
    double.answer("save_account_session", { value: null });
    act(() => result.current.setSession("other"));
    expect(result.current.sessionError).toBe("");
  });

  it("hides the failure of an older save once a newer one was made", async () => {
    const { result } = renderHook(() => useAccountSession(API));
    await waitFor(() => expect(result.current.restoring).toBe(false));
    const older = deferred<unknown>();
    double.answer("save_account_session", () => older.promise);
    act(() => result.current.setSession("older"));
    double.answer("save_account_session", { value: null });
    act(() => result.current.setSession("newer"));
    await act(async () => {
      older.reject("disk full");
      await Promise.resolve();
    });
    expect(result.current.sessionError).toBe("");
  });
});

describe("refuseToken", () => {
  it("signs out only when the refused token is still in use", async () => {
    double.answer("load_account_session", { value: NATIVE });
    const { result } = renderHook(() => useAccountSession(API));
    await waitFor(() => expect(result.current.token).toBe(NATIVE));
    act(() => result.current.setSession("newer-token"));
    act(() => result.current.refuseToken(NATIVE));
    expect(result.current.token).toBe("newer-token");
    act(() => result.current.refuseToken("newer-token"));
    expect(result.current.token).toBeNull();
    expect(saves().at(-1)).toEqual({ apiUrl: API, token: null, previousToken: "newer-token" });
  });
});
