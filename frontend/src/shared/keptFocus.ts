// Controls that keep the keyboard focus while their work runs, and focus that follows a control
// that gives way to another. The web engine moves the focus to the page's body when the focused
// control becomes disabled or leaves the document: a keyboard user then starts over from the top.
import { useCallback, useLayoutEffect, useRef, type FocusEvent, type MouseEvent } from "react";
import { lastInput } from "./inputModality";

/**
 * The props of a button that refuses presses while `busy` (its own work or another that it waits
 * for): marked `aria-disabled`, greyed by the style sheet like a disabled one, yet still focusable,
 * so the focus stays on it. A refused press of a submit button submits nothing.
 */
export function busyPress<E extends Element = HTMLButtonElement>(busy: boolean, onPress?: (event: MouseEvent<E>) => void) {
  return {
    "aria-disabled": busy || undefined,
    onClick: (event: MouseEvent<E>) => {
      if (busy) {
        event.preventDefault();
        return;
      }
      onPress?.(event);
    },
  };
}

/** Focuses `element` without scrolling, with the keyboard's ring only when the last input was a key. */
export function focusQuietly(element: HTMLElement) {
  element.focus({ preventScroll: true, focusVisible: lastInput() === "keyboard" } as FocusOptions);
}

function dropped(): boolean {
  const now = document.activeElement;
  return now === null || now === document.body || now === document.documentElement;
}

/**
 * Whether the focus is lost or about to be: dropped already, or still on a control inside `group`
 * that has just become disabled (the engine moves it to the body at its next style update).
 */
function droppedFrom(group: HTMLElement): boolean {
  const now = document.activeElement;
  return dropped() || (now instanceof HTMLElement && group.contains(now) && now.matches(":disabled"));
}

/**
 * Focus that follows a group of controls whose members give way to one another (a button replaced
 * by a status line, a row removed with its button, a pager button disabled at the last page):
 * while the focus was last inside the group's element and the engine dropped it (the control that
 * held it left the document, or became disabled, where the focus is taken on before the engine
 * moves it), each commit hands it to `pick(element)`, the control that took the place. Leaving
 * the group on purpose (a key, a click elsewhere) ends this. Give the returned props to the
 * group's element.
 */
export function useFocusFollows<T extends HTMLElement>(pick: (group: T) => HTMLElement | null | undefined) {
  const group = useRef<T | null>(null);
  const held = useRef(false);
  const picker = useRef(pick);
  picker.current = pick;

  useLayoutEffect(() => {
    const element = group.current;
    if (!element || !held.current || !droppedFrom(element)) return;
    const next = picker.current(element);
    if (next) focusQuietly(next);
  });

  const onFocus = useCallback(() => {
    held.current = true;
  }, []);
  const onBlur = useCallback((event: FocusEvent<T>) => {
    const to = event.relatedTarget;
    if (to instanceof Node) {
      if (!group.current?.contains(to)) held.current = false;
      return;
    }
    // Focus going nowhere: a click on the page's background lets go, the engine dropping it from a
    // control that left or became disabled does not.
    const left = event.target as HTMLElement;
    setTimeout(() => {
      if (left.isConnected && !left.matches(":disabled") && document.activeElement !== left && dropped()) held.current = false;
    });
  }, []);
  return { ref: group, onFocus, onBlur };
}

/** The first control of `group` matching `selector` that is not disabled, or none. */
export function firstControl(group: ParentNode, selector: string): HTMLElement | undefined {
  return [...group.querySelectorAll<HTMLElement>(selector)].find((element) => !element.matches(":disabled"));
}
