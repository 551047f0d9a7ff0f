import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider, onlineManager } from "@tanstack/react-query";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { OverlayPage } from "../../../src/overlay/Overlay";
import { createApiClient } from "../../../src/shared/api/client";
import { ApiClientContext } from "../../../src/shared/api/context";
import type { OverlayGame } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;
const START = Date.UTC(2026, 0, 5, 14, 30, 0);
const startedAgo = (seconds: number) => START / 1000 - seconds;

function game(id: string, title: string, more: Partial<OverlayGame> = {}): OverlayGame {
  return { id, title, steamAppId: null, startedAt: startedAgo(3725), phase: "playing", ...more };
}

const fake = fakeServerForFile();

// The running-games list stays unknown unless a test sends it, so the context decides.
function renderOverlay(context: unknown = { game: null, shortcut: null, canConfigureShortcut: false }) {
  if (context !== "scripted") double.answer("game_overlay_context", { value: context });
  double.answer("game_sessions", { never: true });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <StrictMode>
      <ApiClientContext.Provider value={createApiClient(fake.server.apiBaseUrl, fake.server.origin)}>
        <QueryClientProvider client={client}>
          <OverlayPage />
        </QueryClientProvider>
      </ApiClientContext.Provider>
    </StrictMode>,
  );
}

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const sessionTime = () => document.querySelector(".game-overlay-session time");

describe("the overlay page under fake timers", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(START);
  });

  it("shows the session time and the clock, ticking each second; a future start shows zero", async () => {
    renderOverlay({ game: game("g1", "Neon Drift"), shortcut: null, canConfigureShortcut: false });
    await tick();
    expect(screen.getByRole("heading", { level: 1, name: "Neon Drift" })).toBeInTheDocument();
    expect(sessionTime()).toHaveTextContent("01:02:05");
    expect(sessionTime()).toHaveAttribute("datetime", "PT3725S");
    expect(document.querySelector(".game-overlay-clock time")).toHaveTextContent("2:30 PM");
    expect(document.querySelector(".game-overlay-clock time")).toHaveAttribute("datetime", "2026-01-05T14:30:00.000Z");
    expect(screen.getByText("Mon, Jan 5")).toBeInTheDocument();
    await tick(2000);
    expect(sessionTime()).toHaveTextContent("01:02:07");
    // Hours do not wrap at a day; a start in the future counts as now.
    double.emit("game-sessions-changed", [game("g2", "Long Haul", { startedAt: startedAgo(100 * 3600 + 309) })]);
    await tick();
    expect(sessionTime()).toHaveTextContent("100:05:11");
    double.emit("game-sessions-changed", [game("g3", "Later", { startedAt: startedAgo(-60) })]);
    await tick();
    expect(sessionTime()).toHaveTextContent("00:00:00");
  });

  it("prefers the running-games list over the context, and shows the newest game", async () => {
    renderOverlay({ game: game("g1", "From Context"), shortcut: null, canConfigureShortcut: false });
    await tick();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("From Context");
    double.emit("game-sessions-changed", [game("a", "Older"), game("b", "Newest")]);
    await tick();
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Newest");
    double.emit("game-sessions-changed", []);
    await tick(3000);
    expect(screen.getByRole("status")).toHaveTextContent("Launch a game from ZOVA to open its overlay.");
  });

  it("polls the context every 3 s and shows a failed read until one succeeds", async () => {
    double.answer("game_overlay_context", { error: "Window game-overlay not found" });
    renderOverlay("scripted");
    expect(screen.getByRole("status")).toHaveTextContent("Loading the current game…");
    await tick();
    expect(screen.getByRole("status")).toHaveTextContent("Could not read the current game.");
    double.answer("game_overlay_context", { value: { game: null, shortcut: null, canConfigureShortcut: false } });
    await tick(3000);
    expect(screen.getByRole("status")).toHaveTextContent("Launch a game from ZOVA to open its overlay.");
    expect(double.callsOf("game_overlay_context").length).toBeGreaterThanOrEqual(2);
  });
});

describe("closing and the shortcut", () => {
  it("closes with Escape, also while the stop dialog is open, and reports a refused close", async () => {
    double.answer("close_game_overlay", { value: null });
    renderOverlay({ game: game("g1", "Neon Drift"), shortcut: null, canConfigureShortcut: false });
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(double.callsOf("close_game_overlay")).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    double.answer("close_game_overlay", { error: "refused" });
    fireEvent.click(screen.getByRole("button", { name: "Close overlay" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Could not close the overlay.");
  });

  it.each([
    [
      "a bound shortcut",
      { shortcut: "Ctrl+Shift+F12", canConfigureShortcut: false },
      "Esc Close overlay·Ctrl+Shift+F12 Toggle overlay",
      false,
    ],
    ["a desktop that can be asked", { shortcut: null, canConfigureShortcut: true }, "Esc Close overlayEnable overlay shortcut", true],
    ["no shortcut at all", { shortcut: null, canConfigureShortcut: false }, "Esc Close overlay", false],
  ])("shows the footer for %s", async (_name, fields, text, button) => {
    renderOverlay({ game: null, ...fields });
    await screen.findByText("Launch a game from ZOVA to open its overlay.");
    expect(document.querySelector(".game-overlay-footer")).toHaveTextContent(text, { normalizeWhitespace: true });
    expect(screen.queryByRole("button", { name: "Enable overlay shortcut" }) !== null).toBe(button);
  });

  it("asks the desktop for a shortcut once at a time, then shows the bound one or the refusal", async () => {
    renderOverlay({ game: null, shortcut: null, canConfigureShortcut: true });
    let answer: (value: unknown) => void = () => undefined;
    double.answer("enable_game_overlay_shortcut", () => new Promise((resolve) => (answer = resolve)));
    fireEvent.click(await screen.findByRole("button", { name: "Enable overlay shortcut" }));
    const waiting = screen.getByRole("button", { name: "Waiting for desktop…" });
    expect(waiting).toBeDisabled();
    fireEvent.click(waiting);
    expect(double.callsOf("enable_game_overlay_shortcut")).toHaveLength(1);
    double.answer("game_overlay_context", { value: { game: null, shortcut: "Super+O", canConfigureShortcut: true } });
    answer(null);
    expect(await screen.findByText("Super+O")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /shortcut/ })).toBeNull();
  });

  it("shows a refused shortcut request and lets the user try again", async () => {
    double.answer("enable_game_overlay_shortcut", { error: "The desktop is already configuring the shortcut." });
    renderOverlay({ game: null, shortcut: null, canConfigureShortcut: true });
    fireEvent.click(await screen.findByRole("button", { name: "Enable overlay shortcut" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The desktop is already configuring the shortcut.");
    expect(screen.getByRole("button", { name: "Enable overlay shortcut" })).toBeEnabled();
  });
});

describe("achievements", () => {
  it("reads the account and the progress with a valid token only, and never shows it", async () => {
    const token = fake.server.issueToken();
    double.answer("load_account_session", { value: token });
    double.answer("read_local_game_unlocks", { value: [] });
    renderOverlay({ game: game("g1", "Neon Drift", { steamAppId: 1000 }), shortcut: null, canConfigureShortcut: false });
    const cover = (await screen.findByRole("heading", { level: 1 })).closest(".game-overlay-hero")!.querySelector("img");
    expect(cover?.getAttribute("src")).toMatch(/\/catalog\/cover\/steam(:|%3A)1000$/);
    fireEvent.click(screen.getByRole("button", { name: "View achievements" }));
    expect(screen.getByRole("button", { name: "Achievements" })).toHaveAttribute("aria-current", "page");
    expect(await screen.findByText(/unlocked on your Steam account/)).toBeInTheDocument();
    expect(fake.server.requests("steamProgress")[0].authorization).toBe(`Bearer ${token}`);
    expect(double.callsOf("load_account_session")[0].args).toEqual({ apiUrl: fake.server.apiBaseUrl });
    expect(document.body.innerHTML).not.toContain(token);
  });

  it("builds no player from a malformed token", async () => {
    double.answer("load_account_session", { value: "abc\r\nX-Injected: 1" });
    double.answer("read_local_game_unlocks", { value: [] });
    renderOverlay({ game: game("g1", "Neon Drift", { steamAppId: 1000 }), shortcut: null, canConfigureShortcut: false });
    fireEvent.click(await screen.findByRole("button", { name: "View achievements" }));
    expect(await screen.findByText("Global Steam unlock rates")).toBeInTheDocument();
    expect(screen.queryByText(/Steam progress|Steam account|personal unlocks/)).toBeNull();
    expect(fake.server.requests("steamProgress")).toHaveLength(0);
  });

  it("for a game without a Steam app id: no cover, no account read, only the local unlocks, also offline", async () => {
    onlineManager.setOnline(false);
    double.answer("read_local_game_unlocks", { value: [{ id: "first", name: "First steps", unlockedAt: 1_700_000_000 }] });
    renderOverlay({ game: game("g1", "Homebrew"), shortcut: null, canConfigureShortcut: false });
    fireEvent.click(await screen.findByRole("button", { name: "Achievements" }));
    expect(await screen.findByText("First steps")).toBeInTheDocument();
    expect(document.querySelector(".game-overlay-hero img")).toBeNull();
    expect(screen.queryByText(/Global Steam unlock rates/)).toBeNull();
    expect(double.callsOf("load_account_session")).toHaveLength(0);
    expect(double.callsOf("game_overlay_context").length).toBeGreaterThan(0);
    onlineManager.setOnline(true);
  });
});
