/**
 * Whether the user's last input was the pointer or the keyboard, for focus the page moves itself:
 * a control focused after a click shows no keyboard ring. Listens from the first import on.
 */
export type InputModality = "pointer" | "keyboard";

let last: InputModality = "keyboard";

if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", () => (last = "pointer"), true);
  document.addEventListener(
    "keydown",
    (event) => {
      // A modifier held alone, or a shortcut, moves no focus.
      if (event.metaKey || event.ctrlKey || event.altKey || ["Shift", "Control", "Alt", "Meta"].includes(event.key)) return;
      last = "keyboard";
    },
    true,
  );
}

export function lastInput(): InputModality {
  return last;
}
