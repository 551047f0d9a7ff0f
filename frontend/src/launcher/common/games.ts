// Launcher-wide rules for games: how titles compare and which cover a library game shows.
import type { CatalogGame } from "../../shared/api/types";
import type { LocalGame } from "../../shared/native";

/**
 * The locales texts are compared in: the user's. A machine with only the POSIX ("C") locale would
 * compare by code point, capitals first, so such a default compares as English instead.
 */
export function textLocales(defaultLocale: string = new Intl.Collator().resolvedOptions().locale): string[] | undefined {
  return /posix/i.test(defaultLocale) || /^c(?:-|$)/i.test(defaultLocale) ? ["en"] : undefined;
}

/** A collator for titles and collection names: case and accents aside, numbers by value. */
export function makeTitleCollator(locales: string[] | undefined = textLocales()): Intl.Collator {
  return new Intl.Collator(locales, { numeric: true, sensitivity: "base" });
}

/** Titles and collection names compare like people read them: case and accents aside, numbers by value. */
export const titleCollator = makeTitleCollator();

/** A title key: trademark signs dropped, NFKC, lower case, runs of non-letters/digits as one space. */
export function normalizeTitle(text: string): string {
  return text
    .replace(/[™®©]/g, "")
    .normalize("NFKC")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
}

/** The cover of a library game: its catalog entry's cover, else the cover of a "steam:" catalog id. */
export function libraryCover(game: LocalGame, entry: CatalogGame | undefined, catalogCover: (id: string) => string): string | undefined {
  try {
    if (entry && entry.coverUrl) return catalogCover(entry.id);
    if (typeof game.catalogId === "string" && game.catalogId.startsWith("steam:")) return catalogCover(game.catalogId);
  } catch {
    // an id the API could never answer has no cover
  }
  return undefined;
}
