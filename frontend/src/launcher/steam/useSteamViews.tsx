// The Steam views' state inside the launcher frame: whether the Steam Store view is offered,
// and the contents of the Wishlist view, the Steam Store view and the profile's Steam tab.
import type { ReactNode } from "react";
import type { SteamConnection } from "../../shared/api/types";
import { SteamStoreView, SteamTab, WishlistView } from "./SteamViews";

export interface SteamViewsFrame {
  /** The account's Steam connection: undefined until read, null when none is linked. */
  connection: SteamConnection | null | undefined;
}

export interface SteamViews {
  /** The Steam Store view is offered only with a linked Steam account. */
  storePresent: boolean;
  storeContent: ReactNode;
  wishlistContent: ReactNode;
  steamTabContent: ReactNode;
}

export function useSteamViews({ connection }: SteamViewsFrame): SteamViews {
  const storePresent = connection !== undefined && connection !== null;
  return {
    storePresent,
    storeContent: storePresent ? <SteamStoreView /> : null,
    wishlistContent: <WishlistView />,
    steamTabContent: <SteamTab />,
  };
}
