// The profile view's account reads.
import { useQuery } from "@tanstack/react-query";
import { LIMITS, withLimit, type ApiClient } from "../../shared/api/client";
import { inDesktopShell } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import type { SteamAchievementStatus } from "../../shared/api/types";

/** [account-dashboard, token]: reread every 20 s while the Account panel shows; never retried. */
export function useDashboard(client: ApiClient, token: string | null) {
  return useQuery({
    queryKey: ["account-dashboard", token],
    enabled: token !== null,
    refetchInterval: 20_000,
    retry: false,
    gcTime: 0,
    queryFn: ({ signal, queryKey }) => withLimit(LIMITS.dashboard, signal, (limited) => client.dashboard(queryKey[1] as string, limited)),
  });
}

/** [account-appearance, token]: read while the Account panel shows; never retried. */
export function useAppearance(client: ApiClient, token: string | null) {
  return useQuery({
    queryKey: ["account-appearance", token],
    enabled: token !== null,
    retry: false,
    gcTime: 0,
    queryFn: ({ signal, queryKey }) => client.profileAppearance(queryKey[1] as string, signal),
  });
}

/** [steam-installed-count]: the installed Steam games, or null when unknown (desktop shell only). */
export function useSteamInstalledCount(enabled: boolean) {
  return useQuery({
    queryKey: ["steam-installed-count"],
    enabled: inDesktopShell && enabled,
    staleTime: 60_000,
    queryFn: async () => {
      const answer = await native.steamInstalledCount();
      return typeof answer === "number" ? answer : null;
    },
  });
}

/** [steam-achievement-sync, token, steamId, syncedAt]: reread every 3 s while games are queued. */
export function useSteamAchievementStatus(
  client: ApiClient,
  token: string | null,
  steamId: string | undefined,
  syncedAt: string | undefined,
  enabled: boolean,
) {
  return useQuery<SteamAchievementStatus>({
    queryKey: ["steam-achievement-sync", token, steamId ?? null, syncedAt ?? null],
    enabled: enabled && token !== null && steamId !== undefined,
    refetchInterval: (query) => ((query.state.data?.pending ?? 0) !== 0 ? 3_000 : false),
    queryFn: ({ signal, queryKey }) => client.steamAchievements(queryKey[1] as string, signal),
  });
}
