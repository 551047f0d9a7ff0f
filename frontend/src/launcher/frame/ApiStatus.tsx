import { RotateCw } from "lucide-react";

export function ApiStatus({ checking, online, onRefresh }: { checking: boolean; online: boolean; onRefresh: () => void }) {
  const text = checking ? "Checking API" : online ? "API connected" : "API offline";
  return (
    <button type="button" className="api-status" title="Refresh API connection" onClick={onRefresh}>
      <span className={online ? "status-dot online" : "status-dot"} aria-hidden="true" />
      <span className="api-status-text">{text}</span>
      <RotateCw size={13} aria-hidden="true" />
    </button>
  );
}
