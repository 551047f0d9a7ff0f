/**
 * What the page's first render may already hold: the library as index.html's early call answered
 * it. The page empties the box once its data cache holds the list, so that the list a later write
 * replaces is not kept alive here.
 */
export interface FirstView {
  first: { games?: unknown };
}
