// The profile's "Steam & stats" tab: linking and syncing the Steam account, the achievement sync
// status, the showcase, the game summary and the genre breakdown.
import { useEffect, useRef, useState } from "react";
import { useQuery, type UseQueryResult } from "@tanstack/react-query";
import { ArrowDownToLine, Award, Dna, ExternalLink as ExternalLinkIcon, Link2, RefreshCw } from "lucide-react";
import { safeLinkUrl, type ApiClient } from "../../shared/api/client";
import type { CatalogGame, SteamAchievementStatus, SteamConnection } from "../../shared/api/types";
import { inDesktopShell, openExternalUrl } from "../../shared/bridge/bridge";
import { busyPress, firstControl, useFocusFollows } from "../../shared/keptFocus";
import { formatCount, formatDateTime, formatHours } from "../../shared/format";
import { badgesOf, gamesOf, inventoryOf, showcaseOf, steamBadgeName, steamStub } from "../common/steamConnection";
import { genrePlaytime } from "./model";
import "./steam.css";

export const LINK_LIFETIME_MS = 600_000;
export const LINK_EXPIRED = "The Steam sign-in link expired. Start a new connection.";
const REQUEST_FAILED = "The request could not be completed.";

function failureText(failure: unknown): string {
  return failure instanceof Error && typeof failure.message === "string" && failure.message !== "" ? failure.message : REQUEST_FAILED;
}

const hours = (minutes: number) => `${formatHours(minutes / 60)} h`;

export interface SteamViewProps {
  token: string;
  api: ApiClient;
  connection: UseQueryResult<SteamConnection | null, unknown>;
  onConnection: (connection: SteamConnection | null, forToken: string) => Promise<void> | void;
  onOpen: (game: CatalogGame) => void;
  achievementStatus: UseQueryResult<SteamAchievementStatus>;
}

export function SteamView({ token, api, connection: connectionQuery, onConnection, onOpen, achievementStatus }: SteamViewProps) {
  const [link, setLink] = useState<{ url: string; expiresAt: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState("");
  const syncedFor = useRef<string | null>(null);
  const connection = connectionQuery.data;

  async function run<T>(action: () => Promise<T>, then?: (answer: T) => unknown): Promise<void> {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    try {
      const answer = await action();
      await then?.(answer);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  // This tab's own profile sync: once per Steam ID while it shows a connection below version 3.
  useEffect(() => {
    if (!connection || (connection.profileSyncVersion ?? 0) >= 3 || syncedFor.current === connection.steamId) return;
    syncedFor.current = connection.steamId;
    void run(
      () => api.syncSteam(token),
      (answer) => onConnection(answer, token),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connection?.steamId, connection?.profileSyncVersion, token]);

  // A pending link ends with a connection known by any route, or at its expiry.
  useEffect(() => {
    if (link && connection) setLink(null);
  }, [link, connection]);
  useEffect(() => {
    if (!link) return;
    const timer = setTimeout(
      () => {
        setLink(null);
        setError(LINK_EXPIRED);
      },
      Math.max(0, link.expiresAt - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [link]);

  const poll = useQuery({
    queryKey: ["steam-link-poll", token],
    enabled: link !== null && !connection,
    refetchInterval: 2_300,
    gcTime: 0,
    queryFn: ({ signal }) => api.steam(token, signal),
  });
  useEffect(() => {
    if (link && poll.data) {
      setLink(null);
      void onConnection(poll.data, token);
    }
  }, [poll.data, link, onConnection, token]);

  const connect = () =>
    run(
      () => api.linkSteam(token),
      (answer) => {
        const url = safeLinkUrl(answer?.url, false);
        if (!url || new URL(url).protocol !== "https:") throw new Error(REQUEST_FAILED);
        setLink({ url, expiresAt: Date.now() + LINK_LIFETIME_MS });
      },
    );

  // Linking and unlinking replace the account's buttons ("Connect Steam", "Continue on Steam",
  // "Sync Steam" and "Disconnect"): the focus goes to the first of the new ones.
  const account = useFocusFollows<HTMLElement>((section) => firstControl(section, ".steam-linked button, .steam-unlinked .button"));

  const games = gamesOf(connection);
  const issues = Array.isArray(connection?.issues) ? connection.issues.filter((issue): issue is string => typeof issue === "string") : [];

  return (
    <section className="steam-view" aria-labelledby="steam-connection-heading" {...account}>
      <h1 id="steam-connection-heading" className="steam-title">
        Steam connection
      </h1>
      {connectionQuery.isPending && connectionQuery.fetchStatus !== "idle" ? (
        <p className="profile-muted" role="status">
          Checking Steam connection…
        </p>
      ) : connectionQuery.isError && connection === undefined ? (
        <button type="button" className="button secondary" onClick={() => void connectionQuery.refetch()}>
          Retry Steam connection
        </button>
      ) : connection ? (
        <div className="steam-linked">
          <p>
            Steam ID {connection.steamId}
            {connection.syncedAt && formatDateTime(connection.syncedAt) && ` · Last synced ${formatDateTime(connection.syncedAt)}`}
          </p>
          <div className="profile-actions">
            <button
              type="button"
              className="button secondary"
              {...busyPress(
                busy,
                () =>
                  void run(
                    () => api.syncSteam(token),
                    (answer) => onConnection(answer, token),
                  ),
              )}
            >
              <RefreshCw size={16} aria-hidden="true" /> {busy ? "Working…" : "Sync Steam"}
            </button>
            <button
              type="button"
              className="button secondary"
              {...busyPress(
                busy,
                () =>
                  void run(
                    () => api.disconnectSteam(token),
                    async () => {
                      setLink(null);
                      await onConnection(null, token);
                    },
                  ),
              )}
            >
              Disconnect
            </button>
          </div>
          {connection.statisticsConfigured === false && issues.length === 0 && (
            <p className="profile-muted">
              A server Steam Web API key is needed for library playtime and achievements. Public inventory and wishlist can sync without it.
            </p>
          )}
          {issues.map((issue, index) => (
            <p key={index} className="profile-muted">
              {issue}
            </p>
          ))}
        </div>
      ) : (
        <div className="steam-unlinked">
          <p>Use Steam sign-in to link your account. Steam visibility settings control what ZOVA can read.</p>
          {link ? (
            <>
              <a
                className="button primary"
                href={link.url}
                target="_blank"
                rel="noreferrer"
                onClick={(event) => {
                  if (!inDesktopShell) return;
                  event.preventDefault();
                  void run(() => openExternalUrl(link.url));
                }}
              >
                <ExternalLinkIcon size={16} aria-hidden="true" /> Continue on Steam
              </a>
              <p role="status">Waiting for Steam sign-in. Return here when you’re done.</p>
            </>
          ) : (
            <button type="button" className="button primary" {...busyPress(busy, () => void connect())}>
              <Link2 size={16} aria-hidden="true" /> Connect Steam
            </button>
          )}
        </div>
      )}
      {error && (
        <p className="profile-error" role="alert">
          {error}
        </p>
      )}
      {connection && (
        <>
          <SteamAchievementsPanel
            status={achievementStatus}
            canSync={connection.statisticsConfigured === true && games !== null}
            busy={busy}
            onSync={() =>
              void run(
                () => api.syncSteamAchievements(token),
                () => achievementStatus.refetch(),
              )
            }
            onOpen={(appId, title) => onOpen(steamStub(appId, title))}
          />
          <SteamShowcasePanel
            connection={connection}
            busy={busy}
            onSave={(choice) =>
              void run(
                () => api.setSteamShowcase(token, choice),
                (showcase) => onConnection({ ...connection, showcase }, token),
              )
            }
          />
          <div className="steam-columns">
            <GameSummary games={games} onOpen={onOpen} />
            <GamerDna games={games} />
          </div>
        </>
      )}
    </section>
  );
}

interface AchievementsPanelProps {
  status: UseQueryResult<SteamAchievementStatus>;
  canSync: boolean;
  busy: boolean;
  onSync: () => void;
  onOpen: (appId: number, title: string) => void;
}

export function SteamAchievementsPanel({ status, canSync, busy, onSync, onOpen }: AchievementsPanelProps) {
  const [shown, setShown] = useState(12);
  const data = status.data;
  const pending = data?.pending ?? 0;
  return (
    <section className="steam-panel" aria-labelledby="steam-achievements-heading">
      <header className="steam-panel-header">
        <h2 id="steam-achievements-heading">Steam achievements</h2>
        <button type="button" className="button secondary" disabled={!canSync} {...busyPress(busy || pending !== 0, onSync)}>
          <ArrowDownToLine size={16} aria-hidden="true" /> Sync all achievements
        </button>
      </header>
      {status.isError && !data && (
        <p className="profile-error" role="alert">
          Achievement status is unavailable.
        </p>
      )}
      {data && (
        <>
          <dl className="steam-stats">
            <div>
              <dt>Unlocked</dt>
              <dd>
                {formatCount(data.unlocked)} / {formatCount(data.totalAchievements)}
              </dd>
            </div>
            <div>
              <dt>Games synced</dt>
              <dd>
                {formatCount(data.synced)} / {formatCount(data.totalGames)}
              </dd>
            </div>
            {pending !== 0 && (
              <div>
                <dt>Queued</dt>
                <dd>{formatCount(pending)}</dd>
              </div>
            )}
            {data.unavailable !== 0 && (
              <div>
                <dt>Unavailable on Steam</dt>
                <dd>{formatCount(data.unavailable)}</dd>
              </div>
            )}
          </dl>
          {pending > 0 && (
            <p className="profile-muted" role="status">
              Syncing your Steam library in the background…
            </p>
          )}
          <ul className="steam-rows">
            {(data.games ?? []).slice(0, shown).map((game) => (
              <li key={game.appId}>
                <button type="button" className="text-button" onClick={() => onOpen(game.appId, game.title)}>
                  {game.title}
                </button>
                <span className="steam-data">
                  {formatCount(game.unlocked)} / {formatCount(game.total)}
                </span>
              </li>
            ))}
          </ul>
          {(data.games ?? []).length > shown && (
            <button type="button" className="text-button" onClick={() => setShown((n) => n + 12)}>
              Show more games
            </button>
          )}
        </>
      )}
    </section>
  );
}

export function SteamShowcasePanel({
  connection,
  busy,
  onSave,
}: {
  connection: SteamConnection;
  busy: boolean;
  onSave: (choice: { badgeId: string | null; backgroundId: string | null }) => void;
}) {
  const [badgesShown, setBadgesShown] = useState(12);
  const [itemsShown, setItemsShown] = useState(24);
  const hasInventory = Array.isArray(connection.inventory);
  const hasBadges = Array.isArray(connection.badges);
  if (!hasInventory && !hasBadges) return null;
  const badges = badgesOf(connection);
  const inventory = inventoryOf(connection);
  const games = gamesOf(connection);
  const showcase = showcaseOf(connection);
  const value = badges.some((badge) => badge.id === showcase.badgeId) ? showcase.badgeId! : "";
  const background = inventory.some((item) => item.id === showcase.backgroundId && item.backgroundUrl) ? showcase.backgroundId : null;
  const itemCount = inventory.reduce((sum, item) => sum + (item.amount ?? 0), 0);
  return (
    <section className="steam-panel" aria-labelledby="steam-showcase-heading">
      <h2 id="steam-showcase-heading">Steam showcase</h2>
      <label className="steam-select">
        Featured badge
        {/* Refuses choices while busy yet keeps the focus, as a disabled drop-down would not. */}
        <select
          value={value}
          aria-disabled={busy || undefined}
          onChange={(event) => {
            if (!busy) onSave({ badgeId: event.target.value === "" ? null : event.target.value, backgroundId: background });
          }}
        >
          <option value="">No featured badge</option>
          {badges.map((badge) => (
            <option key={badge.id} value={badge.id}>
              {steamBadgeName(badge, games)}
            </option>
          ))}
        </select>
      </label>
      {hasBadges && (
        <div className="steam-group">
          <h3>
            Badges <span className="steam-data">{formatCount(badges.length)}</span>
          </h3>
          <ul className="steam-badges">
            {badges.slice(0, badgesShown).map((badge) => (
              <li key={badge.id}>
                {badge.iconUrl ? <img src={badge.iconUrl} alt="" referrerPolicy="no-referrer" /> : <Award size={28} aria-hidden="true" />}
                <span>
                  <strong>{steamBadgeName(badge, games)}</strong>
                  <small className="steam-data">
                    {badge.level !== undefined && `Level ${formatCount(badge.level)} · `}
                    {formatCount(badge.xp ?? 0)} XP
                  </small>
                </span>
              </li>
            ))}
          </ul>
          {badges.length > badgesShown && (
            <button type="button" className="text-button" onClick={() => setBadgesShown((n) => n + 12)}>
              Show more badges
            </button>
          )}
        </div>
      )}
      {hasInventory && (
        <div className="steam-group">
          <h3>
            Community inventory <span className="steam-data">{formatCount(itemCount)}</span>
          </h3>
          <ul className="steam-inventory">
            {inventory.slice(0, itemsShown).map((item) => (
              <li key={item.id}>
                {item.iconUrl && <img src={item.iconUrl} alt="" referrerPolicy="no-referrer" />}
                <span>
                  <strong>{item.name}</strong>
                  <small>
                    {item.type ?? ""}
                    {(item.amount ?? 0) > 1 && ` · ×${formatCount(item.amount!)}`}
                  </small>
                </span>
              </li>
            ))}
          </ul>
          {inventory.length > itemsShown && (
            <button type="button" className="text-button" onClick={() => setItemsShown((n) => n + 24)}>
              Show more items
            </button>
          )}
        </div>
      )}
    </section>
  );
}

function GameSummary({ games, onOpen }: { games: ReturnType<typeof gamesOf>; onOpen: (game: CatalogGame) => void }) {
  return (
    <section className="steam-panel" aria-labelledby="steam-summary-heading">
      <h2 id="steam-summary-heading">Game summary</h2>
      {games === null ? (
        <p className="profile-muted">Sync Steam to load your games and playtime.</p>
      ) : (
        <>
          <dl className="steam-stats">
            <div>
              <dt>Steam games</dt>
              <dd>{formatCount(games.length)}</dd>
            </div>
            <div>
              <dt>Played</dt>
              <dd>{formatCount(games.filter((game) => game.minutes > 0).length)}</dd>
            </div>
            <div>
              <dt>Lifetime</dt>
              <dd>{hours(games.reduce((sum, game) => sum + game.minutes, 0))}</dd>
            </div>
            <div>
              <dt>Last 14 days</dt>
              <dd>{hours(games.reduce((sum, game) => sum + (game.recentMinutes ?? 0), 0))}</dd>
            </div>
          </dl>
          <ul className="steam-rows">
            {games
              .filter((game) => game.minutes > 0)
              .map((game, index) => ({ game, index }))
              .sort((a, b) => b.game.minutes - a.game.minutes || a.index - b.index)
              .slice(0, 5)
              .map(({ game }) => (
                <li key={game.appId}>
                  <button type="button" className="text-button" onClick={() => onOpen(steamStub(game.appId, game.title))}>
                    {game.title}
                  </button>
                  <span className="steam-data">{hours(game.minutes)}</span>
                </li>
              ))}
          </ul>
        </>
      )}
    </section>
  );
}

function GamerDna({ games }: { games: ReturnType<typeof gamesOf> }) {
  const genres = genrePlaytime((games ?? []).filter((game) => game.minutes > 0));
  const sum = genres.reduce((total, entry) => total + entry.total, 0);
  return (
    <section className="steam-panel" aria-labelledby="steam-dna-heading">
      <h2 id="steam-dna-heading">
        <Dna size={18} aria-hidden="true" /> Gamer DNA
      </h2>
      <p className="profile-muted">Your top genres by Steam playtime.</p>
      {genres.length === 0 ? (
        <p className="profile-muted">Genre insights will appear when playtime and genre data are available.</p>
      ) : (
        <ul className="steam-dna">
          {genres.slice(0, 5).map(({ genre, total }) => {
            const percent = `${Math.round((total / sum) * 100)}%`;
            return (
              <li key={genre}>
                <span>{genre}</span>
                <span className="steam-data">{percent}</span>
                <meter min={0} max={sum} value={total} aria-label={genre} aria-valuetext={percent} />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
