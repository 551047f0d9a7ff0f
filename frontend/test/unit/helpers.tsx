import { beforeAll, vi } from "vitest";
import { StrictMode, type ReactNode } from "react";
import { render } from "@testing-library/react";
import { LauncherFrame } from "../../src/launcher/frame/LauncherFrame";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createApiClient, type ApiClient } from "../../src/shared/api/client";
import { ApiClientContext } from "../../src/shared/api/context";
import { preloadDeferredParts } from "../../src/launcher/common/deferred";

// The page loads its other views and dialogs right after its first paint, long before a person
// can open one: the tests that click through the frame start from that state.
beforeAll(() => preloadDeferredParts());

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A client whose sign-in calls the test scripts; everything else is the real client for
 * `baseUrl`. Each call records its abort signal.
 */
export function signInClient(baseUrl = "http://127.0.0.1:9/api/v1") {
  const real = createApiClient(baseUrl, "http://127.0.0.1:9");
  const begin = vi.fn<(signal?: AbortSignal) => Promise<unknown>>();
  const poll = vi.fn<(request: { id: string; secret: string }, signal?: AbortSignal) => Promise<unknown>>();
  const client = { ...real, beginLauncherSignIn: begin, pollLauncherSignIn: poll } as unknown as ApiClient;
  return { client, begin, poll };
}

export function Providers({ client, children }: { client: ApiClient; children: ReactNode }) {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
  return (
    <ApiClientContext.Provider value={client}>
      <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
    </ApiClientContext.Provider>
  );
}

/** Renders the launcher frame under StrictMode against a fake server, with the saved sign-in `token`. */
export function renderLauncherFrame(server: { apiBaseUrl: string; origin: string }, token: string | null) {
  window.__ZOVA_DOUBLE__!.answer("load_account_session", { value: token });
  const client = createApiClient(server.apiBaseUrl, server.origin);
  return render(
    <StrictMode>
      <Providers client={client}>
        <LauncherFrame />
      </Providers>
    </StrictMode>,
  );
}
