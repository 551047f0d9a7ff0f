import { useCallback, useEffect, useRef, useState } from "react";
import { inDesktopShell } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { isValidToken } from "../../shared/api/client";

export const SESSION_STORAGE_KEY = "zova-account-session";

function readStoredToken(): string | null {
  try {
    const value = window.sessionStorage.getItem(SESSION_STORAGE_KEY);
    return isValidToken(value) ? value : null;
  } catch {
    return null;
  }
}

function writeStoredToken(token: string | null): void {
  try {
    if (token === null) window.sessionStorage.removeItem(SESSION_STORAGE_KEY);
    else window.sessionStorage.setItem(SESSION_STORAGE_KEY, token);
  } catch {
    // storage unavailable: the token lives in memory for this page only
  }
}

export interface AccountSession {
  token: string | null;
  restoring: boolean;
  sessionError: string;
  /** The one way to set or clear the account token. */
  setSession: (token: string | null) => void;
  /** Signs out only when `token` is still the one in use (a late refusal of an older token changes nothing). */
  refuseToken: (token: string) => void;
}

/** The account token of the launcher page, kept in the native store (or session storage outside the shell). */
export function useAccountSession(apiUrl: string): AccountSession {
  const [token, setToken] = useState<string | null>(() => (inDesktopShell ? null : readStoredToken()));
  const [restoring, setRestoring] = useState(inDesktopShell);
  const [sessionError, setSessionError] = useState("");
  const current = useRef<string | null>(token);
  const saved = useRef<string | null>(null);

  const setSession = useCallback(
    (value: string | null) => {
      if (inDesktopShell) {
        const previous = saved.current;
        saved.current = value;
        setSessionError("");
        native.saveAccountSession({ apiUrl, token: value, previousToken: previous }).catch(() => {
          if (saved.current !== value) return;
          setSessionError(
            value !== null
              ? "Couldn’t save your sign-in on this device. You may need to sign in next time."
              : "Couldn’t remove the saved sign-in from this device.",
          );
        });
      } else {
        writeStoredToken(value);
      }
      current.current = value;
      setToken(value);
    },
    [apiUrl],
  );

  const refuseToken = useCallback(
    (refused: string) => {
      if (current.current === refused) setSession(null);
    },
    [setSession],
  );

  useEffect(() => {
    if (!inDesktopShell) return;
    let gone = false;
    native.loadAccountSession({ apiUrl }).then(
      (answer) => {
        if (gone) return;
        if (isValidToken(answer)) {
          saved.current = answer;
          current.current = answer;
          setToken(answer);
        } else {
          const migrated = readStoredToken();
          if (migrated !== null) setSession(migrated);
          else {
            saved.current = null;
            current.current = null;
            setToken(null);
          }
        }
        writeStoredToken(null);
        setRestoring(false);
      },
      () => {
        if (gone) return;
        setSessionError("Couldn’t read the saved sign-in.");
        setRestoring(false);
      },
    );
    return () => {
      gone = true;
    };
  }, [apiUrl, setSession]);

  return { token, restoring, sessionError, setSession, refuseToken };
}
