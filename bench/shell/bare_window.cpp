// bench-bare-window: the floor for the start-up and memory benchmark. One GtkWindow with one
// WebKitWebView that loads a tiny page from a custom scheme and posts one message.
//
// Prints {"first_message_ns": n} (CLOCK_MONOTONIC) when the message arrives, then, after
// ZOVA_BENCH_SETTLE_MS (default 3000), {"processes", "pss_kib", "hwm_kib"} of itself and its
// children, and exits.
#include <dirent.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body><p>floor</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready')</script></body></html>";

long kib(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  long total = 0;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + std::string(key).size());
  return total;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream s(stat.substr(close + 2));
  char state;
  int ppid = -1;
  s >> state >> ppid;
  return ppid;
}

gboolean report_memory(gpointer) {
  // This process and all its descendants (the web process may sit below a sandbox launcher).
  std::vector<std::pair<int, int>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid > 0) all.emplace_back(pid, parent_of(pid));
    }
    ::closedir(d);
  }
  std::vector<int> pids{static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < pids.size(); ++i)
    for (auto [pid, parent] : all)
      if (parent == pids[i]) pids.push_back(pid);
  long pss = 0, hwm = 0;
  for (int pid : pids) {
    pss += kib(pid, "smaps_rollup", "Pss:");
    hwm += kib(pid, "status", "VmHWM:");
  }
  std::printf("{\"processes\":%zu,\"pss_kib\":%ld,\"hwm_kib\":%ld}\n", pids.size(), pss, hwm);
  std::fflush(stdout);
  ::_exit(0);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool seen = false;
  if (seen) return;
  seen = true;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::printf("{\"first_message_ns\":%lld}\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  std::fflush(stdout);
  const char* settle = std::getenv("ZOVA_BENCH_SETTLE_MS");
  g_timeout_add(settle ? std::atoi(settle) : 3000, report_memory, nullptr);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "zova", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zova://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
