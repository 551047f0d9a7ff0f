// The parts of the launcher page its first view does not show: the other views, the storefront
// page, the profile's panels and the dialogs. Each is a chunk of its own, loaded right after the
// library is on screen, so that opening one later finds it loaded and renders it at once: a part
// that suspended would show its fallback and then wait for React's reveal of suspended content.
// Each feature declares its own parts with `deferredPart`, in the hook that places them; the
// frame loads every declared part once the library is painted.
import { lazy, Suspense, useState, type ComponentProps, type ComponentType, type ReactNode } from "react";

export interface DeferredPart<P> {
  (props: P): ReactNode;
  /** Loads the part's chunk; after it settles well the part renders without suspending. */
  preload: () => Promise<unknown>;
}

const parts: Array<{ preload: () => Promise<unknown> }> = [];

/**
 * The component `name` of a module loaded on demand, under a Suspense boundary of its own with a
 * quiet `fallback`. Once the module is loaded a new instance renders the component directly; an
 * instance mounted before that keeps its lazy form, so it is never remounted when the load ends.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function deferredPart<K extends string, M extends Record<K, ComponentType<any>>>(
  load: () => Promise<M>,
  name: K,
  fallback: ReactNode = null,
): DeferredPart<ComponentProps<M[K]>> {
  type Props = ComponentProps<M[K]>;
  let ready: ComponentType<Props> | undefined;
  let loading: Promise<ComponentType<Props>> | undefined;
  const preload = () =>
    (loading ??= load().then(
      (module) => (ready = module[name] as ComponentType<Props>),
      (failure: unknown) => {
        // A failed load is tried again by the next preload or mount.
        loading = undefined;
        throw failure;
      },
    ));
  function Deferred(props: Props) {
    const [Part] = useState<ComponentType<Props>>(() => ready ?? lazy(async () => ({ default: await preload() })));
    return <Suspense fallback={fallback}>{<Part {...(props as Props & object)} />}</Suspense>;
  }
  Deferred.displayName = `Deferred(${name})`;
  const part = Object.assign(Deferred, { preload });
  parts.push(part);
  return part;
}

/** Loads every deferred part; settles when each load has settled (a failure is left to its mount). */
export function preloadDeferredParts(): Promise<void> {
  return Promise.allSettled(parts.map((part) => part.preload())).then(() => undefined);
}

/**
 * Runs `run` in a task after the next frame has been painted and the one after it has begun, so
 * that its work lands neither in the frame that shows the change nor before it is on screen;
 * returns the cancel.
 */
export function afterNextPaint(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let frame = requestAnimationFrame(() => {
    frame = requestAnimationFrame(() => {
      timer = setTimeout(run, 0);
    });
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/** A view's stand-in while its chunk loads: empty, so nothing around it moves. */
export const VIEW_PENDING = <div className="view-pending" aria-busy="true" />;
