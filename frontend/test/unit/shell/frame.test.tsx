import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { LauncherFrame } from "../../../src/launcher/frame/LauncherFrame";
import { backLabel } from "../../../src/launcher/frame/navigation";
import { createApiClient } from "../../../src/shared/api/client";
import type { CatalogGame } from "../../../src/shared/api/types";
import { Providers } from "../helpers";
import { scrollCalls } from "../../setup";

const double = window.__ZOVA_DOUBLE__!;
const fake = fakeServerForFile();

function renderFrame() {
  const client = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
  return render(
    <Providers client={client}>
      <LauncherFrame />
    </Providers>,
  );
}

function nav() {
  return within(screen.getByRole("navigation", { name: "Launcher" }));
}

function browsing() {
  return double.callsOf("set_discord_browsing").map((call) => call.args.activity);
}

describe("Discord reports", () => {
  it("reports the activity at start and whenever it changes, not when it stays the same", async () => {
    const token = fake.server.issueToken();
    fake.server.set("steam", { connection: { steamId: "7656" } });
    double.answer("load_account_session", { value: token });
    renderFrame();
    await waitFor(() => expect(browsing()).toEqual(["library"]));
    await nav().findByRole("button", { name: "Steam Store" });
    fireEvent.click(nav().getByRole("button", { name: "Discover" }));
    fireEvent.click(nav().getByRole("button", { name: "Steam Store" }));
    fireEvent.click(nav().getByRole("button", { name: "Wishlist" }));
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    await waitFor(() => expect(browsing()).toEqual(["library", "discover", "launcher", "profile"]));
  });

  it.each([
    ["the health answer's application id", { discordApplicationId: "998877" }, "998877"],
    ["null when the answer has none", {}, null],
    ["null when the id is not text", { discordApplicationId: 42 }, null],
  ])("sends %s", async (_name, answer, id) => {
    fake.server.set("health", answer);
    renderFrame();
    await screen.findByRole("button", { name: "API connected" });
    expect(double.callsOf("set_discord_application").map((c) => c.args)).toEqual([{ applicationId: id }]);
  });

  it("sends nothing after a failed first health call, and a refused report becomes an error notice", async () => {
    fake.server.fail("health", { status: 503, times: 1 });
    double.answer("set_discord_application", { error: "Discord is not running" });
    renderFrame();
    await screen.findByRole("button", { name: "API offline" });
    expect(double.callsOf("set_discord_application")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "API offline" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Discord is not running");
    expect(screen.getByRole("button", { name: "API connected" })).toBeInTheDocument();
  });
});

describe("navigation", () => {
  it("closes an open storefront page from Discover without switching views", async () => {
    renderFrame();
    fireEvent.click(nav().getByRole("button", { name: "Discover" }));
    const search = screen.getByRole("searchbox", { name: "Search catalog" });
    fireEvent.change(search, { target: { value: "Neon" } });
    fireEvent.click(await screen.findByRole("button", { name: /Neon Drift/ }));
    expect(await screen.findByRole("heading", { name: "Neon Drift" })).toBeInTheDocument();
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(screen.getByRole("button", { name: "Back to Discover" })).toBeInTheDocument();

    fireEvent.click(nav().getByRole("button", { name: "Discover" }));
    expect(screen.getByRole("searchbox", { name: "Search catalog" })).toHaveValue("Neon");
    fireEvent.click(nav().getByRole("button", { name: "Discover" }));
    expect(screen.getByRole("searchbox", { name: "Search catalog" })).toHaveValue("");
    expect(scrollCalls.at(-1)).toEqual([0, 0]);
  });

  it("shows the notice, dismisses it, and clears it on a view switch", async () => {
    double.answer("open_game_overlay", { error: "No game is running." });
    renderFrame();
    fireEvent.click(nav().getByRole("button", { name: "Game overlay" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("No game is running.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss message" }));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(nav().getByRole("button", { name: "Game overlay" }));
    await screen.findByRole("alert");
    fireEvent.click(nav().getByRole("button", { name: "Wishlist" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("collapses and expands the sidebar", () => {
    const { container } = renderFrame();
    fireEvent.click(screen.getByRole("button", { name: "Collapse navigation" }));
    expect(container.querySelector(".launcher")).toHaveClass("compact");
    fireEvent.click(screen.getByRole("button", { name: "Expand navigation" }));
    expect(container.querySelector(".launcher")).not.toHaveClass("compact");
  });

  it.each([
    ["library", null, "Back to Library"],
    ["providers", null, "Back to Discover"],
    ["wishlist", null, "Back to Wishlist"],
    ["steamStore", null, "Back to Steam Store"],
    ["profile", null, "Back to Profile"],
    ["wishlist", { id: "steam:1", title: "DLC", contentType: "dlc" }, "Back to DLC"],
    ["providers", { id: "steam:2", title: "Base" }, "Back to game"],
  ] as const)("labels the back button in %s with parent %j", (view, parent, label) => {
    expect(backLabel(view, parent as CatalogGame | null)).toBe(label);
  });
});

describe("Ctrl+K", () => {
  it.each([
    ["Ctrl+K in the Library", "library", { ctrlKey: true, key: "k" }, true],
    ["Meta+K with Caps Lock", "library", { metaKey: true, key: "K" }, true],
    ["K alone", "library", { key: "k" }, false],
    ["Ctrl+K in the Profile view", "profile", { ctrlKey: true, key: "k" }, false],
  ])("%s", (_name, view, keys, focuses) => {
    renderFrame();
    if (view === "profile") fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    const event = new KeyboardEvent("keydown", { ...keys, bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(focuses);
    if (focuses) expect(screen.getByRole("searchbox")).toHaveFocus();
  });
});

it("leaves Ctrl+K alone while a storefront page is open", async () => {
  renderFrame();
  fireEvent.click(nav().getByRole("button", { name: "Discover" }));
  fireEvent.click(await screen.findByRole("button", { name: /Neon Drift/ }));
  await screen.findByRole("heading", { name: "Neon Drift" });
  const event = new KeyboardEvent("keydown", { ctrlKey: true, key: "k", bubbles: true, cancelable: true });
  window.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(false);
});

describe("the account area", () => {
  it("shows the restore state, then the sign-in panel, and the Steam tab only while signed in", async () => {
    let release: (value: unknown) => void = () => undefined;
    double.answer("load_account_session", () => new Promise((resolve) => (release = resolve)));
    renderFrame();
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    expect(screen.getByRole("status")).toHaveTextContent("Restoring your sign-in…");
    const tabs = within(screen.getByRole("navigation", { name: "Profile sections" }));
    expect(tabs.getAllByRole("button").map((b) => b.textContent?.trim())).toEqual(["Account", "Settings"]);
    release(fake.server.issueToken());
    expect(await tabs.findByRole("button", { name: "Steam & stats" })).toBeInTheDocument();
    fireEvent.click(await screen.findByRole("button", { name: "Sign out" }));
    expect(await screen.findByRole("button", { name: /Sign in with browser/ })).toBeInTheDocument();
    expect(double.callsOf("save_account_session").at(-1)?.args.token).toBeNull();
  });

  it("signs out when the Steam connection refuses the token", async () => {
    const token = fake.server.issueToken();
    fake.server.fail("steam", { status: 401, times: 1 });
    double.answer("load_account_session", { value: token });
    renderFrame();
    await waitFor(() =>
      expect(double.callsOf("save_account_session").map((c) => c.args)).toEqual([
        { apiUrl: fake.server.apiBaseUrl, token: null, previousToken: token },
      ]),
    );
    expect(fake.server.requests("steam")).toHaveLength(1);
  });

  it("retries a Steam connection failing with 503 twice", async () => {
    const token = fake.server.issueToken();
    fake.server.fail("steam", { status: 503, times: 3 });
    double.answer("load_account_session", { value: token });
    renderFrame();
    await waitFor(() => expect(fake.server.requests("steam")).toHaveLength(3));
    expect(double.callsOf("save_account_session")).toHaveLength(0);
  });
});
