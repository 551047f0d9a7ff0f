// "Expected FPS": published benchmark results of the game for a GPU of this machine or a
// reference GPU the player picks.
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Activity, Cpu, MemoryStick, Monitor } from "lucide-react";
import { inDesktopShell } from "../../shared/bridge/bridge";
import * as native from "../../shared/native";
import { ExternalLink } from "../../shared/ExternalLink";
import { listOf, numberOf, textOf } from "../common/fields";
import { BENCHMARKS, chooseBenchmark, detectedBenchmarkGpu } from "./model";
import type { HardwareFacts } from "../../shared/native";

/** [launcher-hardware]: this machine's hardware facts, read once (inside the desktop shell). */
export const hardwareQuery = {
  queryKey: ["launcher-hardware"] as const,
  queryFn: () => native.detectHardware(),
  staleTime: Infinity,
};

function HardwareList({ hardware }: { hardware: HardwareFacts | undefined }) {
  const gpus = listOf(hardware?.graphics)
    .map((gpu) => (typeof gpu === "object" && gpu !== null ? textOf((gpu as { name?: unknown }).name) : ""))
    .filter((name) => name !== "");
  const cpu = textOf(hardware?.cpu);
  const memory = numberOf(hardware?.memoryGib);
  if (gpus.length === 0 && cpu === "" && !memory) return null;
  return (
    <ul className="performance-hardware">
      {gpus.length > 0 && (
        <li>
          <Monitor size={15} aria-hidden="true" /> <span>Graphics</span> <strong>{gpus.join(", ")}</strong>
        </li>
      )}
      {cpu !== "" && (
        <li>
          <Cpu size={15} aria-hidden="true" /> <span>Processor</span> <strong>{cpu}</strong>
        </li>
      )}
      {memory ? (
        <li>
          <MemoryStick size={15} aria-hidden="true" /> <span>Memory</span> <strong>{memory.toFixed(1)} GiB</strong>
        </li>
      ) : null}
    </ul>
  );
}

export interface BenchmarkPanelProps {
  steamAppId: number | undefined;
  loading: boolean;
  /** A refused article link (inside the desktop shell). */
  onError?: (failure: unknown) => void;
}

export function BenchmarkPanel({ steamAppId, loading, onError }: BenchmarkPanelProps) {
  const [gpuPick, setGpuPick] = useState("");
  const [settingsPick, setSettingsPick] = useState("");
  const entry = steamAppId === undefined ? undefined : BENCHMARKS.get(steamAppId);
  const hardware = useQuery({ ...hardwareQuery, enabled: inDesktopShell });
  // A failed read counts as no detected GPU.
  const facts = hardware.isError ? undefined : hardware.data;
  const detected = detectedBenchmarkGpu(facts, entry);
  const choice = chooseBenchmark(entry, detected, gpuPick, settingsPick);
  const gpus = entry ? [...entry.cards.keys()] : [];
  const isDetected = choice.gpu !== undefined && choice.gpu === detected;

  let status: string | undefined;
  if (!choice.row) {
    if (loading) status = "Looking up benchmark coverage…";
    else if (inDesktopShell && hardware.isPending && !hardware.isError) status = "Checking your hardware…";
    else if (gpus.length > 0) status = "Choose a reference GPU to see its published results.";
    else status = "No published FPS benchmark is available in ZOVA for this game.";
  }

  return (
    <section className="storefront-panel performance-panel" aria-labelledby="performance-heading">
      <h2 id="performance-heading" className="section-heading">
        <Activity size={18} aria-hidden="true" /> Expected FPS
      </h2>
      <div className="performance-result" aria-live="polite">
        {choice.row && entry ? (
          <>
            <p className="performance-value">
              {!entry.vr && isDetected ? "≈" : ""}
              {Math.round(choice.row.fps)} <small>FPS</small>
            </p>
            <p className="performance-caption">
              {entry.vr ? "VR render headroom" : isDetected ? "Estimate from a matching GPU" : "Reference benchmark"}
            </p>
            <p className="metadata">
              {entry.vr
                ? "Unconstrained render FPS on the test headset. Delivered FPS depends on your headset and runtime."
                : "Tested on Windows. Game updates, CPU, drivers, and Proton can change your results."}
            </p>
          </>
        ) : (
          <p className="metadata">{status}</p>
        )}
      </div>
      {entry && gpus.length > 0 && (
        <div className="performance-controls">
          <label>
            Benchmark GPU
            <select
              value={choice.gpu ?? ""}
              onChange={(event) => {
                setGpuPick(event.target.value);
                setSettingsPick("");
              }}
            >
              {detected === undefined && <option value="">Select a GPU</option>}
              {gpus.map((gpu) => (
                <option key={gpu} value={gpu}>
                  {gpu === detected ? `${gpu} · detected` : gpu}
                </option>
              ))}
            </select>
          </label>
          {choice.row && choice.gpu !== undefined && (
            <label>
              Tested settings
              <select value={choice.row.settings} onChange={(event) => setSettingsPick(event.target.value)}>
                {(entry.cards.get(choice.gpu) ?? []).map((row) => (
                  <option key={row.settings} value={row.settings}>
                    {row.settings}
                  </option>
                ))}
              </select>
            </label>
          )}
          <ExternalLink href={entry.url} className="performance-source" onError={onError}>
            {entry.source} · {entry.year}
          </ExternalLink>
        </div>
      )}
      {inDesktopShell && <HardwareList hardware={facts} />}
    </section>
  );
}
