// The profile editor: the display name and, per art slot, a Steam inventory item, an uploaded
// picture or a removal. Saving sends one multipart form with only what changed.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { ImagePlus } from "lucide-react";
import type { AppearanceImage, ProfileAppearance } from "../../shared/api/types";
import { ART_SLOTS, inventoryArtUrl, resolveProfileArt, type ArtSlot, type ResolvedArt } from "./model";
import type { InventoryItem } from "../common/steamConnection";
import { ProfileArt } from "./ProfileArt";
import type { PreparedImage } from "./prepareImage";

type Pending = { kind: "steam"; id: string } | { kind: "remove" } | { kind: "upload"; image: PreparedImage };

export type PrepareImage = (file: File, slot: ArtSlot) => Promise<PreparedImage>;

const defaultPrepare: PrepareImage = async (file, slot) => (await import("./prepareImage")).prepareProfileImage(file, slot);

export interface ProfileEditorProps {
  initialName: string;
  current: ProfileAppearance;
  inventory: readonly InventoryItem[];
  busy: boolean;
  onSave: (form: FormData) => void;
  onCancel: () => void;
  /** How a chosen file is prepared (tests pass their own). */
  prepare?: PrepareImage;
}

export function ProfileEditor({ initialName, current, inventory, busy, onSave, onCancel, prepare = defaultPrepare }: ProfileEditorProps) {
  const [name, setName] = useState(initialName);
  const [pending, setPending] = useState<Partial<Record<ArtSlot, Pending>>>({});
  const [processing, setProcessing] = useState(false);
  const [error, setError] = useState("");
  const [motion, setMotion] = useState<boolean | null>(null);
  const nameInput = useRef<HTMLInputElement>(null);

  useEffect(() => nameInput.current?.focus(), []);

  const motionOn = motion ?? current.backgroundMotion !== false;
  const disabled = processing;

  function previewOf(slot: ArtSlot): ResolvedArt | undefined {
    const change = pending[slot];
    if (change?.kind === "upload") return { url: change.image.preview };
    if (change?.kind === "steam") return resolveProfileArt({ source: "steam", id: change.id }, slot, inventory);
    if (change?.kind === "remove") return undefined;
    return resolveProfileArt((current[slot] ?? undefined) as AppearanceImage | undefined, slot, inventory);
  }

  async function choose(slot: ArtSlot, file: File) {
    setProcessing(true);
    setError("");
    try {
      const image = await prepare(file, slot);
      setPending((all) => ({ ...all, [slot]: { kind: "upload", image } }));
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "Could not read the image.");
    } finally {
      setProcessing(false);
    }
  }

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const trimmed = name.trim();
    if (trimmed === "") return;
    const form = new FormData();
    form.append("displayName", trimmed);
    if (motion !== null) form.append("backgroundMotion", motion ? "on" : "off");
    for (const { slot } of ART_SLOTS) {
      const change = pending[slot];
      if (!change) continue;
      if (change.kind === "steam") form.append(slot, change.id);
      else if (change.kind === "remove") form.append(slot, "");
      else form.append(slot, change.image.blob, slot);
    }
    onSave(form);
  }

  return (
    <form className="profile-editor" onSubmit={submit}>
      <fieldset disabled={disabled}>
        <label className="profile-editor-name">
          Display name
          <input ref={nameInput} type="text" value={name} required maxLength={40} onChange={(event) => setName(event.target.value)} />
        </label>
        <div className="profile-editor-slots">
          {ART_SLOTS.map(({ slot, label }) => {
            const preview = previewOf(slot);
            const options = inventory.filter((item) => inventoryArtUrl(item, slot));
            const change = pending[slot];
            const currentEntry = current[slot];
            const selected =
              change?.kind === "steam"
                ? change.id
                : change === undefined && currentEntry?.source === "steam"
                  ? String(currentEntry.id)
                  : "";
            const value = options.some((item) => item.id === selected) ? selected : "";
            const lower = label.toLowerCase();
            return (
              <fieldset key={slot} className="profile-editor-slot">
                <legend>{label}</legend>
                <div className={`profile-editor-preview slot-${slot}`}>
                  {preview ? (
                    <ProfileArt art={preview} playMotion={slot === "background" ? motionOn : true} />
                  ) : (
                    <ImagePlus size={28} aria-hidden="true" />
                  )}
                </div>
                <label>
                  Steam inventory
                  <select
                    aria-label={`Steam ${lower}`}
                    value={value}
                    disabled={options.length === 0}
                    onChange={(event) => setPending((all) => ({ ...all, [slot]: { kind: "steam", id: event.target.value } }))}
                  >
                    <option value="" disabled>
                      {options.length === 0 ? "No synced items" : "Choose an item"}
                    </option>
                    {options.map((item) => (
                      <option key={item.id} value={item.id}>
                        {item.name}
                      </option>
                    ))}
                  </select>
                </label>
                {slot === "background" && preview?.motion && (
                  <label className="profile-editor-check">
                    <input type="checkbox" checked={motionOn} onChange={(event) => setMotion(event.target.checked)} /> Animate background
                  </label>
                )}
                <label className="button secondary profile-upload">
                  Upload image
                  <input
                    type="file"
                    accept="image/png,image/jpeg,image/webp"
                    aria-label={`Upload ${lower}`}
                    onChange={(event) => {
                      const file = event.target.files?.[0];
                      event.target.value = "";
                      if (file) void choose(slot, file);
                    }}
                  />
                </label>
                {(preview || value !== "") && (
                  <button
                    type="button"
                    className="text-button"
                    aria-label={`Remove ${lower}`}
                    onClick={() => setPending((all) => ({ ...all, [slot]: { kind: "remove" } }))}
                  >
                    Remove
                  </button>
                )}
              </fieldset>
            );
          })}
        </div>
        {error && (
          <p className="profile-error" role="alert">
            {error}
          </p>
        )}
        <div className="profile-actions">
          <button type="submit" className="button primary" disabled={busy || processing || name.trim() === ""}>
            Save
          </button>
          <button type="button" className="button secondary" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </fieldset>
    </form>
  );
}
