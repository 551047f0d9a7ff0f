import { useEffect, useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { takeEarlyAnswer } from "../shared/bridge/bridge";
import "../shared/shared.css";
import "./launcher.css";
import { LauncherFrame } from "./frame/LauncherFrame";
import { launcherSettingsQuery } from "./library/queries";
import type { LauncherSettings } from "./library/types";

/**
 * Puts the settings that index.html asked for into the cache, so that nothing asks again and no
 * answer waits unread for a later first reader. The library's first read and the account session
 * take their own early answers as they start.
 */
export function seedEarlyAnswers(queryClient: QueryClient): void {
  const settings = takeEarlyAnswer("get_settings");
  if (settings) void queryClient.prefetchQuery({ ...launcherSettingsQuery, queryFn: () => settings as Promise<LauncherSettings> });
}

/** The launcher page: one data cache for the page's life, then the frame. */
export default function App() {
  const [queryClient] = useState(
    () => new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } }),
  );
  useEffect(() => seedEarlyAnswers(queryClient), [queryClient]);
  return (
    <QueryClientProvider client={queryClient}>
      <LauncherFrame />
    </QueryClientProvider>
  );
}
