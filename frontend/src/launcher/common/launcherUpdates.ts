// The launcher-update records as the page reads them, and the texts built from them. Every
// native text (version, notes, reason) is shown as plain text only.
import type { UpdateCheck, UpdateProgress } from "../../shared/native";

/** Where the install operation stands. */
export type InstallState = "idle" | "pending" | "success" | "error";

export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;

const CHANNEL_NAMES: Record<string, string> = { nightly: "Nightly", beta: "Beta", public: "Public" };

/** The display name of a release channel; undefined for null or an unknown text. */
export function channelName(channel: unknown): string | undefined {
  return typeof channel === "string" && Object.hasOwn(CHANNEL_NAMES, channel) ? CHANNEL_NAMES[channel] : undefined;
}

/** The download share, 0 to 100, while the last message is a download with a known total. */
export function percent(progress: UpdateProgress | null | undefined): number | undefined {
  if (progress?.phase !== "downloading") return undefined;
  const { received, total } = progress;
  if (typeof total !== "number" || !Number.isFinite(total) || total <= 0) return undefined;
  if (typeof received !== "number" || !Number.isFinite(received)) return undefined;
  return Math.max(0, Math.min(100, Math.floor((received * 100) / total)));
}

/** The line that says what the install is doing; null when nothing is being installed. */
export function installingStatus(state: InstallState, progress: UpdateProgress | null | undefined): string | null {
  if (state === "success") return "Restarting ZOVA…";
  if (state !== "pending") return null;
  if (progress?.phase === "installing") return "Installing update…";
  if (progress?.phase === "verifying") return "Verifying update…";
  const share = percent(progress);
  return share === undefined ? "Downloading update…" : `Downloading update · ${share}%`;
}

/** A native text field, or undefined when it is not a non-empty text. */
export function textField(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** The update panel's status line, in order: install, running check, failed check, answer. */
export function updateStatusLine(input: {
  installing: string | null;
  fetching: boolean;
  failed: boolean;
  answer: UpdateCheck | undefined;
}): string {
  if (input.installing !== null) return input.installing;
  if (input.fetching) return "Checking for updates…";
  if (input.failed) return "Couldn’t check for updates. Try again.";
  const answer = input.answer;
  if (!answer) return "Checking for updates…";
  switch (answer.status) {
    case "available":
      return `Version ${textField(answer.version) ?? ""} is available.`;
    case "upToDate":
      return "You’re up to date.";
    default:
      return textField(answer.reason) ?? "";
  }
}

/** "{Channel} · Version {currentVersion}", without the channel part when it has no name. */
export function versionLine(answer: UpdateCheck): string {
  const name = channelName(answer.channel);
  const version = `Version ${textField(answer.currentVersion) ?? ""}`;
  return name ? `${name} · ${version}` : version;
}
