// The desktop shell's one object, shared by the files of this folder that implement it:
//   startup.cpp       the program's start: context, toolkit, main thread, web context, set-up step
//   windows.cpp       building windows from their options, their events and state queries
//   grab_focus.cpp    telling focus changes caused by keyboard grabs from the user's (X11)
//   page_replies.cpp  the page bridge: messages from pages and their replies, events, channels
//   opener.cpp        opening outside URLs in the desktop's programs
//   tray.cpp          the tray icon, its menu and close-to-tray
//   hotkey.cpp        the X11 overlay hot key
//   drops.cpp         files dropped from other programs
//   pickers.cpp       the file and folder pickers
// Internal to the shell. It brings in the toolkit (GTK and WebKit, no Xlib), so it may stand
// anywhere among a file's includes; files that need Xlib include <gdk/gdkx.h> after all of them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "shell/bridge.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "support/json.hpp"

// The toolkit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace launcher_shell {

using launcher_lib::Answer;
using launcher_lib::App;
using launcher_lib::json::Value;

inline constexpr const char* app_identifier = "com.kemro.zova";
inline constexpr const char* product_name = "ZOVA Launcher";
inline constexpr const char* hotkey_text = "Ctrl+Shift+F12";
inline constexpr const char* unavailable_shell_command = "This shell command is not available in ZOVA Launcher.";

// The tray icon's temporary folder, removed at exit; main thread.
extern std::string tray_folder;

// Whether the start-up reached a session bus (none, one that did not answer and one that refused
// the connection count as none). Set once before the toolkit starts.
extern bool session_bus_usable;

// Ends the process after the exit clean-up (staged archives, the tray folder, output streams).
[[noreturn]] void finish_process(int code);

// ---- small GLib helpers ---------------------------------------------------------------------

inline std::string take_string(gchar* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

inline std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// ---- windows ---------------------------------------------------------------------------------

struct DragState {
  GdkDragContext* context = nullptr;  // the outside drag we took over
  bool entered = false;               // "enter" sent
  bool dropping = false;
  int x = 0, y = 0;
  guint leave_source = 0;
};

struct ShellWindow {
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;
  bool alive = true;
  bool loaded_once = false;
  int width = 0, height = 0;
  std::vector<std::function<bool()>> close_listeners;  // true refuses the close
  bool focus_by_grab = false;    // the last X11 focus change of this window came from a keyboard grab
  bool has_startup_id = false;   // built with a start-up notification id (an activation token)
  gint64 page_restarted_us = 0;  // when its page was last loaded again after its web process ended
  DragState drag;
};

// ---- the shell -------------------------------------------------------------------------------

struct Context {
  Grants grants;
  std::vector<std::string> url_patterns;
};

class DesktopShell final : public launcher_lib::Host, public Shell {
 public:
  DesktopShell(App& app, Context context, RunOptions options)
      : app_(app), context_(std::move(context)), options_(std::move(options)) {}

  // ---- Host ----------------------------------------------------------------------------------

  void emit(std::string_view event, const Value& payload) override;
  void emit_to(std::string_view window, std::string_view event, const Value& payload) override;
  void send(const launcher_lib::Channel& channel, const Value& payload) override;
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest& request) override;
  bool has_window(std::string_view label) override;
  void exit_app(int code) override;
  std::expected<void, std::string> restart_app(const std::filesystem::path& executable) override;
  std::expected<void, std::string> open_window(const launcher_lib::WindowOptions& options) override;
  std::expected<void, std::string> request_window_close(std::string_view label) override;
  std::expected<launcher_lib::WindowState, std::string> window_state(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  void add_window_hook(launcher_lib::WindowHook hook) override { hooks_.push_back(std::move(hook)); }

  // ---- Shell (test driver) -------------------------------------------------------------------

  App& app() override { return app_; }
  void run_script(const std::string& label, const std::string& body,
                  std::function<void(std::expected<Value, std::string>)> done) override;
  std::expected<void, std::string> open_test_window(const std::string& label, const std::string& url) override;
  std::expected<void, std::string> request_close(const std::string& label) override;
  bool window_exists(const std::string& label) override { return find(label) != nullptr; }

  // ---- start-up (startup.cpp) ----------------------------------------------------------------

  void create_web_context();
  void set_default_icon();
  void create_main_window();
  void setup();
  void ready();
  // Starts marking focus changes caused by keyboard grabs (grab_focus.cpp).
  void watch_grab_focus();

  static inline DesktopShell* instance = nullptr;

 private:
  // ---- windows (windows.cpp) -----------------------------------------------------------------

  ShellWindow* find(const std::string& label);
  static launcher_lib::WindowState state_of(ShellWindow& w);
  std::expected<void, std::string> build_window(const launcher_lib::WindowOptions& o);
  ShellWindow* by_widget(GtkWidget* widget);
  void notify_hooks(const std::string& label, const launcher_lib::WindowEvent& event);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr);
  static void on_destroy(GtkWidget* widget, gpointer self_ptr);
  static void on_active(GObject* object, GParamSpec*, gpointer self_ptr);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self_ptr);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self_ptr);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self_ptr);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static void present(ShellWindow& w);
  std::expected<void, std::string> with_window(std::string_view label, const std::function<void(ShellWindow&)>& action);

  // ---- focus changes caused by keyboard grabs (grab_focus.cpp) -------------------------------

  static GdkFilterReturn grab_focus_filter(GdkXEvent* native, GdkEvent*, gpointer self_ptr);

  // ---- the scheme (startup.cpp) --------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);

  // ---- the page bridge (page_replies.cpp, opener.cpp) ----------------------------------------

  void deliver_event(ShellWindow& w, const std::string& name, const std::string& payload);
  void deliver_event(ShellWindow& w, const std::string& name, const Value& payload);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer window_ptr);
  bool shell_command(const bridge::Call& call, const std::string& label, bridge::Reply reply);
  void open_url(const bridge::Call& call, const bridge::Reply& reply);

  // ---- file drops (drops.cpp) ----------------------------------------------------------------

  static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }
  static bool outside_file_drag(GdkDragContext* context);
  static Value position(int x, int y);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self_ptr);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self_ptr);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr);

  // ---- pickers (pickers.cpp) -----------------------------------------------------------------

  void open_picker(const launcher_lib::PickerRequest& request,
                   std::shared_ptr<std::promise<launcher_lib::PickResult>> promise);

  // ---- the X11 hot key (hotkey.cpp) ----------------------------------------------------------

  struct Hotkey {
    _XDisplay* display = nullptr;
    unsigned long root = 0;  // an X11 Window
    int keycode = 0;
    std::array<unsigned, 4> masks{};
  };

  bool grab_hotkey();
  static GdkFilterReturn hotkey_filter(GdkXEvent* native, GdkEvent*, gpointer self_ptr);
  void hotkey_handler(bool pressed);

  // ---- the tray (tray.cpp) -------------------------------------------------------------------

  static GdkPixbuf* decode_png(const std::string& png);
  // Builds the icon once the session bus is connected; close-to-tray is switched on only when
  // the icon was built.
  std::expected<void, std::string> register_tray();
  void tray_menu_handler(std::string_view id);
  bool main_close_handler();

  App& app_;
  Context context_;
  RunOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;  // creation order; entries stay after destroy
  std::mutex labels_mutex_;
  std::vector<std::string> live_labels_;
  std::vector<launcher_lib::WindowHook> hooks_;
  std::uint64_t listen_ids_ = 0;
  bool first_message_seen_ = false;
  bool first_file_request_seen_ = false;
  Hotkey hotkey_;
  int xi_opcode_ = -1;  // the X Input extension's major opcode; -1 without it
  GObject* tray_ = nullptr;
};

}  // namespace launcher_shell
