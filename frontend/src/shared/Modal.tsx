import { useLayoutEffect, useRef, type ReactNode } from "react";
import { lastInput } from "./inputModality";
import { refreshTooltip } from "./tooltips";

/** Fields that take typing: they keep the focus ring whatever focused them. */
const TYPING =
  'input:not([type="checkbox"], [type="radio"], [type="button"], [type="submit"], [type="reset"], [type="file"]), textarea, [contenteditable]';

export interface ModalProps {
  className: string;
  labelledBy?: string;
  label?: string;
  /** The dialog's own close rule (Escape, its close buttons); it may refuse while a request runs. */
  onClose: () => void;
  /** Called when the engine closed the dialog without the page asking: the page's state follows. */
  onClosed?: () => void;
  children: ReactNode;
}

/**
 * A modal dialog that opens when it mounts and closes when it unmounts. Escape runs the
 * dialog's own close rule and nothing else, so a dialog whose request is in flight stays open
 * in every engine (some close on a second Escape unless the key itself is cancelled).
 * The element marked `data-autofocus` takes the focus when the dialog opens (else the engine's
 * first control); after a click it shows no keyboard ring. On closing, the control that had the
 * focus before gets it back where it is, without scrolling, with the ring only when the last
 * input was a key.
 */
export function Modal({ className, labelledBy, label, onClose, onClosed, children }: ModalProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const pageCloses = useRef(false);
  const handlers = useRef({ onClose, onClosed });
  handlers.current = { onClose, onClosed };

  // A layout effect: its clean-up runs while the dialog is still in the document, so the focus
  // is handed back before the engine would move it on its own.
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    pageCloses.current = false;
    const opener =
      document.activeElement instanceof HTMLElement && !dialog.contains(document.activeElement) ? document.activeElement : null;
    if (!dialog.open) dialog.showModal();
    refreshTooltip();
    const focused =
      document.activeElement instanceof HTMLElement && dialog.contains(document.activeElement) ? document.activeElement : null;
    const first = dialog.querySelector<HTMLElement>("[data-autofocus]") ?? focused;
    if (first && lastInput() === "pointer" && !first.matches(TYPING)) {
      // Opened by the pointer: the first control takes the focus without the keyboard's ring (the
      // desktop engine counts a dialog's first focus as visible whatever opened it).
      if (first === focused) first.blur();
      first.focus({ focusVisible: false } as FocusOptions);
    } else {
      first?.focus();
    }
    return () => {
      pageCloses.current = true;
      // The focus leaves the dialog first, so that closing it need not hand the focus back itself
      // (an engine may scroll to the opener, and may show the ring whatever closed the dialog);
      // one that hands it back anyway has it taken and given again here.
      const inside =
        document.activeElement instanceof HTMLElement && dialog.contains(document.activeElement) ? document.activeElement : null;
      inside?.blur();
      if (dialog.open) dialog.close();
      const now = document.activeElement;
      if (opener?.isConnected && (now === null || now === document.body || now === opener)) {
        if (now === opener) opener.blur();
        opener.focus({ preventScroll: true, focusVisible: lastInput() === "keyboard" } as FocusOptions);
      }
    };
  }, []);

  return (
    <dialog
      ref={ref}
      className={className}
      aria-labelledby={labelledBy}
      aria-label={label}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        handlers.current.onClose();
      }}
      onCancel={(event) => {
        // Escape while the focus left the dialog (a button it held became disabled) reaches the
        // dialog only as "cancel": the same close rule runs. A handled key never raises it.
        event.preventDefault();
        handlers.current.onClose();
      }}
      onClose={() => {
        // A close the page caused, or a stale one from before a reopen (effects run twice in
        // development), is not news.
        if (pageCloses.current || ref.current?.open) return;
        const { onClosed: closed, onClose: close } = handlers.current;
        (closed ?? close)();
      }}
    >
      {children}
    </dialog>
  );
}
