// The program's start: the generated context on its own thread, the toolkit, the main thread's
// queue, the web context and its zova scheme, the main window and the set-up step; and the exit.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "discord_presence.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "shell_permissions_data.hpp"
#include "storage.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tasks.hpp"

#include <glib-unix.h>
// After the headers above: Xlib's macros must not reach them.
#include <gdk/gdkx.h>

namespace launcher_shell {

namespace support = launcher_lib::support;

std::string tray_folder;
bool session_bus_usable = true;

namespace {

App* running_app = nullptr;  // set once the program's state exists; main thread

}  // namespace

namespace {

// What every end of the process leaves tidy: no staged archive, no tray icon folder, flushed
// output.
void exit_clean_up() {
  if (running_app) launcher_lib::stop(*running_app);
  if (!tray_folder.empty()) {
    std::string icon = tray_folder + "/zova-tray.png";
    ::unlink(icon.c_str());
    ::rmdir(tray_folder.c_str());
    tray_folder.clear();
  }
  // Only the output streams: fflush(nullptr) would also wait for the lock of an input stream
  // that another thread is blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
}

// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) end the program in order on
// the main thread; it then dies of that signal, as its parent expects.
gboolean on_end_signal(gpointer signal_number) {
  int sig = GPOINTER_TO_INT(signal_number);
  exit_clean_up();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The X server went away (a logout): the toolkit would end the process at once. Tidy up first.
int on_display_lost(Display*) {
  std::fprintf(stderr, "ZOVA Launcher lost its connection to the display\n");
  exit_clean_up();
  ::_exit(1);
}

// Without a session bus in the environment (no address, no bus socket in the runtime folder), GIO
// would start one the first time the toolkit, the web engine or the tray asks for it: X11
// autolaunch runs dbus-launch, which leaves a session bus bound to the display, and that bus
// then activates the accessibility bus; all of them outlive the program. An address GIO refuses
// ("disabled:") starts nothing, for this process and the engine's; the programs it starts get the
// user's environment back.
void disable_bus_autolaunch() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  }
  support::set_own_variable("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

// A session bus that takes the connection and then never answers would hold the window back for
// good: the toolkit connects to it without a time limit while the web view is built (drag and
// drop asks for the document portal). A bus that has not finished its greeting within the
// start-up's limit counts as no bus for this process, as above; the programs it starts still get
// the user's address, and the overlay shortcut answers through its own limits.
//
// Answers whether the process has a session bus: false also for one that refused the connection,
// whose address stays (the overlay shortcut's calls try it again).
bool leave_a_silent_bus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address && std::string_view(address) == "disabled:")
    return false;
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  timer.join();
  bool silent = !bus && g_cancellable_is_cancelled(cancellable);
  g_object_unref(cancellable);
  if (bus) {
    // The toolkit and the engine share this connection; a bus that goes away later must not end
    // the program. Kept for the life of the process: dropped, it would go, and the next user
    // would get a new one that ends the program with the bus.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  if (error) g_error_free(error);
  if (!silent) return bus != nullptr;
  std::fprintf(stderr, "ZOVA Launcher: the session bus did not answer; going on without it\n");
  support::set_own_variable("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  return false;
}

// Whether an accessibility bus is known without the session bus: by its address in the
// environment, or by the property its launcher puts on the X root window.
bool accessibility_bus_known() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool known = false;
  if (Atom property = XInternAtom(display, "AT_SPI_BUS", True); property != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &items, &left, &value) == Success)
      known = type != None && items > 0;
    if (value) XFree(value);
  }
  XCloseDisplay(display);
  return known;
}

// Without a session bus the web engine would still hand its sandboxed page processes a proxy of
// the address it finds (the engine proxies any address, ours included), and two users of that
// sandbox would complain on the error stream each time a page process starts: GIO's power-profile
// monitor, which inside the sandbox asks the desktop portal through that proxy (the proxy then
// reports that it cannot reach the bus), and the engine's accessibility, which looks for its bus
// at a place in the sandbox that only a reachable accessibility bus fills. The monitor takes its
// system-bus form instead, which the sandbox cannot reach either and which fails without a word
// (outside the sandbox GIO picks that form anyway); the engine is told that there is no
// accessibility bus, unless one is known without the session bus. A value the user set stays.
void quiet_the_engine_without_a_bus() {
  if (!std::getenv("GIO_USE_POWER_PROFILE_MONITOR")) support::set_own_variable("GIO_USE_POWER_PROFILE_MONITOR", "dbus");
  if (!std::getenv("WEBKIT_A11Y_BUS_ADDRESS") && !accessibility_bus_known())
    support::set_own_variable("WEBKIT_A11Y_BUS_ADDRESS", "");
}

// The clean-up of an orderly exit, then the new program in place of this one. When it cannot
// start, the process ends: the update is installed, and the next start runs it.
[[noreturn]] void restart_process(const std::filesystem::path& executable) {
  exit_clean_up();
  std::string error = "ZOVA restart failed: " + support::exec_in_place(executable) + "\n";
  (void)support::write_all(STDERR_FILENO, error);
  ::_exit(0);
}

// The web process compiles the page's scripts with JavaScriptCore's interpreter and baseline
// compiler only: the optimising tiers (DFG, and FTL above it) held some 8-13 MiB of compiled code
// and compiler state after start-up and took a core beside the page while it started, for pages
// that run short event handlers, not long numeric loops. The engine reads its options from the
// environment of the web process, which inherits ours. Left alone when the user set it.
void limit_script_tiers() {
  if (std::getenv("JSC_useDFGJIT")) return;
  support::set_own_variable("JSC_useDFGJIT", "false");
}

}  // namespace

void finish_process(int code) {
  exit_clean_up();
  ::_exit(code);
}
namespace {

// ---- the main thread: one ordered queue drained from an idle source --------------------------

class GtkMainThread final : public support::MainThread {
 public:
  GtkMainThread() : owner_(std::this_thread::get_id()) {}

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
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkMainThread*>(self_ptr);
    // Run what is queued now; later arrivals wait for the next turn so input and drawing go on.
    std::size_t budget;
    {
      std::lock_guard lock(self->mutex_);
      budget = self->queue_.size();
    }
    for (; budget > 0; --budget) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) break;
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      job();
    }
    std::lock_guard lock(self->mutex_);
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
// ---- the context thread ----------------------------------------------------------------------

struct ContextJob {
  std::optional<Context> context;
  std::string error;
};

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
  job->context = Context{std::move(*grants), builtin_url_patterns()};
  return nullptr;
}

}  // namespace

void DesktopShell::exit_app(int code) {
  if (support::main_thread().is_current()) finish_process(code);
  support::post_to_main([code] { finish_process(code); });
}

std::expected<void, std::string> DesktopShell::restart_app(const std::filesystem::path& executable) {
  if (support::main_thread().is_current()) restart_process(executable);
  // After everything queued for the pages so far, the command's answer included.
  support::post_to_main([executable] { restart_process(executable); });
  return {};
}

// ---- start-up ------------------------------------------------------------------------------

// The web context with the scheme and persistent web-view data, after the toolkit started.
void DesktopShell::create_web_context() {
  std::string data_dir, cache_dir;
  if (auto data = launcher_lib::storage::app_data(app_.env)) data_dir = (*data / "webview").string();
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
  webkit_web_context_register_uri_scheme(web_context_, "zova", &DesktopShell::on_scheme_request, this, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(&DesktopShell::on_download_started), nullptr);
}

void DesktopShell::set_default_icon() {
  if (auto png = assets::lookup(assets::icon_files(), "/32x32.png")) {
    if (GdkPixbuf* icon = decode_png(*png)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
}

void DesktopShell::create_main_window() {
  launcher_lib::WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = product_name;
  o.width = 1360;
  o.height = 860;
  o.min_width = 720;
  o.min_height = 520;
  if (auto r = build_window(o); !r)
    std::fprintf(stderr, "ZOVA could not create the main window: %s\n", r.error().c_str());
}

// The set-up step (in the core's order), with the steps that need the windows.
void DesktopShell::setup() {
  launcher_lib::WindowSteps steps;
  steps.follow_main_window = [this] {
    if (auto* main = find("main")) {
      auto st = state_of(*main);
      bool visible = st.visible && !st.minimized;
      launcher_lib::discord_presence::window_activity(app_, visible, visible && st.focused);
      g_signal_connect(main->gtk, "window-state-event", G_CALLBACK(&DesktopShell::on_window_state), this);
    }
  };
  steps.bind_hotkey = [this]() -> std::optional<std::string> {
    if (grab_hotkey()) return std::string(hotkey_text);
    return std::nullopt;
  };
  // The tray, and close-to-tray only when the tray exists.
  steps.build_tray = [this] {
    if (auto r = register_tray(); !r) std::fprintf(stderr, "ZOVA system tray unavailable: %s\n", r.error().c_str());
  };
  launcher_lib::start(app_, steps);
}

void DesktopShell::ready() {
  if (options_.on_ready) options_.on_ready(*this);
}

// ---- the scheme ----------------------------------------------------------------------------

void DesktopShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<DesktopShell*>(self_ptr);
  if (!std::exchange(self->first_file_request_seen_, true) && self->options_.on_first_file_request)
    self->options_.on_first_file_request();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto response = assets::answer(assets::web_files(), uri ? uri : "");
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The page is not part of ZOVA Launcher.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = response->body.size();
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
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

void run(RunOptions options) {
  // 0. Before any thread of ours exists (the environment is changed here). The bus check comes
  // last, but for what depends on its answer: its connection starts GIO's own worker thread.
  disable_bus_autolaunch();
  limit_script_tiers();
  session_bus_usable = leave_a_silent_bus();
  if (!session_bus_usable) quiet_the_engine_without_a_bus();

  // 1. The context, built on its own thread with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, &build_context, &job); rc != 0) {
    std::fprintf(stderr, "ZOVA unable to create thread with 8MiB stack: %s\n", support::os_error_text(rc).c_str());
    finish_process(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "ZOVA failed to create the generated context: %s\n", job.error.c_str());
    finish_process(101);
  }

  // 2. The program name, under Wayland only (an empty WAYLAND_DISPLAY counts).
  static App app;
  // Games get the environment as the user gave it.
  app.env = support::Environment::from_user();
  running_app = &app;
  if (app.env.get("WAYLAND_DISPLAY")) g_set_prgname(app_identifier);

  // 3. The toolkit. Nothing has been created on disk before this point.
  static char program[] = "zova-launcher";
  static char* argv_storage[] = {program, nullptr};
  int argc = 1;
  char** argv = argv_storage;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "error while building ZOVA Launcher: failed to initialize GTK: the display cannot be opened\n");
    finish_process(101);
  }

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &on_end_signal, GINT_TO_POINTER(sig));
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&on_display_lost);

  // 4. Assembly: the main thread, the host, the web context, "main", the set-up step.
  static GtkMainThread main_thread;
  support::set_main_thread(&main_thread);
  static DesktopShell shell(app, std::move(*job.context), std::move(options));
  DesktopShell::instance = &shell;
  app.host = &shell;
  shell.add_window_hook([](std::string_view label, const launcher_lib::WindowEvent& e) {
    launcher_lib::discord_presence::window_event(app, label, e);
  });
  shell.create_web_context();
  shell.watch_grab_focus();
  shell.set_default_icon();
  shell.create_main_window();
  shell.setup();
  shell.ready();

  gtk_main();
  finish_process(0);
}

}  // namespace launcher_shell

namespace launcher_lib {
void run() { launcher_shell::run({}); }
}  // namespace launcher_lib