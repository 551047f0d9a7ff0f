// The achievements of one game: Steam's global list with its unlock rates, the player's own
// Steam progress, and the unlocks recorded on this machine. Both pages show it, so it reaches
// only shared modules.
import { useQuery } from "@tanstack/react-query";
import { Trophy } from "lucide-react";
import { useState } from "react";
import { LIMITS, withLimit, type ApiClient } from "./api/client";
import { loadSteamProgress } from "./api/cache";
import type { Achievement, SteamProgress } from "./api/types";
import { inDesktopShell } from "./bridge/bridge";
import * as native from "./native";

/** Loads Steam's global achievement list of one app id. */
export type AchievementsLoader = (appId: number, signal: AbortSignal) => Promise<Achievement[]>;

/** The signed-in player's personal Steam progress: who it is (part of the cache key) and how to load it. */
export interface SteamPlayer {
  identity: string;
  load: (appId: number, signal: AbortSignal) => Promise<SteamProgress>;
}

/** The player whose progress `loadSteamProgress` reads with the account's token. */
export function steamPlayer(client: ApiClient, token: string, identity: string): SteamPlayer {
  return { identity, load: (appId, signal) => loadSteamProgress(client, token, appId, signal) };
}

export interface AchievementsPanelProps {
  appId: number | undefined;
  gameId?: string;
  live?: boolean;
  loading: boolean;
  load: AchievementsLoader;
  player?: SteamPlayer | null;
}

const shortDate = new Intl.DateTimeFormat(undefined);
const rateFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });

/** A date from an API text (parsed) or a number of UNIX seconds; undefined when unreadable. */
export function unlockDate(value: unknown): Date | undefined {
  const time = typeof value === "string" ? Date.parse(value) : typeof value === "number" ? value * 1000 : Number.NaN;
  return Number.isFinite(time) && !Number.isNaN(new Date(time).getTime()) ? new Date(time) : undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function AchievementIcon({ url }: { url: string | undefined }) {
  const [failed, setFailed] = useState(false);
  if (!url || failed) return <Trophy className="game-achievement-icon" size={22} aria-hidden="true" />;
  return (
    <img
      className="game-achievement-icon"
      src={url}
      alt=""
      width={38}
      height={38}
      loading="lazy"
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}

function AchievementEntry({ achievement, unlocked }: { achievement: Achievement; unlocked: { at: Date | undefined } | undefined }) {
  const rate =
    typeof achievement.globalPercent === "number" && Number.isFinite(achievement.globalPercent) ? achievement.globalPercent : undefined;
  const body = (
    <>
      <AchievementIcon url={text(achievement.iconUrl)} />
      <div className="game-achievement-text">
        <strong>{text(achievement.name) ?? text(achievement.id) ?? ""}</strong>
        {unlocked && (
          <span className="game-achievement-unlocked">Unlocked on Steam{unlocked.at ? ` · ${shortDate.format(unlocked.at)}` : ""}</span>
        )}
        {text(achievement.description) && <span className="game-achievement-description">{achievement.description}</span>}
      </div>
      {rate !== undefined && <span className="game-achievement-rate">{rateFormat.format(rate)}%</span>}
    </>
  );
  if (achievement.hidden === true && !unlocked) {
    return (
      <li className="game-achievement-hidden">
        <details>
          <summary>Hidden achievement</summary>
          <div className="game-achievement-row">{body}</div>
        </details>
      </li>
    );
  }
  return <li className="game-achievement-row">{body}</li>;
}

/** The unlocks recorded on this machine for a library game, reread every 3 s while `live`. */
export function LocalUnlocksPanel({ gameId, live = false }: { gameId: string; live?: boolean }) {
  const unlocks = useQuery({
    queryKey: ["local-game-unlocks", gameId],
    queryFn: () => native.readLocalGameUnlocks({ id: gameId }),
    refetchInterval: live ? 3_000 : false,
    // A local read: it runs whatever the engine believes about the network.
    networkMode: "always",
  });
  const list = Array.isArray(unlocks.data) ? unlocks.data.filter((entry) => entry !== null && typeof entry === "object") : undefined;
  return (
    <section className="local-achievements" aria-label="Local achievements">
      <h3 className="section-heading">Local achievements{list && list.length > 0 ? ` (${list.length})` : ""}</h3>
      {unlocks.isError && !list ? (
        <p className="metadata">Could not read local achievements.</p>
      ) : !list ? (
        <p className="metadata">Loading local achievements…</p>
      ) : list.length === 0 ? (
        <p className="metadata">Unlocks from games with ZOVA achievement support will appear here.</p>
      ) : (
        <ul className="game-achievement-list">
          {list.map((unlock, index) => {
            const at = unlockDate(unlock.unlockedAt);
            return (
              <li key={`${String(unlock.id)}-${index}`} className="game-achievement-row">
                <Trophy className="game-achievement-icon" size={22} aria-hidden="true" />
                <div className="game-achievement-text">
                  <strong>{text(unlock.name) ?? text(unlock.id) ?? ""}</strong>
                  <span className="game-achievement-unlocked">Unlocked{at ? ` · ${shortDate.format(at)}` : ""}</span>
                  {text(unlock.description) && <span className="game-achievement-description">{unlock.description}</span>}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

/** Steam's achievements of a game with the player's progress, and the local unlocks of a library game. */
export function AchievementsPanel({ appId, gameId, live = false, loading, load, player }: AchievementsPanelProps) {
  const global = useQuery({
    queryKey: ["game-achievements", appId],
    enabled: appId !== undefined,
    staleTime: 3_600_000,
    queryFn: ({ signal }) => withLimit(LIMITS.gameAchievements, signal, (limited) => load(appId!, limited)),
  });
  const progress = useQuery({
    queryKey: ["steam-player-progress", player?.identity, appId],
    enabled: player !== undefined && player !== null && appId !== undefined,
    staleTime: 300_000,
    gcTime: 0,
    refetchInterval: live ? 300_000 : false,
    queryFn: ({ signal }) => player!.load(appId!, signal),
  });

  const local = gameId !== undefined && inDesktopShell ? <LocalUnlocksPanel gameId={gameId} live={live} /> : null;
  if (appId === undefined && local && !loading) return local;

  const list = Array.isArray(global.data)
    ? global.data.filter((entry): entry is Achievement => entry !== null && typeof entry === "object")
    : undefined;
  const achieved = new Map<string, { at: Date | undefined }>();
  if (Array.isArray(progress.data?.achievements)) {
    for (const entry of progress.data.achievements) {
      if (entry && entry.achieved === true && typeof entry.id === "string") achieved.set(entry.id, { at: unlockDate(entry.unlockedAt) });
    }
  }

  let body;
  if (!list && (loading || global.isFetching)) body = <p className="metadata">Loading achievements…</p>;
  else if (global.isError && !list)
    body = (
      <div className="game-achievements-failure">
        <p className="metadata">Steam achievements are temporarily unavailable.</p>
        <button type="button" className="button secondary" onClick={() => void global.refetch()}>
          Retry
        </button>
      </div>
    );
  else if (list && list.length > 0)
    body = (
      <>
        <p className="metadata">Global Steam unlock rates</p>
        <ul className="game-achievement-list">
          {list.map((achievement, index) => (
            <AchievementEntry
              key={`${String(achievement.id)}-${index}`}
              achievement={achievement}
              unlocked={achieved.get(achievement.id)}
            />
          ))}
        </ul>
      </>
    );
  else
    body = (
      <p className="metadata">
        {appId !== undefined
          ? "Steam does not list achievements for this game."
          : "Achievements are available for games matched to a Steam App ID."}
      </p>
    );

  return (
    <>
      <section className="game-achievements" aria-label="Game achievements">
        <h2 className="section-heading">Achievements{list && list.length > 0 ? ` (${list.length})` : ""}</h2>
        {player && appId !== undefined && (
          <p className="steam-personal-progress">
            {progress.data
              ? `${achieved.size} unlocked on your Steam account`
              : progress.isError
                ? "Steam did not expose personal unlocks for this game."
                : "Loading your Steam progress…"}
          </p>
        )}
        {body}
      </section>
      {local}
    </>
  );
}
