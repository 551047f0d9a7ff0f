// The library view's filter and sort order.

export type LibraryFilter = string;
export type LibrarySort = "title" | "recent";
