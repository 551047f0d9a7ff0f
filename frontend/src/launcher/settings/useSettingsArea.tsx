// The Settings tab's state inside the launcher frame: one call in the frame, one slot in the
// profile view's Settings tab.
import type { ReactNode } from "react";
import { SettingsView } from "../frame/deferred";
import type { SettingsViewProps } from "./SettingsView";

export interface SettingsArea {
  /** The Settings tab's content. */
  content: ReactNode;
}

export function useSettingsArea(props: SettingsViewProps): SettingsArea {
  return { content: <SettingsView {...props} /> };
}
