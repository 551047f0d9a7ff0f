// The launcher-update controller: one per main page. It checks the release channel every six
// hours (also while the window is hidden in the tray), installs by itself only when the first
// completed check finds an update, and keeps the newest progress message of the install.
import { useEffect, useRef, useState } from "react";
import { useMutation, useQuery, type UseMutationResult, type UseQueryResult } from "@tanstack/react-query";
import { Channel } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { UPDATE_CHECK_INTERVAL_MS, installingStatus, percent, type InstallState } from "./launcherUpdates";
import type { UpdateCheck, UpdateProgress } from "../../shared/native";

export interface LauncherUpdates {
  check: UseQueryResult<UpdateCheck>;
  install: UseMutationResult<unknown, unknown, string>;
  progress: UpdateProgress | null;
  percent: number | undefined;
  installingStatus: string | null;
}

function installState(install: UseMutationResult<unknown, unknown, string>): InstallState {
  if (install.isPending) return "pending";
  if (install.isSuccess) return "success";
  if (install.isError) return "error";
  return "idle";
}

export function useLauncherUpdates(desktop: boolean): LauncherUpdates {
  const decided = useRef(false);
  const channel = useRef<Channel<UpdateProgress> | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);

  const install = useMutation({
    networkMode: "always",
    retry: false,
    mutationFn: (version: string) => {
      // A message of an older install that arrives late is dropped with its channel. The
      // channel outlives the answer: its last message may come after it.
      channel.current?.dispose();
      const next = new Channel<UpdateProgress>((message) => setProgress(message));
      channel.current = next;
      setProgress(null);
      return native.installLauncherUpdate({ version, progress: next });
    },
  });
  useEffect(() => () => channel.current?.dispose(), []);

  const check = useQuery({
    queryKey: ["launcher-update"],
    queryFn: () => native.checkLauncherUpdate(),
    enabled: desktop && !(install.isPending || install.isSuccess),
    staleTime: UPDATE_CHECK_INTERVAL_MS,
    refetchInterval: (query) => (query.state.data?.status === "unsupported" ? false : UPDATE_CHECK_INTERVAL_MS),
    refetchIntervalInBackground: true,
    networkMode: "always",
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });

  // Only the first completed check may install without the user.
  const { isIdle: installIdle, mutate: startInstall } = install;
  useEffect(() => {
    if (!desktop || decided.current || check.isFetching) return;
    if (check.data === undefined && !check.isError) return;
    decided.current = true;
    if (!check.isError && installIdle && check.data?.status === "available" && typeof check.data.version === "string")
      startInstall(check.data.version);
  }, [desktop, check.data, check.isError, check.isFetching, installIdle, startInstall]);

  return {
    check,
    install,
    progress,
    percent: percent(progress),
    installingStatus: installingStatus(installState(install), progress),
  };
}
