// The parts of the launcher page its first view does not show: the other views, the storefront
// page, the profile's panels and the dialogs. Each is a chunk of its own, loaded right after the
// library is on screen, so that opening one later finds it loaded and renders it at once: a part
// that suspended would show its fallback and then wait for React's reveal of suspended content.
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
    return (
      <Suspense fallback={fallback}>
        <Part {...(props as Props & object)} />
      </Suspense>
    );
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

/** Runs `run` once the next frame has been painted; returns the cancel. */
export function afterNextPaint(run: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(run, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/** A view's stand-in while its chunk loads: empty, so nothing around it moves. */
export const VIEW_PENDING = <div className="view-pending" aria-busy="true" />;

// ---- the parts -------------------------------------------------------------------------------

export const DiscoverView = deferredPart(() => import("../discover/DiscoverView"), "DiscoverView", VIEW_PENDING);
export const StorefrontPage = deferredPart(() => import("../game/StorefrontPage"), "StorefrontPage", VIEW_PENDING);
export const AccountPanel = deferredPart(() => import("../profile/AccountPanel"), "AccountPanel", VIEW_PENDING);
export const SettingsView = deferredPart(() => import("../settings/SettingsView"), "SettingsView", VIEW_PENDING);
export const SteamView = deferredPart(() => import("../steam/SteamView"), "SteamView", VIEW_PENDING);
export const SteamStoreView = deferredPart(() => import("../steam/SteamViews"), "SteamStoreView", VIEW_PENDING);
export const WishlistView = deferredPart(() => import("../steam/SteamViews"), "WishlistView", VIEW_PENDING);
export const ImportGameDialog = deferredPart(() => import("../library/adding"), "ImportGameDialog");
export const ArchiveInstallDialog = deferredPart(() => import("../library/adding"), "ArchiveInstallDialog");
export const DropOverlay = deferredPart(() => import("../library/adding"), "DropOverlay");
export const EditGameDialog = deferredPart(() => import("../library/dialogs"), "EditGameDialog");
export const CollectionsDialog = deferredPart(() => import("../library/dialogs"), "CollectionsDialog");
export const RemoveGameDialog = deferredPart(() => import("../library/dialogs"), "RemoveGameDialog");
