import { useEffect, useLayoutEffect, useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import * as native from "../shared/native";
import { watchRest } from "../shared/atRest";
import "../shared/shared.css";
import "./launcher.css";
import { LauncherFrame } from "./frame/LauncherFrame";
import { launcherSettingsQuery, libraryQuery } from "./common/queries";
import type { FirstView } from "../shared/firstView";

/**
 * Puts the settings that index.html asked for into the cache, so that nothing asks again and no
 * answer waits unread for a later first reader. The library's first read and the account session
 * take their own early answers as they start.
 */
export function seedEarlyAnswers(queryClient: QueryClient): void {
  const settings = native.earlySettings();
  if (settings) void queryClient.prefetchQuery({ ...launcherSettingsQuery, queryFn: () => settings });
}

/**
 * The page's query settings. Query results are handed whole to views that may render them later
 * (a deferred part still loading renders the props of the last render when it arrives): every
 * change of a result re-renders its reader, not only changes of the fields read so far, or a view
 * mounted after its query failed could show the stale pending result for good.
 */
export const LAUNCHER_QUERY_DEFAULTS = { retry: false, refetchOnWindowFocus: false, notifyOnChangeProps: "all" } as const;

/** The launcher page: one data cache for the page's life (holding the library when `first.games` is its first answer), then the frame. */
export default function App({ first }: FirstView) {
  const [queryClient] = useState(() => {
    const client = new QueryClient({ defaultOptions: { queries: LAUNCHER_QUERY_DEFAULTS } });
    // The library's first answer, when it came before the first render: the library's own first
    // read then takes the same answer again and changes nothing.
    if (Array.isArray(first.games)) client.setQueryData(libraryQuery.queryKey, first.games);
    return client;
  });
  // From here on the cache alone holds the list.
  useEffect(() => void delete first.games, [first]);
  useEffect(() => seedEarlyAnswers(queryClient), [queryClient]);
  useEffect(() => watchRest(), []);
  useLayoutEffect(() => void performance.mark("zova:first commit"), []);
  return (
    <QueryClientProvider client={queryClient}>
      <LauncherFrame />
    </QueryClientProvider>
  );
}
