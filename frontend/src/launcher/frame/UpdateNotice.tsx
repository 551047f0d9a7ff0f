// The frame's update notice, shown above every view except the Settings tab while an update
// is available.
import type { LauncherUpdates } from "../common/useLauncherUpdates";
import { textField } from "../common/launcherUpdates";

export function UpdateNotice({ updates, onView }: { updates: LauncherUpdates; onView: () => void }) {
  const answer = updates.check.data;
  if (answer?.status !== "available") return null;
  const failed = updates.install.isError && updates.installingStatus === null;
  const text =
    updates.installingStatus ??
    (failed ? "Launcher update could not be installed." : `Launcher update ${textField(answer.version) ?? ""} is available.`);
  return (
    <div className={failed ? "notice notice-error update-notice" : "notice update-notice"} role="status">
      <span>{text}</span>
      <button type="button" className="button secondary" onClick={onView}>
        View update
      </button>
    </div>
  );
}
