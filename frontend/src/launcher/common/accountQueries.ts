// The account's reads and the wishlist toggle, shared by the frame, the storefront page and the
// Steam views.
import { useQuery } from "@tanstack/react-query";
import { AnswerShapeError } from "../../shared/api/answers";
import { AccountRequestError, LIMITS, withLimit, type ApiClient } from "../../shared/api/client";

export const WISH_TITLE_LIMIT = 200;

/** A wishlist title: its first 200 UTF-16 code units, never ending in half a surrogate pair. */
export function wishTitle(title: string): string {
  let cut = title.slice(0, WISH_TITLE_LIMIT);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return cut;
}

/** Retries a failed account read twice (1 s, then 2 s), never for a client error or an unreadable answer. */
export function retryServerErrors(failureCount: number, error: unknown): boolean {
  return failureCount < 2 && !(error instanceof AccountRequestError && error.status < 500) && !(error instanceof AnswerShapeError);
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

export interface WishlistToggle {
  wishlisted: boolean;
  toggle: () => void;
}

/**
 * The account's wishlist and its toggle for one game: offered only when signed in and once the
 * wishlist has loaded. It removes the matching entry or adds the wish id with the cut title,
 * then reads the list again; a failure goes to `onError`.
 */
export function useWishlistToggle(client: ApiClient, token: string | null, onError: (failure: unknown) => void) {
  const wishlist = useAccountWishlist(client, token);
  const list = Array.isArray(wishlist.data) ? wishlist.data : undefined;
  const refetch = wishlist.refetch;
  return (wishId: string | undefined, shownId: string, title: string): WishlistToggle | undefined => {
    if (token === null || !list || wishId === undefined) return undefined;
    const entry = list.find((item) => item && (item.id === wishId || item.id === shownId));
    return {
      wishlisted: entry !== undefined,
      toggle: () => {
        const request = entry ? client.removeWish(token, entry.id) : client.addWish(token, { id: wishId, title: wishTitle(title) });
        request.then(() => refetch()).catch(onError);
      },
    };
  };
}
