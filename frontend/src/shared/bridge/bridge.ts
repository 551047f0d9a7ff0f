// Page side of the bridge to the native side. The desktop shell injects, at document
// start, a flag and a frozen IPC object; every function here is guarded by that flag,
// so the page also runs in a plain browser (where nothing native is ever called).

export interface ShellChannel {
  id: number;
  toJSON(): unknown;
  dispose(): void;
}

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellIpc {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): ShellChannel;
  listen(name: string, handler: (event: ShellEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __ZOVA_SHELL__?: boolean;
    __ZOVA_IPC__?: ShellIpc;
    /** Commands that index.html sent before any module loaded, by name: their arguments as JSON and answer. */
    __ZOVA_EARLY__?: Record<string, { args: string; answer: Promise<unknown> }>;
  }
}

function shellIpc(): ShellIpc | undefined {
  if (typeof window === "undefined") return undefined;
  if (window.__ZOVA_SHELL__ !== true) return undefined;
  const ipc = window.__ZOVA_IPC__;
  return ipc && typeof ipc.invoke === "function" ? ipc : undefined;
}

const ipc = shellIpc();

/** True when the page is served by the desktop shell. Read once, when this module loads. */
export const inDesktopShell: boolean = ipc !== undefined;

function outsideShell(what: string): Error {
  return new Error(`${what} is available only inside the ZOVA desktop app`);
}

const early = ipc && typeof window !== "undefined" ? window.__ZOVA_EARLY__ : undefined;

/**
 * The answer of a call that index.html already sent with the same arguments: taken once, then
 * gone. A call with other arguments leaves it.
 */
export function takeEarlyAnswer(name: string, args: Record<string, unknown> = {}): Promise<unknown> | undefined {
  if (!early || !Object.hasOwn(early, name)) return undefined;
  const sent = early[name];
  if (sent.args !== JSON.stringify(args)) return undefined;
  delete early[name];
  return sent.answer;
}

/** Calls a native command. Arguments are one object with camelCase keys. */
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!ipc) return Promise.reject(outsideShell(`Command ${name}`));
  const sent = takeEarlyAnswer(name, args);
  if (sent) return sent as Promise<T>;
  try {
    return ipc.invoke(name, args) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

/** Subscribes to a named native event; resolves to the function that ends the subscription. */
export function listenEvent<T = unknown>(name: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
  if (!ipc) return Promise.reject(outsideShell(`Event ${name}`));
  try {
    return ipc.listen(name, (event) => handler(event as ShellEvent<T>));
  } catch (failure) {
    return Promise.reject(failure);
  }
}

/**
 * A page-side channel, passed as a command argument. Messages reach `onmessage` once each,
 * in the order they were sent; a handler that throws does not stop later messages.
 */
export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  readonly #inner: ShellChannel | undefined;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.#inner = ipc?.channel((message) => {
      try {
        this.onmessage(message as T);
      } catch (failure) {
        console.error("ZOVA channel handler failed:", errorText(failure));
      }
    });
  }

  get id(): number | undefined {
    return this.#inner?.id;
  }

  toJSON(): unknown {
    return this.#inner ? this.#inner.toJSON() : null;
  }

  dispose(): void {
    this.#inner?.dispose();
  }
}

export type FileDropEvent = { type: "enter"; paths: string[] } | { type: "over" } | { type: "drop"; paths: string[] } | { type: "leave" };

function dropPaths(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
}

/** Watches files dragged over the current window; resolves to the function that ends the watch. */
export async function watchFileDrops(handler: (event: FileDropEvent) => void): Promise<() => void> {
  if (!ipc) throw outsideShell("File drops");
  const subscriptions: Array<Promise<() => void>> = [
    listenEvent("zova://drag-enter", (e) => handler({ type: "enter", paths: dropPaths(e.payload) })),
    listenEvent("zova://drag-over", () => handler({ type: "over" })),
    listenEvent("zova://drag-drop", (e) => handler({ type: "drop", paths: dropPaths(e.payload) })),
    listenEvent("zova://drag-leave", () => handler({ type: "leave" })),
  ];
  const settled = await Promise.allSettled(subscriptions);
  const stops = settled.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
  const stopAll = () => {
    for (const stop of stops) {
      try {
        stop();
      } catch {
        // an ended subscription has nothing more to end
      }
    }
  };
  const failed = settled.find((result) => result.status === "rejected");
  if (failed) {
    stopAll();
    throw (failed as PromiseRejectedResult).reason;
  }
  return stopAll;
}

/** Opens an address with the desktop's default application, or in a new browser window. */
export async function openExternalUrl(url: string): Promise<void> {
  if (ipc) {
    await invokeCommand("plugin:opener|open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

/** The text a failure shows: the message of an error object, else the value as text. */
export function errorText(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  try {
    return String(failure);
  } catch {
    return "Unknown error";
  }
}

/**
 * Keeps a subscription for as long as its owner lives: when the subscription resolves after
 * the owner has gone (StrictMode runs effects twice), it is ended at once.
 * Returns the cleanup to call when the owner goes away.
 */
export function holdSubscription(start: () => Promise<() => void>, onError?: (failure: unknown) => void): () => void {
  let gone = false;
  let stop: (() => void) | undefined;
  start().then(
    (unsubscribe) => {
      if (gone) unsubscribe();
      else stop = unsubscribe;
    },
    (failure) => {
      if (!gone) onError?.(failure);
    },
  );
  return () => {
    gone = true;
    stop?.();
    stop = undefined;
  };
}
