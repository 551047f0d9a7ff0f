// The Settings tab of the profile view: game folders with scan and import, launcher updates,
// Discord activity and the Windows compatibility runtime. Inside the desktop shell only.
import { useEffect, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { FolderPlus, RefreshCw, Trash2 } from "lucide-react";
import { errorText, holdSubscription, listenEvent } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { busyPress, firstControl, useFocusFollows } from "../../shared/keptFocus";
import { launcherSettingsQuery, writeSettings } from "../common/queries";
import type { LauncherUpdates } from "../common/useLauncherUpdates";
import { LauncherUpdatesPanel } from "./LauncherUpdatesPanel";
import { discordStatus, runtimeItems, runtimeOptions } from "./model";
import "./settings.css";
import type { FolderKind, LauncherSettings, LocalGame, ScanResult } from "../../shared/native";

export interface SettingsViewProps {
  desktop: boolean;
  discordConfigured: boolean | undefined;
  onImported: (games: LocalGame[]) => void;
  updates: LauncherUpdates;
}

const ACCEPTED_KEY = ["discord-activity-accepted"] as const;

function texts(list: unknown): string[] {
  return Array.isArray(list) ? list.filter((entry): entry is string => typeof entry === "string") : [];
}

function scanResult(answer: unknown): ScanResult {
  const value = (answer ?? {}) as Partial<ScanResult>;
  const games = Array.isArray(value.games)
    ? value.games.filter(
        (game) => game !== null && typeof game === "object" && typeof game.executable === "string" && typeof game.title === "string",
      )
    : [];
  return { games, skipped: texts(value.skipped), limited: value.limited === true };
}

function SettingsHeading() {
  return (
    <h2 id="settings-title" className="settings-title">
      Settings
    </h2>
  );
}

export function SettingsView({ desktop, discordConfigured, onImported, updates }: SettingsViewProps) {
  if (!desktop) {
    return (
      <section className="settings-view" aria-labelledby="settings-title">
        <SettingsHeading />
        <p className="settings-hint">Open the desktop launcher to manage game folders and compatibility runtimes.</p>
      </section>
    );
  }
  return <DesktopSettings discordConfigured={discordConfigured} onImported={onImported} updates={updates} />;
}

function DesktopSettings({ discordConfigured, onImported, updates }: Omit<SettingsViewProps, "desktop">) {
  const queryClient = useQueryClient();
  const settings = useQuery({ ...launcherSettingsQuery, enabled: true });
  const runtimes = useQuery({
    queryKey: ["compatibility-runtimes"],
    queryFn: () => native.detectCompatibility(),
    networkMode: "always",
  });

  const busyMark = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [scan, setScan] = useState<ScanResult | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [scanning, setScanning] = useState(false);
  const [pending, setPending] = useState<boolean | undefined>(undefined);

  const stored = settings.data?.discordPresenceEnabled === true;
  const watching = discordConfigured === true && stored;
  const accepted = useQuery({
    queryKey: ACCEPTED_KEY,
    queryFn: () => native.discordActivityAccepted(),
    enabled: watching,
    refetchOnWindowFocus: true,
    networkMode: "always",
  });

  // While the activity is shared, Discord's answer arrives as events; the read after the
  // subscription covers a change made before it existed.
  useEffect(() => {
    if (!watching) return undefined;
    let disposed = false;
    const stop = holdSubscription(() =>
      listenEvent<unknown>("discord-activity-changed", (event) => {
        if (disposed) return;
        void queryClient.cancelQueries({ queryKey: ACCEPTED_KEY });
        queryClient.setQueryData(ACCEPTED_KEY, event.payload === true);
      }).then((unlisten) => {
        // A read already under way began before the subscription: it is replaced, not joined.
        if (!disposed)
          void queryClient.cancelQueries({ queryKey: ACCEPTED_KEY }).then(() => queryClient.refetchQueries({ queryKey: ACCEPTED_KEY }));
        return unlisten;
      }),
    );
    return () => {
      disposed = true;
      stop();
    };
  }, [watching, queryClient]);

  // One action at a time: the mark is set before the first await, so a double click runs once.
  async function run(action: () => Promise<void>) {
    if (busyMark.current) return;
    busyMark.current = true;
    setBusy(true);
    setError("");
    setStatus("");
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busyMark.current = false;
      setBusy(false);
    }
  }

  const clearScan = () => {
    setScan(null);
    setSelection([]);
  };

  const folderAnswer = async (kind: FolderKind, answer: LauncherSettings | null) => {
    if (answer === null || answer === undefined) return;
    await writeSettings(queryClient, answer);
    if (kind === "existing") clearScan();
  };

  const choose = (kind: FolderKind) => run(async () => folderAnswer(kind, await native.chooseGameFolder({ kind })));

  const remove = (kind: FolderKind, path?: string) =>
    run(async () => folderAnswer(kind, await native.removeGameFolder(kind === "install" ? { kind } : { kind, path })));

  const scanFolders = () =>
    run(async () => {
      setScanning(true);
      try {
        const answer = await native.scanGameFolders();
        setScan(scanResult(answer));
        setSelection([]);
      } finally {
        setScanning(false);
      }
    });

  const importSelected = () =>
    run(async () => {
      const paths = selection;
      const games = await native.importScannedGames({ paths });
      onImported(games);
      const chosen = new Set(paths);
      setScan((current) => current && { ...current, games: current.games.filter((game) => !chosen.has(game.executable)) });
      setSelection([]);
      setStatus("Selected games are now in your library.");
    });

  const switchPresence = () =>
    run(async () => {
      const next = !stored;
      setPending(next);
      try {
        await writeSettings(queryClient, await native.setDiscordPresence({ enabled: next }));
      } finally {
        setPending(undefined);
      }
    });

  const chooseRuntime = (value: string) =>
    run(async () => writeSettings(queryClient, await native.setCompatibilityRuntime({ runtimeId: value === "" ? null : value })));

  const toggle = (executable: string, on: boolean) =>
    setSelection((current) =>
      on ? (current.includes(executable) ? current : [...current, executable]) : current.filter((path) => path !== executable),
    );

  // A button that goes with its work (a cleared folder's, a removed folder's, the import of the
  // last found games) hands the focus to its group's first control.
  const installGroup = useFocusFollows<HTMLDivElement>((group) => firstControl(group, "button"));
  const foldersGroup = useFocusFollows<HTMLDivElement>((group) => firstControl(group, "button"));
  const scanGroup = useFocusFollows<HTMLDivElement>(
    (group) => firstControl(group, "input, button") ?? group.parentElement?.querySelector<HTMLElement>("[data-scan-folders]"),
  );

  const data = settings.data;
  if (!data) {
    return (
      <section className="settings-view" aria-labelledby="settings-title">
        <SettingsHeading />
        {settings.isError ? (
          <div className="settings-failure">
            <p className="error-text" role="alert">
              {errorText(settings.error)}
            </p>
            <button type="button" className="button secondary" onClick={() => void settings.refetch()}>
              Retry
            </button>
          </div>
        ) : (
          <p className="settings-hint" role="status">
            Loading settings…
          </p>
        )}
        <LauncherUpdatesPanel updates={updates} />
      </section>
    );
  }

  const folders = texts(data.gameDirectories);
  const installDirectory = typeof data.installDirectory === "string" && data.installDirectory !== "" ? data.installDirectory : null;
  const runtimeId = typeof data.runtimeId === "string" && data.runtimeId !== "" ? data.runtimeId : null;
  const items = runtimeItems(runtimes.data);
  const chosenRuntime = items.find((item) => item.id === runtimeId);
  const showRuntimes = runtimes.isPending || runtimes.isError || runtimes.data?.supported === true;
  const presence = discordStatus({
    pending,
    stored,
    configured: discordConfigured,
    failed: accepted.isError,
    accepted: accepted.data,
  });
  const switchedOn = pending ?? stored;

  return (
    <section className="settings-view" aria-labelledby="settings-title">
      <SettingsHeading />
      {error && (
        <p className="settings-error error-text" role="alert">
          {error}
        </p>
      )}
      <p className="settings-message" role="status">
        {status}
      </p>
      <div className="settings-columns">
        <section className="settings-panel" aria-labelledby="settings-folders-title">
          <h3 id="settings-folders-title">Game folders</h3>
          <div className="settings-group" {...installGroup}>
            <h4>Default install folder</h4>
            <p className="settings-note">ZOVA uses this folder when you install a game archive.</p>
            <p className={installDirectory ? "settings-path" : "settings-note"}>{installDirectory ?? "No install folder selected."}</p>
            <div className="settings-actions">
              <button type="button" className="button secondary" {...busyPress(busy, () => void choose("install"))}>
                {installDirectory ? "Change folder" : "Choose folder"}
              </button>
              {installDirectory && (
                <button
                  type="button"
                  className="button secondary"
                  aria-label="Clear default install folder"
                  {...busyPress(busy, () => void remove("install"))}
                >
                  Clear
                </button>
              )}
            </div>
          </div>
          <div className="settings-group" {...foldersGroup}>
            <h4>Existing game folders</h4>
            <p className="settings-note">Add folders, then scan them to find games you can add to your library.</p>
            {folders.length === 0 ? (
              <p className="settings-note">No folders added yet.</p>
            ) : (
              <ul className="settings-folders">
                {folders.map((path) => (
                  <li key={path}>
                    <span className="settings-path">{path}</span>
                    <button
                      type="button"
                      className="icon-button"
                      title="Remove folder"
                      aria-label={`Remove folder ${path}`}
                      {...busyPress(busy, () => void remove("existing", path))}
                    >
                      <Trash2 size={16} aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="settings-actions">
              <button type="button" className="button secondary" {...busyPress(busy, () => void choose("existing"))}>
                <FolderPlus size={16} aria-hidden="true" /> Add folder
              </button>
              <button
                type="button"
                className="button primary"
                data-scan-folders
                disabled={folders.length === 0}
                {...busyPress(busy, () => void scanFolders())}
              >
                <RefreshCw size={16} aria-hidden="true" /> {scanning ? "Scanning…" : "Scan folders"}
              </button>
            </div>
          </div>
          {scan && (
            <div className="settings-scan" {...scanGroup}>
              {scan.skipped.length > 0 && <p className="error-text">Couldn’t read {scan.skipped.join(", ")}.</p>}
              {scan.limited && (
                <p className="settings-note">The scan reached its limit. Add a more specific folder to find further games.</p>
              )}
              {scan.games.length > 0 ? (
                <>
                  <h4>Choose games to add</h4>
                  <ul className="settings-candidates">
                    {scan.games.map((game) => (
                      <li key={game.executable}>
                        <label>
                          <input
                            type="checkbox"
                            checked={selection.includes(game.executable)}
                            disabled={busy}
                            onChange={(event) => toggle(game.executable, event.target.checked)}
                          />
                          <span className="settings-candidate-title">{game.title}</span>
                          <span className="settings-path">{game.executable}</span>
                        </label>
                      </li>
                    ))}
                  </ul>
                  <div className="settings-actions">
                    <button
                      type="button"
                      className="button primary"
                      {...busyPress(busy || selection.length === 0, () => void importSelected())}
                    >
                      Add selected games{selection.length > 0 ? ` (${selection.length})` : ""}
                    </button>
                  </div>
                </>
              ) : (
                <p className="settings-note">No unlisted games found.</p>
              )}
            </div>
          )}
        </section>
        <div className="settings-stack">
          <LauncherUpdatesPanel updates={updates} />
          <section className="settings-panel" aria-labelledby="settings-discord-title">
            <h3 id="settings-discord-title">Discord activity</h3>
            <div className="settings-switch-row">
              <div>
                <p id="settings-discord-label" className="settings-switch-label">
                  Share ZOVA activity on Discord
                </p>
                <p id="settings-discord-hint" className="settings-note">
                  Show when you’re playing a game or browsing ZOVA.
                </p>
              </div>
              <button
                type="button"
                role="switch"
                className="settings-switch"
                aria-checked={switchedOn}
                aria-labelledby="settings-discord-label"
                aria-describedby="settings-discord-hint"
                {...busyPress(busy, () => void switchPresence())}
              />
            </div>
            <p className="settings-status-line" role="status">
              <span className="settings-status" data-connected={presence.connected ? "true" : undefined}>
                {presence.label}
              </span>
              {presence.hint && <span className="settings-note">{presence.hint}</span>}
            </p>
            <details className="settings-details">
              <summary>What’s shared?</summary>
              <p>
                ZOVA can share which launcher section you’re using or which game you’re playing. Games with adult tags or missing Steam tags
                appear as “Playing a game.”
              </p>
            </details>
          </section>
          {showRuntimes && (
            <section className="settings-panel" aria-labelledby="settings-runtime-title">
              <h3 id="settings-runtime-title">Windows game compatibility</h3>
              <p className="settings-note">Choose the Wine or Proton runtime ZOVA uses to launch Windows games.</p>
              <div className="settings-runtime-row">
                <label className="settings-field">
                  <span>Runtime for Windows games</span>
                  <select
                    value={runtimeId ?? ""}
                    disabled={runtimes.isFetching || runtimes.isError}
                    aria-disabled={busy || undefined}
                    onChange={(event) => {
                      if (!busy) void chooseRuntime(event.target.value);
                    }}
                  >
                    {runtimeOptions(runtimeId, items).map((option) => (
                      <option key={option.value} value={option.value} disabled={option.disabled}>
                        {option.label}
                      </option>
                    ))}
                  </select>
                </label>
                <button
                  type="button"
                  className="button secondary"
                  {...busyPress(busy || runtimes.isFetching, () => void runtimes.refetch())}
                >
                  {runtimes.isFetching ? "Detecting…" : "Detect again"}
                </button>
              </div>
              {chosenRuntime && <p className="settings-path">{chosenRuntime.location}</p>}
              {runtimes.isError && (
                <p className="error-text" role="alert">
                  {errorText(runtimes.error)}
                </p>
              )}
              {runtimes.data && !runtimes.isError && items.length === 0 && (
                <p className="settings-note">No supported runtime was detected on this device.</p>
              )}
            </section>
          )}
        </div>
      </div>
    </section>
  );
}
