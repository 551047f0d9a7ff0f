// Settings against the real command table (zova-headless) in a private data folder: what the view
// saves is read back by the next start, and failures show as the native commands word them.
import { StrictMode } from "react";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsView } from "../../../src/launcher/settings/SettingsView";
import { useLauncherUpdates } from "../../../src/launcher/common/useLauncherUpdates";
import { HEADLESS_MISSING, HeadlessCommands, fakeDiscord, headlessProgram, type HeadlessOptions } from "../../headless";
import type { LocalGame } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;
const program = headlessProgram();
if (!program) console.warn(HEADLESS_MISSING);

function View({ onImported }: { onImported: (games: LocalGame[]) => void }) {
  const updates = useLauncherUpdates(true);
  return <SettingsView desktop discordConfigured onImported={onImported} updates={updates} />;
}

/** One start of the view (a fresh query cache, as after a restart) on the commands behind the double. */
function renderSettings() {
  const onImported = vi.fn<(games: LocalGame[]) => void>();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
  const view = render(
    <StrictMode>
      <QueryClientProvider client={client}>
        <View onImported={onImported} />
      </QueryClientProvider>
    </StrictMode>,
  );
  return { ...view, onImported };
}

/**
 * Clicks a button once it can be used: the folder buttons stay disabled until the command before
 * them has answered, and a click on a disabled button is lost.
 */
async function clickWhenEnabled(name: string | RegExp) {
  await waitFor(() => expect(screen.getByRole("button", { name })).toBeEnabled());
  fireEvent.click(screen.getByRole("button", { name }));
}

const panel = (name: string) => within(screen.getByRole("heading", { name }).closest("section") as HTMLElement);

let running: HeadlessCommands[] = [];
const cleanups: Array<() => void> = [];

/** zova-headless in its own folder, answering every command the test does not script. */
function startCommands(options: HeadlessOptions = {}) {
  const commands = new HeadlessCommands(program!, options).connect(double);
  running.push(commands);
  return commands;
}

afterEach(async () => {
  const ended = running;
  running = [];
  for (const commands of ended) {
    const stderr = commands.errorOutput();
    expect(await commands.close(), stderr).toBe(0);
  }
  for (const cleanup of cleanups.splice(0)) cleanup();
});

describe.skipIf(!program)("Settings on the real commands", () => {
  it("saves folders, scans and imports, and the next start reads the folders back", async () => {
    const games = mkdtempSync(join(tmpdir(), "zova-vitest-games-"));
    cleanups.push(() => rmSync(games, { recursive: true, force: true }));
    mkdirSync(join(games, "Alpha"));
    writeFileSync(join(games, "Alpha", "start.sh"), "#!/bin/sh\n");
    chmodSync(join(games, "Alpha", "start.sh"), 0o755);
    writeFileSync(join(games, "notes.txt"), "not a folder");
    // The pickers answer: the games folder through "..", a file, then cancel.
    const throughParent = `${games}/Alpha/..`;
    const commands = startCommands({ picks: [throughParent, join(games, "notes.txt"), null] });
    const folder = realpathSync(games);

    const first = renderSettings();
    expect(await screen.findByText("No folders added yet.")).toBeInTheDocument();
    expect(screen.getByText("No install folder selected.")).toBeInTheDocument();
    // Not configured in this build: the real check says so and offers no button.
    expect(await panel("Launcher updates").findByText("Updates are not configured for this build.")).toBeInTheDocument();
    expect(panel("Launcher updates").queryByRole("button", { name: "Check for updates" })).toBeNull();

    await clickWhenEnabled("Add folder");
    // The stored folder is the canonical one the command answers, not the picked text.
    expect(await screen.findByText(folder)).toBeInTheDocument();
    expect(screen.queryByText(throughParent)).toBeNull();

    await clickWhenEnabled("Choose folder");
    expect(await screen.findByRole("alert")).toHaveTextContent("Choose a folder with a valid path.");
    await clickWhenEnabled("Choose folder");
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByText("No install folder selected.")).toBeInTheDocument();

    await clickWhenEnabled("Scan folders");
    const candidate = await screen.findByRole("checkbox", { name: /Alpha/ });
    fireEvent.click(candidate);
    await clickWhenEnabled("Add selected games (1)");
    expect(await screen.findByText("Selected games are now in your library.")).toBeInTheDocument();
    expect(first.onImported).toHaveBeenCalledTimes(1);
    const library = first.onImported.mock.calls[0][0];
    // The real entry has exactly the fields of the page's LocalGame.
    const entry: LocalGame = {
      id: expect.any(String),
      title: "Alpha",
      executable: join(folder, "Alpha", "start.sh"),
      lastPlayedAt: null,
      favorite: false,
      collections: [],
    };
    expect(library).toEqual([entry]);
    expect(screen.queryByRole("checkbox")).toBeNull();
    first.unmount();

    // The next start reads what was saved; the scan now knows the imported game.
    renderSettings();
    expect(await screen.findByText(folder)).toBeInTheDocument();
    await clickWhenEnabled("Scan folders");
    expect(await screen.findByText("No unlisted games found.")).toBeInTheDocument();
    await clickWhenEnabled(`Remove folder ${folder}`);
    expect(await screen.findByText("No folders added yet.")).toBeInTheDocument();
    expect(JSON.parse(readFileSync(join(commands.dataDir, "settings.json"), "utf8")).gameDirectories).toEqual([]);
  });

  it("saves the runtime and the Discord switch, and shows the command's refusal of a runtime gone since detection", async () => {
    const commands = startCommands();
    const wine = join(commands.binDir, "wine");
    writeFileSync(wine, "#!/bin/sh\n");
    chmodSync(wine, 0o755);
    const id = `wine:${realpathSync(wine)}`;

    const first = renderSettings();
    const select = await screen.findByRole("combobox", { name: "Runtime for Windows games" });
    const option = () => select.querySelector(`option[value="${CSS.escape(id)}"]`);
    await waitFor(() => expect(option()).toHaveTextContent("Wine"));
    fireEvent.change(select, { target: { value: id } });
    expect(await screen.findByText(realpathSync(wine))).toBeInTheDocument();

    const toggle = screen.getByRole("switch", { name: "Share ZOVA activity on Discord" });
    await waitFor(() => expect(toggle).toBeEnabled());
    fireEvent.click(toggle);
    // Saved, and the real accepted flag (no Discord here) reads false.
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Connecting…"));
    expect(toggle).toHaveAttribute("aria-checked", "true");
    first.unmount();

    renderSettings();
    const again = await screen.findByRole("combobox", { name: "Runtime for Windows games" });
    await waitFor(() => expect(again).toHaveValue(id));
    expect(screen.getByRole("switch", { name: "Share ZOVA activity on Discord" })).toHaveAttribute("aria-checked", "true");

    // The runtime disappears after the page detected it: choosing None and then Wine again is refused.
    fireEvent.change(again, { target: { value: "" } });
    await waitFor(() => expect(screen.queryByText(realpathSync(wine))).toBeNull());
    rmSync(wine);
    fireEvent.change(again, { target: { value: id } });
    expect(await screen.findByRole("alert")).toHaveTextContent("Choose an available compatibility runtime.");
    expect(again).toHaveValue("");
    fireEvent.click(screen.getByRole("button", { name: "Detect again" }));
    await waitFor(() => expect(again.querySelector(`option[value="${CSS.escape(id)}"]`)).toBeNull());
  });

  it("shows the reader's failure of a damaged settings file, then a saved folder that is gone as the scan names it", async () => {
    const commands = startCommands({ dataFiles: { "settings.json": '{"gameDirectories": [' } });
    renderSettings();
    const failure = await screen.findByRole("alert");
    const damaged = await commands.invoke("get_settings").catch((error: unknown) => error);
    expect(typeof damaged).toBe("string");
    expect(failure).toHaveTextContent(damaged as string);

    const gone = join(commands.root, "gone");
    writeFileSync(join(commands.dataDir, "settings.json"), JSON.stringify({ gameDirectories: [gone] }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText(gone)).toBeInTheDocument();
    await clickWhenEnabled("Scan folders");
    expect(await screen.findByText(`Couldn’t read ${gone}.`)).toBeInTheDocument();
    expect(screen.getByText("No unlisted games found.")).toBeInTheDocument();
    await clickWhenEnabled(`Remove folder ${gone}`);
    expect(await screen.findByText("No folders added yet.")).toBeInTheDocument();
  });

  it("shares the activity: the switch reaches a Discord client, and its answer shows as Connected", async () => {
    const commands = startCommands();
    const discord = await fakeDiscord(join(commands.runDir, "discord-ipc-0"));
    cleanups.push(() => void discord.close());
    // What the frame and the window report in the program: the server's application id, a shown window.
    await commands.invoke("set_discord_application", { applicationId: "9" });
    commands.send({ mainWindow: { visible: true, focused: true } });

    renderSettings();
    const toggle = await screen.findByRole("switch", { name: "Share ZOVA activity on Discord" });
    await waitFor(() => expect(toggle).toBeEnabled());
    fireEvent.click(toggle);
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Connected"));
    expect(commands.events).toContainEqual({ event: "discord-activity-changed", payload: true, window: "main" });
    const activity = discord.received.find(([opcode, payload]) => opcode === 1 && payload.cmd === "SET_ACTIVITY");
    expect(activity?.[1].args).toMatchObject({ activity: { details: "Using the ZOVA Launcher" } });

    fireEvent.click(toggle);
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Off"));
    expect(toggle).toHaveAttribute("aria-checked", "false");
    await waitFor(() => expect(commands.events.at(-1)).toEqual({ event: "discord-activity-changed", payload: false, window: "main" }));
  });
});
