import { useState } from "react";
import { LogOut } from "lucide-react";
import { AccountRequestError, type ApiClient } from "../../shared/api/client";
import { errorText } from "../../shared/bridge/bridge";
import { SignInPanel } from "../account/SignInPanel";

export interface ProfileViewProps {
  client: ApiClient;
  token: string | null;
  onSession: (token: string | null) => void;
  onLibrary: () => void;
}

/** The Account tab. Signed out it shows the sign-in panel; the signed-in profile is built on this. */
export function ProfileView({ client, token, onSession, onLibrary }: ProfileViewProps) {
  const [expired, setExpired] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  if (token === null) {
    return (
      <SignInPanel
        client={client}
        expired={expired}
        onLibrary={onLibrary}
        onSession={(approved) => {
          setExpired(false);
          setError("");
          onSession(approved);
        }}
      />
    );
  }

  async function signOut(current: string) {
    setBusy(true);
    setError("");
    try {
      await client.logout(current);
      onSession(null);
    } catch (failure) {
      if (failure instanceof AccountRequestError && failure.status === 401) {
        setExpired(true);
        onSession(null);
      } else setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="page-title profile-signed-in" aria-labelledby="profile-title">
      <h1 id="profile-title">Your ZOVA profile</h1>
      <p>You are signed in to your ZOVA account.</p>
      {error && (
        <p className="profile-error" role="alert">
          {error}
        </p>
      )}
      <div className="profile-actions" style={{ marginTop: 16 }}>
        <button type="button" className="button secondary" disabled={busy} onClick={() => void signOut(token)}>
          <LogOut size={16} aria-hidden="true" /> Sign out
        </button>
      </div>
    </section>
  );
}
