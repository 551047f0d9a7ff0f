// Focus changes caused by keyboard grabs (X11). A passive grab, such as the overlay hot key's,
// takes the focus from the focused window before the key arrives and gives it back after the
// release. The window events mark such changes (`by_grab`) so the overlay's focus rule can tell
// them from the user moving the focus.
#include "shell/desktop_shell.hpp"

// After the headers above: Xlib's macros must not reach them.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace launcher_shell {

namespace {

bool core_grab_mode(int mode) { return mode == NotifyGrab || mode == NotifyUngrab || mode == NotifyWhileGrabbed; }

bool xi2_grab_mode(int mode) {
  return mode == XINotifyGrab || mode == XINotifyUngrab || mode == XINotifyPassiveGrab ||
         mode == XINotifyPassiveUngrab || mode == XINotifyWhileGrabbed;
}

}  // namespace

void DesktopShell::watch_grab_focus() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  int opcode = 0, first_event = 0, first_error = 0;
  if (XQueryExtension(gdk_x11_display_get_xdisplay(display), "XInputExtension", &opcode, &first_event, &first_error))
    xi_opcode_ = opcode;
  // Every X event of the display, before GDK turns it into its own (the XI2 cookie data is
  // already fetched then).
  gdk_window_add_filter(nullptr, &DesktopShell::grab_focus_filter, this);
}

GdkFilterReturn DesktopShell::grab_focus_filter(GdkXEvent* native, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  auto* e = static_cast<XEvent*>(native);
  ::Window target = 0;
  bool by_grab = false;
  if (e->type == FocusIn || e->type == FocusOut) {
    target = e->xfocus.window;
    by_grab = core_grab_mode(e->xfocus.mode);
  } else if (e->type == GenericEvent && self->xi_opcode_ >= 0 && e->xcookie.extension == self->xi_opcode_ &&
             e->xcookie.data && (e->xcookie.evtype == XI_FocusIn || e->xcookie.evtype == XI_FocusOut)) {
    auto* focus = static_cast<XIFocusInEvent*>(e->xcookie.data);
    target = focus->event;
    by_grab = xi2_grab_mode(focus->mode);
  } else {
    return GDK_FILTER_CONTINUE;
  }
  // The "is-active" change that GDK makes of this event reads and clears the mark.
  for (auto& w : self->windows_) {
    if (!w->alive) continue;
    GdkWindow* gdk = gtk_widget_get_window(w->gtk);
    if (gdk && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == target) w->focus_by_grab = by_grab;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace launcher_shell
