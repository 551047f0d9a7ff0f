// The library's game dialogs: edit, collections and remove.
import { useRef, useState, type FormEvent } from "react";
import { X } from "lucide-react";
import { errorText } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { steamStoreHost } from "../../shared/api/config";
import { Modal } from "../../shared/Modal";
import { DialogActions } from "../../shared/DialogActions";
import { busyPress } from "../../shared/keptFocus";
import { catalogIdText, parseCatalogId, savedCollections } from "./model";
import { IdentityFields } from "./IdentityFields";
import type { LocalGame } from "../../shared/native";

/** Runs one request at a time for a dialog; the mark is set before the first await. */
function useDialogRequest() {
  const running = useRef(false);
  const [active, setActive] = useState(false);
  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setActive(true);
    try {
      await work();
    } finally {
      running.current = false;
      setActive(false);
    }
  };
  return { active, running, run };
}

export interface EditGameDialogProps {
  game: LocalGame;
  /** The title of a catalog id, undefined when there is none; throws when it cannot be told. */
  resolveTitle: (catalogId: string) => Promise<string | undefined>;
  onSaved: (games: LocalGame[], title: string) => void;
  onClose: () => void;
}

export function EditGameDialog({ game, resolveTitle, onSaved, onClose }: EditGameDialogProps) {
  const [name, setName] = useState(game.title);
  const [idText, setIdText] = useState(catalogIdText(game.catalogId));
  const [error, setError] = useState("");
  const request = useDialogRequest();

  const save = (event: FormEvent) => {
    event.preventDefault();
    if (request.running.current || name.trim() === "") return;
    setError("");
    let catalogId: string | null;
    try {
      catalogId = parseCatalogId(idText, steamStoreHost);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    void request.run(async () => {
      try {
        if (catalogId !== null && catalogId !== game.catalogId) {
          const title = await resolveTitle(catalogId);
          if (!title) throw new Error("No game was found for that ID.");
        }
        const games = await native.editGame({ id: game.id, title: name, catalogId });
        onSaved(games, name);
      } catch (failure) {
        setError(errorText(failure));
      }
    });
  };
  const close = () => {
    if (!request.running.current) onClose();
  };
  const saving = request.active;

  return (
    <Modal className="import-dialog" labelledBy="edit-game-title" onClose={close} onClosed={onClose}>
      <form onSubmit={save}>
        <div className="dialog-heading">
          <h2 id="edit-game-title">Edit game</h2>
          <button type="button" className="icon-button" aria-label="Close" title="Close" disabled={saving} onClick={close}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <IdentityFields
          name={name}
          onName={setName}
          idText={idText}
          onIdText={setIdText}
          idPlaceholder="e.g. 1091500"
          busy={saving}
          nameFirst
        />
        <p className="note">Use an ZOVA catalog ID, Steam App ID, or Steam store URL. Leave it blank to match by name.</p>
        <DialogActions
          error={error}
          busy={saving}
          onCancel={close}
          action={{ label: saving ? "Saving…" : "Save changes", disabled: name.trim() === "" }}
        />
      </form>
    </Modal>
  );
}

export interface CollectionsDialogProps {
  game: LocalGame;
  collections: readonly string[];
  onSaved: (games: LocalGame[]) => void;
  onClose: () => void;
}

export function CollectionsDialog({ game, collections, onSaved, onClose }: CollectionsDialogProps) {
  const [ticked, setTicked] = useState<Set<string>>(() => new Set((game.collections ?? []).map((name) => name.toLowerCase())));
  const [newName, setNewName] = useState("");
  const [error, setError] = useState("");
  const request = useDialogRequest();

  const save = (event: FormEvent) => {
    event.preventDefault();
    if (request.running.current) return;
    const list = savedCollections(collections, ticked, newName);
    setError("");
    void request.run(async () => {
      try {
        const games = await native.setGameCollections({ id: game.id, collections: list });
        onSaved(games);
      } catch (failure) {
        setError(errorText(failure));
      }
    });
  };
  const close = () => {
    if (!request.running.current) onClose();
  };
  const saving = request.active;
  const toggle = (key: string, on: boolean) =>
    setTicked((current) => {
      const next = new Set(current);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });

  return (
    <Modal className="import-dialog library-collections-dialog" labelledBy="collections-title" onClose={close} onClosed={onClose}>
      <form onSubmit={save}>
        <div className="dialog-heading">
          <div>
            <h2 id="collections-title">Collections</h2>
            <p className="note">{game.title}</p>
          </div>
        </div>
        {collections.length > 0 && (
          <fieldset>
            <legend>Include in</legend>
            {collections.map((name) => {
              const key = name.toLowerCase();
              return (
                <label key={key} className="check-row">
                  <input
                    type="checkbox"
                    checked={ticked.has(key)}
                    {...busyPress<HTMLInputElement>(saving)}
                    onChange={(event) => toggle(key, event.target.checked)}
                  />
                  {name}
                </label>
              );
            })}
          </fieldset>
        )}
        <label>
          New collection
          <input
            value={newName}
            maxLength={40}
            readOnly={saving}
            data-autofocus={collections.length === 0 ? "" : undefined}
            onChange={(event) => setNewName(event.target.value)}
          />
        </label>
        <DialogActions error={error} busy={saving} onCancel={close} action={{ label: saving ? "Saving…" : "Save collections" }} />
      </form>
    </Modal>
  );
}

export interface RemoveGameDialogProps {
  game: LocalGame;
  busy: boolean;
  /** The current error notice, which this dialog shows while it is open. */
  error: string | undefined;
  onRemove: () => void;
  onClose: () => void;
}

export function RemoveGameDialog({ game, busy, error, onRemove, onClose }: RemoveGameDialogProps) {
  const close = () => {
    if (!busy) onClose();
  };
  return (
    <Modal className="import-dialog library-remove-dialog" labelledBy="remove-game-title" onClose={close} onClosed={onClose}>
      <h2 id="remove-game-title">Remove {game.title} from Library?</h2>
      <p>Your game files will stay on disk.</p>
      <p className="note dialog-path">{game.executable}</p>
      <DialogActions
        error={error}
        busy={busy}
        onCancel={close}
        focusCancel
        action={{ label: busy ? "Removing…" : "Remove", danger: true, onClick: onRemove }}
      />
    </Modal>
  );
}
