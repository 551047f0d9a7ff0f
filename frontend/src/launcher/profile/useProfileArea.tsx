// The profile view inside the launcher frame: its tab bar and the Account, "Steam & stats" and
// Settings tabs. The tab itself is frame state (the frame's `openProfileTab` sets it). On the
// Account tab the frame's data becomes the panel's metrics and recent activity.
import { useMemo, useState, type ReactNode } from "react";
import { Link2, RotateCw, Settings2, UserRound } from "lucide-react";
import type { ApiClient } from "../../shared/api/client";
import type { CatalogGame, SteamAchievementStatus, SteamConnection } from "../../shared/api/types";
import { inDesktopShell } from "../../shared/bridge/bridge";
import { formatCount, formatHourUnit } from "../../shared/format";
import type { AccountSession } from "../common/accountSession";
import type { ProfileTab } from "../common/viewKeys";
import { catalogGameCover } from "../common/covers";
import { deferredPart, VIEW_PENDING } from "../common/deferred";
import { buildActivity, buildMetrics } from "./model";
import { badgesOf, gamesOf, inventoryOf, showcaseOf, steamBadgeName } from "../common/steamConnection";
import { useSteamInstalledCount } from "./queries";
import { libraryCover } from "../common/games";
import type { LocalGame } from "../../shared/native";
import { ViewBoundary } from "../common/ViewBoundary";

// A deferred part (common/deferred): loaded after the first view, imported nowhere else.
const AccountPanel = deferredPart(() => import("./AccountPanel"), "AccountPanel", VIEW_PENDING);

export interface ProfileFrame {
  client: ApiClient;
  session: AccountSession;
  tab: ProfileTab;
  setTab: (tab: ProfileTab) => void;
  onLibrary: () => void;
  /** True while the profile view shows with no storefront page over it. */
  shown: boolean;
  library: { games: LocalGame[] | undefined; matches: Map<string, CatalogGame>; openGame: (game: LocalGame) => void };
  connection: SteamConnection | null | undefined;
  achievementStatus: SteamAchievementStatus | undefined;
  openCatalogGame: (game: CatalogGame) => void;
  /** The "Steam & stats" tab's content. */
  steamTab: ReactNode;
  /** The Settings tab's content. */
  settingsTab: ReactNode;
}

export interface ProfileArea {
  content: ReactNode;
}

export function useProfileArea(frame: ProfileFrame): ProfileArea {
  const {
    client,
    session,
    tab: chosen,
    setTab,
    onLibrary,
    steamTab,
    settingsTab,
    library,
    connection,
    achievementStatus,
    openCatalogGame,
    shown,
  } = frame;
  const { token } = session;
  const tab = chosen === "steam" && token === null ? "account" : chosen;
  const accountShown = shown && tab === "account" && token !== null;
  const installed = useSteamInstalledCount(shown && token !== null);
  // A tab that fails to draw shows its failure under the tab bar; Retry draws it again.
  const [attempt, setAttempt] = useState(0);

  const metrics = useMemo(
    () =>
      accountShown
        ? buildMetrics({
            inShell: inDesktopShell,
            library: library.games,
            steamInstalled: installed.data,
            connection,
            achievementStatus,
            count: formatCount,
            hours: formatHourUnit,
          })
        : [],
    [accountShown, library.games, installed.data, connection, achievementStatus],
  );
  const activity = useMemo(() => {
    if (!accountShown) return [];
    const entries = buildActivity(
      library.games,
      connection,
      (game) => libraryCover(game, library.matches.get(game.id), client.catalogCover),
      (id) => catalogGameCover((game) => client.catalogCover(game.id), { id }),
    );
    return entries.slice(0, 5).map((entry) => ({
      ...entry,
      onOpen:
        entry.target.kind === "library"
          ? () => library.openGame(entry.target.game as LocalGame)
          : () => openCatalogGame(entry.target.game as CatalogGame),
    }));
  }, [accountShown, library, connection, client, openCatalogGame]);

  const inventory = useMemo(() => inventoryOf(connection), [connection]);
  const showcase = showcaseOf(connection);
  const featuredBadge = useMemo(() => {
    const badge = badgesOf(connection).find((candidate) => candidate.id === showcase.badgeId);
    return badge ? { title: steamBadgeName(badge, gamesOf(connection)), iconUrl: badge.iconUrl } : null;
  }, [connection, showcase.badgeId]);

  const content = (
    <div className="profile-area">
      <nav className="profile-navigation" aria-label="Profile sections">
        <button type="button" aria-current={tab === "account" ? "true" : undefined} onClick={() => setTab("account")}>
          <UserRound size={16} aria-hidden="true" /> Account
        </button>
        {token !== null && (
          <button type="button" aria-current={tab === "steam" ? "true" : undefined} onClick={() => setTab("steam")}>
            <Link2 size={16} aria-hidden="true" /> Steam &amp; stats
          </button>
        )}
        <button type="button" aria-current={tab === "settings" ? "true" : undefined} onClick={() => setTab("settings")}>
          <Settings2 size={16} aria-hidden="true" /> Settings
        </button>
      </nav>
      <ViewBoundary
        key={`${tab}:${attempt}`}
        fallback={
          <div className="empty-state" role="alert">
            <h2>This tab is unavailable</h2>
            <p>Something in its data could not be shown.</p>
            <button type="button" className="button secondary" onClick={() => setAttempt((count) => count + 1)}>
              <RotateCw size={15} aria-hidden="true" /> Retry
            </button>
          </div>
        }
      >
        {tab === "settings" ? (
          settingsTab
        ) : tab === "steam" ? (
          steamTab
        ) : (
          <>
            {session.sessionError && (
              <p className="profile-error" role="alert">
                {session.sessionError}
              </p>
            )}
            {session.restoring ? (
              <p className="profile-muted" role="status">
                Restoring your sign-in…
              </p>
            ) : (
              <AccountPanel
                accounts={client}
                token={token}
                onSession={session.setSession}
                onRefused={session.refuseToken}
                activity={activity}
                metrics={metrics}
                steamLinked={connection !== undefined && connection !== null}
                onLibrary={onLibrary}
                onSteam={() => setTab("steam")}
                steamBannerId={showcase.backgroundId}
                steamInventory={inventory}
                featuredBadge={featuredBadge}
              />
            )}
          </>
        )}
      </ViewBoundary>
    </div>
  );
  return { content };
}
