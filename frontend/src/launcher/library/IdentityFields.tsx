// The game name and metadata id fields of the edit and archive dialogs.

export interface IdentityFieldsProps {
  name: string;
  onName: (name: string) => void;
  idText: string;
  onIdText: (text: string) => void;
  idPlaceholder: string;
  /** While the dialog's work runs the fields only refuse edits: a disabled field would drop the focus. */
  busy: boolean;
  /** The name is the dialog's first field: required, and focused when the dialog opens. */
  nameFirst?: boolean;
}

export function IdentityFields({ name, onName, idText, onIdText, idPlaceholder, busy, nameFirst = false }: IdentityFieldsProps) {
  return (
    <>
      <label>
        Game name
        <input
          value={name}
          maxLength={100}
          required={nameFirst || undefined}
          readOnly={busy}
          data-autofocus={nameFirst || undefined}
          onChange={(event) => onName(event.target.value)}
        />
      </label>
      <label>
        Metadata game ID
        <input
          value={idText}
          maxLength={500}
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          placeholder={idPlaceholder}
          readOnly={busy}
          onChange={(event) => onIdText(event.target.value)}
        />
      </label>
    </>
  );
}
