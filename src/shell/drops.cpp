// Files dropped from other programs: the outside drag is taken over from WebKit and reported to
// the page as zova://drag-enter, -over, -leave and -drop events with local paths.
#include "shell/desktop.hpp"
#include "shell/desktop_shell.hpp"

namespace launcher_shell {

namespace {

// The window and shell handed to the idle leave callback. It is allocated when the leave is
// scheduled and deleted by the destroy notify, whether the source runs or is removed by a later
// motion or drop.
struct LeaveJob {
  DesktopShell* self;
  ShellWindow* window;
};

}  // namespace

// Drags from other programs that offer file URIs; in-page drags stay with WebKit.
bool DesktopShell::outside_file_drag(GdkDragContext* context) {
  // A source widget exists only for drags that started inside this process. Those return false
  // here and stay with WebKit.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

Value DesktopShell::position(int x, int y) {
  Value p = Value::object();
  p["x"] = x;
  p["y"] = y;
  return p;
}

gboolean DesktopShell::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                      gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w || !outside_file_drag(context)) return FALSE;
  DragState& d = w->drag;
  if (d.leave_source) {  // the pointer came back before the leave went out
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  // Stored before the context check. A new drag resets the state below, so the coordinates are
  // written again after the reset.
  d.x = x;
  d.y = y;
  // A different context means a new drag. The state is cleared, including entered and dropping,
  // and the URI list is requested. drag-enter goes out only when on_drag_data receives that list,
  // and drag-over events start after that.
  if (d.context != context) {
    d = DragState{};
    d.context = context;
    d.x = x;
    d.y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (d.entered) {
    Value payload = Value::object();
    payload["position"] = position(x, y);
    self->deliver_event(*w, "zova://drag-over", payload);
  }
  // Every motion of an outside file drag is answered with COPY, also the ones before the data has
  // arrived.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void DesktopShell::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  // Only the drag this window is tracking; leaves of other drags pass through untouched.
  if (!w || w->drag.context != context) return;
  // Handlers that would run after this one in the same emission do not see this leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop: wait a turn so a drop can cancel it.
  if (!w->drag.leave_source) {
    // One pending leave at a most; a second leave while one waits reuses it.
    auto* job = new LeaveJob{self, w};
    w->drag.leave_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<LeaveJob*>(p);
          ShellWindow* win = j->window;
          // Read before the reset clears it: the page gets drag-leave only if it was told
          // drag-enter.
          bool entered = win->drag.entered;
          win->drag = DragState{};
          // Windows that are no longer alive get no event.
          if (entered && win->alive) j->self->deliver_event(*win, "zova://drag-leave", Value(nullptr));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<LeaveJob*>(p); });
  }
}

gboolean DesktopShell::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w || !outside_file_drag(context)) return FALSE;
  DragState& d = w->drag;
  // Cancels the leave GTK sent just before this drop, so the page sees drag-drop without a
  // drag-leave.
  if (d.leave_source) {
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  // A drop whose motions were never seen starts from fresh state.
  if (d.context != context) {
    d = DragState{};
    d.context = context;
  }
  // Tells on_drag_data to report a drop and finish the drag instead of only entering.
  d.dropping = true;
  d.x = x;
  d.y = y;
  // The list is fetched again for the drop. on_drag_data completes it.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void DesktopShell::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                guint time, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w || w->drag.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  // With no selection the length is -1 and paths stay empty, so the events still go out with an
  // empty list.
  gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (bytes && length > 0) paths = dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), length));
  Value list = Value::array();
  for (auto& p : paths) list.push_back(p);
  DragState& d = w->drag;
  Value payload = Value::object();
  payload["paths"] = list;
  payload["position"] = position(d.x, d.y);
  if (d.dropping) {
    // If the drop's data arrives before any enter was sent, drag-enter goes first, so a drop
    // always follows an enter.
    if (!d.entered) {
      Value enter = payload;
      self->deliver_event(*w, "zova://drag-enter", enter);
    }
    self->deliver_event(*w, "zova://drag-drop", payload);
    // Cleared before finishing, so a later leave for this context fails the check in
    // on_drag_leave.
    w->drag = DragState{};
    // Reports success without asking the source to delete the data.
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else if (!d.entered) {
    // Set once per drag; later data for the same drag without a drop sends nothing.
    d.entered = true;
    self->deliver_event(*w, "zova://drag-enter", payload);
  }
}

}  // namespace launcher_shell
