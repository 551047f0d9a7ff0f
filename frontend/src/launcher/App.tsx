import { useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { takeArrivedEarlyAnswer, takeEarlyAnswer } from "../shared/bridge/bridge";
import "../shared/shared.css";
import "./launcher.css";
import { LauncherFrame } from "./frame/LauncherFrame";
import { launcherSettingsQuery, libraryQuery } from "./library/queries";
import type { LauncherSettings, LocalGame } from "./library/types";

/**
 * The page's data cache, holding what index.html asked for before any module loaded: a library
 * list that has arrived is in it before the first render, so that the first commit shows the
 * games (one still on its way is taken by the library's first read); the settings go in as they
 * arrive, so that no answer waits unread for a later first reader. The account session takes its
 * own early answer as it starts.
 */
export function launcherQueryClient(): QueryClient {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
  const games = takeArrivedEarlyAnswer("list_games");
  if (games) queryClient.setQueryData(libraryQuery.queryKey, games.value as LocalGame[]);
  const settings = takeEarlyAnswer("get_settings");
  if (settings) void queryClient.prefetchQuery({ ...launcherSettingsQuery, queryFn: () => settings as Promise<LauncherSettings> });
  return queryClient;
}

/** The launcher page: one data cache for the page's life, then the frame. */
export default function App() {
  const [queryClient] = useState(launcherQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
      <LauncherFrame />
    </QueryClientProvider>
  );
}
