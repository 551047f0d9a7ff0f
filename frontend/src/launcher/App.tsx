import { useEffect, useState } from "react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import * as native from "../shared/native";
import { watchRest } from "../shared/atRest";
import "../shared/shared.css";
import "./launcher.css";
import { LauncherFrame } from "./frame/LauncherFrame";
import { launcherSettingsQuery } from "./common/queries";

/**
 * Puts the settings that index.html asked for into the cache, so that nothing asks again and no
 * answer waits unread for a later first reader. The library's first read and the account session
 * take their own early answers as they start.
 */
export function seedEarlyAnswers(queryClient: QueryClient): void {
  const settings = native.earlySettings();
  if (settings) void queryClient.prefetchQuery({ ...launcherSettingsQuery, queryFn: () => settings });
}

/** The launcher page: one data cache for the page's life, then the frame. */
export default function App() {
  const [queryClient] = useState(
    () => new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } }),
  );
  useEffect(() => seedEarlyAnswers(queryClient), [queryClient]);
  useEffect(() => watchRest(), []);
  return (
    <QueryClientProvider client={queryClient}>
      <LauncherFrame />
    </QueryClientProvider>
  );
}
