// The in-game overlay page: the current game with its session time and stop control, its
// achievements, and the keys that close and toggle the overlay. It reaches only shared modules.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { QueryClient, QueryClientProvider, useQuery, useQueryClient } from "@tanstack/react-query";
import { Clock3, Trophy, X } from "lucide-react";
import "../shared/shared.css";
import "./overlay.css";
import logo from "@icons/128x128.png";
import { errorText, inDesktopShell } from "../shared/bridge/bridge";
import * as native from "../shared/native";
import { useApiClient } from "../shared/api/context";
import { isValidToken } from "../shared/api/client";
import { createCachedCatalog, loadSteamProgress } from "../shared/api/cache";
import { AchievementsPanel, type SteamPlayer } from "../shared/achievements";
import { PlayControl } from "../shared/PlayControl";
import { useGameSessions } from "../shared/sessions";
import { validSteamAppId } from "../shared/games";
import { currentGame, formatSessionTime, sessionSeconds } from "./model";

const CONTEXT_KEY = ["overlay-context"] as const;

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
const dateFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });

type Tab = "overview" | "achievements";

function Cover({ url }: { url: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return <img className="game-overlay-cover" src={url} alt="" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
}

export function OverlayPage() {
  const client = useApiClient();
  const queryClient = useQueryClient();
  const catalog = useMemo(() => createCachedCatalog(client), [client]);
  const [tab, setTab] = useState<Tab>("overview");
  const [now, setNow] = useState(() => Date.now());
  const [closeFailed, setCloseFailed] = useState(false);
  const [sessionError, setSessionError] = useState("");
  const [shortcutError, setShortcutError] = useState("");
  const enablingMark = useRef(false);
  const [enabling, setEnabling] = useState(false);

  const context = useQuery({
    queryKey: CONTEXT_KEY,
    queryFn: () => native.gameOverlayContext(),
    enabled: inDesktopShell,
    refetchInterval: 3000,
    networkMode: "always",
  });
  const sessions = useGameSessions(setSessionError);
  const game = currentGame(sessions, context.data);
  const appId = validSteamAppId(game?.steamAppId);

  const session = useQuery({
    queryKey: ["overlay-session", client.baseUrl],
    queryFn: () => native.loadAccountSession({ apiUrl: client.baseUrl }),
    enabled: inDesktopShell && appId !== undefined,
    staleTime: 5000,
    refetchInterval: 15000,
    networkMode: "always",
  });
  // Only a value shaped like a bearer token is used; the token itself is never shown or logged.
  const token = isValidToken(session.data) ? session.data : null;
  const player = useMemo<SteamPlayer | undefined>(
    () => (token ? { identity: token, load: (id, signal) => loadSteamProgress(client, token, id, signal) } : undefined),
    [client, token],
  );

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const close = useCallback(() => {
    native.closeGameOverlay().catch(() => setCloseFailed(true));
  }, []);

  // Escape closes the overlay from anywhere, also while the stop dialog handles the key.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [close]);

  const enableShortcut = async () => {
    if (enablingMark.current) return;
    enablingMark.current = true;
    setEnabling(true);
    setShortcutError("");
    try {
      await native.enableGameOverlayShortcut();
      await queryClient.refetchQueries({ queryKey: CONTEXT_KEY });
    } catch (failure) {
      setShortcutError(errorText(failure));
    } finally {
      enablingMark.current = false;
      setEnabling(false);
    }
  };

  const seconds = game ? sessionSeconds(now, game.startedAt) : 0;
  const shortcut = typeof context.data?.shortcut === "string" && context.data.shortcut !== "" ? context.data.shortcut : null;
  const canConfigure = context.data?.canConfigureShortcut === true;
  const coverUrl = appId !== undefined ? client.catalogCover(`steam:${appId}`) : undefined;
  const clock = new Date(now);

  return (
    <div className="game-overlay-page">
      <section className="game-overlay" aria-label="Game overlay">
        <header className="game-overlay-top">
          <span className="game-overlay-brand">
            <img src={logo} alt="" width={24} height={24} /> ZOVA Overlay
          </span>
          <div className="game-overlay-clock">
            <time dateTime={clock.toISOString()}>{timeFormat.format(clock)}</time>
            <span>{dateFormat.format(clock)}</span>
          </div>
          <button type="button" className="icon-button game-overlay-close" aria-label="Close overlay" title="Close overlay" onClick={close}>
            <X size={20} aria-hidden="true" />
          </button>
        </header>
        {closeFailed && (
          <p className="game-overlay-error" role="alert">
            Could not close the overlay.
          </p>
        )}
        {sessionError && (
          <p className="game-overlay-error" role="alert">
            {sessionError}
          </p>
        )}
        {game ? (
          <>
            <div className="game-overlay-hero">
              {coverUrl && <Cover key={coverUrl} url={coverUrl} />}
              <div className="game-overlay-hero-text">
                <h1>{game.title}</h1>
                <p className="game-overlay-session">
                  <Clock3 size={16} aria-hidden="true" /> Session time <time dateTime={`PT${seconds}S`}>{formatSessionTime(seconds)}</time>
                </p>
              </div>
            </div>
            <PlayControl id={game.id} title={game.title} phase={game.phase ?? "playing"} busy={false} onError={setSessionError} />
            <nav className="overlay-tabs" aria-label="Overlay sections">
              <button type="button" aria-current={tab === "overview" ? "page" : undefined} onClick={() => setTab("overview")}>
                Overview
              </button>
              <button type="button" aria-current={tab === "achievements" ? "page" : undefined} onClick={() => setTab("achievements")}>
                Achievements
              </button>
            </nav>
            <div className="game-overlay-panel">
              {tab === "overview" ? (
                <button type="button" className="button secondary" onClick={() => setTab("achievements")}>
                  <Trophy size={16} aria-hidden="true" /> View achievements
                </button>
              ) : (
                <AchievementsPanel appId={appId} gameId={game.id} loading={false} live load={catalog.gameAchievements} player={player} />
              )}
            </div>
          </>
        ) : (
          <p className="game-overlay-empty" role="status">
            {context.isError
              ? "Could not read the current game."
              : context.data === undefined
                ? "Loading the current game…"
                : "Launch a game from ZOVA to open its overlay."}
          </p>
        )}
        <footer className="game-overlay-footer">
          <span>
            <kbd>Esc</kbd> Close overlay
          </span>
          {shortcut && (
            <>
              <span aria-hidden="true">·</span>
              <span>
                <kbd>{shortcut}</kbd> Toggle overlay
              </span>
            </>
          )}
          {canConfigure && !shortcut && (
            <button type="button" className="button secondary" disabled={enabling} onClick={() => void enableShortcut()}>
              {enabling ? "Waiting for desktop…" : "Enable overlay shortcut"}
            </button>
          )}
        </footer>
        {shortcutError && (
          <p className="game-overlay-error" role="alert">
            {shortcutError}
          </p>
        )}
      </section>
    </div>
  );
}

/** The overlay page with its own data cache (queries are not retried). */
export default function Overlay() {
  const [queryClient] = useState(() => new QueryClient({ defaultOptions: { queries: { retry: false } } }));
  return (
    <QueryClientProvider client={queryClient}>
      <OverlayPage />
    </QueryClientProvider>
  );
}
