// The Account tab while signed in: the profile with its art, identity, metrics, recent activity,
// achievements and friends, and the profile editor.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Activity, Award, Gamepad2, HardDrive, Link2, Lock, LogOut, Pencil, Trophy, Users } from "lucide-react";
import { AccountRequestError, type ApiClient } from "../../shared/api/client";
import type { Dashboard, Friend, ProfileAppearance } from "../../shared/api/types";
import { formatDate, formatHourUnit, isoDate } from "../../shared/format";
import { busyPress, firstControl, useFocusFollows } from "../../shared/keptFocus";
import { CoverImage } from "../common/covers";
import { SignInPanel } from "./SignInPanel";
import { bannerEntry, initials, resolveProfileArt, type ActivityEntry, type Metric } from "./model";
import type { InventoryItem } from "../common/steamConnection";
import { ProfileArt } from "./ProfileArt";
import { ProfileEditor } from "./ProfileEditor";
import { useAppearance, useDashboard } from "./queries";
import "./profile.css";

export const ACCOUNT_UNREACHABLE = "Couldn’t reach the ZOVA account service. Try again.";

export function accountErrorText(failure: unknown): string {
  return failure instanceof AccountRequestError ? failure.message : ACCOUNT_UNREACHABLE;
}

function is401(failure: unknown): boolean {
  return failure instanceof AccountRequestError && failure.status === 401;
}

export interface AccountPanelProps {
  accounts: ApiClient;
  token: string | null;
  onSession: (token: string | null) => void;
  /** Signs out after a 401, only while that token is still the current one. */
  onRefused: (token: string) => void;
  activity: ReadonlyArray<ActivityEntry & { onOpen: () => void }>;
  metrics: readonly Metric[];
  steamLinked: boolean;
  onLibrary: () => void;
  onSteam: () => void;
  steamBannerId?: string | null;
  steamInventory?: readonly InventoryItem[];
  featuredBadge?: { title: string; iconUrl?: string } | null;
}

const METRIC_GROUPS = [
  { scope: "device", title: "On this device", icon: HardDrive },
  { scope: "steam", title: "Steam account", icon: Gamepad2 },
] as const;

export function AccountPanel(props: AccountPanelProps) {
  const {
    accounts,
    token,
    onSession,
    onRefused,
    activity,
    metrics,
    steamLinked,
    onLibrary,
    onSteam,
    steamBannerId = null,
    steamInventory = [],
    featuredBadge,
  } = props;
  const [expired, setExpired] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState("");
  const [friendName, setFriendName] = useState("");
  const [editing, setEditing] = useState(false);
  const dashboard = useDashboard(accounts, token);
  const appearance = useAppearance(accounts, token);

  const refused = (current: string) => {
    setExpired(true);
    onRefused(current);
  };
  const dashboardRefused = is401(dashboard.error);
  useEffect(() => {
    if (dashboardRefused && token !== null) refused(token);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dashboardRefused, token]);

  if (token === null || dashboardRefused) {
    return (
      <SignInPanel
        client={accounts}
        expired={expired || dashboardRefused}
        onLibrary={onLibrary}
        onSession={(approved) => {
          setExpired(false);
          setError("");
          setFriendName("");
          setEditing(false);
          onSession(approved);
        }}
      />
    );
  }

  /** Runs one account action: its follow-up, then a fresh dashboard read. One at a time. */
  async function run(action: (token: string) => Promise<unknown>, followUp?: () => unknown | Promise<unknown>): Promise<boolean> {
    if (busyRef.current || token === null) return false;
    const current = token;
    busyRef.current = true;
    setBusy(true);
    setError("");
    try {
      await action(current);
      await followUp?.();
      await dashboard.refetch();
      return true;
    } catch (failure) {
      if (is401(failure)) refused(current);
      else setError(accountErrorText(failure));
      return false;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }

  const data = dashboard.data;
  if (data === undefined) {
    return (
      <section className="profile-panel" aria-labelledby="profile-heading">
        <h1 id="profile-heading" className="profile-title">
          Profile
        </h1>
        {dashboard.isError ? (
          <div className="profile-error" role="alert">
            {accountErrorText(dashboard.error)}{" "}
            <button type="button" className="text-button" onClick={() => void dashboard.refetch()}>
              Retry
            </button>
          </div>
        ) : (
          <p className="profile-muted" role="status">
            Loading your profile…
          </p>
        )}
      </section>
    );
  }

  const look: ProfileAppearance = appearance.data ?? {};
  const inventory = steamInventory;
  const bannerSource = bannerEntry(appearance.data, steamBannerId, inventory);
  const banner = resolveProfileArt(bannerSource, "banner", inventory);
  const fallbackBanner =
    !banner && !(appearance.data && Object.hasOwn(appearance.data, "banner"))
      ? activity.find((entry) => entry.coverUrl)?.coverUrl
      : undefined;
  const background = resolveProfileArt(look.background ?? undefined, "background", inventory);
  const avatar = resolveProfileArt(look.avatar ?? undefined, "avatar", inventory);
  const frame = resolveProfileArt(look.frame ?? undefined, "frame", inventory);
  const { profile } = data;
  const joined = formatDate(profile.createdAt);
  const errorLine =
    error || (dashboard.isError ? accountErrorText(dashboard.error) : "") || (appearance.isError ? accountErrorText(appearance.error) : "");
  const editorCurrent: ProfileAppearance = bannerSource && !Object.hasOwn(look, "banner") ? { ...look, banner: bannerSource } : look;

  async function editProfile() {
    if (appearance.isError) {
      if ((await appearance.refetch()).status === "success") setEditing(true);
    } else setEditing(true);
  }

  const friends = data.friends ?? [];
  const friendCount = friends.filter((friend) => friend.status === "friend").length;
  const achievements = data.achievements ?? [];
  const unlocked = achievements.filter((entry) => entry.unlockedAt).length;

  return (
    <section className="profile-panel" aria-labelledby="profile-heading">
      {background && (
        <div className="profile-page-background" aria-hidden="true">
          <ProfileArt art={background} playMotion={look.backgroundMotion !== false} />
        </div>
      )}
      <header className="profile-hero">
        <div className="profile-banner">
          {banner ? (
            <ProfileArt art={banner} className="profile-inventory-banner" />
          ) : fallbackBanner ? (
            <img src={fallbackBanner} alt="" referrerPolicy="no-referrer" />
          ) : null}
        </div>
        <div className="profile-identity">
          <div className="profile-avatar">
            {avatar ? (
              <ProfileArt art={avatar} className="profile-avatar-picture" />
            ) : (
              <span className="profile-initials">{initials(profile.displayName)}</span>
            )}
            {frame && <ProfileArt art={frame} className="profile-avatar-frame" />}
          </div>
          <div className="profile-identity-text">
            <h1 id="profile-heading" className="profile-title">
              {profile.displayName}
            </h1>
            <p className="profile-muted">
              @{profile.username}
              {joined && (
                <>
                  {" · Joined "}
                  <time dateTime={isoDate(profile.createdAt)}>{joined}</time>
                </>
              )}
            </p>
            <div className="profile-badges">
              {steamLinked && (
                <button type="button" className="profile-chip" onClick={onSteam}>
                  <Link2 size={14} aria-hidden="true" /> Steam linked
                </button>
              )}
              {featuredBadge && (
                <span className="profile-chip profile-featured-badge">
                  {featuredBadge.iconUrl ? (
                    <img src={featuredBadge.iconUrl} alt="" referrerPolicy="no-referrer" />
                  ) : (
                    <Award size={14} aria-hidden="true" />
                  )}
                  {featuredBadge.title}
                </span>
              )}
            </div>
          </div>
          <div className="profile-actions">
            <button
              type="button"
              className="button secondary"
              disabled={busy || editing || appearance.isLoading}
              onClick={() => void editProfile()}
            >
              <Pencil size={16} aria-hidden="true" /> Edit profile
            </button>
            <button
              type="button"
              className="button secondary"
              disabled={busy}
              onClick={() =>
                void run(
                  (current) => accounts.logout(current),
                  () => onSession(null),
                )
              }
            >
              <LogOut size={16} aria-hidden="true" /> Sign out
            </button>
          </div>
        </div>
      </header>

      {metrics.length > 0 && (
        <div className="profile-metrics">
          {METRIC_GROUPS.map(({ scope, title, icon: Icon }) => {
            const entries = metrics.filter((metric) => metric.scope === scope);
            if (entries.length === 0) return null;
            return (
              <section key={scope} className={`profile-metric-group entries-${entries.length}`} aria-label={title}>
                <h2>
                  <Icon size={16} aria-hidden="true" /> {title}
                </h2>
                <dl>
                  {entries.map((metric) => (
                    <div key={metric.label}>
                      <dt>{metric.label}</dt>
                      <dd>{metric.value}</dd>
                    </div>
                  ))}
                </dl>
              </section>
            );
          })}
        </div>
      )}

      {errorLine && (
        <p className="profile-error" role="alert">
          {errorLine}
        </p>
      )}

      {editing && (
        <section className="profile-section" aria-labelledby="profile-editor-heading">
          <h2 id="profile-editor-heading">Edit profile</h2>
          <ProfileEditor
            initialName={profile.displayName}
            current={editorCurrent}
            inventory={inventory}
            busy={busy}
            onCancel={() => setEditing(false)}
            onSave={(form) =>
              void run(
                (current) => accounts.updateProfileAppearance(current, form),
                async () => {
                  await appearance.refetch();
                  setEditing(false);
                },
              )
            }
          />
        </section>
      )}

      <div className="profile-columns">
        <div className="profile-main-column">
          <RecentActivity entries={activity} onLibrary={onLibrary} />
          <section className="profile-section" aria-labelledby="profile-achievements-heading">
            <h2 id="profile-achievements-heading">
              <Trophy size={18} aria-hidden="true" /> Achievements
              <span className="profile-count">
                {unlocked}/{achievements.length} unlocked
              </span>
            </h2>
            <ul className="profile-achievements">
              {achievements.map((entry) => (
                <AchievementRow key={entry.id} entry={entry} />
              ))}
            </ul>
          </section>
        </div>
        <FriendsSection
          friends={friends}
          friendCount={friendCount}
          busy={busy}
          name={friendName}
          setName={setFriendName}
          onRequest={(name) =>
            void run(
              (current) => accounts.requestFriend(current, name),
              () => setFriendName(""),
            )
          }
          onAccept={(friend) => void run((current) => accounts.acceptFriend(current, friend.id))}
          onRemove={(friend) => void run((current) => accounts.removeFriend(current, friend.id))}
        />
      </div>
    </section>
  );
}

function AchievementRow({ entry }: { entry: Dashboard["achievements"][number] }) {
  const when = entry.unlockedAt ? formatDate(entry.unlockedAt) : "";
  return (
    <li className={entry.unlockedAt ? "profile-achievement unlocked" : "profile-achievement"}>
      {entry.unlockedAt ? <Trophy size={18} aria-hidden="true" /> : <Lock size={18} aria-hidden="true" />}
      <div>
        <strong>{entry.name}</strong>
        <p>{entry.description}</p>
        <small>
          {entry.unlockedAt ? (
            <>
              Unlocked{when && " "}
              {when && <time dateTime={entry.unlockedAt}>{when}</time>}
            </>
          ) : (
            "Locked"
          )}
        </small>
      </div>
    </li>
  );
}

export function RecentActivity({
  entries,
  onLibrary,
}: {
  entries: ReadonlyArray<ActivityEntry & { onOpen: () => void }>;
  onLibrary: () => void;
}) {
  return (
    <section className="profile-section" aria-labelledby="profile-activity-heading">
      <h2 id="profile-activity-heading">
        <Activity size={18} aria-hidden="true" /> Recent activity
      </h2>
      {entries.length === 0 ? (
        <div className="profile-empty">
          <p>Games you play will appear here.</p>
          <button type="button" className="button secondary" onClick={onLibrary}>
            Open Library
          </button>
        </div>
      ) : (
        <ul className="profile-activity">
          {entries.map((entry) => {
            const date = entry.playedAt !== undefined ? formatDate(entry.playedAt) : "";
            return (
              <li key={entry.id}>
                <button type="button" onClick={entry.onOpen}>
                  <span className="profile-activity-cover">
                    <CoverImage url={entry.coverUrl} />
                  </span>
                  <span className="profile-activity-text">
                    <strong>{entry.title}</strong>
                    <small>
                      {entry.source}
                      {date && (
                        <>
                          {" · "}
                          <time dateTime={isoDate(entry.playedAt!)}>{date}</time>
                        </>
                      )}
                    </small>
                    {(entry.recentMinutes ?? 0) !== 0 && <small>{formatHourUnit(entry.recentMinutes! / 60)} in the past 2 weeks</small>}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

interface FriendsProps {
  friends: readonly Friend[];
  friendCount: number;
  busy: boolean;
  name: string;
  setName: (name: string) => void;
  onRequest: (name: string) => void;
  onAccept: (friend: Friend) => void;
  onRemove: (friend: Friend) => void;
}

const FRIEND_GROUPS = [
  { status: "incoming", title: "Incoming requests", remove: "Decline" },
  { status: "outgoing", title: "Sent requests", remove: "Cancel" },
  { status: "friend", title: "Friends", remove: "Remove" },
] as const;

/** The row button last pressed: its friend, the row's group, its place in the group and in the
 *  whole list, and which of the row's buttons it was. */
interface PressedFriend {
  id: string;
  status: string;
  index: number;
  place: number;
  accept: boolean;
}

/**
 * Where the focus goes once the row whose button was pressed has left its group (accepted,
 * declined, cancelled or removed): the same button of the row now at its place in the group (else
 * of the group's last row); else the friend's row in its new group; else the row now at its place
 * in the whole list (else the last row); else the name field.
 */
function friendFocus(section: HTMLElement, pressed: PressedFriend | null): HTMLElement | undefined {
  const sameButton = (row: HTMLElement | undefined) => {
    const buttons = row ? [...row.querySelectorAll<HTMLElement>("button")] : [];
    return pressed?.accept ? buttons[0] : buttons.at(-1);
  };
  if (pressed) {
    const group = [...section.querySelectorAll<HTMLElement>(`[data-friend-status="${pressed.status}"] .profile-friend`)];
    const inGroup = sameButton(group[Math.min(pressed.index, group.length - 1)]);
    if (inGroup) return inGroup;
    const rows = [...section.querySelectorAll<HTMLElement>(".profile-friend")];
    const moved = rows.find((row) => row.dataset.friend === pressed.id);
    if (moved) return firstControl(moved, "button");
    const inList = sameButton(rows[Math.min(pressed.place, rows.length - 1)]);
    if (inList) return inList;
  }
  return firstControl(section, "input");
}

function FriendsSection({ friends, friendCount, busy, name, setName, onRequest, onAccept, onRemove }: FriendsProps) {
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!event.currentTarget.checkValidity()) return;
    onRequest(name.trim());
  };
  const listed = FRIEND_GROUPS.flatMap(({ status }) => friends.filter((friend) => friend.status === status));
  const pressed = useRef<PressedFriend | null>(null);
  const rows = useFocusFollows<HTMLElement>((section) => friendFocus(section, pressed.current));
  const note = (friend: Friend, status: string, index: number, accept: boolean) => {
    pressed.current = { id: friend.id, status, index, place: listed.indexOf(friend), accept };
  };
  return (
    <section className="profile-section profile-friends" aria-labelledby="profile-friends-heading" {...rows}>
      <h2 id="profile-friends-heading">
        <Users size={18} aria-hidden="true" /> Friends <span className="profile-count">{friendCount}</span>
      </h2>
      <form className="profile-friend-form" onSubmit={submit}>
        <label>
          Add by username
          <input
            type="text"
            value={name}
            placeholder="Username"
            autoCapitalize="none"
            spellCheck={false}
            autoComplete="off"
            required
            pattern="[A-Za-z0-9_]{3,24}"
            onChange={(event) => setName(event.target.value)}
          />
        </label>
        <button type="submit" className="button primary" {...busyPress(busy)}>
          Send request
        </button>
      </form>
      {friends.length === 0 && <p className="profile-muted">No friends or requests yet.</p>}
      {FRIEND_GROUPS.map(({ status, title, remove }) => {
        const group = friends.filter((friend) => friend.status === status);
        if (group.length === 0) return null;
        return (
          <div key={status} className="profile-friend-group" data-friend-status={status}>
            <h3>{title}</h3>
            <ul>
              {group.map((friend, index) => (
                <FriendRow
                  key={friend.id}
                  friend={friend}
                  busy={busy}
                  removeLabel={remove}
                  accept={() => {
                    note(friend, status, index, true);
                    onAccept(friend);
                  }}
                  remove={() => {
                    note(friend, status, index, false);
                    onRemove(friend);
                  }}
                />
              ))}
            </ul>
          </div>
        );
      })}
    </section>
  );
}

export function FriendRow({
  friend,
  busy,
  removeLabel,
  accept,
  remove,
}: {
  friend: Friend;
  busy: boolean;
  removeLabel: string;
  accept: () => void;
  remove: () => void;
}) {
  return (
    <li className="profile-friend" data-friend={friend.id}>
      <span>
        <strong>{friend.displayName}</strong>
        <small>@{friend.username}</small>
      </span>
      <span className="profile-friend-actions">
        {friend.status === "incoming" && (
          <button type="button" className="button primary" {...busyPress(busy, accept)}>
            Accept
          </button>
        )}
        <button type="button" className="button secondary" {...busyPress(busy, remove)}>
          {removeLabel}
        </button>
      </span>
    </li>
  );
}
