// The Settings tab's state inside the launcher frame: one call in the frame, one slot in the
// profile view's Settings tab.
import type { ReactNode } from "react";
import { deferredPart, VIEW_PENDING } from "../common/deferred";
import type { SettingsViewProps } from "./SettingsView";

// A deferred part (common/deferred): loaded after the first view, imported nowhere else.
const SettingsView = deferredPart(() => import("./SettingsView"), "SettingsView", VIEW_PENDING);

export interface SettingsArea {
  /** The Settings tab's content. */
  content: ReactNode;
}

export function useSettingsArea(props: SettingsViewProps): SettingsArea {
  return { content: <SettingsView {...props} /> };
}
