import { useEffect, useRef, useState, type MouseEvent } from "react";
import { ExternalLink, LibraryBig } from "lucide-react";
import { inDesktopShell, openExternalUrl } from "../../shared/bridge/bridge";
import { AccountRequestError, LIMITS, isValidToken, withLimit, type ApiClient } from "../../shared/api/client";
import type { LauncherSignIn } from "../../shared/api/types";
import { busyPress, firstControl, useFocusFollows } from "../../shared/keptFocus";
import logo from "@icons/128x128.png";

export const POLL_INTERVAL_MS = 3_000;

const TEXT = {
  unreachable: "Couldn’t reach the ZOVA account service. Try again.",
  browser: "Couldn’t open your browser. Try Open browser again.",
  expired: "This sign-in expired. Start again to get a new code.",
};

interface PendingSignIn {
  request: LauncherSignIn;
  url: string;
  deadline: number;
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/** A start answer is usable only with its texts and a positive, finite lifetime. */
export function validSignIn(answer: unknown): LauncherSignIn | undefined {
  if (typeof answer !== "object" || answer === null) return undefined;
  const { id, secret, code, expiresInSeconds } = answer as Record<string, unknown>;
  if (!nonEmptyText(id) || !nonEmptyText(secret) || !nonEmptyText(code)) return undefined;
  if (typeof expiresInSeconds !== "number" || !Number.isFinite(expiresInSeconds) || expiresInSeconds <= 0) return undefined;
  return { id, secret, code, expiresInSeconds };
}

export function formatSignInCode(code: string): string {
  return `${code.slice(0, 5)}-${code.slice(5)}`;
}

export interface SignInPanelProps {
  client: ApiClient;
  onSession: (token: string) => void;
  onLibrary: () => void;
  expired: boolean;
}

export function SignInPanel({ client, onSession, onLibrary, expired }: SignInPanelProps) {
  const [pending, setPending] = useState<PendingSignIn | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState("");
  const startHandle = useRef<AbortController | null>(null);
  const onSessionRef = useRef(onSession);
  onSessionRef.current = onSession;
  // "Sign in with browser" and the pending sign-in's "Open browser" and "Cancel" take each other's
  // place: the focus goes to the first of the new ones.
  const card = useFocusFollows<HTMLDivElement>((element) => firstControl(element, ".button"));

  useEffect(
    () => () => {
      // leaving: a start in flight is abandoned
      startHandle.current?.abort();
      startHandle.current = null;
    },
    [],
  );

  async function start() {
    if (startHandle.current) return;
    const handle = new AbortController();
    startHandle.current = handle;
    setStarting(true);
    setError("");
    try {
      const answer = await withLimit(LIMITS.beginLauncherSignIn, handle.signal, (signal) => client.beginLauncherSignIn(signal));
      if (handle.signal.aborted) return;
      const request = validSignIn(answer);
      if (!request) {
        setError(TEXT.unreachable);
        return;
      }
      const url = client.accountPageUrl(request.id);
      setPending({ request, url, deadline: Date.now() + request.expiresInSeconds * 1000 });
      if (inDesktopShell) {
        try {
          await openExternalUrl(url);
        } catch {
          if (!handle.signal.aborted) setError(TEXT.browser);
        }
      }
    } catch (failure) {
      if (handle.signal.aborted) return;
      setError(failure instanceof AccountRequestError ? failure.message : TEXT.unreachable);
    } finally {
      if (startHandle.current === handle) startHandle.current = null;
      if (!handle.signal.aborted) setStarting(false);
    }
  }

  // Poll 3 s after the request became pending, then 3 s after each poll has ended.
  useEffect(() => {
    if (!pending) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let inFlight: AbortController | null = null;

    const poll = async () => {
      if (stopped) return;
      if (Date.now() >= pending.deadline) {
        stopped = true;
        setPending(null);
        setError(TEXT.expired);
        return;
      }
      const controller = new AbortController();
      inFlight = controller;
      try {
        const answer = await withLimit(LIMITS.pollLauncherSignIn, controller.signal, (signal) =>
          client.pollLauncherSignIn(pending.request, signal),
        );
        if (stopped) return;
        if (answer?.status === "approved" && isValidToken(answer.token)) {
          stopped = true;
          setPending(null);
          onSessionRef.current(answer.token);
          return;
        }
      } catch (failure) {
        if (stopped) return;
        if (failure instanceof AccountRequestError && failure.status === 404) {
          stopped = true;
          setPending(null);
          setError(failure.message);
          return;
        }
      } finally {
        if (inFlight === controller) inFlight = null;
      }
      if (!stopped) timer = setTimeout(poll, POLL_INTERVAL_MS);
    };

    timer = setTimeout(poll, POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
      inFlight?.abort();
    };
  }, [pending, client]);

  function cancel() {
    setPending(null);
    setError("");
  }

  function openBrowser(event: MouseEvent<HTMLAnchorElement>, url: string) {
    if (!inDesktopShell) return;
    event.preventDefault();
    setError("");
    openExternalUrl(url).catch(() => setError(TEXT.browser));
  }

  return (
    <section className="profile-sign-in" aria-labelledby="profile-title">
      <div className="profile-auth-layout">
        <div className="profile-auth-intro">
          <div className="profile-auth-brand" aria-hidden="true">
            <img src={logo} alt="" width={72} height={72} />
          </div>
          <div>
            <h2 id="profile-title">Your ZOVA profile</h2>
            <p className="profile-auth-copy">
              Use one ZOVA account across the launcher and the website to see your friends and account achievements.
            </p>
          </div>
          <div>
            <button type="button" className="button secondary" onClick={onLibrary}>
              <LibraryBig size={16} aria-hidden="true" /> Open Library
            </button>
          </div>
        </div>
        <div className="profile-auth-card" {...card}>
          <h3>{pending ? "Finish in your browser" : "Sign in to ZOVA"}</h3>
          {expired && !pending && !error && <p role="status">Your session expired. Sign in again.</p>}
          {error && (
            <p className="profile-error" role="alert">
              {error}
            </p>
          )}
          {pending ? (
            <>
              <p className="profile-muted">Sign in or create an account in your browser, then enter this code to connect the launcher.</p>
              <output className="profile-sign-in-code" aria-label="Launcher sign-in code">
                {formatSignInCode(pending.request.code)}
              </output>
              <div className="profile-actions">
                <a
                  className="button primary"
                  href={pending.url}
                  target="_blank"
                  rel="noreferrer"
                  onClick={(event) => openBrowser(event, pending.url)}
                >
                  <ExternalLink size={16} aria-hidden="true" /> Open browser
                </a>
                <button type="button" className="button secondary" onClick={cancel}>
                  Cancel
                </button>
              </div>
            </>
          ) : (
            <>
              <p className="profile-muted">Sign in or create your ZOVA account in your browser.</p>
              <div className="profile-actions">
                <button type="button" className="button primary" {...busyPress(starting, () => void start())}>
                  {starting ? "Starting sign-in…" : "Sign in with browser"}
                  <ExternalLink size={16} aria-hidden="true" />
                </button>
              </div>
            </>
          )}
        </div>
      </div>
    </section>
  );
}
