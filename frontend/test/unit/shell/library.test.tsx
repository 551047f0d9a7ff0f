import { StrictMode } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { LauncherFrame } from "../../../src/launcher/frame/LauncherFrame";
import { createApiClient } from "../../../src/shared/api/client";
import { CardGloss, CoverImage } from "../../../src/launcher/common/covers";
import { Providers, deferred } from "../helpers";
import type { LocalGame, OverlayGame } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;
const fake = fakeServerForFile();

function game(id: string, title: string, more: Partial<LocalGame> = {}): LocalGame {
  return { id, title, executable: `/games/${id}/${id}.x86_64`, lastPlayedAt: null, favorite: false, collections: [], ...more };
}

const NEON = game("g-neon", "Neon Drift", { lastPlayedAt: 1_700_000_000, collections: ["RPG"] });
const IRON = game("g-iron", "Iron Harbor", { favorite: true });
const LOCAL = game("g-local", "Homebrew Thing");
const LIBRARY = [NEON, IRON, LOCAL];

function renderFrame(library: LocalGame[] = LIBRARY) {
  double.answer("list_games", { value: library });
  const client = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
  return render(
    <StrictMode>
      <Providers client={client}>
        <LauncherFrame />
      </Providers>
    </StrictMode>,
  );
}

const argsOf = (cmd: string) => double.callsOf(cmd).map((call) => call.args);

async function openGame(title: string) {
  fireEvent.click(await screen.findByRole("button", { name: `Open details for ${title}` }));
  return screen.findByRole("heading", { level: 1, name: title });
}

describe("the library screens", () => {
  it("shows the grid and the sidebar list of the library, sorted by title", async () => {
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    const cards = screen.getAllByRole("button", { name: /^Open details for / }).map((b) => b.getAttribute("aria-label"));
    expect(cards).toEqual(["Open details for Homebrew Thing", "Open details for Iron Harbor", "Open details for Neon Drift"]);
    const rail = within(document.querySelector(".installed-rail") as HTMLElement);
    expect(rail.getByRole("heading")).toHaveTextContent("Installed 3");
    expect(screen.getByRole("button", { name: "Favorite Iron Harbor" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByTitle(NEON.executable)).toHaveTextContent("g-neon.x86_64");
  });

  it("shows a failed read with Retry, and Retry reads the list again", async () => {
    double.answer("list_games", { error: "Could not read the library." });
    const client = createApiClient(fake.server.apiBaseUrl, fake.server.origin);
    render(
      <Providers client={client}>
        <LauncherFrame />
      </Providers>,
    );
    expect(await screen.findByText("Could not read the library.")).toBeInTheDocument();
    double.answer("list_games", { value: [NEON] });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("button", { name: "Open details for Neon Drift" })).toBeInTheDocument();
  });

  it("filters by a collection, searches, and offers a way back from an empty result", async () => {
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    fireEvent.change(screen.getByRole("combobox", { name: "Show" }), { target: { value: "collection:rpg" } });
    expect(screen.getAllByRole("button", { name: /^Open details for / })).toHaveLength(1);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search library" }), { target: { value: "zzz" } });
    expect(screen.getByText("No matching games")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Show" }), { target: { value: "unplayed" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Show" }), { target: { value: "favorites" } });
    double.answer("set_game_favorite", { value: [NEON, { ...IRON, favorite: false }, LOCAL] });
    fireEvent.click(await screen.findByRole("button", { name: "Favorite Iron Harbor" }));
    expect(await screen.findByRole("button", { name: "Show all games" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show all games" }));
    expect(screen.getAllByRole("button", { name: /^Open details for / })).toHaveLength(3);
  });
});

describe("pictures and dialogs", () => {
  it("falls back to the gamepad after a failed cover and starts over with a new address", () => {
    const { container, rerender } = render(<CoverImage url="https://covers.invalid/a.png" />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("svg")).not.toBeNull();
    rerender(<CoverImage url="https://covers.invalid/b.png" />);
    expect(container.querySelector("img")).toHaveAttribute("referrerpolicy", "no-referrer");
  });

  it("marks a card's gloss ready only once its own picture has loaded, again for a new address", () => {
    const { container, rerender } = render(<CardGloss url="https://covers.invalid/a.png" />);
    const gloss = () => container.querySelector(".game-card-gloss")!;
    expect(gloss()).not.toHaveAttribute("data-ready");
    fireEvent.load(gloss().querySelector("img")!);
    expect(gloss()).toHaveAttribute("data-ready", "true");
    expect(gloss().querySelector("img")).toHaveAttribute("data-ready", "true");
    rerender(<CardGloss url="https://covers.invalid/b.png" />);
    expect(gloss()).not.toHaveAttribute("data-ready");
    expect(gloss().querySelector("img")).not.toHaveAttribute("data-ready");
    rerender(<CardGloss url={undefined} />);
    expect(gloss().querySelector("img")).toBeNull();
  });

  it("follows a dialog that the engine closed by itself", async () => {
    renderFrame();
    fireEvent.click(await screen.findByRole("button", { name: "Edit Neon Drift" }));
    const dialog = screen.getByRole("dialog", { name: "Edit game" }) as HTMLDialogElement;
    act(() => dialog.close());
    expect(screen.queryByRole("dialog")).toBeNull();
    // the frame knows: drops are accepted again
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/a.zip"]));
    expect(await screen.findByRole("dialog", { name: "Install archive" })).toBeInTheDocument();
  });
});

describe("one game action at a time", () => {
  it("sends one favourite for two clicks in one tick and locks every game action meanwhile", async () => {
    const answer = deferred<LocalGame[]>();
    double.answer("set_game_favorite", () => answer.promise);
    renderFrame();
    const star = await screen.findByRole("button", { name: "Favorite Neon Drift" });
    star.focus();
    act(() => {
      star.click();
      star.click();
    });
    expect(argsOf("set_game_favorite")).toEqual([{ id: "g-neon", favorite: true }]);
    for (const name of ["Edit Iron Harbor", "Manage collections for Iron Harbor", "Remove Iron Harbor from Library"]) {
      expect(screen.getByRole("button", { name })).toBeDisabled();
    }
    // the stars refuse presses but keep the focus
    expect(star).toHaveFocus();
    for (const name of ["Favorite Neon Drift", "Favorite Iron Harbor"]) {
      expect(screen.getByRole("button", { name })).toBeEnabled();
      expect(screen.getByRole("button", { name })).toHaveAttribute("aria-disabled", "true");
    }
    fireEvent.click(screen.getByRole("button", { name: "Favorite Iron Harbor" }));
    expect(argsOf("set_game_favorite")).toHaveLength(1);
    await act(async () => answer.resolve([{ ...NEON, favorite: true }, IRON, LOCAL]));
    expect(screen.getByRole("button", { name: "Favorite Neon Drift" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "Favorite Neon Drift" })).not.toHaveAttribute("aria-disabled");
    expect(screen.getByRole("button", { name: "Favorite Neon Drift" })).toHaveFocus();
  });

  it("shows Launching…, ignores a second Play, and releases the mark after a failure", async () => {
    const answer = deferred<unknown>();
    double.answer("launch_game", () => answer.promise);
    renderFrame();
    await openGame("Homebrew Thing");
    const play = screen.getByRole("button", { name: "Play" });
    act(() => {
      play.click();
      play.click();
    });
    expect(screen.getByRole("status")).toHaveTextContent("Launching…");
    expect(screen.getByRole("button", { name: "Edit game" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Collections" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Favorite Homebrew Thing" })).toHaveAttribute("aria-disabled", "true");
    expect(argsOf("launch_game")).toEqual([{ id: "g-local", shareDiscordTitle: false }]);
    await act(async () => answer.reject("Could not start the game: No such file or directory (os error 2)"));
    expect(screen.getByRole("alert")).toHaveTextContent("Could not start the game: No such file or directory (os error 2)");
    expect(screen.getByRole("button", { name: "Play" })).toBeEnabled();
  });

  it("launches with the catalog's app id and tags and reports a failed play-time save", async () => {
    fake.server.set("catalogDetails", { steamAppId: 1000, description: "<b>not markup</b>", steamTags: [{ id: 1, name: "Racing" }] });
    double.answer("launch_game", (args) => ({
      games: LIBRARY.map((g) => (g.id === args.id ? { ...g, lastPlayedAt: 1_800_000_000 } : g)),
      activityError: "Disk full",
    }));
    renderFrame();
    await openGame("Neon Drift");
    expect(await screen.findByText("<b>not markup</b>")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Started Neon Drift. Disk full");
    expect(argsOf("launch_game")).toEqual([{ id: "g-neon", steamAppId: 1000, shareDiscordTitle: true }]);
    expect(screen.getByText("Last played").nextElementSibling?.querySelector("time")).toHaveAttribute(
      "dateTime",
      "2027-01-15T08:00:00.000Z",
    );
  });
});

describe("running games", () => {
  const playing: OverlayGame = { id: "g-local", title: "Homebrew Thing", steamAppId: null, startedAt: 1, phase: "playing" };

  it("keeps an event that arrives before the first game_sessions answer", async () => {
    const first = deferred<OverlayGame[]>();
    double.answer("game_sessions", () => first.promise);
    renderFrame();
    await openGame("Homebrew Thing");
    await waitFor(() => expect(double.callsOf("game_sessions").length).toBeGreaterThan(0));
    act(() => double.emit("game-sessions-changed", [playing]));
    await act(async () => first.resolve([]));
    expect(screen.getByRole("status")).toHaveTextContent("Playing");
    // StrictMode subscribed twice; the first pair was ended
    expect(double.listenerCount("game-sessions-changed")).toBe(1);
  });

  it("shows Stopping… at once and Playing again after a failed stop; session errors become notices", async () => {
    const stop = deferred<unknown>();
    double.answer("game_sessions", { value: [playing] });
    double.answer("stop_game", () => stop.promise);
    renderFrame();
    await openGame("Homebrew Thing");
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    const confirm = screen.getByRole("dialog", { name: "Confirm stopping the game" });
    expect(within(confirm).getByRole("button", { name: "Cancel" })).toHaveFocus();
    fireEvent.click(within(confirm).getByRole("button", { name: "Stop game" }));
    expect(screen.getByRole("status")).toHaveTextContent("Stopping…");
    expect(argsOf("stop_game")).toEqual([{ id: "g-local" }]);
    await act(async () => stop.reject("The game did not respond to the stop request."));
    expect(screen.getByRole("alert")).toHaveTextContent("The game did not respond to the stop request.");
    expect(screen.getByRole("status")).toHaveTextContent("Playing");
    act(() => double.emit("game-session-error", "Homebrew Thing is still running. You can close it from the game."));
    expect(screen.getByRole("alert")).toHaveTextContent("Homebrew Thing is still running.");
  });
});

describe("edit, collections and remove", () => {
  async function openEdit(title: string) {
    fireEvent.click(await screen.findByRole("button", { name: `Edit ${title}` }));
    return screen.findByRole("dialog", { name: "Edit game" });
  }

  it("gives cards and side-list rows a menu that they announce and that opens by its keys and by the pointer", async () => {
    renderFrame();
    const card = await screen.findByRole("button", { name: "Open details for Iron Harbor" });
    const row = within(document.querySelector(".installed-rail") as HTMLElement).getByRole("button", { name: "Iron Harbor" });
    for (const button of [card, row]) {
      expect(button).toHaveAttribute("aria-haspopup", "menu");
      expect(button).toHaveAttribute("aria-expanded", "false");
    }
    const opensMenu: Array<[HTMLElement, () => void]> = [
      [card, () => fireEvent.keyDown(card, { key: "ContextMenu" })],
      [row, () => fireEvent.keyDown(row, { key: "F10", shiftKey: true })],
      [card, () => fireEvent.contextMenu(card, { clientX: 30, clientY: 40 })],
    ];
    for (const [button, open] of opensMenu) {
      button.focus();
      open();
      const item = await screen.findByRole("menuitem", { name: "Edit game" });
      expect(item).toHaveFocus();
      expect(button).toHaveAttribute("aria-expanded", "true");
      expect(button === card ? row : card).toHaveAttribute("aria-expanded", "false");
      fireEvent.keyDown(item, { key: "Escape" });
      await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
      expect(button).toHaveFocus();
      expect(button).toHaveAttribute("aria-expanded", "false");
    }
    fireEvent.keyDown(row, { key: "ContextMenu" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Edit game" }));
    expect(await screen.findByRole("dialog", { name: "Edit game" })).toBeInTheDocument();
  });

  it("looks nothing up when the id is unchanged, and sends the name as typed", async () => {
    double.answer("edit_game", (args) => LIBRARY.map((g) => (g.id === args.id ? { ...g, title: "Neon Drift GOTY" } : g)));
    renderFrame([{ ...NEON, catalogId: "steam:1000" }, IRON, LOCAL]);
    const dialog = await openEdit("Neon Drift");
    expect(within(dialog).getByRole("textbox", { name: "Metadata game ID" })).toHaveValue("1000");
    expect(within(dialog).getByRole("textbox", { name: "Game name" })).toHaveFocus();
    const before = fake.server.requests("catalogDetails").length;
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Game name" }), { target: { value: " Neon Drift GOTY " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(argsOf("edit_game")).toEqual([{ id: "g-neon", title: " Neon Drift GOTY ", catalogId: "steam:1000" }]);
    expect(fake.server.requests("catalogDetails")).toHaveLength(before);
  });

  it.each([
    ["an invalid Steam id", "0", "Enter a valid Steam App ID.", 0],
    ["an unknown Steam id (404)", "999", "No game was found for that ID.", 0],
    ["an unknown catalog id", "no-such-game", "No game was found for that ID.", 0],
    ["a known catalog id", "zova-original-5", null, 1],
  ])("checks %s before saving", async (_name, text, message, saved) => {
    fake.server.fail("catalogDetails", { status: 404 });
    double.answer("edit_game", { value: LIBRARY });
    renderFrame();
    const dialog = await openEdit("Homebrew Thing");
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Metadata game ID" }), { target: { value: text } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save changes" }));
    if (message) expect(await within(dialog).findByRole("alert")).toHaveTextContent(message);
    else await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(double.callsOf("edit_game")).toHaveLength(saved);
  });

  it("tells an unreachable API apart from an unknown Steam id", async () => {
    fake.server.fail("catalogDetails", { status: 503 });
    renderFrame();
    const dialog = await openEdit("Homebrew Thing");
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Metadata game ID" }), { target: { value: "1091500" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save changes" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent(
      "Steam metadata is unavailable right now. Try again when the API is connected.",
    );
  });

  it("saves collections with the listed spelling and keeps the dialog open on a failure", async () => {
    double.answer("set_game_collections", { error: "Use a collection name between 1 and 40 characters." });
    renderFrame();
    fireEvent.click(await screen.findByRole("button", { name: "Manage collections for Iron Harbor" }));
    const dialog = screen.getByRole("dialog", { name: "Collections" });
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "RPG" }));
    fireEvent.change(within(dialog).getByRole("textbox", { name: "New collection" }), { target: { value: " Co-op " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save collections" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("Use a collection name between 1 and 40 characters.");
    expect(argsOf("set_game_collections")).toEqual([{ id: "g-iron", collections: ["RPG", "Co-op"] }]);
    double.answer("set_game_collections", { value: [NEON, { ...IRON, collections: ["RPG", "Co-op"] }, LOCAL] });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save collections" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("group", { name: "Collections" })).toHaveTextContent("Co-op");
  });

  it("shows a remove failure in the dialog, then removes and leaves the game page", async () => {
    double.answer("remove_game", { error: "This game is no longer in your library." });
    renderFrame();
    await openGame("Iron Harbor");
    fireEvent.click(screen.getByRole("button", { name: /Game files/ }));
    expect(screen.getByText("Launch directory").nextElementSibling).toHaveTextContent("/games/g-iron/");
    fireEvent.click(screen.getByRole("button", { name: "Remove from Library" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Iron Harbor from Library?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("This game is no longer in your library.");
    expect(document.querySelector(".notice")).toBeNull();
    double.answer("remove_game", { value: [NEON, LOCAL] });
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Removed Iron Harbor from your library.");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Installed games" })).toBeInTheDocument();
  });
});

describe("adding games", () => {
  it("sends no start folder until the user picks one, and a cancelled picker changes nothing", async () => {
    double.answer("get_settings", {
      value: { installDirectory: "/install", gameDirectories: ["/games", "/install"], runtimeId: null, discordPresenceEnabled: false },
    });
    double.answer("import_game", { value: null });
    renderFrame([]);
    fireEvent.click(await screen.findByRole("button", { name: "Add a game" }));
    const dialog = await screen.findByRole("dialog", { name: "Add a local game" });
    const select = await within(dialog).findByRole("combobox", { name: "Start browsing in" });
    expect(
      within(select)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["/games", "/install"]);
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Game title" }), { target: { value: "Tiny" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose executable" }));
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "Choose executable" })).not.toHaveAttribute("aria-disabled"));
    // back from the picker, the focus is on the title field
    expect(within(dialog).getByRole("textbox", { name: "Game title" })).toHaveFocus();
    expect(within(dialog).queryByRole("alert")).toBeNull();
    fireEvent.change(select, { target: { value: "/install" } });
    double.answer("import_game", { value: [LOCAL] });
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose executable" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Game added to your library.");
    expect(argsOf("import_game")).toEqual([{ title: "Tiny" }, { title: "Tiny", startDirectory: "/install" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await screen.findByRole("button", { name: "Open details for Homebrew Thing" })).toBeInTheDocument();
  });

  const settings = { installDirectory: "/install", gameDirectories: [], runtimeId: null, discordPresenceEnabled: false };
  const preview = { id: "stage-1", candidates: ["Game/Game.x86_64", "Game/bin/run.sh"], destination: "/install" };

  it("installs a dropped archive at once, preparing it once under StrictMode", async () => {
    // No catalog, so the drop's title matches no catalog game however fast the catalog would load.
    fake.server.fail("catalog", { status: 503 });
    double.answer("get_settings", { value: settings });
    double.answer("prepare_game_archive", { value: preview });
    double.answer("install_game_archive", {
      value: { games: [...LIBRARY, game("g-new", "Neon Drift")], directory: "/install/Neon Drift" },
    });
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    fireEvent.click(screen.getByRole("button", { name: "Profile" }));
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("enter", ["/home/me/Neon_Drift.zip"]));
    expect(document.querySelector(".archive-drop-overlay")).not.toBeNull();
    act(() => {
      double.drag("leave");
      double.drag("drop", ["/home/me/Neon_Drift.zip"]);
    });
    expect(document.querySelector(".archive-drop-overlay")).toBeNull();
    expect(await screen.findByText("Game added to Library. Installed in /install/Neon Drift")).toBeInTheDocument();
    expect(argsOf("prepare_game_archive")).toEqual([{ title: "Neon Drift", path: "/home/me/Neon_Drift.zip" }]);
    expect(argsOf("install_game_archive")).toEqual([
      { id: "stage-1", executable: "Game/Game.x86_64", title: "Neon Drift", catalogId: null },
    ]);
    expect(screen.getByRole("button", { name: "Library" })).toHaveAttribute("aria-current", "page");
  });

  it("asks for the password, retries any number of times, forgets it, then installs", async () => {
    double.answer("get_settings", { value: settings });
    const passwords: unknown[] = [];
    double.answer("prepare_game_archive", (args) => {
      passwords.push(args.password);
      if (args.password === "secret") return preview;
      throw { code: args.password === undefined ? "passwordRequired" : "badPassword", path: "/d/locked.zip" };
    });
    double.answer("install_game_archive", { value: { games: LIBRARY, directory: "/install/locked" } });
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/locked.zip"]));
    const dialog = await screen.findByRole("dialog", { name: "Archive password" });
    const field = await within(dialog).findByLabelText("Password for locked.zip");
    expect(field).toHaveAttribute("type", "password");
    expect(field).toHaveAttribute("autocomplete", "off");
    await waitFor(() => expect(field).toHaveFocus());
    expect(within(dialog).queryByRole("alert")).toBeNull();
    for (const attempt of ["wrong", "also wrong"]) {
      fireEvent.change(field, { target: { value: attempt } });
      fireEvent.click(within(dialog).getByRole("button", { name: "Unlock archive" }));
      expect(field).toHaveValue("");
      expect(await within(dialog).findByRole("alert")).toHaveTextContent("The password is incorrect or the archive is damaged.");
    }
    fireEvent.change(field, { target: { value: "secret" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Unlock archive" }));
    expect(await screen.findByText("Game added to Library. Installed in /install/locked")).toBeInTheDocument();
    expect(passwords).toEqual([undefined, "wrong", "also wrong", "secret"]);
    expect(argsOf("prepare_game_archive").every((args) => args.path === "/d/locked.zip")).toBe(true);
    expect(document.body.innerHTML).not.toContain("secret");
  });

  it("cancels the staged archive before closing, and stays open when the cancel fails", async () => {
    double.answer("get_settings", { value: settings });
    double.answer("prepare_game_archive", { value: { ...preview, candidates: [] } });
    double.answer("cancel_game_archive", { error: "poisoned lock: another task failed inside" });
    renderFrame([]);
    await screen.findByText("Drop a game archive to install it, or add an installed executable.");
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/Empty.7z"]));
    const dialog = await screen.findByRole("dialog", { name: "Install archive" });
    await within(dialog).findByRole("combobox", { name: "Main executable" });
    expect(double.callsOf("install_game_archive")).toHaveLength(0);
    expect(within(dialog).getByRole("button", { name: "Install and add to Library" })).toBeDisabled();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("poisoned lock");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    double.answer("cancel_game_archive", { value: null });
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(argsOf("cancel_game_archive")).toEqual([{ id: "stage-1" }, { id: "stage-1" }]);
  });

  it("prepares a drop without an install folder, shows the native text and offers Open Settings", async () => {
    double.answer("get_settings", { value: { ...settings, installDirectory: null } });
    double.answer("prepare_game_archive", { error: "Choose a default install folder in Profile → Settings first." });
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/Game.tar.gz"]));
    const dialog = await screen.findByRole("dialog", { name: "Install archive" });
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("Choose a default install folder in Profile → Settings first.");
    fireEvent.click(await within(dialog).findByRole("button", { name: "Open Settings" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Profile" })).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("button", { name: "Settings" })).toHaveAttribute("aria-current", "true");
  });

  it("installs a drop for the open storefront game under its id and stays on its page", async () => {
    double.answer("get_settings", { value: settings });
    double.answer("prepare_game_archive", { value: preview });
    double.answer("install_game_archive", { value: { games: LIBRARY, directory: "/install/Silent Drift" } });
    renderFrame([]);
    fireEvent.click(await screen.findByRole("button", { name: "Discover" }));
    fireEvent.click(await screen.findByRole("button", { name: /Silent Drift/ }));
    await screen.findByRole("heading", { name: "Silent Drift" });
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/silent_drift_v1.2.zip"]));
    expect(await screen.findByText("Game added to Library. Installed in /install/Silent Drift")).toBeInTheDocument();
    expect(argsOf("install_game_archive")).toEqual([
      { id: "stage-1", executable: "Game/Game.x86_64", title: "Silent Drift", catalogId: "steam:1020" },
    ]);
    expect(screen.getByRole("heading", { name: "Silent Drift" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Back to Discover" })).toBeInTheDocument();
  });

  it("refuses drops while a dialog is open and one archive at a time", async () => {
    renderFrame();
    await screen.findByRole("heading", { name: "Installed games" });
    await waitFor(() => expect(double.listenerCount("zova://drag-drop")).toBe(1));
    act(() => double.drag("drop", ["/d/a.zip", "/d/b.png"]));
    expect(screen.getByRole("alert")).toHaveTextContent("Drop one game archive at a time.");
    fireEvent.click(screen.getByRole("button", { name: "Edit Neon Drift" }));
    act(() => double.drag("drop", ["/d/a.zip"]));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(double.callsOf("prepare_game_archive")).toHaveLength(0);
  });
});
