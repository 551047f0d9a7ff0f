// The play and stop control of a library game. Used by the launcher and the overlay page,
// so it reaches only shared modules.
import { useState } from "react";
import { LoaderCircle, Play, Square } from "lucide-react";
import { errorText } from "./bridge/bridge";
import * as native from "./native";
import { Modal } from "./Modal";
import { DialogActions } from "./DialogActions";
import { firstControl, useFocusFollows } from "./keptFocus";

export type PlayPhase = "launching" | "playing" | "stopping" | "saving" | undefined;

export interface PlayControlProps {
  id: string;
  title: string;
  phase: PlayPhase;
  busy: boolean;
  onPlay?: () => void;
  onError: (text: string) => void;
}

export function statusText(phase: PlayPhase, stopping: boolean): string | undefined {
  if (phase === "launching") return "Launching…";
  if (phase === "saving") return "Saving progress…";
  if (phase === "stopping" || (phase === "playing" && stopping)) return "Stopping…";
  if (phase === "playing") return "Playing";
  return undefined;
}

export function PlayControl({ id, title, phase, busy, onPlay, onError }: PlayControlProps) {
  const [stopping, setStopping] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const status = statusText(phase, stopping);
  // Play, the status line and Stop take each other's place as the game starts and ends: the focus
  // goes along (to the status line while there is no button; it takes the focus from script only).
  const group = useFocusFollows<HTMLDivElement>((controls) => firstControl(controls, "button") ?? firstControl(controls, "[role=status]"));

  const stop = async () => {
    setConfirming(false);
    setStopping(true);
    try {
      await native.stopGame({ id });
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setStopping(false);
    }
  };

  if (!status && !onPlay) return null;
  return (
    <div className="game-session-controls" {...group}>
      {status ? (
        <>
          <p className="game-session-status" role="status" tabIndex={-1} data-phase={status === "Playing" ? "playing" : undefined}>
            {status === "Playing" ? (
              <span className="game-session-dot" aria-hidden="true" />
            ) : (
              <LoaderCircle size={16} aria-hidden="true" />
            )}
            {status}
          </p>
          {status === "Playing" && (
            <button type="button" className="button secondary game-session-stop" onClick={() => setConfirming(true)}>
              <Square size={14} fill="currentColor" aria-hidden="true" /> Stop
            </button>
          )}
        </>
      ) : (
        <button type="button" className="button primary game-session-primary" disabled={busy} onClick={onPlay}>
          <Play size={16} fill="currentColor" aria-hidden="true" /> Play
        </button>
      )}
      {confirming && (
        <Modal className="game-session-confirm" label="Confirm stopping the game" onClose={() => setConfirming(false)}>
          <h2>Stop {title}?</h2>
          <p>Save your game in-game first. Stopping may lose unsaved progress.</p>
          <DialogActions onCancel={() => setConfirming(false)} focusCancel action={{ label: "Stop game", onClick: () => void stop() }} />
        </Modal>
      )}
    </div>
  );
}
