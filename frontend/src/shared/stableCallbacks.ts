import { useRef, useState } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- any function, whatever it takes
type Callbacks = Record<string, (...args: any[]) => unknown>;

/**
 * Functions that call the latest of `callbacks` (by name, as given at the first render), the same
 * functions for every render: a memoized child handed them renders again only when its other
 * props change.
 */
export function useStableCallbacks<T extends Callbacks>(callbacks: T): T {
  const latest = useRef(callbacks);
  latest.current = callbacks;
  const [stable] = useState(
    () => Object.fromEntries(Object.keys(callbacks).map((name) => [name, (...args: unknown[]) => latest.current[name](...args)])) as T,
  );
  return stable;
}
