import { StrictMode } from "react";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClient, QueryClientProvider, onlineManager } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { LauncherFrame } from "../../../src/launcher/frame/LauncherFrame";
import { createApiClient } from "../../../src/shared/api/client";
import { SettingsView } from "../../../src/launcher/settings/SettingsView";
import { useLauncherUpdates } from "../../../src/launcher/common/useLauncherUpdates";
import { Providers, deferred } from "../helpers";
import type { LauncherSettings, LocalGame } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;
const argsOf = (cmd: string) => double.callsOf(cmd).map((call) => call.args);

const SETTINGS: LauncherSettings = {
  installDirectory: null,
  gameDirectories: ["/games/a"],
  runtimeId: null,
  discordPresenceEnabled: false,
};
const WINE = { id: "wine:/opt/wine/bin/wine", name: "Wine 9.0", kind: "wine", location: "/opt/wine/bin/wine", available: true };
const PROTON = {
  id: "proton:/steam/TestProton/proton",
  name: "TestProton",
  kind: "proton",
  location: "/steam/TestProton/proton",
  available: false,
};

function View({ configured, onImported }: { configured: boolean | undefined; onImported: (games: LocalGame[]) => void }) {
  const updates = useLauncherUpdates(true);
  return <SettingsView desktop discordConfigured={configured} onImported={onImported} updates={updates} />;
}

interface Options {
  configured?: boolean | undefined;
  runtimes?: { value: unknown } | { error: unknown };
}

function renderSettings(settings: LauncherSettings = SETTINGS, options: Options = {}) {
  const configured = "configured" in options ? options.configured : true;
  double.answer("get_settings", { value: settings });
  double.answer("detect_compatibility", options.runtimes ?? { value: { supported: true, items: [WINE, PROTON] } });
  double.answer("check_launcher_update", { value: { channel: "public", currentVersion: "1.0.0", status: "upToDate" } });
  const onImported = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
  const view = render(
    <StrictMode>
      <QueryClientProvider client={client}>
        <View configured={configured} onImported={onImported} />
      </QueryClientProvider>
    </StrictMode>,
  );
  return { ...view, onImported, client };
}

const panel = (name: string) => within(screen.getByRole("heading", { name }).closest("section") as HTMLElement);

afterEach(() => onlineManager.setOnline(true));

describe("game folders", () => {
  it("chooses, cancels and clears the install folder; a cancelled picker changes nothing", async () => {
    renderSettings();
    await screen.findByText("No install folder selected.");
    double.answer("choose_game_folder", { value: { ...SETTINGS, installDirectory: "/home/p/Games" } });
    fireEvent.click(screen.getByRole("button", { name: "Choose folder" }));
    expect(await screen.findByText("/home/p/Games")).toBeInTheDocument();
    double.answer("choose_game_folder", { value: null });
    fireEvent.click(screen.getByRole("button", { name: "Change folder" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Change folder" })).not.toHaveAttribute("aria-disabled"));
    expect(screen.getByText("/home/p/Games")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    double.answer("remove_game_folder", { value: SETTINGS });
    fireEvent.click(screen.getByRole("button", { name: "Clear default install folder" }));
    await screen.findByText("No install folder selected.");
    expect(argsOf("choose_game_folder")).toEqual([{ kind: "install" }, { kind: "install" }]);
    expect(argsOf("remove_game_folder")).toEqual([{ kind: "install" }]);
  });

  it("scans, lists what it found, imports the ticked games and keeps the rest", async () => {
    const { onImported } = renderSettings();
    const found = ["One", "Two", "Three", "Four", "Five"].map((title) => ({ title, executable: `/games/a/${title}/run.sh` }));
    double.answer("scan_game_folders", { value: { games: found, skipped: ["/games/gone", "/games/locked"], limited: true } });
    fireEvent.click(await screen.findByRole("button", { name: "Scan folders" }));
    expect(await screen.findByText("Couldn’t read /games/gone, /games/locked.")).toBeInTheDocument();
    expect(screen.getByText("The scan reached its limit. Add a more specific folder to find further games.")).toBeInTheDocument();
    const add = screen.getByRole("button", { name: "Add selected games" });
    expect(add).toHaveAttribute("aria-disabled", "true");
    fireEvent.click(add);
    expect(argsOf("import_scanned_games")).toEqual([]);
    fireEvent.click(screen.getByRole("checkbox", { name: /Four/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Two/ }));
    const library = [{ id: "g1", title: "Two" }] as LocalGame[];
    double.answer("import_scanned_games", { value: library });
    fireEvent.click(screen.getByRole("button", { name: "Add selected games (2)" }));
    expect(await screen.findByText("Selected games are now in your library.")).toBeInTheDocument();
    expect(argsOf("import_scanned_games")).toEqual([{ paths: ["/games/a/Four/run.sh", "/games/a/Two/run.sh"] }]);
    expect(onImported).toHaveBeenCalledWith(library);
    expect(
      screen.getAllByRole("checkbox").map((box) => box.closest("label")!.querySelector(".settings-candidate-title")!.textContent),
    ).toEqual(["One", "Three", "Five"]);
    expect(screen.getByRole("button", { name: "Add selected games" })).toHaveAttribute("aria-disabled", "true");

    // Adding a folder clears the scan.
    double.answer("choose_game_folder", { value: { ...SETTINGS, gameDirectories: ["/games/a", "/games/b"] } });
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    await screen.findByText("/games/b");
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(argsOf("choose_game_folder")).toEqual([{ kind: "existing" }]);
  });

  it("removes a folder by its path, shows a failure, and runs one action at a time", async () => {
    renderSettings({ ...SETTINGS, gameDirectories: ["/games/a", "/games/<b>"] });
    const answer = deferred<LauncherSettings>();
    double.answer("remove_game_folder", () => answer.promise);
    const remove = await screen.findByRole("button", { name: "Remove folder /games/<b>" });
    fireEvent.click(remove);
    fireEvent.click(remove);
    // every action refuses presses meanwhile, and keeps the focus it has
    for (const name of ["Add folder", "Remove folder /games/a", "Scan folders", "Choose folder"]) {
      expect(screen.getByRole("button", { name })).toHaveAttribute("aria-disabled", "true");
    }
    expect(screen.getByRole("switch")).toHaveAttribute("aria-disabled", "true");
    fireEvent.click(screen.getByRole("button", { name: "Scan folders" }));
    expect(argsOf("scan_game_folders")).toEqual([]);
    answer.reject("Folder is not saved");
    expect(await screen.findByRole("alert")).toHaveTextContent("Folder is not saved");
    expect(argsOf("remove_game_folder")).toEqual([{ kind: "existing", path: "/games/<b>" }]);
    expect(screen.getByRole("button", { name: "Add folder" })).not.toHaveAttribute("aria-disabled");
    expect(screen.getByText("/games/<b>")).toBeInTheDocument();
  });

  it("shows no found games, and disables scanning without folders", async () => {
    renderSettings();
    double.answer("scan_game_folders", { value: { games: [], skipped: [], limited: false } });
    fireEvent.click(await screen.findByRole("button", { name: "Scan folders" }));
    expect(await screen.findByText("No unlisted games found.")).toBeInTheDocument();
    double.answer("remove_game_folder", { value: { ...SETTINGS, gameDirectories: [] } });
    fireEvent.click(screen.getByRole("button", { name: "Remove folder /games/a" }));
    expect(await screen.findByText("No folders added yet.")).toBeInTheDocument();
    expect(screen.queryByText("No unlisted games found.")).toBeNull();
    expect(screen.getByRole("button", { name: "Scan folders" })).toBeDisabled();
  });
});

describe("the settings read", () => {
  it("offers Retry after a failed read, and reads while the engine believes it is offline", async () => {
    onlineManager.setOnline(false);
    double.answer("get_settings", { error: "Settings file is damaged" });
    double.answer("detect_compatibility", { value: { supported: false, items: [] } });
    double.answer("check_launcher_update", { never: true });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <View configured={undefined} onImported={() => undefined} />
      </QueryClientProvider>,
    );
    expect(await screen.findByRole("alert")).toHaveTextContent("Settings file is damaged");
    expect(screen.getByRole("heading", { name: "Launcher updates" })).toBeInTheDocument();
    double.answer("get_settings", { value: SETTINGS });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("heading", { name: "Game folders" })).toBeInTheDocument();
    // An answer without support hides the runtime section.
    expect(screen.queryByRole("heading", { name: "Windows game compatibility" })).toBeNull();
  });
});

describe("Windows runtime", () => {
  it("lists the runtimes, marks a stale saved id and an unusable Proton, and saves a choice", async () => {
    renderSettings({ ...SETTINGS, runtimeId: "wine:/old/wine" });
    const select = await screen.findByRole("combobox", { name: "Runtime for Windows games" });
    await waitFor(() => expect(select).toBeEnabled());
    const options = within(select).getAllByRole("option") as HTMLOptionElement[];
    expect(options.map((o) => [o.value, o.textContent, o.disabled])).toEqual([
      ["", "None selected", false],
      ["wine:/old/wine", "Previously selected runtime is unavailable", true],
      [WINE.id, "Wine 9.0", false],
      [PROTON.id, "TestProton · requires umu-run", true],
    ]);
    expect(select).toHaveValue("wine:/old/wine");
    double.answer("set_compatibility_runtime", (args) => ({ ...SETTINGS, runtimeId: args.runtimeId }));
    fireEvent.change(select, { target: { value: WINE.id } });
    expect(await screen.findByText(WINE.location)).toBeInTheDocument();
    fireEvent.change(select, { target: { value: "" } });
    await waitFor(() => expect(screen.queryByText(WINE.location)).toBeNull());
    expect(argsOf("set_compatibility_runtime")).toEqual([{ runtimeId: WINE.id }, { runtimeId: null }]);
  });

  it("keeps the select disabled after a failed detection until Detect again succeeds", async () => {
    renderSettings(SETTINGS, { runtimes: { error: "Could not search PATH" } });
    const select = await screen.findByRole("combobox", { name: "Runtime for Windows games" });
    await waitFor(() => expect(panel("Windows game compatibility").getByRole("alert")).toHaveTextContent("Could not search PATH"));
    expect(select).toBeDisabled();
    double.answer("detect_compatibility", { value: { supported: true, items: [] } });
    fireEvent.click(screen.getByRole("button", { name: "Detect again" }));
    expect(await screen.findByText("No supported runtime was detected on this device.")).toBeInTheDocument();
    expect(select).toBeEnabled();
  });
});

describe("Discord activity", () => {
  it("saves the switch, then follows Discord's answer through events", async () => {
    renderSettings();
    const toggle = await screen.findByRole("switch", { name: "Share ZOVA activity on Discord" });
    expect(toggle).toHaveAttribute("aria-checked", "false");
    expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Off");
    const saved = deferred<LauncherSettings>();
    double.answer("set_discord_presence", () => saved.promise);
    toggle.focus();
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-checked", "true");
    expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Saving…");
    // busy, it refuses presses and keeps the focus
    expect(toggle).toHaveAttribute("aria-disabled", "true");
    expect(toggle).toHaveFocus();
    fireEvent.click(toggle);
    expect(double.callsOf("set_discord_presence")).toHaveLength(1);
    saved.resolve({ ...SETTINGS, discordPresenceEnabled: true });
    await waitFor(() =>
      expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Connecting…Open the Discord desktop app to connect."),
    );
    await waitFor(() => expect(double.listenerCount("discord-activity-changed")).toBe(1));
    double.emit("discord-activity-changed", true);
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Connected"));
    expect(document.querySelector(".settings-status")).toHaveAttribute("data-connected", "true");
    expect(argsOf("set_discord_presence")).toEqual([{ enabled: true }]);

    // Turned off: the subscription ends and later events change nothing.
    double.answer("set_discord_presence", { value: { ...SETTINGS, discordPresenceEnabled: false } });
    fireEvent.click(toggle);
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Off"));
    expect(double.listenerCount("discord-activity-changed")).toBe(0);
    expect(document.querySelector(".settings-status")).not.toHaveAttribute("data-connected");
  });

  it.each([
    [undefined, "Checking setup…Waiting for the ZOVA API."],
    [false, "Setup needed"],
  ])("with the server's setup %s, reads nothing from Discord", async (configured, text) => {
    renderSettings({ ...SETTINGS, discordPresenceEnabled: true }, { configured });
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent(text));
    expect(double.callsOf("discord_activity_accepted")).toHaveLength(0);
    expect(double.listenerCount("discord-activity-changed")).toBe(0);
  });

  it("reads the accepted flag again once subscribed, and shows a failed read", async () => {
    let reads = 0;
    double.answer("discord_activity_accepted", () => {
      reads += 1;
      if (reads > 1) throw "Discord status is unknown";
      return false;
    });
    renderSettings({ ...SETTINGS, discordPresenceEnabled: true });
    await waitFor(() => expect(reads).toBeGreaterThanOrEqual(2));
    await waitFor(() => expect(panel("Discord activity").getByRole("status")).toHaveTextContent("Status unavailable"));
    expect(reads).toBeGreaterThanOrEqual(2);
  });
});

describe("in the launcher frame", () => {
  const fake = fakeServerForFile();

  it("shows the update notice on every view but the Settings tab, and View update opens it", async () => {
    double.answer("get_settings", { value: SETTINGS });
    double.answer("detect_compatibility", { value: { supported: true, items: [] } });
    double.answer("check_launcher_update", {
      value: { channel: "beta", currentVersion: "1.0.0", status: "available", version: "1.1.0", notes: "" },
    });
    double.answer("install_launcher_update", { error: "Close running games before updating ZOVA." });
    render(
      <Providers client={createApiClient(fake.server.apiBaseUrl, fake.server.origin)}>
        <LauncherFrame />
      </Providers>,
    );
    const notice = await screen.findByText("Launcher update could not be installed.");
    fireEvent.click(within(notice.closest(".update-notice") as HTMLElement).getByRole("button", { name: "View update" }));
    expect(await screen.findByRole("heading", { name: "Launcher updates" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Settings" })).toHaveAttribute("aria-current", "true");
    expect(document.querySelector(".update-notice")).toBeNull();
    expect(screen.getByText("Close running games before updating ZOVA.")).toBeInTheDocument();
    expect(screen.getByText("Beta · Version 1.0.0")).toBeInTheDocument();
    // Discord setup comes from the health answer, which names no application here.
    expect(await screen.findByText("Off")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    expect(document.querySelector(".update-notice")).not.toBeNull();
  });
});
