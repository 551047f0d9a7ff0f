import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { firstControl, useFocusFollows } from "../../../src/shared/keptFocus";

// Two pages: "Previous" is disabled on the first, "Next" on the last.
function Pager() {
  const [page, setPage] = useState(1);
  const nav = useFocusFollows<HTMLElement>((group) => firstControl(group, "button"));
  return (
    <>
      <nav {...nav}>
        <button type="button" disabled={page === 1} onClick={() => setPage(1)}>
          Previous
        </button>
        <button type="button" disabled={page === 2} onClick={() => setPage(2)}>
          Next
        </button>
      </nav>
      <button type="button">Elsewhere</button>
    </>
  );
}

describe("focus that follows a group of controls", () => {
  it("goes from a control that became disabled to the one that took its place, both ways", () => {
    render(<Pager />);
    const [previous, next] = [screen.getByRole("button", { name: "Previous" }), screen.getByRole("button", { name: "Next" })];
    act(() => next.focus());
    fireEvent.click(next);
    expect(next).toBeDisabled();
    expect(document.activeElement).toBe(previous);
    fireEvent.click(previous);
    expect(document.activeElement).toBe(next);
  });

  it("stays where the user took it out of the group", () => {
    render(<Pager />);
    const next = screen.getByRole("button", { name: "Next" });
    const elsewhere = screen.getByRole("button", { name: "Elsewhere" });
    act(() => next.focus());
    act(() => elsewhere.focus());
    fireEvent.click(next);
    expect(document.activeElement).toBe(elsewhere);
  });
});
