import { createContext, useContext } from "react";
import type { CachedCatalog } from "../../shared/api/cache";
import type { CatalogGame } from "../../shared/api/types";
import type { ProfileTab, ViewKey } from "../common/viewKeys";

export type DialogName = "import" | "archive" | "edit" | "collections" | "remove";

/** What the frame offers its views. */
export interface FrameActions {
  view: ViewKey;
  switchView: (view: ViewKey) => void;
  /** Shows the profile view at one of its tabs. */
  openProfileTab: (tab: ProfileTab) => void;
  openCatalogGame: (game: CatalogGame) => void;
  openRelatedGame: (game: CatalogGame) => void;
  /** The message line: an error from a failure (its errorText), an information text, or none. */
  showError: (failure: unknown) => void;
  showInfo: (text: string) => void;
  clearNotice: () => void;
  setDialogOpen: (dialog: DialogName, open: boolean) => void;
  token: string | null;
  setSession: (token: string | null) => void;
  refuseToken: (token: string) => void;
  catalog: CachedCatalog;
}

export const FrameContext = createContext<FrameActions | null>(null);

export function useFrame(): FrameActions {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame is used outside the launcher frame");
  return frame;
}
