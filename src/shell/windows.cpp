// Windows: building a GTK window and its web view from the window options, the window events
// passed to the hooks, the state queries, and the navigation rule of every view.
#include <algorithm>
#include <cstdio>

#include "discord_presence.hpp"
#include "game_overlay.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_shell.hpp"
#include "shell_page_script.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

// After the headers above: Xlib's macros must not reach them.
#include <gdk/gdkx.h>

namespace launcher_shell {

namespace support = launcher_lib::support;

namespace {

// The look's `--void` (#09090b): the background of opaque windows until their page paints.
constexpr GdkRGBA void_colour{9 / 255.0, 9 / 255.0, 11 / 255.0, 1.0};
constexpr const char* void_window_css = "window { background-color: #09090b; }";

// What the toolkit draws for a page (a drop-down's open list, the engine's context menu), in the
// page's colours: `--elevated` with `--text`, the `--border-strong` frame, and the current entry in
// `--accent` on `--accent-surface`, as the page's own lists show them. Only inside the popup
// windows marked with `page_popup_class`: every other window (the file chooser) keeps the
// desktop's look.
constexpr const char* page_popup_class = "zova-page-popup";
constexpr const char* page_popup_css =
    "window.zova-page-popup treeview.view, window.zova-page-popup menu, window.zova-page-popup .context-menu {"
    " background-color: #18181d; color: #f4f4f5; }"
    "window.zova-page-popup treeview.view:selected, window.zova-page-popup treeview.view:hover,"
    " window.zova-page-popup menu menuitem:hover { background-color: #1e2518; color: #b4ff39; }"
    "window.popup.zova-page-popup, window.zova-page-popup frame > border { border-color: #3a3a44; }";

// The widget a popup window belongs to: the one it is attached to, else its menu's attach widget.
GtkWidget* popup_owner(GtkWindow* popup) {
  if (GtkWidget* attached = gtk_window_get_attached_to(popup)) return attached;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(popup));
  if (child && GTK_IS_MENU(child)) return gtk_menu_get_attach_widget(GTK_MENU(child));
  return nullptr;
}

// Whether a popup window is one the engine opened for a page: it belongs to a web view, or it
// belongs to nothing and stands over a window whose content is a web view.
bool is_page_popup(GtkWindow* popup) {
  if (gtk_window_get_window_type(popup) != GTK_WINDOW_POPUP) return false;
  if (GtkWidget* owner = popup_owner(popup)) {
    for (GtkWidget* w = owner; w; w = gtk_widget_get_parent(w))
      if (WEBKIT_IS_WEB_VIEW(w)) return true;
    return false;
  }
  GtkWindow* over = gtk_window_get_transient_for(popup);
  GtkWidget* content = over ? gtk_bin_get_child(GTK_BIN(over)) : nullptr;
  return content && WEBKIT_IS_WEB_VIEW(content);
}

// Marks each page popup as it is realized, before it is first drawn.
gboolean mark_page_popup(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&params[0]));
  if (widget && GTK_IS_WINDOW(widget) && is_page_popup(GTK_WINDOW(widget)))
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), page_popup_class);
  return TRUE;
}

// The name of an entry the engine's own context menu keeps, or none: in a text field cut, copy,
// paste and select all; over selected text copy; nothing on links, pictures, media or elsewhere
// (no reload, no new window, no download, no inspector).
const char* fitting_menu_entry(WebKitContextMenuAction action, guint context) {
  constexpr guint targets =
      WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK | WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE | WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA;
  if (context & targets) return nullptr;
  if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
      case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select_all";
      default: return nullptr;
    }
  }
  return action == WEBKIT_CONTEXT_MENU_ACTION_COPY && (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION) ? "copy"
                                                                                                           : nullptr;
}

}  // namespace

// ---- Host and test-driver window calls -----------------------------------------------------

bool DesktopShell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return std::find(live_labels_.begin(), live_labels_.end(), label) != live_labels_.end();
}

std::expected<void, std::string> DesktopShell::open_window(const launcher_lib::WindowOptions& options) {
  if (support::main_thread().is_current()) return build_window(options);
  return support::run_on_main_and_wait([this, options] { return build_window(options); });
}

std::expected<void, std::string> DesktopShell::request_window_close(std::string_view label) {
  if (!has_window(label)) return std::unexpected(std::string(launcher_lib::window_not_found));
  support::post_to_main([this, l = std::string(label)] {
    if (auto* w = find(l)) gtk_window_close(GTK_WINDOW(w->gtk));
  });
  return {};
}

std::expected<launcher_lib::WindowState, std::string> DesktopShell::window_state(std::string_view label) {
  auto query = [this, l = std::string(label)]() -> std::expected<launcher_lib::WindowState, std::string> {
    auto* w = find(l);
    if (!w) return std::unexpected(std::string(launcher_lib::window_not_found));
    return state_of(*w);
  };
  if (support::main_thread().is_current()) return query();
  return support::run_on_main_and_wait(query);
}

std::expected<void, std::string> DesktopShell::show_window(std::string_view label) {
  return with_window(label, [](ShellWindow& w) {
    gtk_widget_show(w.gtk);
    gtk_window_deiconify(GTK_WINDOW(w.gtk));
  });
}

std::expected<void, std::string> DesktopShell::focus_window(std::string_view label) {
  return with_window(label, &DesktopShell::present);
}

// Runs `action` on the main thread on the window with this label, and waits for it.
std::expected<void, std::string> DesktopShell::with_window(std::string_view label,
                                                           const std::function<void(ShellWindow&)>& action) {
  auto job = [this, l = std::string(label), &action]() -> std::expected<void, std::string> {
    ShellWindow* w = find(l);
    if (!w) return std::unexpected(std::string(launcher_lib::window_not_found));
    action(*w);
    return {};
  };
  if (support::main_thread().is_current()) return job();
  return support::run_on_main_and_wait(job);
}

std::expected<void, std::string> DesktopShell::open_test_window(const std::string& label, const std::string& url) {
  launcher_lib::WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = label;
  return build_window(o);
}

std::expected<void, std::string> DesktopShell::request_close(const std::string& label) {
  auto* w = find(label);
  if (!w) return std::unexpected(std::string(launcher_lib::window_not_found));
  gtk_window_close(GTK_WINDOW(w->gtk));
  return {};
}

// ---- windows -------------------------------------------------------------------------------

ShellWindow* DesktopShell::find(const std::string& label) {
  for (auto& w : windows_)
    if (w->alive && w->label == label) return w.get();
  return nullptr;
}

launcher_lib::WindowState DesktopShell::state_of(ShellWindow& w) {
  launcher_lib::WindowState s;
  s.visible = gtk_widget_get_visible(w.gtk);
  GdkWindow* gdk = gtk_widget_get_window(w.gtk);
  s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  s.focused = gtk_window_is_active(GTK_WINDOW(w.gtk));
  return s;
}

std::expected<void, std::string> DesktopShell::build_window(const launcher_lib::WindowOptions& o) {
  if (find(o.label)) return std::unexpected("A window labelled " + o.label + " already exists.");
  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  w->label = o.label;
  w->token = bridge::new_token();

  w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->gtk);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  if (o.min_width || o.min_height) {
    GdkGeometry hints{};
    hints.min_width = o.min_width.value_or(0);
    hints.min_height = o.min_height.value_or(0);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(win, o.decorated);
  // A fixed size is a size hint the window manager keeps even in fullscreen: a fullscreen window
  // (which nobody resizes anyway) is left resizable so it can fill the monitor.
  gtk_window_set_resizable(win, o.resizable || o.fullscreen || o.fullscreen_monitor);
  if (o.keep_above) gtk_window_set_keep_above(win, TRUE);
  if (o.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->gtk);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->gtk, rgba);
    gtk_widget_set_app_paintable(w->gtk, TRUE);
  }
  if (o.startup_id) {
    gtk_window_set_startup_id(win, o.startup_id->c_str());
    w->has_startup_id = true;
  }
  if (o.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  w->content = webkit_user_content_manager_new();
  std::string script(page_script);
  auto replace = [&](std::string_view placeholder, const std::string& value) {
    std::string quoted;
    launcher_lib::json::append_quoted(quoted, value);
    if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), quoted);
  };
  replace("__ZOVA_LABEL__", w->label);
  replace("__ZOVA_TOKEN__", w->token);
  const gchar* allow_list[] = {"zova://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "zova", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::zova", G_CALLBACK(&DesktopShell::on_message), w);

  // Views share one web process: later windows are related to "main" while it exists.
  ShellWindow* main = find("main");
  GObject* view_object = main ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                                      "user-content-manager", w->content, nullptr))
                              : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                      "user-content-manager", w->content, nullptr));
  w->view = WEBKIT_WEB_VIEW(view_object);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Engine features no page of the program uses stay off: they cost memory in the web process
  // and reach the GPU and sound stack. Canvas 2D and <video> (profile motion) stay on.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  static const bool popups_styled = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, page_popup_css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &mark_page_popup, nullptr, nullptr);
    return true;
  }();
  (void)popups_styled;
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else {
    // The look's darkest colour from the first frame, before the page paints.
    webkit_web_view_set_background_color(w->view, &void_colour);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, void_window_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->gtk), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(&DesktopShell::on_context_menu), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&DesktopShell::on_load_changed), this);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&DesktopShell::on_web_process_terminated), this);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(&DesktopShell::on_drag_motion), this);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(&DesktopShell::on_drag_leave), this);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(&DesktopShell::on_drag_drop), this);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&DesktopShell::on_drag_data), this);
  g_signal_connect(w->gtk, "delete-event", G_CALLBACK(&DesktopShell::on_delete), this);
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(&DesktopShell::on_destroy), this);
  g_signal_connect(w->gtk, "notify::is-active", G_CALLBACK(&DesktopShell::on_active), this);
  g_signal_connect(w->gtk, "configure-event", G_CALLBACK(&DesktopShell::on_configure), this);

  windows_.push_back(std::move(owned));
  {
    std::lock_guard lock(labels_mutex_);
    live_labels_.push_back(w->label);
  }
  std::string uri = std::string(bridge::local_prefix) + o.url;
  webkit_web_view_load_uri(w->view, uri.c_str());
  if (o.fullscreen_monitor) gtk_window_fullscreen_on_monitor(win, gtk_widget_get_screen(w->gtk), *o.fullscreen_monitor);
  else if (o.fullscreen) gtk_window_fullscreen(win);
  if (o.visible) {
    gtk_widget_show_all(w->gtk);
    if (o.focus) gtk_window_present(win);
  } else {
    gtk_widget_show(GTK_WIDGET(w->view));
  }
  return {};
}

// Raises the window and gives it the focus. Under X11 with the server's current time, so the
// window manager takes it for the user's own request (the tray menu, the overlay's hot key).
// GTK's present deletes the window's start-up id (_NET_STARTUP_ID) right after the map request,
// before the window manager has read it while taking the window in; a shown window built with an
// id is raised and focused through GDK instead, so the id stays on it.
void DesktopShell::present(ShellWindow& w) {
  GtkWindow* win = GTK_WINDOW(w.gtk);
  GdkWindow* gdk = gtk_widget_get_window(w.gtk);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return gtk_window_present(win);
  guint32 now = gdk_x11_get_server_time(gdk);
  if (w.has_startup_id && gtk_widget_get_visible(w.gtk)) {
    gdk_window_show(gdk);
    gdk_window_focus(gdk, now);
  } else {
    gtk_window_present_with_time(win, now);
  }
}

ShellWindow* DesktopShell::by_widget(GtkWidget* widget) {
  for (auto& w : windows_)
    if (w->alive && (w->gtk == widget || GTK_WIDGET(w->view) == widget)) return w.get();
  return nullptr;
}

void DesktopShell::notify_hooks(const std::string& label, const launcher_lib::WindowEvent& event) {
  for (auto& hook : hooks_) hook(label, event);
}

gboolean DesktopShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w) return FALSE;
  self->notify_hooks(w->label, {launcher_lib::WindowEvent::Kind::close_requested});
  bool refused = false;
  for (auto& listener : w->close_listeners) refused = listener() || refused;
  return refused;
}

void DesktopShell::on_destroy(GtkWidget* widget, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w) return;
  w->alive = false;
  {
    std::lock_guard lock(self->labels_mutex_);
    auto& labels = self->live_labels_;
    labels.erase(std::find(labels.begin(), labels.end(), w->label));
  }
  if (w->drag.leave_source) g_source_remove(w->drag.leave_source);
  w->drag = {};
  self->notify_hooks(w->label, {launcher_lib::WindowEvent::Kind::destroyed});
  bool any_left = std::any_of(self->windows_.begin(), self->windows_.end(), [](auto& x) { return x->alive; });
  if (!any_left) {
    // The last window went: an exit request without a code, vetoed while a game runs.
    if (auto code = exit_decision(std::nullopt, launcher_lib::game_overlay::active(self->app_))) finish_process(*code);
  }
}

void DesktopShell::on_active(GObject* object, GParamSpec*, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  if (ShellWindow* w = self->by_widget(GTK_WIDGET(object))) {
    launcher_lib::WindowEvent e{launcher_lib::WindowEvent::Kind::focused};
    e.focused = gtk_window_is_active(GTK_WINDOW(object));
    e.by_grab = std::exchange(w->focus_by_grab, false);
    self->notify_hooks(w->label, e);
  }
}

gboolean DesktopShell::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(widget);
  if (!w) return FALSE;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (width != w->width || height != w->height) {
    w->width = width;
    w->height = height;
    launcher_lib::WindowEvent e{launcher_lib::WindowEvent::Kind::resized};
    e.width = width;
    e.height = height;
    self->notify_hooks(w->label, e);
  }
  return FALSE;
}

gboolean DesktopShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    bool visible = gtk_widget_is_visible(widget) && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
    bool focused = visible && gtk_window_is_active(GTK_WINDOW(widget));
    launcher_lib::discord_presence::window_activity(self->app_, visible, focused);
  }
  return FALSE;
}

void DesktopShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  if (event != WEBKIT_LOAD_FINISHED) return;
  ShellWindow* w = self->by_widget(GTK_WIDGET(view));
  if (!w || w->loaded_once) return;
  w->loaded_once = true;
  if (w->label == "main" && self->options_.on_main_loaded) self->options_.on_main_loaded();
}

// A page whose web process ended (a crash, the memory limit, the session bus going away, which
// ends the engine's processes) would stay blank: it is loaded again in a new one, unless it ended
// its process once already within the last minute.
void DesktopShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                             gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  ShellWindow* w = self->by_widget(GTK_WIDGET(view));
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  gint64 now = g_get_monotonic_time();
  if (w->page_restarted_us != 0 && now - w->page_restarted_us < 60 * G_USEC_PER_SEC) return;
  w->page_restarted_us = now;
  std::fprintf(stderr, "ZOVA reloads the page of window %s: its web process ended\n", w->label.c_str());
  webkit_web_view_reload(view);
}

// Every navigation off the embedded front end is refused, in any frame, and no page opens a
// new window (external links go through the opener).
gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !std::string_view(uri).starts_with(bridge::local_prefix)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The engine's own context menu keeps only the entries that fit (a page that opens its own menu
// cancels the event and none is shown); an empty menu is not shown at all.
gboolean DesktopShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                       gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  guint context = webkit_hit_test_result_get_context(hit);
  std::vector<std::string> kept;
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (const char* name = fitting_menu_entry(webkit_context_menu_item_get_stock_action(item), context))
      kept.emplace_back(name);
    else dropped.push_back(item);
  }
  for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  if (self->options_.context_menu_observer) self->options_.context_menu_observer(kept);
  return kept.empty();
}

// Nothing is ever downloaded: every download the engine starts (a link's download name, a
// response it cannot show) is cancelled before it picks a file.
void DesktopShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace launcher_shell
