// Typed readers of API fields, for every view that shows API answers: a bad field reads as
// empty, never as a crash.
import type { CatalogGame } from "../../shared/api/types";

/** A string field, else "". */
export function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A list field, else []. */
export function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** The strings of a list field. */
export function textsOf(value: unknown): string[] {
  return listOf(value).filter((entry): entry is string => typeof entry === "string");
}

/** A finite number field, else undefined. */
export function numberOf(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** The catalog games of an API list: entries without a string id are left out. */
export function catalogGames(data: unknown): CatalogGame[] {
  if (!Array.isArray(data)) return [];
  const games = data.filter((entry): entry is CatalogGame => typeof entry === "object" && entry !== null && typeof (entry as CatalogGame).id === "string");
  return games.length === data.length ? (data as CatalogGame[]) : games;
}
