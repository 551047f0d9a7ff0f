// Records of running games and Steam app ids, as both pages read them.

export type SessionPhase = "playing" | "stopping" | "saving";

/** One running game (`game_sessions` and the "game-sessions-changed" event). */
export interface OverlayGame {
  id: string;
  title: string;
  steamAppId: number | null;
  startedAt: number;
  phase: SessionPhase;
}

export const MAX_STEAM_APP_ID = 4294967295;

/** A Steam app id that a native command accepts (1 to 2^32 - 1), else undefined. */
export function validSteamAppId(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1 && value <= MAX_STEAM_APP_ID ? value : undefined;
}
