// Pure parts of the Settings tab: the Discord status row and the runtime options.
import type { CompatibilityReport, Runtime } from "../../shared/native";

export interface DiscordStatusInput {
  /** The switch value being saved, or undefined when nothing is being saved. */
  pending: boolean | undefined;
  /** The saved switch value. */
  stored: boolean;
  /** Whether the ZOVA server names a Discord application; undefined before its health answer. */
  configured: boolean | undefined;
  /** Whether reading the accepted flag failed. */
  failed: boolean;
  /** The accepted flag, when read. */
  accepted: boolean | undefined;
}

export interface DiscordStatus {
  label: string;
  hint?: string;
  connected: boolean;
}

/** The connection status line: the first row that holds applies. */
export function discordStatus({ pending, stored, configured, failed, accepted }: DiscordStatusInput): DiscordStatus {
  if (pending !== undefined) return { label: "Saving…", connected: false };
  if (!stored) return { label: "Off", connected: false };
  if (configured === undefined) return { label: "Checking setup…", hint: "Waiting for the ZOVA API.", connected: false };
  if (!configured) return { label: "Setup needed", hint: "The ZOVA server needs a Discord application ID.", connected: false };
  if (failed) return { label: "Status unavailable", hint: "Couldn’t read the Discord connection status.", connected: false };
  if (accepted === true)
    return { label: "Connected", hint: "Discord’s Activity Sharing settings control who can see it.", connected: true };
  return { label: "Connecting…", hint: "Open the Discord desktop app to connect.", connected: false };
}

export interface RuntimeOption {
  value: string;
  label: string;
  disabled: boolean;
}

/** The runtimes of an answer that have the fields the page uses, in answer order. */
export function runtimeItems(report: CompatibilityReport | undefined): Runtime[] {
  const items = Array.isArray(report?.items) ? report.items : [];
  return items.filter(
    (item): item is Runtime => item !== null && typeof item === "object" && typeof item.id === "string" && typeof item.name === "string",
  );
}

/** The select's options: none, a saved id that is no longer detected, then the runtimes. */
export function runtimeOptions(runtimeId: string | null | undefined, items: Runtime[]): RuntimeOption[] {
  const options: RuntimeOption[] = [{ value: "", label: "None selected", disabled: false }];
  if (runtimeId && !items.some((item) => item.id === runtimeId))
    options.push({ value: runtimeId, label: "Previously selected runtime is unavailable", disabled: true });
  for (const item of items) {
    const usable = item.available !== false;
    options.push({ value: item.id, label: usable ? item.name : `${item.name} · requires umu-run`, disabled: !usable });
  }
  return options;
}
