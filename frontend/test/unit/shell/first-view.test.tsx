import { render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import App from "../../../src/launcher/App";
import type { LocalGame } from "../../../src/shared/native";

const double = window.__ZOVA_DOUBLE__!;

function game(id: string, title: string): LocalGame {
  return { id, title, executable: `/games/${id}/${id}.x86_64`, lastPlayedAt: null, favorite: false, collections: [] };
}

const LIBRARY = [game("g-neon", "Neon Drift"), game("g-iron", "Iron Harbor")];
const cards = (container: HTMLElement) => container.querySelectorAll(".library-card").length;

describe("the launcher's first render", () => {
  it("shows the library at once when its first answer came before it, and loads it as usual otherwise", async () => {
    double.answer("list_games", { value: LIBRARY });
    const first = { games: LIBRARY };
    const given = render(<App first={first} />);
    expect(cards(given.container)).toBe(2);
    // The cache holds the list now: the box lets go of it.
    expect(first).toEqual({});
    given.unmount();

    for (const games of [undefined, "not a list"]) {
      const plain = render(<App first={{ games }} />);
      expect(cards(plain.container)).toBe(0);
      await waitFor(() => expect(cards(plain.container)).toBe(2));
      plain.unmount();
    }
  });
});
