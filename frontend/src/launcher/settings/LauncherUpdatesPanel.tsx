// The "Launcher updates" panel of the Settings tab. Release notes, versions and reasons are
// native texts and render as text children only.
import type { LauncherUpdates } from "../common/useLauncherUpdates";
import { textField, updateStatusLine, versionLine } from "../common/launcherUpdates";
import { errorText } from "../../shared/bridge/bridge";

export function LauncherUpdatesPanel({ updates }: { updates: LauncherUpdates }) {
  const { check, install, installingStatus, percent, progress } = updates;
  const answer = check.data;
  const available = answer?.status === "available" ? answer : undefined;
  const notes = textField(available?.notes);
  const version = textField(available?.version);
  const locked = installingStatus !== null || check.isFetching;
  const downloading = install.isPending && (progress === null || progress.phase === "downloading");

  return (
    <section className="settings-panel" aria-labelledby="settings-updates-title">
      <h3 id="settings-updates-title">Launcher updates</h3>
      <p className="settings-update-status" role="status">
        {updateStatusLine({ installing: installingStatus, fetching: check.isFetching, failed: check.isError, answer })}
      </p>
      {answer && <p className="settings-version">{versionLine(answer)}</p>}
      {install.isError && (
        <p className="error-text" role="alert">
          {errorText(install.error)}
        </p>
      )}
      {downloading && <progress className="settings-progress" aria-label="Update download" max={100} value={percent} />}
      {notes && (
        <details className="settings-notes">
          <summary>Release notes</summary>
          <div className="settings-notes-text">{notes}</div>
        </details>
      )}
      {answer?.status !== "unsupported" && (
        <div className="settings-actions">
          {available && version && (
            <button type="button" className="button primary" disabled={locked} onClick={() => install.mutate(version)}>
              Update and restart
            </button>
          )}
          <button
            type="button"
            className="button secondary"
            disabled={locked}
            onClick={() => {
              install.reset();
              void check.refetch();
            }}
          >
            Check for updates
          </button>
        </div>
      )}
    </section>
  );
}
