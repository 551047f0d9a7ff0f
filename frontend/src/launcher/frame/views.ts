import { Bookmark, Compass, Gamepad, LibraryBig, UserRound, type LucideIcon } from "lucide-react";
import type { BrowsingActivity } from "../../shared/native";
import type { ViewKey } from "../common/viewKeys";

export interface ViewInfo {
  key: ViewKey;
  label: string;
  icon: LucideIcon;
  activity: BrowsingActivity;
}

/** The views in sidebar order. */
export const VIEWS: readonly ViewInfo[] = [
  { key: "library", label: "Library", icon: LibraryBig, activity: "library" },
  { key: "providers", label: "Discover", icon: Compass, activity: "discover" },
  { key: "profile", label: "Profile", icon: UserRound, activity: "profile" },
  { key: "wishlist", label: "Wishlist", icon: Bookmark, activity: "launcher" },
  { key: "steamStore", label: "Steam Store", icon: Gamepad, activity: "discover" },
];

export function viewInfo(key: ViewKey): ViewInfo {
  return VIEWS.find((view) => view.key === key)!;
}
