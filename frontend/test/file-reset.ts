// The test files of a project share one long-lived worker (vitest.config.ts). This setup module,
// the first of every file, gives each file what a worker of its own gave it: every module evaluated
// afresh, and the page as it was before the file: the window and document listeners and the
// intervals its modules left behind removed, the storage emptied, the address, the root element,
// the document and its own properties restored. (One-shot timeouts are left to run out: shared
// libraries such as React's scheduler keep their own pending ones across files.)
import { afterAll, vi } from "vitest";

type Target = Window | Document;
interface Tracking {
  listeners: Map<Target, Array<{ type: string; listener: EventListenerOrEventListenerObject; capture: boolean }>>;
  intervals: Set<ReturnType<typeof setInterval>>;
  address: string;
  rootAttributes: Array<[string, string]>;
}

const TRACKING = Symbol.for("zova.test.fileReset");
const store = globalThis as unknown as Record<symbol, Tracking | undefined>;
const hasWindow = typeof window !== "undefined" && typeof document !== "undefined";

// Installed once per worker: every listener added to the window or the document and every interval
// started is noted, so that what a file leaves running cannot act in the next one.
function install(): Tracking {
  const tracking: Tracking = { listeners: new Map(), intervals: new Set(), address: "", rootAttributes: [] };
  if (hasWindow) {
    tracking.address = window.location.href;
    const root = document.documentElement;
    tracking.rootAttributes = root.getAttributeNames().map((name) => [name, root.getAttribute(name) ?? ""]);
    const add = EventTarget.prototype.addEventListener;
    const remove = EventTarget.prototype.removeEventListener;
    const captureOf = (options?: boolean | EventListenerOptions) => (typeof options === "boolean" ? options : Boolean(options?.capture));
    EventTarget.prototype.addEventListener = function addEventListener(
      this: EventTarget,
      type: string,
      listener: EventListenerOrEventListenerObject | null,
      options?: boolean | AddEventListenerOptions,
    ) {
      if (listener && (this === window || this === document)) {
        const list = tracking.listeners.get(this as Target) ?? [];
        list.push({ type, listener, capture: captureOf(options) });
        tracking.listeners.set(this as Target, list);
      }
      return add.call(this, type, listener, options);
    };
    EventTarget.prototype.removeEventListener = function removeEventListener(
      this: EventTarget,
      type: string,
      listener: EventListenerOrEventListenerObject | null,
      options?: boolean | EventListenerOptions,
    ) {
      const list = tracking.listeners.get(this as Target);
      if (list && listener) {
        const capture = captureOf(options);
        const at = list.findIndex((l) => l.type === type && l.listener === listener && l.capture === capture);
        if (at >= 0) list.splice(at, 1);
      }
      return remove.call(this, type, listener, options);
    };
  }
  const { setInterval: startInterval, clearInterval: endInterval } = globalThis;
  const startTracked = ((...args: Parameters<typeof setInterval>) => {
    const interval = startInterval(...args);
    tracking.intervals.add(interval);
    return interval;
  }) as typeof setInterval;
  const endTracked = ((interval?: ReturnType<typeof setInterval>) => {
    if (interval !== undefined) tracking.intervals.delete(interval);
    endInterval(interval);
  }) as typeof clearInterval;
  globalThis.setInterval = Object.assign(startTracked, startInterval);
  globalThis.clearInterval = endTracked;
  return tracking;
}

const tracking = (store[TRACKING] ??= install());
const documentOwn = hasWindow ? new Set(Reflect.ownKeys(document)) : new Set<PropertyKey>();
const title = hasWindow ? document.title : "";

afterAll(() => {
  for (const interval of tracking.intervals) clearInterval(interval);
  tracking.intervals.clear();
  if (hasWindow) {
    for (const [target, list] of tracking.listeners)
      for (const { type, listener, capture } of list.splice(0)) target.removeEventListener(type, listener, capture);
    for (const key of Reflect.ownKeys(document)) if (!documentOwn.has(key)) Reflect.deleteProperty(document, key);
    const root = document.documentElement;
    for (const name of root.getAttributeNames()) root.removeAttribute(name);
    for (const [name, value] of tracking.rootAttributes) root.setAttribute(name, value);
    for (const name of document.body.getAttributeNames()) document.body.removeAttribute(name);
    (document.activeElement as HTMLElement | null)?.blur?.();
    document.head.replaceChildren();
    document.body.replaceChildren();
    document.title = title;
    window.localStorage.clear();
    window.sessionStorage.clear();
    if (tracking.address) window.history.replaceState(null, "", tracking.address);
  }
  vi.resetModules();
});
