import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createApiClient } from "../../../src/shared/api/client";
import { createCachedCatalog } from "../../../src/shared/api/cache";
import { AchievementsPanel, steamPlayer } from "../../../src/shared/achievements";
import { Providers, renderLauncherFrame } from "../helpers";
import { fakeServerForFile } from "../fakeServer";
import answers from "../../fixtures/native-answers.json";

const double = window.__ZOVA_DOUBLE__!;
const fake = fakeServerForFile();

const argsOf = (cmd: string) => double.callsOf(cmd).map((call) => call.args);
const requests = (name: string) => fake.server.requests(name).length;

// Real timers for the server, fake ones for the page's polling: each step lets the server answer.
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let i = 0; i < 5; i += 1) await act(() => new Promise<void>((resolve) => setImmediate(resolve)));
}

// Under fake timers testing-library's waits never run: poll with real setImmediate ticks.
async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i += 1) await advance(0);
  expect(check()).toBe(true);
}

function renderPanel(props: Partial<Parameters<typeof AchievementsPanel>[0]> = {}) {
  const client = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
  const catalog = createCachedCatalog(client);
  return render(
    <StrictMode>
      <Providers client={client}>
        <AchievementsPanel appId={1091500} loading={false} load={catalog.gameAchievements} {...props} />
      </Providers>
    </StrictMode>,
  );
}

describe("the achievements panel", () => {
  it("shows the global list with the player's Steam unlocks; a hidden one stays closed until unlocked", async () => {
    const token = fake.server.issueToken();
    const client = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
    renderPanel({ player: steamPlayer(client, token, "7656119") });
    const list = await screen.findByRole("list");
    expect(screen.getByRole("heading", { name: "Achievements (2)" })).toBeInTheDocument();
    expect(await screen.findByText("1 unlocked on your Steam account")).toBeInTheDocument();
    expect(within(list).getByText(/^Unlocked on Steam · /)).toBeInTheDocument();
    expect(within(list).getByText("91.5%")).toBeInTheDocument();
    expect(within(list).getByText("Hidden achievement").closest("details")).not.toHaveAttribute("open");
    expect(fake.server.requests("steamProgress")[0].path).toContain("/steam/progress/1091500");
  });

  it("offers Retry when Steam fails with nothing stored, and shows the list after it", async () => {
    fake.server.fail("gameAchievements", { status: 502, times: 1 });
    renderPanel();
    expect(await screen.findByText("Steam achievements are temporarily unavailable.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Global Steam unlock rates")).toBeInTheDocument();
    expect(screen.queryByText("Steam achievements are temporarily unavailable.")).toBeNull();
  });

  it("shows a failed progress read and the texts without an app id", async () => {
    renderPanel({ player: { identity: "p", load: () => Promise.reject(new Error("no")) } });
    expect(await screen.findByText("Steam did not expose personal unlocks for this game.")).toBeInTheDocument();
    renderPanel({ appId: undefined });
    expect(screen.getByText("Achievements are available for games matched to a Steam App ID.")).toBeInTheDocument();
  });

  it("reads local unlocks once when not live, and every 3 s when live", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
    double.answer("read_local_game_unlocks", { value: answers.read_local_game_unlocks });
    const quiet = renderPanel({ appId: undefined, gameId: "g1" });
    await advance(0);
    expect(screen.getByRole("heading", { name: "Local achievements (1)" })).toBeInTheDocument();
    expect(screen.getByText("First")).toBeInTheDocument();
    const first = argsOf("read_local_game_unlocks").length;
    await advance(9_000);
    expect(argsOf("read_local_game_unlocks")).toHaveLength(first);
    quiet.unmount();

    double.clearCalls();
    renderPanel({ appId: undefined, gameId: "g1", live: true });
    await advance(0);
    await advance(3_000);
    await advance(3_000);
    expect(argsOf("read_local_game_unlocks").length).toBeGreaterThanOrEqual(3);
    expect(argsOf("read_local_game_unlocks")[0]).toEqual({ id: "g1" });
  });
});

describe("Discover's enrichment", () => {
  it("polls every 5 s while pending, merges what arrives and stores the merged list once", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "Date"] });
    fake.server.set("enrichmentPlan", { pending: 1, games: { "steam:1010": { developers: ["Merged Studio"] } } });
    renderLauncherFrame(fake.server, null);
    await until(() => screen.queryByRole("button", { name: "Discover" }) !== null);
    fireEvent.click(screen.getByRole("button", { name: "Discover" }));
    const stored = () => argsOf("write_catalog_cache").filter((args) => args.key === "steam-catalog");
    await until(() => requests("catalogEnrichment") === 1);
    await advance(1_000);
    // Only the catalog read's own copy so far: a pending answer without changes stores nothing.
    const before = stored().length;
    await advance(5_000);
    await until(() => requests("catalogEnrichment") === 2);
    await until(() => stored().length === before + 1);
    const payload = stored().at(-1)!.payload as Array<{ id: string; developers?: string[] }>;
    expect(payload.find((game) => game.id === "steam:1010")?.developers).toEqual(["Merged Studio"]);
    await advance(10_000);
    expect(requests("catalogEnrichment")).toBe(2);
    expect(stored()).toHaveLength(before + 1);

    // The merged developer is searchable.
    fireEvent.change(screen.getByRole("searchbox", { name: "Search catalog" }), { target: { value: "merged studio" } });
    await until(() => screen.queryAllByRole("article").length === 1);
    expect(screen.getByRole("button", { name: "Open Iron Drift" })).toBeInTheDocument();
  });

  it("keys the details from the game as first known, so details carrying another source settle", async () => {
    fake.server.set("catalogDetails", (req: { params: { id: string } }) => ({
      game: { id: req.params.id, title: "Renamed by details", summary: "", genre: "", metadataSource: "Elsewhere" },
      steamAppId: 1000,
    }));
    renderLauncherFrame(fake.server, null);
    fireEvent.click(await screen.findByRole("button", { name: "Discover" }));
    fireEvent.click(await screen.findByRole("button", { name: "Open Neon Drift" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Renamed by details" })).toBeInTheDocument();
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(requests("catalogDetails")).toBe(1);
  });
});
