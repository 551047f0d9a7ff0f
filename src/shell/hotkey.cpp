// The overlay hot key under X11: Ctrl+Shift+F12 grabbed on the root window, its presses and
// releases handed to the overlay module.
#include "game_overlay.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_shell.hpp"

// After the headers above: Xlib's macros must not reach them.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace launcher_shell {

// Grabs Ctrl+Shift+F12 on the root window (with Caps/Num Lock variants). All or nothing.
bool DesktopShell::grab_hotkey() {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
  Hotkey hk;
  hk.display = gdk_x11_display_get_xdisplay(gdk_display);
  hk.root = gdk_x11_get_default_root_xwindow();
  hk.keycode = XKeysymToKeycode(hk.display, XK_F12);
  if (hk.keycode == 0) return false;
  unsigned numlock = 0;
  if (XModifierKeymap* map = XGetModifierMapping(hk.display)) {
    numlock = numlock_mask(map->modifiermap, map->max_keypermod, XKeysymToKeycode(hk.display, XK_Num_Lock));
    XFreeModifiermap(map);
  }
  hk.masks = hotkey_grab_masks(numlock);
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned m : hk.masks) XGrabKey(hk.display, hk.keycode, m, hk.root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(gdk_display);  // syncs with the server
  if (error != 0) {
    // Another client holds one of the combinations (BadAccess): release every one of ours.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned m : hk.masks) XUngrabKey(hk.display, hk.keycode, m, hk.root);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return false;
  }
  hotkey_ = hk;
  gdk_window_add_filter(gdk_get_default_root_window(), &DesktopShell::hotkey_filter, this);
  return true;
}

GdkFilterReturn DesktopShell::hotkey_filter(GdkXEvent* native, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  auto* e = static_cast<XEvent*>(native);
  if ((e->type != KeyPress && e->type != KeyRelease) || static_cast<int>(e->xkey.keycode) != self->hotkey_.keycode)
    return GDK_FILTER_CONTINUE;
  self->hotkey_handler(e->type == KeyPress);
  return GDK_FILTER_REMOVE;
}

void DesktopShell::hotkey_handler(bool pressed) {
  if (options_.hotkey_observer) options_.hotkey_observer(pressed);
  launcher_lib::game_overlay::hotkey_handler(app_, pressed);
}

}  // namespace launcher_shell
