// bench-bare-window: the floor for the start-up and memory benchmark. One GtkWindow with one
// WebKitWebView that loads a tiny page from a custom scheme and posts one message, with the web
// context the launcher uses: its sandbox, and its data and cache folders under the same
// XDG/HOME variables.
//
// Prints (CLOCK_MONOTONIC) {"main_ns": n} when main() starts, {"page_requested_ns": n} when the page
// is asked for and {"first_message_ns": n} when the message arrives, then, after
// ZOVA_BENCH_SETTLE_MS (default 3000), {"processes", "pss_kib", "pss_anon_kib", "hwm_kib"} of itself
// and its children, and exits.
#include <dirent.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "process_memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body><p>floor</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready')</script></body></html>";

void print_mark(const char* name) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::printf("{\"%s_ns\":%lld}\n", name, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
}

gboolean report_memory(gpointer) {
  auto m = zova_bench::process_tree_memory();
  std::printf("{\"processes\":%zu,\"pss_kib\":%ld,\"pss_anon_kib\":%ld,\"hwm_kib\":%ld}\n", m.processes, m.pss_kib,
              m.pss_anon_kib, m.hwm_kib);
  std::fflush(stdout);
  ::_exit(0);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool seen = false;
  if (seen) return;
  seen = true;
  print_mark("first_message");
  const char* settle = std::getenv("ZOVA_BENCH_SETTLE_MS");
  g_timeout_add(settle ? std::atoi(settle) : 3000, report_memory, nullptr);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  static bool requested = false;
  if (!std::exchange(requested, true)) print_mark("page_requested");
  GInputStream* stream = g_memory_input_stream_new_from_data(page, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

// "<base>/com.kemro.zova/webview", as the launcher places its web-view data and cache.
std::string webview_folder(const char* xdg, const char* fallback) {
  const char* base = std::getenv(xdg);
  std::string folder =
      base && *base == '/' ? base : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + fallback;
  return folder + "/com.kemro.zova/webview";
}

int main(int argc, char** argv) {
  print_mark("main");
  if (!gtk_init_check(&argc, &argv)) return 101;
  std::string data = webview_folder("XDG_DATA_HOME", "/.local/share");
  std::string cache = webview_folder("XDG_CACHE_HOME", "/.cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "zova", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zova://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
