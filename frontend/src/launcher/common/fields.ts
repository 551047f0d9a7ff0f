// Typed readers of API fields, for every view that shows API answers: a bad field reads as
// empty, never as a crash.
import type { CatalogGame } from "../../shared/api/types";

export { listOf, numberOf, textOf, textsOf } from "../../shared/api/answers";

/** The catalog games of an API list: entries without a string id are left out. */
export function catalogGames(data: unknown): CatalogGame[] {
  if (!Array.isArray(data)) return [];
  const games = data.filter(
    (entry): entry is CatalogGame => typeof entry === "object" && entry !== null && typeof (entry as CatalogGame).id === "string",
  );
  return games.length === data.length ? (data as CatalogGame[]) : games;
}
