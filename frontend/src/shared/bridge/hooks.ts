import { useEffect, useRef } from "react";
import { holdSubscription, inDesktopShell, listenEvent, watchFileDrops, type FileDropEvent, type ShellEvent } from "./bridge";

/**
 * Listens to a native event while the component lives (inside the desktop shell only).
 * The latest handler is always called; a failed subscription goes to `onError`.
 */
export function useShellEvent<T>(name: string, handler: (event: ShellEvent<T>) => void, onError?: (failure: unknown) => void): void {
  const latest = useRef({ handler, onError });
  latest.current = { handler, onError };
  useEffect(() => {
    if (!inDesktopShell) return undefined;
    return holdSubscription(
      () => listenEvent<T>(name, (event) => latest.current.handler(event)),
      (failure) => latest.current.onError?.(failure),
    );
  }, [name]);
}

/** Watches files dragged over the window while the component lives (inside the desktop shell only). */
export function useFileDrops(handler: (event: FileDropEvent) => void, onError?: (failure: unknown) => void): void {
  const latest = useRef({ handler, onError });
  latest.current = { handler, onError };
  useEffect(() => {
    if (!inDesktopShell) return undefined;
    return holdSubscription(
      () => watchFileDrops((event) => latest.current.handler(event)),
      (failure) => latest.current.onError?.(failure),
    );
  }, []);
}
