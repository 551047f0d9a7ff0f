import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClient, QueryClientProvider, onlineManager } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLauncherUpdates } from "../../../src/launcher/common/useLauncherUpdates";
import { UpdateNotice } from "../../../src/launcher/frame/UpdateNotice";
import { LauncherUpdatesPanel } from "../../../src/launcher/settings/LauncherUpdatesPanel";
import { deferred } from "../helpers";
import type { UpdateCheck } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;
const SIX_HOURS = 21_600_000;

function Harness() {
  const updates = useLauncherUpdates(true);
  return (
    <>
      <div data-testid="notice">
        <UpdateNotice updates={updates} onView={() => undefined} />
      </div>
      <LauncherUpdatesPanel updates={updates} />
    </>
  );
}

function renderUpdates() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
  return render(
    <StrictMode>
      <QueryClientProvider client={client}>
        <Harness />
      </QueryClientProvider>
    </StrictMode>,
  );
}

/** Answers each check from the list in turn (the last one repeats). */
function checksAnswer(...answers: Array<UpdateCheck | Error>) {
  let index = 0;
  double.answer("check_launcher_update", () => {
    const answer = answers[Math.min(index++, answers.length - 1)];
    if (answer instanceof Error) throw answer.message;
    return answer;
  });
}

const UP_TO_DATE: UpdateCheck = { channel: "nightly", currentVersion: "0.1.0-alpha.4.0", status: "upToDate" };
const AVAILABLE: UpdateCheck = {
  channel: "nightly",
  currentVersion: "0.1.0-alpha.4.0",
  status: "available",
  version: "0.1.0-alpha.5.0",
  notes: null,
};

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const statusLine = () => document.querySelector(".settings-update-status")?.textContent;
const notice = () => screen.getByTestId("notice").textContent;

function hide(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  document.dispatchEvent(new Event("visibilitychange", { bubbles: true }));
}

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: false }));
afterEach(() => {
  hide(false);
  onlineManager.setOnline(true);
});

describe("the launcher-update controller", () => {
  it("installs the update the first check finds, showing each phase in the panel and the notice", async () => {
    checksAnswer({ ...AVAILABLE, notes: "Fixes <b>bold</b> things\n<img src=x onerror=alert(1)>" });
    const answer = deferred<null>();
    double.answer("install_launcher_update", () => answer.promise);
    renderUpdates();
    await tick();
    const installs = double.callsOf("install_launcher_update");
    expect(installs.map((call) => call.args.version)).toEqual(["0.1.0-alpha.5.0"]);
    const id = (installs[0].args.progress as { $channel: number }).$channel;
    expect(statusLine()).toBe("Downloading update…");
    expect(notice()).toContain("Downloading update…");
    expect(screen.getByRole("progressbar", { name: "Update download" })).not.toHaveAttribute("value");
    expect(screen.getByRole("button", { name: "Update and restart" })).toBeDisabled();

    // Out of order: the second message waits for the first.
    double.sendChannel(id, 1, { phase: "downloading", received: 250, total: 1000 });
    await tick();
    expect(statusLine()).toBe("Downloading update…");
    double.sendChannel(id, 0, { phase: "downloading", received: 0, total: null });
    await tick();
    expect(statusLine()).toBe("Downloading update · 25%");
    expect(screen.getByRole("progressbar", { name: "Update download" })).toHaveAttribute("value", "25");
    double.sendChannel(id, 2, { phase: "downloading", received: 1500, total: 1000 });
    await tick();
    expect(statusLine()).toBe("Downloading update · 100%");
    double.sendChannel(id, 3, { phase: "verifying" });
    await tick();
    expect(statusLine()).toBe("Verifying update…");
    expect(screen.queryByRole("progressbar")).toBeNull();
    double.sendChannel(id, 4, { phase: "installing" });
    await tick();
    expect(notice()).toContain("Installing update…");
    answer.resolve(null);
    await tick();
    expect(statusLine()).toBe("Restarting ZOVA…");
    expect(notice()).toContain("Restarting ZOVA…");

    // The release notes stay text, and after a success no check runs again.
    const notes = document.querySelector(".settings-notes-text")!;
    expect(notes.textContent).toBe("Fixes <b>bold</b> things\n<img src=x onerror=alert(1)>");
    expect(notes.children).toHaveLength(0);
    await tick(SIX_HOURS * 2);
    expect(double.callsOf("check_launcher_update")).toHaveLength(1);
    expect(double.callsOf("install_launcher_update")).toHaveLength(1);
  });

  it("never installs by itself after a first check that found nothing, also when a later one finds an update while hidden", async () => {
    checksAnswer(UP_TO_DATE, AVAILABLE);
    renderUpdates();
    await tick();
    expect(statusLine()).toBe("You’re up to date.");
    expect(screen.getByText("Nightly · Version 0.1.0-alpha.4.0")).toBeInTheDocument();
    expect(notice()).toBe("");
    hide(true);
    await tick(SIX_HOURS);
    await tick(1000);
    expect(double.callsOf("check_launcher_update")).toHaveLength(2);
    expect(statusLine()).toBe("Version 0.1.0-alpha.5.0 is available.");
    expect(notice()).toContain("Launcher update 0.1.0-alpha.5.0 is available.");
    expect(double.callsOf("install_launcher_update")).toHaveLength(0);
    double.answer("install_launcher_update", { never: true });
    fireEvent.click(screen.getByRole("button", { name: "Update and restart" }));
    await tick();
    expect(double.callsOf("install_launcher_update").map((call) => call.args.version)).toEqual(["0.1.0-alpha.5.0"]);
  });

  it("after a failed first check, nothing installs by itself", async () => {
    checksAnswer(new Error("offline"), AVAILABLE);
    renderUpdates();
    await tick();
    expect(statusLine()).toBe("Couldn’t check for updates. Try again.");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await tick();
    expect(statusLine()).toBe("Version 0.1.0-alpha.5.0 is available.");
    expect(double.callsOf("install_launcher_update")).toHaveLength(0);
  });

  it("shows the reason of an unsupported build, no buttons, and checks no more", async () => {
    checksAnswer({ channel: null, currentVersion: "0.1.0", status: "unsupported", reason: "Updates are not configured for this build." });
    renderUpdates();
    await tick();
    expect(statusLine()).toBe("Updates are not configured for this build.");
    expect(screen.getByText("Version 0.1.0")).toBeInTheDocument();
    expect(screen.queryByRole("button")).toBeNull();
    await tick(SIX_HOURS * 2);
    expect(double.callsOf("check_launcher_update")).toHaveLength(1);
  });

  it("shows a refused install under the panel and in the notice; Check for updates clears it", async () => {
    checksAnswer(AVAILABLE);
    double.answer("install_launcher_update", { error: "Close running games before updating ZOVA." });
    renderUpdates();
    await tick();
    expect(screen.getByRole("alert")).toHaveTextContent("Close running games before updating ZOVA.");
    expect(notice()).toContain("Launcher update could not be installed.");
    expect(statusLine()).toBe("Version 0.1.0-alpha.5.0 is available.");
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await tick();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(double.callsOf("check_launcher_update")).toHaveLength(2);
    expect(double.callsOf("install_launcher_update")).toHaveLength(1);
  });

  it("checks while the engine believes it is offline", async () => {
    onlineManager.setOnline(false);
    checksAnswer(UP_TO_DATE);
    renderUpdates();
    await tick();
    expect(statusLine()).toBe("You’re up to date.");
  });
});
