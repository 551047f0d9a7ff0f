import { useState } from "react";
import { act, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createApiClient } from "../../../src/shared/api/client";
import { useProfileArea } from "../../../src/launcher/profile/useProfileArea";
import type { ProfileTab } from "../../../src/launcher/common/viewKeys";
import { Providers } from "../helpers";

const client = createApiClient("http://127.0.0.1:9/api/v1", "http://127.0.0.1:9");
let draws = 0;

/** A tab whose data it cannot draw. */
function Broken(): never {
  draws += 1;
  throw new TypeError("Cannot read properties of undefined (reading 'map')");
}

function Profile({ first }: { first: ProfileTab }) {
  const [tab, setTab] = useState<ProfileTab>(first);
  const area = useProfileArea({
    client,
    session: { token: "token", restoring: false, sessionError: "", setSession: () => {}, refuseToken: () => {} },
    tab,
    setTab,
    onLibrary: () => {},
    shown: true,
    library: { games: [], matches: new Map(), openGame: () => {} },
    connection: null,
    achievementStatus: undefined,
    openCatalogGame: () => {},
    steamTab: <Broken />,
    settingsTab: <p>Settings drawn</p>,
  });
  return area.content;
}

afterEach(() => vi.restoreAllMocks());

describe("a profile tab that fails to draw", () => {
  it("shows its own failure under the tab bar, which still reaches the other tabs", async () => {
    // React reports the caught failure on the console.
    vi.spyOn(console, "error").mockImplementation(() => {});
    draws = 0;
    render(
      <Providers client={client}>
        <Profile first="steam" />
      </Providers>,
    );
    const tabs = screen.getByRole("navigation", { name: "Profile sections" });
    const failure = screen.getByRole("alert");
    expect(within(failure).getByRole("heading", { name: "This tab is unavailable" })).toBeInTheDocument();
    expect(failure).toHaveTextContent("Something in its data could not be shown.");

    // Retry draws the tab again.
    const before = draws;
    await act(async () => within(failure).getByRole("button", { name: "Retry" }).click());
    expect(draws).toBeGreaterThan(before);
    expect(screen.getByRole("heading", { name: "This tab is unavailable" })).toBeInTheDocument();

    await act(async () => within(tabs).getByRole("button", { name: "Settings" }).click());
    expect(screen.getByText("Settings drawn")).toBeInTheDocument();
    expect(screen.queryByText("This tab is unavailable")).not.toBeInTheDocument();
    expect(screen.getByRole("navigation", { name: "Profile sections" })).toBe(tabs);
  });
});
