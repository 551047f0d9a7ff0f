import { render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { channelName, installingStatus, percent, updateStatusLine, versionLine } from "../../../src/launcher/common/launcherUpdates";
import { discordStatus, runtimeOptions } from "../../../src/launcher/settings/model";
import { currentGame, formatSessionTime, sessionSeconds } from "../../../src/overlay/model";
import { SettingsView } from "../../../src/launcher/settings/SettingsView";
import Overlay from "../../../src/overlay/Overlay";
import type { LauncherUpdates } from "../../../src/launcher/common/useLauncherUpdates";
import type { UpdateCheck, OverlayGame } from "../../../src/shared/native";

describe("update texts", () => {
  it.each([
    [null, undefined],
    [{ phase: "verifying" }, undefined],
    [{ phase: "downloading", received: 5, total: null }, undefined],
    [{ phase: "downloading", received: 5, total: 0 }, undefined],
    [{ phase: "downloading", received: 999, total: 1000 }, 99],
    [{ phase: "downloading", received: 3000, total: 1000 }, 100],
  ] as const)("percent of %j is %s", (progress, expected) => {
    expect(percent(progress)).toBe(expected);
  });

  it.each([
    ["idle", null, null],
    ["error", { phase: "installing" }, null],
    ["success", { phase: "downloading", received: 1, total: 2 }, "Restarting ZOVA…"],
    ["pending", null, "Downloading update…"],
    ["pending", { phase: "downloading", received: 1, total: null }, "Downloading update…"],
    ["pending", { phase: "downloading", received: 1, total: 4 }, "Downloading update · 25%"],
    ["pending", { phase: "verifying" }, "Verifying update…"],
    ["pending", { phase: "installing" }, "Installing update…"],
  ] as const)("installing status while %s with %j", (state, progress, expected) => {
    expect(installingStatus(state, progress)).toBe(expected);
  });

  const answer = (more: Partial<UpdateCheck>): UpdateCheck => ({ channel: "public", currentVersion: "1.0.0", status: "upToDate", ...more });
  it.each([
    [{ installing: "Verifying update…", fetching: true, failed: true, answer: undefined }, "Verifying update…"],
    [{ installing: null, fetching: true, failed: true, answer: answer({}) }, "Checking for updates…"],
    [{ installing: null, fetching: false, failed: true, answer: answer({}) }, "Couldn’t check for updates. Try again."],
    [{ installing: null, fetching: false, failed: false, answer: undefined }, "Checking for updates…"],
    [
      { installing: null, fetching: false, failed: false, answer: answer({ status: "available", version: "2.0.0" }) },
      "Version 2.0.0 is available.",
    ],
    [{ installing: null, fetching: false, failed: false, answer: answer({}) }, "You’re up to date."],
    [
      {
        installing: null,
        fetching: false,
        failed: false,
        answer: answer({ status: "unavailable", reason: "The release server could not be reached." }),
      },
      "The release server could not be reached.",
    ],
  ])("status line %#", (input, expected) => {
    expect(updateStatusLine(input)).toBe(expected);
  });

  it("names the channels and leaves an unknown one out of the version line", () => {
    expect(["nightly", "beta", "public", "stable", null, "toString"].map(channelName)).toEqual([
      "Nightly",
      "Beta",
      "Public",
      undefined,
      undefined,
      undefined,
    ]);
    expect(versionLine(answer({ channel: "nightly", currentVersion: "0.1.0-alpha.4.0" }))).toBe("Nightly · Version 0.1.0-alpha.4.0");
    expect(versionLine(answer({ channel: "stable" }))).toBe("Version 1.0.0");
  });
});

describe("settings rows", () => {
  const base = { pending: undefined, stored: true, configured: true, failed: false, accepted: undefined };
  it.each([
    [{ pending: true, stored: false }, "Saving…", false],
    [{ stored: false, configured: undefined }, "Off", false],
    [{ configured: undefined }, "Checking setup…", false],
    [{ configured: false, failed: true }, "Setup needed", false],
    [{ failed: true, accepted: true }, "Status unavailable", false],
    [{ accepted: true }, "Connected", true],
    [{ accepted: false }, "Connecting…", false],
    [{}, "Connecting…", false],
  ])("Discord status for %j", (change, label, connected) => {
    const status = discordStatus({ ...base, ...change });
    expect([status.label, status.connected]).toEqual([label, connected]);
  });

  it("keeps runtimes in answer order, after None and a stale saved id", () => {
    const items = [
      { id: "proton:/p", name: "GE", kind: "proton", location: "/p", available: false },
      { id: "wine:/w", name: "Wine", kind: "wine", location: "/w", available: true },
    ];
    expect(runtimeOptions("wine:/w", items).map((o) => o.label)).toEqual(["None selected", "GE · requires umu-run", "Wine"]);
    expect(runtimeOptions("wine:/gone", []).map((o) => [o.value, o.disabled])).toEqual([
      ["", false],
      ["wine:/gone", true],
    ]);
  });
});

describe("overlay time and game", () => {
  const game = (id: string): OverlayGame => ({ id, title: id, steamAppId: null, startedAt: 100, phase: "playing" });
  it.each([
    [3725, "01:02:05"],
    [0, "00:00:00"],
    [360_309, "100:05:09"],
  ])("%i seconds read %s", (seconds, text) => {
    expect(formatSessionTime(seconds)).toBe(text);
  });

  it("counts whole seconds from the start, never below zero", () => {
    expect(sessionSeconds(105_999, 100)).toBe(5);
    expect(sessionSeconds(50_000, 100)).toBe(0);
  });

  it("takes the newest running game once the list is known, else the context's", () => {
    const context = { game: game("ctx"), shortcut: null, canConfigureShortcut: false };
    expect(currentGame(undefined, context)?.id).toBe("ctx");
    expect(currentGame([game("a"), game("b")], context)?.id).toBe("b");
    expect(currentGame([], context)).toBeNull();
  });
});

describe("outside the desktop shell", () => {
  it("Settings shows only the hint", () => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <SettingsView desktop={false} discordConfigured={undefined} onImported={() => undefined} updates={{} as LauncherUpdates} />
      </QueryClientProvider>,
    );
    expect(screen.getByText("Open the desktop launcher to manage game folders and compatibility runtimes.")).toBeInTheDocument();
    expect(screen.queryByText("Launcher updates")).toBeNull();
  });

  it("the overlay page waits for a game it cannot read", () => {
    render(<Overlay />);
    expect(screen.getByRole("status")).toHaveTextContent("Loading the current game…");
  });
});
