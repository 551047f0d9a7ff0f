import type { OverlayContext, OverlayGame } from "../shared/native";
// Pure parts of the overlay page: which game is current and how long it has been running.

/**
 * The current game: the newest running game once the running-games list is known (an empty
 * list means none), else the polled context's game.
 */
export function currentGame(sessions: OverlayGame[] | undefined, context: OverlayContext | undefined): OverlayGame | null {
  if (sessions !== undefined) return sessions.at(-1) ?? null;
  return context?.game ?? null;
}

/** Whole seconds since the game started, never below 0. */
export function sessionSeconds(nowMs: number, startedAt: number | undefined): number {
  if (typeof startedAt !== "number" || !Number.isFinite(startedAt)) return 0;
  return Math.max(0, Math.floor(nowMs / 1000) - startedAt);
}

const twoDigits = new Intl.NumberFormat(undefined, { minimumIntegerDigits: 2, useGrouping: false });

/** Hours, minutes and seconds, each at least two digits in the locale's digits; hours never wrap. */
export function formatSessionTime(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return [hours, minutes, seconds % 60].map((part) => twoDigits.format(part)).join(":");
}
