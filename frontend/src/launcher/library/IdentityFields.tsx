// The game name and metadata id fields of the edit and archive dialogs.

export interface IdentityFieldsProps {
  name: string;
  onName: (name: string) => void;
  idText: string;
  onIdText: (text: string) => void;
  idPlaceholder: string;
  disabled: boolean;
  /** The name is the dialog's first field: required, and focused when the dialog opens. */
  nameFirst?: boolean;
}

export function IdentityFields({ name, onName, idText, onIdText, idPlaceholder, disabled, nameFirst = false }: IdentityFieldsProps) {
  return (
    <>
      <label>
        Game name
        <input
          value={name}
          maxLength={100}
          required={nameFirst || undefined}
          disabled={disabled}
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
          disabled={disabled}
          onChange={(event) => onIdText(event.target.value)}
        />
      </label>
    </>
  );
}
