import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fakeServerForFile } from "../fakeServer";
import { ProfileEditor } from "../../../src/launcher/profile/ProfileEditor";
import type { InventoryItem } from "../../../src/launcher/common/steamConnection";
import { renderLauncherFrame } from "../helpers";

const double = window.__ZOVA_DOUBLE__!;
const fake = fakeServerForFile();

function openProfile(token: string | null) {
  renderLauncherFrame(fake.server, token);
  fireEvent.click(within(screen.getByRole("navigation", { name: "Launcher" })).getByRole("button", { name: "Profile" }));
}

const dashboard = {
  profile: { displayName: "Test Pilot", username: "testpilot", createdAt: "2025-03-01T12:00:00Z" },
  achievements: [
    { id: "a", name: "First flight", description: "Take off.", unlockedAt: "2025-04-02T00:00:00Z" },
    { id: "b", name: "Long haul", description: "Fly far.", unlockedAt: null },
  ],
  friends: [
    { id: "f1", displayName: "Ada", username: "ada", status: "incoming" },
    { id: "../steam", displayName: "Odd", username: "odd", status: "friend" },
  ],
};

describe("the Account panel", () => {
  it("shows identity, achievements and friends, and sends friend actions through the wrapper", async () => {
    fake.server.set("dashboard", dashboard);
    openProfile(fake.server.issueToken());
    expect(await screen.findByRole("heading", { level: 1, name: "Test Pilot" })).toBeInTheDocument();
    expect(screen.getByText(/@testpilot · Joined/)).toHaveTextContent("@testpilot · Joined Mar 1, 2025");
    expect(screen.getByText("1/2 unlocked")).toBeInTheDocument();
    expect(screen.getByText("Unlocked").closest("small")).toHaveTextContent("Unlocked Apr 2, 2025");
    expect(screen.getByText("Locked")).toBeInTheDocument();
    expect(screen.getByText("Incoming requests")).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await waitFor(() => expect(fake.server.requests("acceptFriend")).toHaveLength(1));
    expect(fake.server.requests("acceptFriend")[0].path).toContain("/friends/f1/accept");
    // an id that would climb out of the friends path is encoded, never a path of its own
    await waitFor(() => expect(screen.getByRole("button", { name: "Remove" })).not.toHaveAttribute("aria-disabled"));
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(fake.server.requests("removeFriend")).toHaveLength(1));
    expect(fake.server.requests("disconnectSteam")).toHaveLength(0);
    expect(fake.server.requests("removeFriend")[0].path).toMatch(/friends\/\.\.%2Fsteam$/);
  });

  it.each([
    ["two characters", "ab", 0],
    ["a space", "a b c", 0],
    ["a valid name", "pilot_2", 1],
  ])("refuses or sends a friend request with %s", async (_name, typed, sent) => {
    openProfile(fake.server.issueToken());
    const field = await screen.findByRole("textbox", { name: "Add by username" });
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Send request" }));
    if (sent) await waitFor(() => expect(fake.server.requests("requestFriend")).toHaveLength(1));
    else await new Promise((resolve) => setTimeout(resolve, 50));
    expect(fake.server.requests("requestFriend").map((r) => (r.json as { username: string }).username)).toEqual(sent ? ["pilot_2"] : []);
    if (sent) await waitFor(() => expect(field).toHaveValue(""));
  });

  // A pressed row's button that goes with its row hands the focus on: to the same button of the
  // row now at its place in its group (else of the group's last row), else to the friend's row in
  // its new group, else to the name field. Each case sets what the dashboard answers after the press.
  const person = (id: string, status: string) => ({ id, displayName: id, username: id, status });
  it.each([
    {
      press: ["ann", "Accept"],
      after: [person("dan", "incoming"), person("ann", "friend"), person("bob", "friend")],
      focus: ["dan", "Accept"],
    },
    {
      press: ["dan", "Accept"],
      after: [person("ann", "incoming"), person("dan", "friend"), person("bob", "friend")],
      focus: ["ann", "Accept"],
    },
    { press: ["ann", "Accept"], after: [person("ann", "friend"), person("bob", "friend")], focus: ["ann", "Remove"], incoming: ["ann"] },
    { press: ["bob", "Remove"], after: [person("ann", "incoming"), person("cat", "friend")], focus: ["cat", "Remove"] },
    { press: ["cat", "Remove"], after: [person("ann", "incoming"), person("bob", "friend")], focus: ["bob", "Remove"] },
    { press: ["ann", "Decline"], after: [person("bob", "friend")], focus: ["bob", "Remove"], incoming: ["ann"] },
    { press: ["bob", "Remove"], after: [], focus: null, incoming: [], friends: ["bob"] },
  ])(
    "after $press.1 for $press.0 the focus goes to $focus",
    async ({ press, after, focus, incoming = ["ann", "dan"], friends = ["bob", "cat"] }) => {
      fake.server.set("dashboard", {
        ...dashboard,
        friends: [...incoming.map((id) => person(id, "incoming")), ...friends.map((id) => person(id, "friend"))],
      });
      openProfile(fake.server.issueToken());
      const row = (id: string) => screen.getByText(`@${id}`).closest("li")!;
      const button = await waitFor(() => within(row(press[0])).getByRole("button", { name: press[1] }));
      fake.server.set("dashboard", { ...dashboard, friends: after });
      button.focus();
      fireEvent.click(button);
      if (focus) {
        await waitFor(() => expect(document.activeElement).toBe(within(row(focus[0])).getByRole("button", { name: focus[1] })));
      } else {
        await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Add by username" })));
      }
    },
  );

  it("returns to sign-in with the expired note when the dashboard refuses the token", async () => {
    const token = fake.server.issueToken();
    fake.server.fail("dashboard", { status: 401, times: 1 });
    openProfile(token);
    expect(await screen.findByText(/expired/i)).toBeInTheDocument();
    await waitFor(() => expect(double.callsOf("save_account_session").at(-1)?.args.token).toBeNull());
  });

  it("shows the account error and a retry when the first read fails", async () => {
    fake.server.fail("dashboard", { status: 500, body: { message: "Down for maintenance" }, times: 1 });
    openProfile(fake.server.issueToken());
    expect(await screen.findByRole("alert")).toHaveTextContent("Down for maintenance");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("heading", { level: 1, name: "Test Pilot" })).toBeInTheDocument();
  });

  it("lists device metrics and recent activity from the library and the Steam connection", async () => {
    double.answer("list_games", {
      value: [{ id: "g1", title: "Local Hero", executable: "/g", lastPlayedAt: 1_700_000_000, favorite: true, collections: [] }],
    });
    double.answer("steam_installed_count", { value: 0 });
    fake.server.set("steam", {
      connection: { steamId: "7656", ownedGames: 1234, games: [{ appId: 10, title: "Steam Pal", minutes: 90, recentMinutes: 90 }] },
    });
    openProfile(fake.server.issueToken());
    const device = await screen.findByRole("region", { name: "On this device" });
    await waitFor(() =>
      expect(
        within(device)
          .getAllByRole("definition")
          .map((d) => d.textContent),
      ).toEqual(["1", "1", "1", "0"]),
    );
    const steam = screen.getByRole("region", { name: "Steam account" });
    expect(within(steam).getByText("Steam games owned").nextSibling).toHaveTextContent("1,234");
    expect(within(steam).getByText("Steam playtime").nextSibling).toHaveTextContent("1.5 hr");
    const activity = within(screen.getByRole("region", { name: "Recent activity" })).getAllByRole("button");
    expect(activity.map((b) => b.textContent)).toEqual([
      expect.stringContaining("Local Hero"),
      expect.stringContaining("1.5 hr in the past 2 weeks"),
    ]);
    fireEvent.click(activity[1]);
    expect(await screen.findByRole("heading", { name: "Steam Pal" })).toBeInTheDocument();
  });
});

describe("the profile editor", () => {
  const inventory: InventoryItem[] = [
    {
      id: "bg1",
      name: "Aurora",
      backgroundUrl: "https://x.invalid/bg.jpg",
      motion: { kind: "video", webmUrl: "https://x.invalid/m.webm" },
    },
    { id: "av1", name: "Mask", avatarUrl: "https://x.invalid/av.png" },
  ];

  function renderEditor(prepare = vi.fn()) {
    const onSave = vi.fn<(form: FormData) => void>();
    render(
      <ProfileEditor
        initialName="Pilot"
        current={{ banner: { source: "steam", id: "bg1" } }}
        inventory={inventory}
        busy={false}
        onSave={onSave}
        onCancel={() => {}}
        prepare={prepare}
      />,
    );
    return { onSave, prepare };
  }

  const fields = (form: FormData) =>
    [...form.entries()].map(([k, v]) => [k, typeof v === "string" ? v : `${v.type}:${v.size}:${(v as File).name}`]);

  it("sends only what changed: a removal as empty text, motion only once touched, uploads as files", async () => {
    const blob = new Blob([new Uint8Array(10)], { type: "image/webp" });
    const { onSave } = renderEditor(vi.fn().mockResolvedValue({ blob, preview: "data:image/webp;base64,AA" }));
    expect(screen.getByRole("textbox", { name: "Display name" })).toHaveFocus();
    fireEvent.click(screen.getByRole("button", { name: "Remove profile banner" }));
    fireEvent.change(screen.getByLabelText("Upload profile picture"), {
      target: { files: [new File(["x"], "me.png", { type: "image/png" })] },
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Save" })).toBeEnabled());
    fireEvent.change(screen.getByRole("combobox", { name: "Steam profile background" }), { target: { value: "bg1" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Animate background" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(fields(onSave.mock.calls[0][0])).toEqual([
      ["displayName", "Pilot"],
      ["backgroundMotion", "off"],
      ["avatar", "image/webp:10:avatar"],
      ["background", "bg1"],
      ["banner", ""],
    ]);
  });

  it("offers only items with the slot's picture, and shows a preparation failure", async () => {
    renderEditor(vi.fn().mockRejectedValue(new Error("Choose an image under 20 MB.")));
    const frame = screen.getByRole("combobox", { name: "Steam picture frame" });
    expect(frame).toBeDisabled();
    expect(within(frame).getByRole("option")).toHaveTextContent("No synced items");
    expect(
      within(screen.getByRole("combobox", { name: "Steam profile picture" }))
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Choose an item", "Mask"]);
    fireEvent.change(screen.getByLabelText("Upload profile banner"), {
      target: { files: [new File(["x"], "big.jpg", { type: "image/jpeg" })] },
    });
    expect(await screen.findByRole("alert")).toHaveTextContent("Choose an image under 20 MB.");
    fireEvent.change(screen.getByRole("textbox", { name: "Display name" }), { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
  });
});

describe("saving the profile", () => {
  it("uploads the form, rereads the appearance and closes the editor", async () => {
    openProfile(fake.server.issueToken());
    const edit = await screen.findByRole("button", { name: "Edit profile" });
    await waitFor(() => expect(edit).toBeEnabled());
    fireEvent.click(edit);
    fireEvent.change(screen.getByRole("textbox", { name: "Display name" }), { target: { value: "New Name" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Save" })).toBeNull());
    const [upload] = fake.server.requests("updateProfileAppearance");
    expect(upload.parts!.map((p) => [p.name, p.text])).toEqual([["displayName", "New Name"]]);
    expect(fake.server.requests("profileAppearance").length).toBeGreaterThanOrEqual(2);
  });
});
