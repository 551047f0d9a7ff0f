import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { SteamView, LINK_EXPIRED } from "../../../src/launcher/steam/SteamView";
import type { ApiClient } from "../../../src/shared/api/client";
import type { SteamConnection } from "../../../src/shared/api/types";
import { renderLauncherFrame } from "../helpers";

const double = window.__ZOVA_DOUBLE__!;
const fake = fakeServerForFile();

const renderFrame = (token: string | null) => renderLauncherFrame(fake.server, token);

const nav = () => within(screen.getByRole("navigation", { name: "Launcher" }));
const tabs = () => within(screen.getByRole("navigation", { name: "Profile sections" }));

describe("the one-time Steam profile sync", () => {
  it("syncs once per token and Steam ID in the frame, and once more per opening of the Steam tab", async () => {
    const old = { steamId: "7656", profileSyncVersion: 2 };
    fake.server.set("steam", { connection: old });
    fake.server.set("syncSteam", old);
    renderFrame(fake.server.issueToken());
    await nav().findByRole("button", { name: "Steam Store" });
    expect(fake.server.requests("syncSteam")).toHaveLength(0);
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    await waitFor(() => expect(fake.server.requests("syncSteam")).toHaveLength(1));
    fireEvent.click(nav().getByRole("button", { name: "Library" }));
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    fireEvent.click(await tabs().findByRole("button", { name: "Steam & stats" }));
    await waitFor(() => expect(fake.server.requests("syncSteam")).toHaveLength(2));
    fireEvent.click(tabs().getByRole("button", { name: "Account" }));
    fireEvent.click(tabs().getByRole("button", { name: "Steam & stats" }));
    await waitFor(() => expect(fake.server.requests("syncSteam")).toHaveLength(3));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(fake.server.requests("syncSteam")).toHaveLength(3);
  });

  it("stops syncing once the connection reaches version 3", async () => {
    fake.server.set("steam", { connection: { steamId: "7656", profileSyncVersion: 2 } });
    // as the API does, a sync also brings the connection's own reads to version 3 (a read of the
    // old version answered late would otherwise ask for a sync again)
    const synced = { steamId: "7656", profileSyncVersion: 3 };
    fake.server.set("syncSteam", () => {
      fake.server.set("steam", { connection: synced });
      return synced;
    });
    // the frame's query client, as it takes in a sync's answer
    const clients = new Set<QueryClient>();
    const setQueryData = QueryClient.prototype.setQueryData;
    const stored = vi.spyOn(QueryClient.prototype, "setQueryData").mockImplementation(function (this: QueryClient, ...args) {
      clients.add(this);
      return Reflect.apply(setQueryData, this, args);
    } as typeof setQueryData);
    // the syncs sent and not yet answered (until then the server may not have counted them)
    let syncing = 0;
    const send = globalThis.fetch;
    const sends = vi.spyOn(globalThis, "fetch").mockImplementation(async (...args: Parameters<typeof fetch>) => {
      const sync = String(args[0] instanceof Request ? args[0].url : args[0]).endsWith("/accounts/steam/sync");
      if (sync) syncing++;
      try {
        return await Reflect.apply(send, globalThis, args);
      } finally {
        if (sync) syncing--;
      }
    });
    const token = fake.server.issueToken();
    renderFrame(token);
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    fireEvent.click(await tabs().findByRole("button", { name: "Steam & stats" }));
    await screen.findByText(/Steam ID 7656/);
    // both syncs may be under way for the version-2 connection; once version 3 is known, none
    // follows: the tab opens again once the frame holds version 3, every sync sent is answered,
    // and nothing more is read
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync Steam" })).not.toHaveAttribute("aria-disabled"));
    await waitFor(() => {
      expect(syncing).toBe(0);
      expect(clients.size).toBe(1);
      for (const client of clients) {
        expect(client.getQueryData<SteamConnection | null>(["steam-connection", token])?.profileSyncVersion).toBe(3);
        expect(client.isFetching({ queryKey: ["steam-connection"] })).toBe(0);
      }
    });
    stored.mockRestore();
    sends.mockRestore();
    const sent = fake.server.requests("syncSteam").length;
    expect(sent).toBeGreaterThanOrEqual(1);
    fireEvent.click(tabs().getByRole("button", { name: "Account" }));
    fireEvent.click(tabs().getByRole("button", { name: "Steam & stats" }));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(fake.server.requests("syncSteam")).toHaveLength(sent);
  });
});

describe("the Steam tab", () => {
  it("links, syncs the showcase into the current entry and disconnects", async () => {
    const connection = {
      steamId: "7656",
      profileSyncVersion: 3,
      statisticsConfigured: false,
      games: [
        { appId: 400, title: "Portal", minutes: 600, recentMinutes: 30, genres: ["Puzzle"] },
        { appId: 10, title: "Counter", minutes: 0 },
      ],
      badges: [{ id: "b1", badgeId: 7, appId: 400, foil: true, level: 2, xp: 1200 }],
      inventory: [{ id: "i1", name: "Skyline", type: "Background", amount: 3, backgroundUrl: "https://x.invalid/bg.jpg" }],
      showcase: { badgeId: null, backgroundId: "i1" },
    };
    fake.server.set("steam", { connection });
    renderFrame(fake.server.issueToken());
    fireEvent.click(nav().getByRole("button", { name: "Profile" }));
    fireEvent.click(await tabs().findByRole("button", { name: "Steam & stats" }));
    expect(await screen.findByText(/A server Steam Web API key is needed/)).toBeInTheDocument();
    expect(screen.getByRole("meter", { name: "Puzzle" })).toHaveAttribute("aria-valuetext", "100%");
    expect(screen.getByText("Lifetime").nextSibling).toHaveTextContent("10 h");
    expect(screen.getByText("Skyline").nextSibling).toHaveTextContent("Background · ×3");
    fireEvent.change(screen.getByRole("combobox", { name: "Featured badge" }), { target: { value: "b1" } });
    await waitFor(() => expect(fake.server.requests("setSteamShowcase")).toHaveLength(1));
    expect(fake.server.requests("setSteamShowcase")[0].json).toEqual({ badgeId: "b1", backgroundId: "i1" });
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Featured badge" })).toHaveValue("b1"));
    expect(screen.getAllByText("Portal foil badge").length).toBeGreaterThan(0);

    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(await screen.findByRole("button", { name: "Connect Steam" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Connect Steam" }));
    const link = await screen.findByRole("link", { name: "Continue on Steam" });
    expect(link.getAttribute("href")).toMatch(/^https:\/\/steamcommunity\.com\/openid\/login/);
    fireEvent.click(link);
    await waitFor(() => expect(double.callsOf("plugin:opener|open_url").at(-1)?.args.url).toBe(link.getAttribute("href")));
    fake.server.set("steam", { connection: { steamId: "9999", profileSyncVersion: 3 } });
    expect(await screen.findByText(/Steam ID 9999/)).toBeInTheDocument();
  });
});

describe("the Steam tab's link with a clock", () => {
  afterEach(() => vi.useRealTimers());

  function renderTab(api: Partial<ApiClient>) {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    client.setQueryData(["steam-connection", "tok"], null);
    function Tab() {
      const connection = useQuery<SteamConnection | null, unknown>({
        queryKey: ["steam-connection", "tok"],
        queryFn: () => null,
        staleTime: Infinity,
      });
      const status = useQuery({
        queryKey: ["status"],
        queryFn: async () => ({ unlocked: 0, totalAchievements: 0, synced: 0, totalGames: 0, pending: 0, unavailable: 0, games: [] }),
        enabled: false,
      });
      return (
        <SteamView
          token="tok"
          api={api as ApiClient}
          connection={connection}
          onConnection={() => {}}
          onOpen={() => {}}
          achievementStatus={status}
        />
      );
    }
    render(
      <QueryClientProvider client={client}>
        <Tab />
      </QueryClientProvider>,
    );
  }

  it("ends a link that is not completed in ten minutes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const steam = vi.fn().mockResolvedValue(null);
    renderTab({ linkSteam: vi.fn().mockResolvedValue({ url: "https://steamcommunity.com/openid/login" }), steam });
    fireEvent.click(screen.getByRole("button", { name: "Connect Steam" }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByRole("status")).toHaveTextContent("Waiting for Steam sign-in. Return here when you’re done.");
    await act(() => vi.advanceTimersByTimeAsync(599_000));
    expect(steam.mock.calls.length).toBeGreaterThan(200);
    expect(screen.queryByRole("alert")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByRole("alert")).toHaveTextContent(LINK_EXPIRED);
    expect(screen.getByRole("button", { name: "Connect Steam" })).toBeEnabled();
  });

  it.each([["javascript:alert(1)"], ["http://steamcommunity.com/openid/login"], [42]])("refuses a link URL %j", async (url) => {
    renderTab({ linkSteam: vi.fn().mockResolvedValue({ url }), steam: vi.fn().mockResolvedValue(null) });
    fireEvent.click(screen.getByRole("button", { name: "Connect Steam" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The request could not be completed.");
    expect(screen.queryByRole("link", { name: "Continue on Steam" })).toBeNull();
  });
});

describe("the Steam Store and wishlist views", () => {
  it.each([
    ["offers", { curated: [], popular: [] }],
    ["does not offer", null],
  ])("%s the Steam Store from the catalog cache while the API is down and no connection is known", async (_name, cached) => {
    fake.server.fail("health", { status: 503 });
    fake.server.fail("steam", { status: 503 });
    double.answer("read_catalog_cache", (args) => (args.key === "steam-featured" ? cached : null));
    renderFrame(fake.server.issueToken());
    await waitFor(() => expect(double.callsOf("read_catalog_cache").some((call) => call.args.key === "steam-featured")).toBe(true));
    if (cached) expect(await nav().findByRole("button", { name: "Steam Store" })).toBeInTheDocument();
    else {
      await new Promise((resolve) => setTimeout(resolve, 100));
      expect(nav().queryByRole("button", { name: "Steam Store" })).toBeNull();
    }
  });

  it("shows the saved and imported wishlists and removes a saved entry", async () => {
    const token = fake.server.issueToken();
    fake.server.set("steam", { connection: { steamId: "7656", profileSyncVersion: 3, wishlist: [] } });
    fake.server.set("wishlist", undefined);
    await fetch(`${fake.server.apiBaseUrl}/accounts/wishlist`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ id: "neon-drift", title: "Neon Drift" }),
    });
    renderFrame(token);
    fireEvent.click(nav().getByRole("button", { name: "Wishlist" }));
    expect(await screen.findByRole("button", { name: "Open Neon Drift" })).toBeInTheDocument();
    expect(await screen.findByText("Your Steam wishlist is empty.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Remove Neon Drift from wishlist" }));
    expect(await screen.findByText("Save a game from its storefront to add it here.")).toBeInTheDocument();
    expect(fake.server.requests("removeWish")[0].path).toMatch(/wishlist\/neon-drift$/);
  });

  it("offers only sign-in while signed out", async () => {
    renderFrame(null);
    fireEvent.click(nav().getByRole("button", { name: "Wishlist" }));
    fireEvent.click(await screen.findByRole("button", { name: "Sign in to manage your wishlist" }));
    expect(await screen.findByRole("button", { name: /Sign in with browser/ })).toBeInTheDocument();
  });
});
