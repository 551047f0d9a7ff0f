// The tray: the AppIndicator library loaded at run time, the icon and its menu, the query for a
// StatusNotifier host, and close-to-tray for "main".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <thread>

#include "discord_presence.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tasks.hpp"

namespace launcher_shell {

namespace support = launcher_lib::support;

namespace {

// ---- the tray library, loaded at run time ----------------------------------------------------

struct Indicator {
  using New = GObject* (*)(const char*, const char*, int);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetText = void (*)(GObject*, const char*);
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetText set_title = nullptr;
  SetText set_icon_theme_path = nullptr;
};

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
  const auto deadline = clock::now() + std::chrono::milliseconds(500);
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock lock(m);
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left > 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
          "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(left), cancellable, &error);
      if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) available = g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
      }
    }
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (error) g_error_free(error);
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  timer.join();
  g_object_unref(cancellable);
  return available;
}
// ---- the tray icon's folder --------------------------------------------------------------------

// A process's start time as a text (`process_start_time`); none when there is no such process.
// With the id it names one process run, also after the id was reused.
std::optional<std::string> process_start(const std::string& pid) {
  pid_t id = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
  if (ec != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  auto started = launcher_lib::support::process_start_time(id);
  if (!started) return std::nullopt;
  return std::to_string(*started);
}

constexpr std::string_view tray_folder_head = "zova-tray-";

// The folder's name before its six random characters: "zova-tray-<pid>-<start>-".
std::string tray_folder_prefix() {
  std::string pid = std::to_string(::getpid());
  return std::string(tray_folder_head) + pid + "-" + process_start(pid).value_or("0") + "-";
}

// Removes the tray folders that processes which no longer run left in `tmp` (killed, or ended
// with their display): folders of this user named after a process run that is gone, holding
// nothing but the icon. Anything else there is left alone.
void remove_stale_tray_folders(const std::string& tmp) {
  auto names = launcher_lib::support::folder_entries(tmp);
  if (!names) return;
  launcher_lib::support::Fd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  for (const auto& name : *names) {
    // zova-tray-<pid>-<start>-XXXXXX
    std::string_view rest(name);
    if (!rest.starts_with(tray_folder_head)) continue;
    rest.remove_prefix(tray_folder_head.size());
    auto dash1 = rest.find('-');
    auto dash2 = dash1 == std::string_view::npos ? dash1 : rest.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos || rest.size() != dash2 + 7) continue;
    // Both numbers whole, or the folder is not one of ours.
    std::string_view pid = rest.substr(0, dash1), start = rest.substr(dash1 + 1, dash2 - dash1 - 1);
    pid_t id = 0;
    std::uint64_t started = 0;
    auto read_id = std::from_chars(pid.data(), pid.data() + pid.size(), id);
    auto read_start = std::from_chars(start.data(), start.data() + start.size(), started);
    if (read_id.ec != std::errc() || read_id.ptr != pid.data() + pid.size() || read_start.ec != std::errc() ||
        read_start.ptr != start.data() + start.size())
      continue;
    if (launcher_lib::support::process_running(id, started)) continue;  // still running (a zombie has ended)
    launcher_lib::support::Fd folder(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid()) continue;
    ::unlinkat(folder.get(), "zova-tray.png", 0);
    ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);  // fails, and stays, when more is inside
  }
}

struct TrayJob {
  Indicator indicator;
  GtkMenu* menu;
  DesktopShell* shell;
};

}  // namespace

GdkPixbuf* DesktopShell::decode_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

std::expected<void, std::string> DesktopShell::register_tray() {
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
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    gtk_widget_destroy(menu);
    return std::unexpected(std::move(text));
  };

  auto png = assets::lookup(assets::icon_files(), "/128x128.png");
  if (!png) return fail("the tray icon is missing from the program");
  GdkPixbuf* icon = decode_png(*png);
  if (!icon) return fail("the tray icon is not a valid PNG picture");
  g_object_unref(icon);

  auto indicator = load_indicator();
  if (!indicator) return fail(indicator.error());

  GError* error = nullptr;
  remove_stale_tray_folders(g_get_tmp_dir());
  // The icon and its menu are offered to the tray host over the session bus. Without a bus the
  // library complains on the error stream (for the icon, and again for the menu), and closing the
  // window could never find a tray host to hide it in.
  if (!session_bus_usable) return fail("the session bus is not available");
  gchar* folder = g_dir_make_tmp((tray_folder_prefix() + "XXXXXX").c_str(), &error);
  if (!folder) return fail("could not create the tray icon folder: " + error_text(error));
  tray_folder = folder;
  g_free(folder);
  std::string icon_path = tray_folder + "/zova-tray.png";
  if (!g_file_set_contents(icon_path.c_str(), png->data(), static_cast<gssize>(png->size()), &error))
    return fail("could not write the tray icon: " + error_text(error));

  // The indicator talks to the watcher over the shared session connection; when it is built
  // before that connection exists it may never register (a race inside the library). So the
  // connection is made first, without blocking the main thread on a slow bus.
  auto* job = new TrayJob{*indicator, GTK_MENU(menu), this};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<TrayJob> j(static_cast<TrayJob*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (error) g_error_free(error);  // the library then shows the icon its own way
        GObject* tray = j->indicator.create("zova", "zova-tray", 0 /* application status */);
        if (!tray) {
          std::fprintf(stderr, "ZOVA system tray unavailable: the tray icon could not be created\n");
          return;
        }
        // The library looks for this folder in the icon theme's search path with a loop
        // that reads past the end of that list when the folder is missing from it (seen as
        // a crash under AddressSanitizer); with the folder already there it stops in time.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray_folder.c_str());
        j->indicator.set_icon_theme_path(tray, tray_folder.c_str());
        j->indicator.set_title(tray, product_name);
        j->indicator.set_menu(tray, j->menu);
        j->indicator.set_status(tray, 1 /* active */);
        DesktopShell* shell = j->shell;
        shell->tray_ = tray;  // kept until the process ends, as is the bus
        (void)bus;
        // Only now that the icon exists may closing the window hide it: without one
        // nothing could bring the window back, so it closes as usual.
        if (ShellWindow* main = shell->find("main"))
          main->close_listeners.push_back([shell] { return shell->main_close_handler(); });
      },
      job);
  return {};
}

void DesktopShell::tray_menu_handler(std::string_view id) {
  if (id == "tray-open") {
    if (show_window("main")) (void)focus_window("main");
  } else if (id == "tray-quit") {
    exit_app(0);
  }
}

// Close-to-tray: refuse the close, report the window hidden, then ask the bus in a task.
bool DesktopShell::main_close_handler() {
  launcher_lib::discord_presence::window_activity(app_, false, false);
  support::start_task([this] {
    bool available = tray_is_available();
    support::post_to_main([this, available] {
      ShellWindow* main = find("main");
      if (!main) return;
      if (available) gtk_widget_hide(main->gtk);
      else gtk_widget_destroy(main->gtk);
    });
  });
  return true;
}

}  // namespace launcher_shell
