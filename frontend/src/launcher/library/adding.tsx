// Adding games: the import dialog (pick an installed executable), the archive installer
// (with the password form) and the overlay shown while an archive is dragged over the window.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Archive, Settings2, X } from "lucide-react";
import { errorText } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { steamStoreHost } from "../../shared/api/config";
import { Modal } from "../../shared/Modal";
import { archiveFormatNames } from "../../shared/archiveFormats";
import { DialogActions } from "../../shared/DialogActions";
import { firstControl, focusQuietly } from "../../shared/keptFocus";
import { catalogIdText, fileName, gameName, parseCatalogId, startFolders } from "./model";
import { IdentityFields } from "./IdentityFields";
import type { ArchiveInstalled, ArchivePreview, LauncherSettings, LocalGame } from "../../shared/native";
import type { ArchiveRequest, ImportRequest } from "../common/requests";

export interface SettingsState {
  data: LauncherSettings | undefined;
  isPending: boolean;
  isError: boolean;
  refetch: () => void;
}

// ---- Import -------------------------------------------------------------------------------

export interface ImportGameDialogProps {
  request: ImportRequest;
  settings: LauncherSettings | undefined;
  onAdded: (games: LocalGame[]) => void;
  onClose: () => void;
}

export function ImportGameDialog({ request, settings, onAdded, onClose }: ImportGameDialogProps) {
  const [title, setTitle] = useState(request.title);
  const [picked, setPicked] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const running = useRef(false);
  const folders = startFolders(settings);
  const titleField = useRef<HTMLInputElement>(null);
  const pickerClosed = useRef(false);

  // The native picker took the focus and the busy dialog's controls let it go: once the picker
  // is closed and they are enabled again, it returns to the title field.
  useEffect(() => {
    if (busy || !pickerClosed.current) return;
    pickerClosed.current = false;
    titleField.current?.focus({ preventScroll: true });
  }, [busy]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current || title.trim() === "") return;
    running.current = true;
    setBusy(true);
    setError("");
    try {
      const games = await native.importGame({
        title,
        ...(request.catalogId ? { catalogId: request.catalogId } : {}),
        ...(picked !== null ? { startDirectory: picked } : {}),
      });
      if (games !== null && games !== undefined) onAdded(games);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      running.current = false;
      pickerClosed.current = true;
      setBusy(false);
    }
  };
  const close = () => {
    if (!running.current) onClose();
  };

  return (
    <Modal className="import-dialog" labelledBy="import-game-title" onClose={close} onClosed={onClose}>
      <form onSubmit={(event) => void submit(event)}>
        <div className="dialog-heading">
          <h2 id="import-game-title">Add a local game</h2>
          <button type="button" className="icon-button" aria-label="Close" title="Close" disabled={busy} onClick={close}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <label>
          Game title
          <input
            ref={titleField}
            value={title}
            maxLength={100}
            required
            disabled={busy}
            data-autofocus
            onChange={(event) => setTitle(event.target.value)}
          />
        </label>
        {folders.length >= 2 && (
          <label>
            Start browsing in
            <select value={picked ?? folders[0]} disabled={busy} onChange={(event) => setPicked(event.target.value)}>
              {folders.map((folder) => (
                <option key={folder} value={folder}>
                  {folder}
                </option>
              ))}
            </select>
          </label>
        )}
        <p className="note">Choose the executable for a game you’ve already installed.</p>
        <DialogActions
          error={error}
          busy={busy}
          onCancel={close}
          action={{ label: busy ? "Waiting for file picker…" : "Choose executable", disabled: title.trim() === "" }}
        />
      </form>
    </Modal>
  );
}

// ---- Archive install ----------------------------------------------------------------------

export interface PasswordProblem {
  code: "passwordRequired" | "badPassword";
  path: string;
}

/** The failure `prepare_game_archive` gives for an encrypted archive: an object, not a text. */
export function isPasswordProblem(failure: unknown): failure is PasswordProblem {
  if (typeof failure !== "object" || failure === null) return false;
  const { code, path } = failure as { code?: unknown; path?: unknown };
  return typeof path === "string" && (code === "passwordRequired" || code === "badPassword");
}

type Phase = "extract" | "save" | "cancel" | null;

export interface ArchiveInstallDialogProps {
  request: ArchiveRequest;
  settings: SettingsState;
  onInstalled: (result: ArchiveInstalled) => void;
  onOpenSettings: () => void;
  onClose: () => void;
}

export function ArchiveInstallDialog({ request, settings, onInstalled, onOpenSettings, onClose }: ArchiveInstallDialogProps) {
  const [name, setName] = useState(() => gameName(request.title));
  const [idText, setIdText] = useState(() => catalogIdText(request.catalogId));
  const [preview, setPreview] = useState<ArchivePreview | null>(null);
  const [executable, setExecutable] = useState("");
  const [phase, setPhaseState] = useState<Phase>(null);
  const [error, setError] = useState("");
  const [problem, setProblem] = useState<PasswordProblem | null>(null);
  const [password, setPassword] = useState("");
  const phaseRef = useRef<Phase>(null);
  const started = useRef(false);
  const mounted = useRef(false);
  const passwordField = useRef<HTMLInputElement>(null);

  const setPhase = (next: Phase) => {
    phaseRef.current = next;
    if (mounted.current) setPhaseState(next);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  /** Installs from a preview; a failure becomes the error text. */
  const install = async (from: ArchivePreview, chosen: string) => {
    setPhase("save");
    let catalogId: string | null;
    try {
      catalogId = parseCatalogId(idText, steamStoreHost);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    try {
      const result = await native.installGameArchive({ id: from.id, executable: chosen, title: name, catalogId });
      if (mounted.current) onInstalled(result);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
  };

  const prepare = async (path: string | undefined, secret?: string) => {
    setPhase("extract");
    setError("");
    try {
      const args: Parameters<typeof native.prepareGameArchive>[0] = { title: name };
      if (path !== undefined) args.path = path;
      if (secret !== undefined) args.password = secret;
      const answer = await native.prepareGameArchive(args);
      if (!mounted.current || answer === null || answer === undefined) return;
      const candidates = Array.isArray(answer.candidates) ? answer.candidates.filter((item) => typeof item === "string") : [];
      const first = candidates[0] ?? "";
      setProblem(null);
      setPreview({ ...answer, candidates });
      setExecutable(first);
      if (request.path !== undefined && first !== "") await install({ ...answer, candidates }, first);
    } catch (failure) {
      if (!mounted.current) return;
      if (isPasswordProblem(failure)) {
        setProblem({ code: failure.code, path: failure.path });
      } else {
        setProblem(null);
        setError(errorText(failure));
      }
    } finally {
      setPhase(null);
    }
  };

  // A dropped file is prepared at once, once per dialog.
  useEffect(() => {
    if (request.path === undefined || started.current) return;
    started.current = true;
    void prepare(request.path);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per dialog, with the request it opened with
  }, []);

  useEffect(() => {
    if (problem && phase === null) passwordField.current?.focus();
  }, [problem, phase]);

  // A control that gave way while a phase ran (the archive picker's button, a disabled field)
  // dropped the focus: once the phase ends it goes to what the dialog offers now.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    const dialog = heading.current?.closest("dialog");
    if (phase !== null || problem || !dialog) return;
    const now = document.activeElement;
    if (now !== null && now !== document.body && now !== dialog) return;
    const next = firstControl(dialog, "select") ?? firstControl(dialog, ".archive-offer button") ?? firstControl(dialog, "input");
    if (next) focusQuietly(next);
  }, [phase, problem]);

  const close = async () => {
    if (phaseRef.current !== null) return;
    if (!preview) {
      onClose();
      return;
    }
    setPhase("cancel");
    setError("");
    try {
      await native.cancelGameArchive({ id: preview.id });
      phaseRef.current = null;
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setPhase(null);
    }
  };

  const submitPassword = (event: FormEvent) => {
    event.preventDefault();
    if (phaseRef.current !== null || password === "" || !problem) return;
    const secret = password;
    setPassword("");
    void prepare(problem.path, secret);
  };

  const submitInstall = async () => {
    if (phaseRef.current !== null || !preview || executable === "" || name.trim() === "") return;
    setError("");
    try {
      await install(preview, executable);
    } finally {
      setPhase(null);
    }
  };

  const running = phase !== null;
  const folder = preview?.destination || settings.data?.installDirectory || "";
  const installFolderKnown = typeof settings.data?.installDirectory === "string" && settings.data.installDirectory !== "";

  let offer = null;
  if (problem) {
    offer = (
      <form className="archive-password-form" onSubmit={submitPassword}>
        {!running && problem.code === "badPassword" && (
          <p className="error-text" role="alert">
            The password is incorrect or the archive is damaged.
          </p>
        )}
        <label>
          Password for {fileName(problem.path)}
          <input
            ref={passwordField}
            type="password"
            autoComplete="off"
            required
            value={password}
            disabled={running}
            onChange={(event) => setPassword(event.target.value)}
          />
        </label>
        <button type="submit" className="button primary" disabled={running}>
          Unlock archive
        </button>
      </form>
    );
  } else if (preview) {
    offer = (
      <label>
        Main executable
        <select value={executable} disabled={running} onChange={(event) => setExecutable(event.target.value)}>
          {preview.candidates.map((candidate) => (
            <option key={candidate} value={candidate}>
              {candidate}
            </option>
          ))}
        </select>
      </label>
    );
  } else if (!running && installFolderKnown) {
    offer = (
      <div className="archive-offer">
        <p className="note">Choose a {archiveFormatNames} containing an already-installed game.</p>
        <button type="button" className="button secondary" onClick={() => void prepare(undefined)}>
          <Archive size={16} aria-hidden="true" /> Choose archive
        </button>
      </div>
    );
  } else if (!running && settings.data !== undefined) {
    offer = (
      <div className="archive-offer">
        <p className="note">Choose a default install folder before extracting the archive.</p>
        <button type="button" className="button secondary" onClick={onOpenSettings}>
          <Settings2 size={16} aria-hidden="true" /> Open Settings
        </button>
      </div>
    );
  } else if (!running && settings.isError) {
    offer = (
      <div className="archive-offer">
        <button type="button" className="button secondary" onClick={settings.refetch}>
          Retry install settings
        </button>
      </div>
    );
  }

  return (
    <Modal
      className="import-dialog archive-install-dialog"
      labelledBy="archive-install-title"
      onClose={() => void close()}
      onClosed={onClose}
    >
      <div className="dialog-heading">
        <h2 id="archive-install-title" ref={heading}>
          {problem ? "Archive password" : "Install archive"}
        </h2>
        <button
          type="button"
          className="icon-button"
          aria-label="Close archive installer"
          title="Close archive installer"
          disabled={running}
          onClick={() => void close()}
        >
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <IdentityFields
        name={name}
        onName={setName}
        idText={idText}
        onIdText={setIdText}
        idPlaceholder="Steam App ID or store URL"
        busy={running}
      />
      {folder && (
        <p className="note">
          Install folder <span className="dialog-path">{folder}</span>
        </p>
      )}
      {(phase === "extract" || phase === "save") && (
        <p className="note" role="status">
          {phase === "extract" ? "Extracting the archive…" : "Adding the game to your Library…"}
        </p>
      )}
      <DialogActions
        error={error}
        busy={running}
        onCancel={() => void close()}
        action={
          preview
            ? {
                label: "Install and add to Library",
                disabled: executable === "" || name.trim() === "",
                onClick: () => void submitInstall(),
              }
            : undefined
        }
      >
        {offer}
      </DialogActions>
    </Modal>
  );
}

/** Shown while an archive is dragged over the window. */
export function DropOverlay() {
  return (
    <div className="archive-drop-overlay" aria-hidden="true">
      <div className="archive-drop-prompt">
        <span className="archive-drop-icon">
          <Archive size={28} aria-hidden="true" />
        </span>
        <strong>Install game</strong>
        <span>Drop your game archive here</span>
      </div>
    </div>
  );
}
