import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Modal } from "../../../src/shared/Modal";

afterEach(() => vi.restoreAllMocks());

// The first control of a dialog opened after a pointer press takes the focus without the
// keyboard's ring; after a key it takes it as usual, and a typing field always does.
describe("a dialog's first focus", () => {
  it.each([
    { last: "pointer", control: "checkbox", options: { focusVisible: false } },
    { last: "keyboard", control: "checkbox", options: undefined },
    { last: "pointer", control: "text", options: undefined },
    { last: "keyboard", control: "text", options: undefined },
  ])("after a $last input, a $control field is focused with $options", ({ last, control, options }) => {
    document.body.dispatchEvent(
      last === "pointer" ? new Event("pointerdown", { bubbles: true }) : new KeyboardEvent("keydown", { key: "Tab", bubbles: true }),
    );
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    const { unmount } = render(
      <Modal className="test-dialog" label="Test" onClose={() => {}}>
        <input type={control} data-autofocus aria-label="first" />
      </Modal>,
    );
    expect(focus).toHaveBeenCalledTimes(1);
    expect(focus.mock.calls[0]).toEqual(options ? [options] : []);
    unmount();
  });

  it("ignores a modifier pressed alone after a pointer press", () => {
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift", bubbles: true }));
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    const { unmount } = render(
      <Modal className="test-dialog" label="Test" onClose={() => {}}>
        <button type="button" data-autofocus>
          Cancel
        </button>
      </Modal>,
    );
    expect(focus.mock.calls[0]).toEqual([{ focusVisible: false }]);
    unmount();
  });
});

// Closing hands the focus back to the control that opened the dialog, where it is: no scrolling,
// and the ring only after a key.
describe("the focus after a dialog closed", () => {
  it.each([
    { last: "pointer", visible: false },
    { last: "keyboard", visible: true },
  ])("after a $last input the opener gets it back with focusVisible $visible", ({ last, visible }) => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const { unmount } = render(
      <Modal className="test-dialog" label="Test" onClose={() => {}}>
        <input type="text" data-autofocus aria-label="Name" />
      </Modal>,
    );
    expect(document.activeElement).toHaveAttribute("aria-label", "Name");
    document.body.dispatchEvent(
      last === "pointer" ? new Event("pointerdown", { bubbles: true }) : new KeyboardEvent("keydown", { key: "Escape", bubbles: true }),
    );
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    unmount();
    expect(document.activeElement).toBe(opener);
    expect(focus.mock.calls).toEqual([[{ preventScroll: true, focusVisible: visible }]]);
    opener.remove();
  });
});
