export interface DoubleCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export type DoubleAnswer =
  | { value?: unknown; delayMs?: number }
  | { error: unknown; delayMs?: number }
  | { never: true }
  | ((args: Record<string, unknown>, call: DoubleCall) => unknown);

export interface BridgeDouble {
  calls: DoubleCall[];
  answer(cmd: string, answer: DoubleAnswer): void;
  callsOf(cmd?: string): DoubleCall[];
  clearCalls(): void;
  reset(): void;
  through(handler: ((cmd: string, args: Record<string, unknown>) => Promise<unknown>) | null): void;
  emit(name: string, payload?: unknown): void;
  listenerCount(name?: string): number;
  sendChannel(id: number, index: number, payload: unknown): void;
  channelState(id: number): { delivered: unknown[]; next: number } | undefined;
  drag(kind: "enter" | "over" | "drop" | "leave", paths?: string[], position?: { x: number; y: number }): void;
}

declare global {
  interface Window {
    __ZOVA_DOUBLE__?: BridgeDouble;
    __ZOVA_DOUBLE_PRESET__?: Record<string, DoubleAnswer>;
  }
}
