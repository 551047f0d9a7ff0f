// Steam app ids as the native commands accept them, for both pages.

export const MAX_STEAM_APP_ID = 4294967295;

/** A Steam app id that a native command accepts (1 to 2^32 - 1), else undefined. */
export function validSteamAppId(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1 && value <= MAX_STEAM_APP_ID ? value : undefined;
}
