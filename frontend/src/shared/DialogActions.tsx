import type { ReactNode } from "react";
import { busyPress } from "./keptFocus";

export interface DialogActionsProps {
  /** The dialog's last failure, an alert above the buttons; nothing while empty. */
  error?: string;
  /** While the dialog's work runs, Cancel and the action refuse presses (and keep the focus). */
  busy?: boolean;
  onCancel: () => void;
  /** Cancel takes the focus when the dialog opens: the safe choice of a dialog that confirms. */
  focusCancel?: boolean;
  /** The dialog's own action, after Cancel: its form's submit button unless it has `onClick`; `disabled` while it cannot apply. */
  action?: { label: string; disabled?: boolean; danger?: boolean; onClick?: () => void };
  /** What the dialog shows between the error and the buttons. */
  children?: ReactNode;
}

/** The foot of a dialog: its error, Cancel and the dialog's own action. */
export function DialogActions({ error, busy, onCancel, focusCancel, action, children }: DialogActionsProps) {
  return (
    <>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {children}
      <div className="dialog-actions">
        <button
          type="button"
          className="button secondary"
          data-autofocus={focusCancel || undefined}
          {...busyPress(busy === true, onCancel)}
        >
          Cancel
        </button>
        {action && (
          <button
            type={action.onClick ? "button" : "submit"}
            className={action.danger ? "button danger" : "button primary"}
            disabled={action.disabled}
            {...busyPress(busy === true, action.onClick)}
          >
            {action.label}
          </button>
        )}
      </div>
    </>
  );
}
