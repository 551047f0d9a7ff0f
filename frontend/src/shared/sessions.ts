// The running games, kept up to date by the native session events. Used by the launcher
// and the overlay page, so it reaches only shared modules.
import { useEffect, useRef, useState } from "react";
import { errorText, inDesktopShell, listenEvent } from "./bridge/bridge";
import * as native from "./native";
import type { OverlayGame } from "./native";

/**
 * The running-games list (undefined until known, always outside the desktop shell). Events
 * win over the first `game_sessions` read: an answer that arrives after an event is dropped.
 */
export function useGameSessions(onError: (text: string) => void): OverlayGame[] | undefined {
  const [sessions, setSessions] = useState<OverlayGame[] | undefined>(undefined);
  const latestOnError = useRef(onError);
  latestOnError.current = onError;

  useEffect(() => {
    if (!inDesktopShell) return;
    let disposed = false;
    let events = 0;
    const stops: Array<() => void> = [];
    const hold = (subscription: Promise<() => void>) =>
      subscription.then(
        (stop) => {
          if (disposed) stop();
          else stops.push(stop);
        },
        () => undefined,
      );

    const changed = hold(
      listenEvent<OverlayGame[]>("game-sessions-changed", (event) => {
        if (disposed) return;
        events += 1;
        setSessions(Array.isArray(event.payload) ? event.payload : []);
      }),
    );
    void hold(
      listenEvent<unknown>("game-session-error", (event) => {
        if (!disposed) latestOnError.current(typeof event.payload === "string" ? event.payload : errorText(event.payload));
      }),
    );
    void changed.then(() => {
      if (disposed) return;
      const seen = events;
      native.gameSessions().then(
        (list) => {
          if (!disposed && events === seen) setSessions(Array.isArray(list) ? list : []);
        },
        () => undefined,
      );
    });
    return () => {
      disposed = true;
      for (const stop of stops.splice(0)) stop();
    };
  }, []);

  return sessions;
}
