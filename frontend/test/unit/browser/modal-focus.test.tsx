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
