/**
 * Whether the user's last input was the pointer or the keyboard, for focus the page moves itself:
 * a control focused after a click shows no keyboard ring. Listens from the first import on.
 */
export type InputModality = "pointer" | "keyboard";

let last: InputModality = "keyboard";

/** Also kept on the root element as `data-input`, for the rules that the styles cannot tell apart. */
function note(input: InputModality) {
  last = input;
  if (document.documentElement.dataset.input !== input) document.documentElement.dataset.input = input;
}

if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", () => note("pointer"), true);
  document.addEventListener(
    "keydown",
    (event) => {
      // A modifier held alone, or a shortcut, moves no focus.
      if (event.metaKey || event.ctrlKey || event.altKey || ["Shift", "Control", "Alt", "Meta"].includes(event.key)) return;
      note("keyboard");
    },
    true,
  );
}

export function lastInput(): InputModality {
  return last;
}
