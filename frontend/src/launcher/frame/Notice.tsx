import { X } from "lucide-react";

export interface NoticeMessage {
  text: string;
  error: boolean;
}

export function Notice({ notice, onDismiss }: { notice: NoticeMessage; onDismiss: () => void }) {
  return (
    <div className={notice.error ? "notice notice-error" : "notice"} role={notice.error ? "alert" : "status"}>
      <span>{notice.text}</span>
      <button type="button" className="icon-button" aria-label="Dismiss message" title="Dismiss message" onClick={onDismiss}>
        <X size={17} aria-hidden="true" />
      </button>
    </div>
  );
}
