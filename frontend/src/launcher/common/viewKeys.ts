/** The launcher's views; the frame's sidebar lists them (frame/views). */
export type ViewKey = "library" | "providers" | "profile" | "wishlist" | "steamStore";
/** The profile view's tabs. */
export type ProfileTab = "account" | "steam" | "settings";
