/*
 * Runs the desktop shell: it builds the permission context on a large-stack thread, starts the
 * toolkit, and assembles a DesktopShell that hosts web views whose pages are served from the zova
 * scheme. GtkMainThread lets other threads queue work for the toolkit's thread, and most Host
 * methods either run there directly or post the work and wait for it. Pages reach the program
 * through a script message handler: on_message has the bridge check each call against the grants,
 * then routes it to shell_command or to the program's command handler, and answers through a
 * PendingReply. Windows are tracked in windows_, which is touched on the main thread, and in
 * live_labels_, which is guarded by a mutex for other threads. File drags from other programs, an
 * X11 hot key and a tray icon are layered on top.
 */
#include "shell/shell.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive_install.hpp"
#include "build_settings.hpp"
#include "discord_presence.hpp"
#include "game_overlay.hpp"
#include "settings.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/permissions.hpp"
#include "shell_page_script.hpp"
#include "shell_permissions_data.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

// The toolkit last: Xlib's macros (None, Bool, Status…) must not reach the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace launcher_shell {

namespace {

using launcher_lib::App;
using launcher_lib::Answer;
using launcher_lib::json::Value;
namespace support = launcher_lib::support;

// Used as the program name under Wayland, in the web-view cache path, and as the answer to
// app|identifier.
constexpr const char* app_identifier = "com.kemro.zova";
constexpr const char* product_name = "ZOVA Launcher";
constexpr const char* hotkey_text = "Ctrl+Shift+F12";
// The answer to every shell command that shell_command does not handle.
constexpr const char* unavailable_shell_command = "This shell command is not available in ZOVA Launcher.";

std::string tray_folder;  // removed at exit; main thread
App* running_app = nullptr;  // set once the program's state exists; main thread

// Every exit of the shell passes through here. _exit skips static destructors and atexit handlers,
// so the cleanup and flushes below are the only ones that run.
[[noreturn]] void finish_process(int code) {
  // An orderly exit leaves no staged archive behind.
  if (running_app) launcher_lib::archive_install::discard_staged(*running_app);
  // The tray folder holds just the icon file, so the file is removed first and then the folder can
  // be removed.
  if (!tray_folder.empty()) {
    std::string icon = tray_folder + "/zova-tray.png";
    ::unlink(icon.c_str());
    ::rmdir(tray_folder.c_str());
  }
  // Only the output streams: fflush(nullptr) would also wait for the lock of an input stream
  // that another thread is blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// ---- the main thread: one ordered queue drained from an idle source --------------------------

class GtkMainThread final : public support::MainThread {
 public:
  // Takes the constructing thread as the main thread. run builds it after gtk_init_check, on the
  // same thread that later runs gtk_main.
  GtkMainThread() : owner_(std::this_thread::get_id()) {}

  // Jobs run in posting order. Only the first post after the queue has drained adds an idle
  // source, so at most one drain source is pending at a time; scheduled_ is read and set under the
  // same lock as the queue.
  void post(std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(f));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainThread::drain, this, nullptr);
    }
  }
  bool is_current() const override { return std::this_thread::get_id() == owner_; }

 private:
  // Runs at default priority on the toolkit's loop as an idle callback.
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkMainThread*>(self_ptr);
    // Run what is queued now; later arrivals wait for the next turn so input and drawing go on.
    std::size_t budget;
    {
      std::lock_guard lock(self->mutex_);
      // The budget is the queue length on entry. With 3 jobs queued, a fourth posted by one of
      // them waits for the next call, and the source stays installed through G_SOURCE_CONTINUE.
      budget = self->queue_.size();
    }
    for (; budget > 0; --budget) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mutex_);
        // Only drain pops jobs, so the queue cannot shrink under the budget; the check still keeps
        // the loop from reading an empty deque.
        if (self->queue_.empty()) break;
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // Runs outside the lock, so a job may post further work without deadlocking on mutex_.
      job();
    }
    std::lock_guard lock(self->mutex_);
    // scheduled_ is cleared under the lock, so a post racing with this either lands before the
    // check and keeps the source, or sees scheduled_ false and adds a new one.
    if (self->queue_.empty()) {
      self->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::thread::id owner_;
};

// ---- small GLib helpers ---------------------------------------------------------------------

std::string take_string(gchar* s) {
  // Takes ownership of a GLib-allocated string: copies it, then frees it. A null pointer gives an
  // empty string.
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

// Consumes the error by freeing it after its message is copied. A null error gives "unknown
// error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Reads a text property of a JavaScript object; none when absent or not a text.
std::optional<std::string> js_text_property(JSCValue* object, const char* name) {
  // Only a JavaScript string yields a value. A number, object or missing property under the name
  // gives none rather than a converted text.
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

// ---- windows ---------------------------------------------------------------------------------

struct DragState {
  // Compared against each signal's context to tell whether an event belongs to the drag this
  // window is tracking.
  GdkDragContext* context = nullptr;  // the outside drag we took over
  bool entered = false;               // "enter" sent
  // A drop is under way, so the data that arrives next is delivered as a drop rather than as an
  // enter.
  bool dropping = false;
  // Last pointer position in the view; it is sent with the drag-over, enter and drop events.
  int x = 0, y = 0;
  // Idle source of a deferred leave, or 0 when none is pending. It is removed when motion, a drop
  // or destruction follows.
  guint leave_source = 0;
};

struct ShellWindow {
  std::string label;
  GtkWidget* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Fresh for each window from bridge::new_token and written into the page script. on_message
  // passes it to the bridge with every call, and passes an empty one once the window is dead.
  std::string token;
  // Cleared on destroy. The object itself stays in windows_, so pointers held by signal handlers
  // and idle jobs keep pointing at valid memory.
  bool alive = true;
  // Ensures on_main_loaded fires only for the first finished load of main, not after reloads.
  bool loaded_once = false;
  // Last size seen by on_configure; a resized hook event goes out only when the new size differs
  // from it.
  int width = 0, height = 0;
  std::vector<std::function<bool()>> close_listeners;  // true refuses the close
  DragState drag;
};

// A page's call that waits for its answer. The last owner answers with an error if nobody did,
// so a dropped task never leaves the page waiting.
struct PendingReply {
  // Holds its own references to the reply and the JavaScript context, which the destructor
  // releases on the main thread.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first answer. Later answers are ignored, and the destructor sends its fallback
  // error only while this is still false.
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  // Calls WebKit, so it must run on the main thread; callers post it there when they are on
  // another thread.
  static void send(WebKitScriptMessageReply* r, JSCContext* c, const std::string& text) {
    JSCValue* v = jsc_value_new_string(c, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }

  // Copies the raw pointers into the lambda, because the object is already gone when a posted
  // finish runs.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    bool done = answered.load();
    auto finish = [r, c, done] {
      if (!done) send(r, c, bridge::envelope(std::unexpected(Value("The command ended without an answer."))));
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (support::main_thread().is_current()) finish();
    else support::post_to_main(finish);
  }
};

// Both scripts receive their arguments through a dictionary, so name, payload, id and index are
// bound as parameters and never spliced into script text. The leading guard makes a page without
// the IPC object ignore the call.
constexpr const char* event_script = "window.__ZOVA_IPC__ && window.__ZOVA_IPC__._event(name, JSON.parse(payload))";
constexpr const char* channel_script =
    "window.__ZOVA_IPC__ && window.__ZOVA_IPC__._channel(id, index, JSON.parse(payload))";

// Completion for fire-and-forget script calls: it releases the result and any error without
// reporting either.
void ignore_script_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
}

// ---- the tray library, loaded at run time ----------------------------------------------------

struct Indicator {
  using New = GObject* (*)(const char*, const char*, int);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetText = void (*)(GObject*, const char*);
  // Function pointers resolved from the indicator library. load_indicator returns an Indicator
  // only when all five are non-null.
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetText set_icon_theme_path = nullptr;
};

// Tries the library names in order, the ayatana names before the others and the versioned sonames
// before the bare ones. The reported error is that of the last failed attempt.
std::expected<Indicator, std::string> load_indicator() {
  static constexpr const char* names[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                          "libayatana-appindicator3.so", "libappindicator3.so"};
  void* lib = nullptr;
  std::string last_error;
  for (const char* name : names) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);  // never closed
    if (lib) break;
    const char* e = ::dlerror();
    last_error = e ? e : name;
  }
  if (!lib) return std::unexpected("could not load an AppIndicator library: " + last_error);
  Indicator ind;
  auto sym = [&](const char* name) -> void* { return ::dlsym(lib, name); };
  ind.create = reinterpret_cast<Indicator::New>(sym("app_indicator_new"));
  ind.set_status = reinterpret_cast<Indicator::SetStatus>(sym("app_indicator_set_status"));
  ind.set_menu = reinterpret_cast<Indicator::SetMenu>(sym("app_indicator_set_menu"));
  ind.set_title = reinterpret_cast<Indicator::SetText>(sym("app_indicator_set_title"));
  ind.set_icon_theme_path = reinterpret_cast<Indicator::SetText>(sym("app_indicator_set_icon_theme_path"));
  if (!ind.create || !ind.set_status || !ind.set_menu || !ind.set_title || !ind.set_icon_theme_path)
    return std::unexpected(std::string("the AppIndicator library lacks a needed function"));
  return ind;
}

// ---- the tray-host query ---------------------------------------------------------------------

// Whether a StatusNotifier host is registered on the session bus. A fresh connection each time;
// the whole query (address, connection, handshake, property read) shares one 500 ms deadline.
bool tray_is_available() {
  using clock = std::chrono::steady_clock;
  // One deadline covers every step. Each blocking call gets the shared cancellable, and a timer
  // thread cancels it if the work has not finished by then.
  const auto deadline = clock::now() + std::chrono::milliseconds(500);
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock lock(m);
    // wait_until returns false only when the deadline passed with finished still false. The cancel
    // then makes any call pending on the cancellable fail.
    if (!cv.wait_until(lock, deadline, [&] { return finished; })) g_cancellable_cancel(cancellable);
  });
  bool available = false;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  GDBusConnection* connection = nullptr;
  if (address) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
  }
  if (connection) {
    // The method call also gets the remaining milliseconds as its own timeout. With nothing left
    // the call is skipped, and the answer is false.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left > 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
          "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left), cancellable, &error);
      if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // Any answer that is not a boolean counts as no registered host.
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) available = g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
      }
    }
    // The connection belongs to this query alone, so it is closed here as well as released.
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
  // At most one step fails, since each later step runs only after the one before it returned a
  // result; that step's error is freed here.
  if (error) g_error_free(error);
  {
    // finished is set under the lock before the notify, so the timer cannot miss it and wait out
    // the full deadline.
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  // Joined before the cancellable is released, because the timer thread may still be cancelling
  // it.
  timer.join();
  g_object_unref(cancellable);
  return available;
}

// ---- hand-offs to modules that are not wired yet ---------------------------------------------

// The presence state's window report: the flags under the state lock, and a refresh only when
// one changed. The Discord module's `window_activity` takes this over once it exists.
void report_window_activity(App& app, bool visible, bool focused) {
  // The compare and the stores happen in one locked step. The presence refresh runs after the lock
  // is released, and only when a flag actually changed.
  bool changed;
  {
    std::lock_guard lock(app.discord.state_mutex);
    changed = app.discord.state.visible != visible || app.discord.state.focused != focused;
    app.discord.state.visible = visible;
    app.discord.state.focused = focused;
  }
  if (changed) launcher_lib::game_overlay::refresh_discord_presence(app);
}

// The presence follows "main" only: a resize or focus change re-reads its state, its end hides
// it. The Discord module's `window_event` takes this over once it exists.
void presence_window_hook(App& app, std::string_view label, const launcher_lib::WindowEvent& event) {
  using Kind = launcher_lib::WindowEvent::Kind;
  // Hooks receive every window's events; only main drives the presence state.
  if (label != "main") return;
  if (event.kind == Kind::destroyed) {
    report_window_activity(app, false, false);
    return;
  }
  if (event.kind != Kind::resized && event.kind != Kind::focused) return;
  // Runs from notify_hooks on the main thread, where window_state runs its query directly instead
  // of posting to itself and waiting.
  auto state = app.host->window_state("main");
  bool visible = state && state->visible && !state->minimized;
  // A focus event carries its own flag, while a resize takes focus from the queried state. Focus
  // counts only while main is visible and not minimised.
  bool focused = event.kind == Kind::focused ? event.focused : (state && state->focused);
  report_window_activity(app, visible, visible && focused);
}

// The overlay shortcut shown by the overlay page; the overlay module's `set_shortcut` takes over.
void show_overlay_shortcut(App& app, std::string text) {
  std::lock_guard lock(app.overlay.shortcut_mutex);
  app.overlay.shortcut = std::move(text);
}

// ---- the shell -------------------------------------------------------------------------------

struct Context {
  // Built on the context thread before the toolkit starts and moved into the shell; the shell only
  // reads it after that.
  Grants grants;
  std::vector<std::string> url_patterns;
};

class DesktopShell final : public launcher_lib::Host, public Shell {
 public:
  DesktopShell(App& app, Context context, RunOptions options)
      : app_(app), context_(std::move(context)), options_(std::move(options)) {}

  // ---- Host ----------------------------------------------------------------------------------

  void emit(std::string_view event, const Value& payload) override {
    // Serialised on the calling thread. A payload that fails to dump is dropped without any
    // report.
    auto text = launcher_lib::json::dump(payload);
    if (!text) return;
    // Delivered on the main thread to every window still alive when the job runs, which may differ
    // from the set alive when emit was called.
    support::post_to_main([this, name = std::string(event), text = std::move(*text)] {
      for (auto& w : windows_)
        if (w->alive) deliver_event(*w, name, text);
    });
  }

  void emit_to(std::string_view window, std::string_view event, const Value& payload) override {
    auto text = launcher_lib::json::dump(payload);
    if (!text) return;
    support::post_to_main([this, label = std::string(window), name = std::string(event), text = std::move(*text)] {
      // The event is dropped when no live window has the label at delivery time.
      if (auto* w = find(label)) deliver_event(*w, name, text);
    });
  }

  void send(const launcher_lib::Channel& channel, const Value& payload) override {
    auto text = launcher_lib::json::dump(payload);
    // The index is taken even when the dump fails, so indexes follow the order of send calls, and
    // a failed payload still fills its slot as null.
    std::uint64_t index = channel.next_index->fetch_add(1);
    if (!text) text = std::string("null");
    support::post_to_main([this, label = channel.window, id = channel.id, index, text = std::move(*text)] {
      auto* w = find(label);
      if (!w) return;
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "id", "x", static_cast<gint64>(id));
      g_variant_dict_insert(&dict, "index", "x", static_cast<gint64>(index));
      g_variant_dict_insert(&dict, "payload", "s", text.c_str());
      webkit_web_view_call_async_javascript_function(w->view, channel_script, -1, g_variant_dict_end(&dict), nullptr,
                                                     nullptr, nullptr, ignore_script_result, nullptr);
    });
  }

  // Blocks the caller on the future until the dialog answers. The dialog needs the main thread to
  // run, so a call from that thread is refused instead of waiting forever.
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest& request) override {
    if (support::main_thread().is_current())
      return std::unexpected(std::string("A picker cannot be opened from the main thread."));
    auto promise = std::make_shared<std::promise<launcher_lib::PickResult>>();
    auto future = promise->get_future();
    support::post_to_main([this, request, promise] { open_picker(request, promise); });
    return future.get();
  }

  // Reads live_labels_, the copy kept for threads other than the main one, under its mutex.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(labels_mutex_);
    return std::find(live_labels_.begin(), live_labels_.end(), label) != live_labels_.end();
  }

  // On the main thread this exits at once. From another thread the exit is queued behind jobs
  // already posted, and this call returns.
  void exit_app(int code) override {
    if (support::main_thread().is_current()) finish_process(code);
    support::post_to_main([code] { finish_process(code); });
  }

  // On the main thread the window is built at once. From another thread the build runs on the main
  // thread, and this call waits for its result.
  std::expected<void, std::string> open_window(const launcher_lib::WindowOptions& options) override {
    if (support::main_thread().is_current()) return build_window(options);
    return support::run_on_main_and_wait([this, options] { return build_window(options); });
  }

  // The label check reads live_labels_, and the window may still go before the posted close runs,
  // in which case the close does nothing. gtk_window_close raises delete-event, so close listeners
  // can still refuse.
  std::expected<void, std::string> request_window_close(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string(launcher_lib::window_not_found));
    support::post_to_main([this, l = std::string(label)] {
      if (auto* w = find(l)) gtk_window_close(GTK_WINDOW(w->gtk));
    });
    return {};
  }

  std::expected<launcher_lib::WindowState, std::string> window_state(std::string_view label) override {
    auto query = [this, l = std::string(label)]() -> std::expected<launcher_lib::WindowState, std::string> {
      auto* w = find(l);
      if (!w) return std::unexpected(std::string(launcher_lib::window_not_found));
      return state_of(*w);
    };
    if (support::main_thread().is_current()) return query();
    return support::run_on_main_and_wait(query);
  }

  // Hooks run on the main thread in the order they were added, for every window's events.
  void add_window_hook(launcher_lib::WindowHook hook) override { hooks_.push_back(std::move(hook)); }

  // ---- Shell (test driver) -------------------------------------------------------------------

  App& app() override { return app_; }

  // Calls find and WebKit directly, so it must run on the main thread. The callback is boxed on
  // the heap and freed by the completion through a unique_ptr.
  void run_script(const std::string& label, const std::string& body,
                  std::function<void(std::expected<Value, std::string>)> done) override {
    auto* w = find(label);
    if (!w) {
      done(std::unexpected(std::string(launcher_lib::window_not_found)));
      return;
    }
    auto* holder = new std::function<void(std::expected<Value, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<Value, std::string>)>> cb(
              static_cast<std::function<void(std::expected<Value, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // A script error or exception arrives as a missing value and is passed on as its
          // message.
          if (!v) {
            (*cb)(std::unexpected(error_text(error)));
            return;
          }
          Value out = nullptr;
          // undefined gives null. A value that serialises to nothing, or to text that does not
          // parse, also gives null rather than an error.
          if (!jsc_value_is_undefined(v)) {
            std::string json = take_string(jsc_value_to_json(v, 0));
            auto parsed = launcher_lib::json::parse(json.empty() ? "null" : json);
            if (parsed) out = std::move(*parsed);
          }
          g_object_unref(v);
          (*cb)(std::move(out));
        },
        holder);
  }

  // Every other option keeps its WindowOptions default.
  std::expected<void, std::string> open_test_window(const std::string& label, const std::string& url) override {
    launcher_lib::WindowOptions o;
    o.label = label;
    o.url = url;
    o.title = label;
    return build_window(o);
  }

  std::expected<void, std::string> request_close(const std::string& label) override {
    auto* w = find(label);
    if (!w) return std::unexpected(std::string(launcher_lib::window_not_found));
    gtk_window_close(GTK_WINDOW(w->gtk));
    return {};
  }

  bool window_exists(const std::string& label) override { return find(label) != nullptr; }

  // ---- start-up ------------------------------------------------------------------------------

  // The web context with the scheme and persistent web-view data, after the toolkit started.
  void create_web_context() {
    // Persistent data lives under the app data folder. The cache goes under XDG_CACHE_HOME only
    // when that path is absolute, otherwise under ~/.cache; if either folder is unknown, the data
    // manager is ephemeral and keeps nothing on disk.
    std::string data_dir, cache_dir;
    if (auto data = launcher_lib::storage::app_data(app_)) data_dir = (*data / "webview").string();
    auto cache_home = app_.env.get_nonempty("XDG_CACHE_HOME");
    auto home = app_.env.get_nonempty("HOME");
    if (cache_home && cache_home->starts_with('/')) cache_dir = *cache_home + "/" + app_identifier + "/webview";
    else if (home) cache_dir = *home + "/.cache/" + app_identifier + "/webview";
    WebKitWebsiteDataManager* data_manager =
        data_dir.empty() || cache_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // The web process renders outside content too (cover pictures, API answers): confine it. It
    // needs no files of its own, since every page comes from the zova scheme of this process.
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    // Every zova: URI is answered by on_scheme_request. The shell pointer passed here is ignored
    // by that handler.
    webkit_web_context_register_uri_scheme(web_context_, "zova", &DesktopShell::on_scheme_request, this, nullptr);
  }

  void set_default_icon() {
    // A missing or undecodable icon is skipped without a message.
    if (auto png = assets::lookup(assets::icon_files(), "/32x32.png")) {
      if (GdkPixbuf* icon = decode_png(*png)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
      }
    }
  }

  void create_main_window() {
    launcher_lib::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.title = product_name;
    o.width = 1360;
    o.height = 860;
    o.min_width = 720;
    o.min_height = 520;
    // A failure is reported on stderr, and start-up continues with the set-up step.
    if (auto r = build_window(o); !r) std::fprintf(stderr, "ZOVA could not create the main window: %s\n", r.error().c_str());
  }

  // The set-up step: never fails; every failure is dropped or reported on stderr.
  void setup() {
    // 1. The Discord task starts here once the presence module has its connector.
    // 2. The stored Rich Presence switch.
    if (auto s = launcher_lib::settings::read_settings(app_))
      launcher_lib::discord_presence::configure(app_, s->discordPresenceEnabled);
    // 3. The main window's state, and its later minimise/restore changes.
    if (auto* main = find("main")) {
      // Seeds the presence flags from main's current state, so later handlers only need to report
      // changes.
      auto st = state_of(*main);
      bool visible = st.visible && !st.minimized;
      report_window_activity(app_, visible, visible && st.focused);
      // Minimise and restore changes of main are reported from on_window_state from now on.
      g_signal_connect(main->gtk, "window-state-event", G_CALLBACK(&DesktopShell::on_window_state), this);
    }
    // 4. Desktop integration.
    if (app_.env.get("WAYLAND_DISPLAY")) {
      // Under Wayland the desktop identity is registered here (desktop entry and portal
      // registry, on the main thread) once that module exists; no X11 hot key is grabbed.
    } else if (grab_hotkey()) {
      // The shortcut text is shown only when every grab succeeded.
      show_overlay_shortcut(app_, hotkey_text);
    }
    // 5. The tray, and close-to-tray only when the tray exists.
    if (auto r = register_tray(); !r) std::fprintf(stderr, "ZOVA system tray unavailable: %s\n", r.error().c_str());
  }

  void ready() {
    if (options_.on_ready) options_.on_ready(*this);
  }

 private:
  // ---- windows -------------------------------------------------------------------------------

  ShellWindow* find(const std::string& label) {
    // Skips dead windows, so a label can be reused once its window is destroyed. It reads windows_
    // and must run on the main thread.
    for (auto& w : windows_)
      if (w->alive && w->label == label) return w.get();
    return nullptr;
  }

  static launcher_lib::WindowState state_of(ShellWindow& w) {
    launcher_lib::WindowState s;
    s.visible = gtk_widget_get_visible(w.gtk);
    GdkWindow* gdk = gtk_widget_get_window(w.gtk);
    // Before the window is realised there is no GdkWindow, and it counts as not minimised.
    s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    s.focused = gtk_window_is_active(GTK_WINDOW(w.gtk));
    return s;
  }

  std::expected<void, std::string> build_window(const launcher_lib::WindowOptions& o) {
    // Labels are unique among live windows; a destroyed window's label is free again.
    if (find(o.label)) return std::unexpected("A window labelled " + o.label + " already exists.");
    auto owned = std::make_unique<ShellWindow>();
    ShellWindow* w = owned.get();
    w->label = o.label;
    w->token = bridge::new_token();

    w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->gtk);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, o.width, o.height);
    // Hints are set only when a minimum was given, and the missing one of the pair becomes 0.
    if (o.min_width || o.min_height) {
      GdkGeometry hints{};
      hints.min_width = o.min_width.value_or(0);
      hints.min_height = o.min_height.value_or(0);
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, o.decorated);
    gtk_window_set_resizable(win, o.resizable);
    if (o.keep_above) gtk_window_set_keep_above(win, TRUE);
    if (o.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
    }
    if (o.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w->gtk);
      // Transparency needs an RGBA visual. On a screen without one the window stays opaque but is
      // still app-paintable.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->gtk, rgba);
      gtk_widget_set_app_paintable(w->gtk, TRUE);
    }
    if (o.startup_id) gtk_window_set_startup_id(win, o.startup_id->c_str());

    w->content = webkit_user_content_manager_new();
    // Replaces the first occurrence of each placeholder with the value as a quoted JSON string, so
    // label and token become literal script strings whatever characters they hold.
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
    // Messages to the zova handler arrive in on_message with this ShellWindow as user data. That
    // handler answers asynchronously through the reply object.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "zova", nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::zova", G_CALLBACK(&DesktopShell::on_message), w);

    // Views share one web process: later windows are related to "main" while it exists.
    ShellWindow* main = find("main");
    // A related view shares main's web process and context. The first window, main itself or any
    // window built while main is gone, takes web_context_ directly.
    GObject* view_object =
        main ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view, "user-content-manager",
                                     w->content, nullptr))
             : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                     w->content, nullptr));
    w->view = WEBKIT_WEB_VIEW(view_object);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    // Developer tools stay off; shell_command answers the devtools toggle with null and does
    // nothing.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (o.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&DesktopShell::on_load_changed), this);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(&DesktopShell::on_drag_motion), this);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(&DesktopShell::on_drag_leave), this);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(&DesktopShell::on_drag_drop), this);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&DesktopShell::on_drag_data), this);
    g_signal_connect(w->gtk, "delete-event", G_CALLBACK(&DesktopShell::on_delete), this);
    g_signal_connect(w->gtk, "destroy", G_CALLBACK(&DesktopShell::on_destroy), this);
    g_signal_connect(w->gtk, "notify::is-active", G_CALLBACK(&DesktopShell::on_active), this);
    g_signal_connect(w->gtk, "configure-event", G_CALLBACK(&DesktopShell::on_configure), this);

    // The window is stored only after every signal is connected. live_labels_ is updated under its
    // lock, so has_window on other threads sees it.
    windows_.push_back(std::move(owned));
    {
      std::lock_guard lock(labels_mutex_);
      live_labels_.push_back(w->label);
    }
    // The page path is appended to the local prefix, and on_decide_policy refuses any navigation
    // outside that prefix.
    std::string uri = std::string(bridge::local_prefix) + o.url;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (o.fullscreen_monitor) gtk_window_fullscreen_on_monitor(win, gtk_widget_get_screen(w->gtk), *o.fullscreen_monitor);
    if (o.visible) {
      // show_all maps the window with its view. For a hidden window only the view is shown, so a
      // later show of the toplevel displays it complete.
      gtk_widget_show_all(w->gtk);
      if (o.focus) gtk_window_present(win);
    } else {
      gtk_widget_show(GTK_WIDGET(w->view));
    }
    return {};
  }

  // Matches either the toplevel or its web view, because handlers are connected to both widgets.
  ShellWindow* by_widget(GtkWidget* widget) {
    for (auto& w : windows_)
      if (w->alive && (w->gtk == widget || GTK_WIDGET(w->view) == widget)) return w.get();
    return nullptr;
  }

  void notify_hooks(const std::string& label, const launcher_lib::WindowEvent& event) {
    for (auto& hook : hooks_) hook(label, event);
  }

  void deliver_event(ShellWindow& w, const std::string& name, const std::string& payload) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(w.view, event_script, -1, g_variant_dict_end(&dict), nullptr,
                                                   nullptr, nullptr, ignore_script_result, nullptr);
  }

  void deliver_event(ShellWindow& w, const std::string& name, const Value& payload) {
    if (auto text = launcher_lib::json::dump(payload)) deliver_event(w, name, *text);
  }

  // Returning TRUE stops the close. `listener() || refused` calls each listener before looking at
  // refused, so every listener runs even after one has refused.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    if (!w) return FALSE;
    self->notify_hooks(w->label, {launcher_lib::WindowEvent::Kind::close_requested});
    bool refused = false;
    for (auto& listener : w->close_listeners) refused = listener() || refused;
    return refused;
  }

  // The window is marked dead and its label dropped before the hooks run, so a hook querying the
  // label finds no window.
  static void on_destroy(GtkWidget* widget, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    if (!w) return;
    w->alive = false;
    {
      std::lock_guard lock(self->labels_mutex_);
      auto& labels = self->live_labels_;
      // The label is in live_labels_ exactly while its window is alive, so the find locates it
      // here.
      labels.erase(std::find(labels.begin(), labels.end(), w->label));
    }
    // A pending deferred leave is cancelled; removing the source also frees its job.
    if (w->drag.leave_source) g_source_remove(w->drag.leave_source);
    w->drag = {};
    self->notify_hooks(w->label, {launcher_lib::WindowEvent::Kind::destroyed});
    // When no window is alive, exit_decision picks the exit code. If it gives none, the process
    // stays up with no windows.
    bool any_left = std::any_of(self->windows_.begin(), self->windows_.end(), [](auto& x) { return x->alive; });
    if (!any_left) {
      // The last window went: an exit request without a code, vetoed while a game runs.
      if (auto code = exit_decision(std::nullopt, launcher_lib::game_overlay::active(self->app_))) finish_process(*code);
    }
  }

  static void on_active(GObject* object, GParamSpec*, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    if (ShellWindow* w = self->by_widget(GTK_WIDGET(object))) {
      launcher_lib::WindowEvent e{launcher_lib::WindowEvent::Kind::focused};
      // The flag is read from the window after the change, so the hook receives the new focus
      // state.
      e.focused = gtk_window_is_active(GTK_WINDOW(object));
      self->notify_hooks(w->label, e);
    }
  }

  // configure-event also fires on moves, and only a change of size is reported. Returning FALSE
  // lets the toolkit handle the event as usual.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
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

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    // Only minimise and restore changes are reported; other state bits pass through untouched.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      bool visible = gtk_widget_is_visible(widget) && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
      bool focused = visible && gtk_window_is_active(GTK_WINDOW(widget));
      report_window_activity(self->app_, visible, focused);
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED) return;
    ShellWindow* w = self->by_widget(GTK_WIDGET(view));
    if (!w || w->loaded_once) return;
    w->loaded_once = true;
    // Fires once per window lifetime, on main's first finished load.
    if (w->label == "main" && self->options_.on_main_loaded) self->options_.on_main_loaded();
  }

  // Every navigation off the embedded front end is refused, in any frame, and no page opens a
  // new window (external links go through the opener).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Every request to open a new window is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Response and other decision types fall through to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Refuses any navigation whose URI does not start with the local prefix, including a request
    // that has no URI.
    if (!uri || !std::string_view(uri).starts_with(bridge::local_prefix)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // ---- the scheme ----------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto response = assets::answer(assets::web_files(), uri ? uri : "");
    // A path the asset table does not answer fails with a not-found error.
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page is not part of ZOVA Launcher.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    gsize size = response->body.size();
    // The body moves to the heap so GBytes can point into it without copying. The free function
    // deletes the string when the last reference goes.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // Each unref drops only this function's reference; the stream and the response keep what they
    // wrap alive.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    // Without the header too, fetch() sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
  }

  // ---- the bridge ----------------------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer window_ptr) {
    // Takes the shell from the static instance, because this handler's user data is the window.
    auto* w = static_cast<ShellWindow*>(window_ptr);
    DesktopShell* self = instance;
    if (!self->first_message_seen_) {
      // on_first_message fires only for the first message from any window.
      self->first_message_seen_ = true;
      if (self->options_.on_first_message) self->options_.on_first_message();
    }
    bridge::Message m;
    // Arrays do not count as objects. A non-object message leaves all three fields empty, and the
    // bridge judges it.
    m.is_object = jsc_value_is_object(value) && !jsc_value_is_array(value);
    if (m.is_object) {
      m.token = js_text_property(value, "t");
      m.cmd = js_text_property(value, "cmd");
      m.args = js_text_property(value, "args");
    }
    bridge::Page page;
    page.label = w->label;
    // A page in a destroyed window is given an empty token.
    page.token = w->alive ? w->token : std::string();
    const char* uri = w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    page.uri = uri ? uri : "";

    // The shared PendingReply lives as long as any copy of the answer callback. When the last copy
    // goes unanswered it sends an error, so the page's call always settles.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    bridge::Reply answer = [pending](Answer a) {
      // Only the first of several answers is sent.
      if (pending->answered.exchange(true)) return;
      std::string text = bridge::envelope(a);
      if (support::main_thread().is_current()) {
        PendingReply::send(pending->reply, pending->context, text);
        return;
      }
      support::post_to_main([pending, text = std::move(text)] { PendingReply::send(pending->reply, pending->context, text); });
    };
    // The bridge checks the message against the page and the grants; a refusal's text is sent back
    // as the error.
    auto call = bridge::accept(m, page, self->context_.grants);
    if (!call) {
      answer(std::unexpected(Value(std::move(call.error()))));
      // Returning TRUE tells WebKit the answer goes through the reply object, now or later.
      return TRUE;
    }
    bridge::Routes routes;
    routes.shell_command = [self](const bridge::Call& c, const std::string& label, bridge::Reply r) {
      return self->shell_command(c, label, std::move(r));
    };
    routes.own_command = [self](launcher_lib::CommandCall c) {
      // The test driver's hook is asked first. A call it does not take goes to the program's
      // command handler.
      if (self->options_.extra_command && self->options_.extra_command(c)) return true;
      return launcher_lib::command_handler(self->app_, std::move(c));
    };
    bridge::route(std::move(*call), w->label, routes, std::move(answer));
    return TRUE;
  }

  // Shell commands granted to the pages. The program uses few of them; the cheap queries answer,
  // the rest answer one fixed text.
  bool shell_command(const bridge::Call& call, const std::string& label, bridge::Reply reply) {
    // The first seven characters, "plugin:", are removed. "plugin:window|title" then splits into
    // facility "window" and command "title", and a name without "|" has an empty command.
    std::string_view name = call.name;
    name.remove_prefix(std::string_view("plugin:").size());
    auto bar = name.find('|');
    std::string_view facility = name.substr(0, bar), command = bar == std::string_view::npos ? "" : name.substr(bar + 1);
    namespace b = launcher_lib::build_settings;

    if (facility == "opener" && command == "open_url") {
      auto args = bridge::read_open_url_args(call.args);
      if (!args) return reply(std::unexpected(Value(args.error()))), true;
      // url_refusal receives the URL exactly as the page sent it.
      if (auto refusal = url_refusal(context_.url_patterns, args->url, args->with))
        return reply(std::unexpected(Value(*refusal))), true;
      GError* error = nullptr;
      // Opens the URI with the desktop's default handler for it.
      if (!g_app_info_launch_default_for_uri(args->url.c_str(), nullptr, &error))
        return reply(std::unexpected(Value("Could not open url " + args->url + ": " + error_text(error)))), true;
      reply(Value(nullptr));
      return true;
    }
    if (facility == "app") {
      // Each `return reply(...), true;` sends the answer and then returns true, with the comma
      // operator discarding reply's result.
      if (command == "version" || command == "shell_version") return reply(Value(b::version)), true;
      if (command == "name") return reply(Value(product_name)), true;
      if (command == "identifier") return reply(Value(app_identifier)), true;
      if (command == "supports_multiple_windows") return reply(Value(true)), true;
      if (command == "bundle_type")
        return reply(app_.env.get_nonempty("APPIMAGE") ? Value("AppImage") : Value(nullptr)), true;
    }
    if (facility == "event") {
      // listen answers a new id from a counter starting at 1, and unlisten answers null for any
      // id.
      if (command == "listen") return reply(Value(++listen_ids_)), true;
      if (command == "unlisten") return reply(Value(nullptr)), true;
    }
    if (facility == "webview" && command == "internal_toggle_devtools") return reply(Value(nullptr)), true;
    if (facility == "window") {
      // Window commands always act on the calling page's own window.
      ShellWindow* w = find(label);
      if (!w) return reply(std::unexpected(Value(launcher_lib::window_not_found))), true;
      GtkWindow* win = GTK_WINDOW(w->gtk);
      GdkWindow* gdk = gtk_widget_get_window(w->gtk);
      // Before realisation there is no GdkWindow, and every state flag reads as clear.
      GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
      auto size = [](int width, int height) {
        Value v = Value::object();
        v["width"] = width;
        v["height"] = height;
        return v;
      };
      // Sizes are given in device pixels, the logical size times the integer scale factor; a
      // 1360x860 view at scale 2 reports 2720x1720.
      int scale = gtk_widget_get_scale_factor(w->gtk);
      if (command == "title") return reply(Value(gtk_window_get_title(win) ? gtk_window_get_title(win) : "")), true;
      if (command == "is_visible") return reply(Value(static_cast<bool>(gtk_widget_get_visible(w->gtk)))), true;
      if (command == "is_focused") return reply(Value(static_cast<bool>(gtk_window_is_active(win)))), true;
      if (command == "is_minimized") return reply(Value((state & GDK_WINDOW_STATE_ICONIFIED) != 0)), true;
      if (command == "is_maximized") return reply(Value((state & GDK_WINDOW_STATE_MAXIMIZED) != 0)), true;
      if (command == "is_fullscreen") return reply(Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)), true;
      if (command == "is_decorated") return reply(Value(static_cast<bool>(gtk_window_get_decorated(win)))), true;
      if (command == "is_resizable") return reply(Value(static_cast<bool>(gtk_window_get_resizable(win)))), true;
      if (command == "is_always_on_top") return reply(Value((state & GDK_WINDOW_STATE_ABOVE) != 0)), true;
      if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
          command == "is_enabled")
        return reply(Value(true)), true;
      if (command == "scale_factor") return reply(Value(static_cast<double>(scale))), true;
      if (command == "inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
        return reply(size(a.width * scale, a.height * scale)), true;
      }
      if (command == "outer_size") {
        int width = 0, height = 0;
        if (gdk) {
          GdkRectangle r;
          // Frame extents include the decorations. With no GdkWindow the size stays 0x0.
          gdk_window_get_frame_extents(gdk, &r);
          width = r.width;
          height = r.height;
        }
        return reply(size(width * scale, height * scale)), true;
      }
    }
    reply(std::unexpected(Value(unavailable_shell_command)));
    return true;
  }

  // ---- file drops ----------------------------------------------------------------------------

  static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

  // Drags from other programs that offer file URIs; in-page drags stay with WebKit.
  static bool outside_file_drag(GdkDragContext* context) {
    // A drag whose source widget lives in this process is an in-page drag, and it stays with
    // WebKit.
    if (gtk_drag_get_source_widget(context)) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
  }

  static Value position(int x, int y) {
    Value p = Value::object();
    p["x"] = x;
    p["y"] = y;
    return p;
  }

  // The first motion of a new drag resets the state and requests the URI list. The enter event
  // goes out only when that data arrives, and later motions send drag-over only after it.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    if (!w || !outside_file_drag(context)) return FALSE;
    DragState& d = w->drag;
    if (d.leave_source) {  // the pointer came back before the leave went out
      g_source_remove(d.leave_source);
      d.leave_source = 0;
    }
    d.x = x;
    d.y = y;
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
    // Always answers with copy, whatever actions the source offers.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // Returning TRUE ends the signal emission, so WebKit's own handler never sees this drag's
    // motion.
    return TRUE;
  }

  struct LeaveJob {
    DesktopShell* self;
    ShellWindow* window;
  };

  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    if (!w || w->drag.context != context) return;
    // Keeps the leave from WebKit, which never saw this drag.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before every drop: wait a turn so a drop can cancel it.
    if (!w->drag.leave_source) {
      // The job is freed by the source's destroy notify, whether the idle callback runs or the
      // source is removed first.
      auto* job = new LeaveJob{self, w};
      w->drag.leave_source = g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer p) -> gboolean {
            auto* j = static_cast<LeaveJob*>(p);
            ShellWindow* win = j->window;
            // Clears the drag and sends drag-leave only if the page had already received an enter.
            bool entered = win->drag.entered;
            win->drag = DragState{};
            if (entered && win->alive) j->self->deliver_event(*win, "zova://drag-leave", Value(nullptr));
            return G_SOURCE_REMOVE;
          },
          job, [](gpointer p) { delete static_cast<LeaveJob*>(p); });
    }
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    if (!w || !outside_file_drag(context)) return FALSE;
    DragState& d = w->drag;
    if (d.leave_source) {
      g_source_remove(d.leave_source);
      d.leave_source = 0;
    }
    // A drop with no earlier motion for this drag starts from fresh state.
    if (d.context != context) {
      d = DragState{};
      d.context = context;
    }
    d.dropping = true;
    d.x = x;
    d.y = y;
    // The drop is completed in on_drag_data once the URI list arrives.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    ShellWindow* w = self->by_widget(widget);
    // Data for a drag this window is not tracking is left to WebKit.
    if (!w || w->drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
    gint length = data ? gtk_selection_data_get_length(data) : -1;
    // Missing or empty data gives an empty path list.
    if (bytes && length > 0) paths = dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), length));
    Value list = Value::array();
    for (auto& p : paths) list.push_back(p);
    DragState& d = w->drag;
    Value payload = Value::object();
    payload["paths"] = list;
    payload["position"] = position(d.x, d.y);
    // On a drop an enter goes out first if none did, so the page always sees enter before drop.
    // The state is then cleared and the drag finished as a success without deleting the source.
    if (d.dropping) {
      if (!d.entered) {
        Value enter = payload;
        self->deliver_event(*w, "zova://drag-enter", enter);
      }
      self->deliver_event(*w, "zova://drag-drop", payload);
      w->drag = DragState{};
      gtk_drag_finish(context, TRUE, FALSE, time);
    } else if (!d.entered) {
      d.entered = true;
      self->deliver_event(*w, "zova://drag-enter", payload);
    }
  }

  // ---- pickers -------------------------------------------------------------------------------

  struct PickerJob {
    std::shared_ptr<std::promise<launcher_lib::PickResult>> promise;
  };

  void open_picker(const launcher_lib::PickerRequest& request,
                   std::shared_ptr<std::promise<launcher_lib::PickResult>> promise) {
    bool folder = request.kind == launcher_lib::PickerRequest::Kind::folder;
    ShellWindow* parent = find(request.window);
    // The dialog is parented, and made modal, only over a visible window with the requested label.
    GtkWindow* parent_window =
        parent && gtk_widget_get_visible(parent->gtk) ? GTK_WINDOW(parent->gtk) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent_window,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (request.start_directory) gtk_file_chooser_set_current_folder(chooser, request.start_directory->c_str());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // GTK patterns are case-sensitive: "*.[zZ][iI][pP]" so GAME.ZIP shows as well.
        std::string pattern = "*.";
        for (unsigned char c : ext) {
          if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(g_ascii_tolower(c));
            pattern += static_cast<char>(g_ascii_toupper(c));
            pattern += ']';
          } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
          } else {
            pattern += static_cast<char>(c);
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // Owned by the signal closure, whose destroy notify deletes the job when the handler is
    // disconnected or the dialog goes.
    auto* job = new PickerJob{std::move(promise)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* j = static_cast<PickerJob*>(data);
          // Cancel or close gives an empty optional. An accepted choice with no local path gives
          // the not_a_local_path error.
          launcher_lib::PickResult result = std::optional<std::filesystem::path>{};
          if (response == GTK_RESPONSE_ACCEPT) {
            GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
            gchar* path = file ? g_file_get_path(file) : nullptr;
            if (path) result = std::optional<std::filesystem::path>(std::filesystem::path(path));
            else result = std::unexpected(std::string(launcher_lib::not_a_local_path));
            g_free(path);
            if (file) g_object_unref(file);
          }
          // set_value wakes the thread blocked in pick, and the promise is released right after.
          j->promise->set_value(std::move(result));
          j->promise.reset();
          // Drops the reference taken when the dialog was created.
          g_object_unref(d);
        }),
        job, [](gpointer data, GClosure*) { delete static_cast<PickerJob*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent_window != nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- the X11 hot key -----------------------------------------------------------------------

  struct Hotkey {
    Display* display = nullptr;
    ::Window root = 0;
    int keycode = 0;
    // One mask for each Caps Lock and Num Lock variant, from hotkey_grab_masks.
    std::array<unsigned, 4> masks{};
  };

  // Grabs Ctrl+Shift+F12 on the root window (with Caps/Num Lock variants). All or nothing.
  bool grab_hotkey() {
    GdkDisplay* gdk_display = gdk_display_get_default();
    // Only an X11 display allows the root-window grab; other backends grab nothing.
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
    Hotkey hk;
    hk.display = gdk_x11_display_get_xdisplay(gdk_display);
    hk.root = gdk_x11_get_default_root_xwindow();
    hk.keycode = XKeysymToKeycode(hk.display, XK_F12);
    if (hk.keycode == 0) return false;
    unsigned numlock = 0;
    if (XModifierKeymap* map = XGetModifierMapping(hk.display)) {
      // Locates the modifier bit that Num Lock occupies, so the grab masks can include it.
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
    // The filter on the root window receives the grabbed key events.
    hotkey_ = hk;
    gdk_window_add_filter(gdk_get_default_root_window(), &DesktopShell::hotkey_filter, this);
    return true;
  }

  static GdkFilterReturn hotkey_filter(GdkXEvent* native, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    auto* e = static_cast<XEvent*>(native);
    // Only the keycode is compared. Other events pass on to the toolkit, while a match is removed
    // so the toolkit never sees it.
    if ((e->type != KeyPress && e->type != KeyRelease) || static_cast<int>(e->xkey.keycode) != self->hotkey_.keycode)
      return GDK_FILTER_CONTINUE;
    self->hotkey_handler(e->type == KeyPress);
    return GDK_FILTER_REMOVE;
  }

  void hotkey_handler(bool pressed) {
    // The observer sees both press and release; what follows reacts only to a press while the
    // overlay is active.
    if (options_.hotkey_observer) options_.hotkey_observer(pressed);
    if (!pressed || !launcher_lib::game_overlay::active(app_)) return;
    // The overlay module's toggle runs here as a task once the overlay window exists.
  }

  // ---- the tray ------------------------------------------------------------------------------

  static GdkPixbuf* decode_png(const std::string& png) {
    // Returns a new reference, or null. The loader is closed even after a failed write.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The pixbuf belongs to the loader, so it is referenced before the loader is released.
      if (pixbuf) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  std::expected<void, std::string> register_tray() {
    GtkWidget* open_item = gtk_menu_item_new_with_label("Open ZOVA Launcher");
    GtkWidget* quit_item = gtk_menu_item_new_with_label("Quit ZOVA");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    g_signal_connect(open_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) {
                       static_cast<DesktopShell*>(s)->tray_menu_handler("tray-open");
                     }),
                     this);
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) {
                       static_cast<DesktopShell*>(s)->tray_menu_handler("tray-quit");
                     }),
                     this);
    // Hidden items are not exported over the bus.
    gtk_widget_show_all(menu);
    // Every failure after this point destroys the menu; on success the menu is handed to the
    // indicator.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      gtk_widget_destroy(menu);
      return std::unexpected(std::move(text));
    };

    auto png = assets::lookup(assets::icon_files(), "/128x128.png");
    if (!png) return fail("the tray icon is missing from the program");
    GdkPixbuf* icon = decode_png(*png);
    if (!icon) return fail("the tray icon is not a valid PNG picture");
    // Decoded only to check that the icon is valid; the file written below is the original PNG
    // data.
    g_object_unref(icon);

    auto indicator = load_indicator();
    if (!indicator) return fail(indicator.error());

    GError* error = nullptr;
    // The indicator gets this folder as its icon theme path and the icon name zova-tray, which
    // matches the file written here.
    gchar* folder = g_dir_make_tmp("zova-tray-XXXXXX", &error);
    if (!folder) return fail("could not create the tray icon folder: " + error_text(error));
    // Set before the file is written, so finish_process removes the folder even when writing
    // fails.
    tray_folder = folder;
    g_free(folder);
    std::string icon_path = tray_folder + "/zova-tray.png";
    if (!g_file_set_contents(icon_path.c_str(), png->data(), static_cast<gssize>(png->size()), &error))
      return fail("could not write the tray icon: " + error_text(error));

    // The indicator talks to the watcher over the shared session connection; when it is built
    // before that connection exists it may never register (a race inside the library). So the
    // connection is made first, without blocking the main thread on a slow bus.
    auto* job = new TrayJob{*indicator, GTK_MENU(menu), this};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* result, gpointer data) {
                // The job is freed when the callback returns, on every path.
                std::unique_ptr<TrayJob> j(static_cast<TrayJob*>(data));
                GError* error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &error);
                if (error) g_error_free(error);  // the library then shows the icon its own way
                GObject* tray = j->indicator.create("zova", "zova-tray", 0 /* application status */);
                if (!tray) {
                  std::fprintf(stderr, "ZOVA system tray unavailable: the tray icon could not be created\n");
                  return;
                }
                j->indicator.set_icon_theme_path(tray, tray_folder.c_str());
                j->indicator.set_title(tray, product_name);
                j->indicator.set_menu(tray, j->menu);
                j->indicator.set_status(tray, 1 /* active */);
                j->shell->tray_ = tray;  // kept until the process ends, as is the bus
                (void)bus;
              },
              job);

    // The close listener is added before the indicator exists. main_close_handler asks the bus
    // itself whether a tray host is present.
    if (ShellWindow* main = find("main")) {
      main->close_listeners.push_back([this] { return main_close_handler(); });
    }
    return {};
  }

  struct TrayJob {
    Indicator indicator;
    GtkMenu* menu;
    DesktopShell* shell;
  };

  void tray_menu_handler(std::string_view id) {
    if (id == "tray-open") {
      ShellWindow* main = find("main");
      if (!main) return;
      GtkWindow* win = GTK_WINDOW(main->gtk);
      gtk_widget_show(main->gtk);
      gtk_window_deiconify(win);
      GdkWindow* gdk = gtk_widget_get_window(main->gtk);
      // Under X11 the window is presented with the X server's current time as its event time;
      // other backends use the toolkit's plain present.
      if (gdk && GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(win, gdk_x11_get_server_time(gdk));
      else gtk_window_present(win);
    } else if (id == "tray-quit") {
      // exit_app runs on the main thread here, so the process exits at once.
      exit_app(0);
    }
  }

  // Close-to-tray: refuse the close, report the window hidden, then ask the bus in a task.
  bool main_close_handler() {
    // Reports main hidden at once. The bus query runs on a task, so the main thread is not blocked
    // for up to 500 ms; with a tray host main is hidden, otherwise destroyed, which lets
    // on_destroy end the program when it was the last window.
    report_window_activity(app_, false, false);
    support::start_task([this] {
      bool available = tray_is_available();
      support::post_to_main([this, available] {
        ShellWindow* main = find("main");
        if (!main) return;
        if (available) gtk_widget_hide(main->gtk);
        else gtk_widget_destroy(main->gtk);
      });
    });
    // Returning true refuses the close that started this.
    return true;
  }

 public:
  // Set by run. on_message reads it, because its own user data is the window.
  static inline DesktopShell* instance = nullptr;

 private:
  App& app_;
  Context context_;
  RunOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;  // creation order; entries stay after destroy
  // Guards live_labels_ only.
  std::mutex labels_mutex_;
  // Labels of alive windows, kept for has_window on other threads.
  std::vector<std::string> live_labels_;
  std::vector<launcher_lib::WindowHook> hooks_;
  std::uint64_t listen_ids_ = 0;
  // Read and written only in on_message on the main thread.
  bool first_message_seen_ = false;
  Hotkey hotkey_;
  // Held for the life of the process.
  GObject* tray_ = nullptr;
};

// ---- the context thread ----------------------------------------------------------------------

struct ContextJob {
  std::optional<Context> context;
  std::string error;
};

// Runs on the context thread and fills either context or error. The front end must contain
// /index.html, because the main window loads it.
void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  auto grants = parse_grants(permissions_json);
  if (!grants) {
    job->error = "the permission data is invalid: " + grants.error();
    return nullptr;
  }
  if (assets::web_files().empty() || !assets::lookup(assets::web_files(), "/index.html")) {
    job->error = "the embedded front end has no /index.html";
    return nullptr;
  }
  // Also builds the static URL pattern list here, before the toolkit starts.
  job->context = Context{std::move(*grants), builtin_url_patterns()};
  return nullptr;
}

}  // namespace

void run(RunOptions options) {
  // 1. The context, built on its own thread with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  // A failed thread creation exits with 101, as do the other start-up failures below.
  if (int rc = pthread_create(&thread, &attr, &build_context, &job); rc != 0) {
    std::fprintf(stderr, "ZOVA unable to create thread with 8MiB stack: %s\n", support::os_error_text(rc).c_str());
    finish_process(101);
  }
  pthread_attr_destroy(&attr);
  // Joined before job is read, so the thread's writes are complete when they are used.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "ZOVA failed to create the generated context: %s\n", job.error.c_str());
    finish_process(101);
  }

  // 2. The program name, under Wayland only (an empty WAYLAND_DISPLAY counts).
  static App app;
  app.env = support::Environment::from_process();
  running_app = &app;
  if (app.env.get("WAYLAND_DISPLAY")) g_set_prgname(app_identifier);

  // 3. The toolkit. Nothing has been created on disk before this point.
  static char program[] = "zova-launcher";
  // GTK gets a fixed one-entry argv, so the process's real arguments never reach the toolkit's
  // option parsing.
  static char* argv_storage[] = {program, nullptr};
  int argc = 1;
  char** argv = argv_storage;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building ZOVA Launcher: failed to initialize GTK: the display cannot be opened\n");
    finish_process(101);
  }

  // 4. Assembly: the main thread, the host, the web context, "main", the set-up step.
  static GtkMainThread main_thread;
  // Installed before the shell exists, because the shell's methods post to and check the main
  // thread.
  support::set_main_thread(&main_thread);
  // Statics outlive gtk_main. finish_process leaves through _exit, so their destructors never run.
  static DesktopShell shell(app, std::move(*job.context), std::move(options));
  DesktopShell::instance = &shell;
  app.host = &shell;
  shell.add_window_hook([](std::string_view label, const launcher_lib::WindowEvent& e) {
    presence_window_hook(app, label, e);
  });
  // The web context must exist before create_main_window builds a view on it, and setup looks for
  // main, so it follows.
  shell.create_web_context();
  shell.set_default_icon();
  shell.create_main_window();
  shell.setup();
  shell.ready();

  // Runs until the loop quits; every other exit goes through finish_process.
  gtk_main();
  finish_process(0);
}

}  // namespace launcher_shell

namespace launcher_lib {
// Runs the shell with default options and no test hooks.
void run() { launcher_shell::run({}); }
}  // namespace launcher_lib
