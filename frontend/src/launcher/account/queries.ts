import { useQuery } from "@tanstack/react-query";
import { AccountRequestError, LIMITS, withLimit, type ApiClient } from "../../shared/api/client";

/** Retries a failed account read twice (1 s, then 2 s), never for a client error. */
export function retryServerErrors(failureCount: number, error: unknown): boolean {
  return failureCount < 2 && !(error instanceof AccountRequestError && error.status < 500);
}

/** [steam-connection, token]: the account's Steam connection, or null when none is linked. */
export function useSteamConnection(client: ApiClient, token: string | null, profileCurrent: boolean, refuseToken: (token: string) => void) {
  return useQuery({
    queryKey: ["steam-connection", token],
    enabled: token !== null,
    staleTime: profileCurrent ? 5_000 : 60_000,
    gcTime: 0,
    retry: retryServerErrors,
    queryFn: async ({ signal, queryKey }) => {
      const entryToken = queryKey[1] as string;
      try {
        return await withLimit(LIMITS.steam, signal, (limited) => client.steam(entryToken, limited));
      } catch (failure) {
        if (failure instanceof AccountRequestError && failure.status === 401) refuseToken(entryToken);
        throw failure;
      }
    },
  });
}

/** [account-wishlist, token]: the wishlist saved with the account. */
export function useAccountWishlist(client: ApiClient, token: string | null) {
  return useQuery({
    queryKey: ["account-wishlist", token],
    enabled: token !== null,
    staleTime: 30_000,
    gcTime: 0,
    queryFn: ({ signal, queryKey }) => client.wishlist(queryKey[1] as string, signal),
  });
}
