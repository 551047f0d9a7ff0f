// The profile view inside the launcher frame: its tab bar and the Account, "Steam & stats" and
// Settings tabs. The tab itself is frame state (the frame's `openProfileTab` sets it).
import type { ReactNode } from "react";
import { Link2, Settings2, UserRound } from "lucide-react";
import type { ApiClient } from "../../shared/api/client";
import type { AccountSession } from "../account/session";
import type { ProfileTab } from "../frame/views";
import { ProfileView } from "./ProfileView";

export interface ProfileFrame {
  client: ApiClient;
  session: AccountSession;
  tab: ProfileTab;
  setTab: (tab: ProfileTab) => void;
  onLibrary: () => void;
  /** The "Steam & stats" tab's content. */
  steamTab: ReactNode;
  /** The Settings tab's content. */
  settingsTab: ReactNode;
}

export interface ProfileArea {
  content: ReactNode;
}

export function useProfileArea({ client, session, tab: chosen, setTab, onLibrary, steamTab, settingsTab }: ProfileFrame): ProfileArea {
  const { token } = session;
  const tab = chosen === "steam" && token === null ? "account" : chosen;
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
            <ProfileView client={client} token={token} onSession={session.setSession} onLibrary={onLibrary} />
          )}
        </>
      )}
    </div>
  );
  return { content };
}
