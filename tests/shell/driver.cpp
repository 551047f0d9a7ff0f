// zova-launcher-test: the real program with a test driver, built for the tests and benchmarks
// only (never shipped).
//
// stdin, one JSON object a line, each with an "id":
//   {"eval": body, "window": label}   runs an async JS function body in the page; answers its value
//   {"open": label, "url": page}      builds a window with that label
//   {"close": label}                  sends the window a close request
//   {"state": label}                  {"exists", "visible", "minimized", "focused"}
//   {"emit": name, "payload": v[, "window": label]}
//   {"memory": true}                  summed Pss, Pss_Anon and VmHWM (KiB) of this process and its
//                                     descendants
//   {"fake_game": id}                 puts a game (no process) into the running list
//   {"end_fake_game": id}             takes it out again and tells the pages
//   {"snapshot": png, "title": t}     writes the visible page of the window titled t (default the
//                                     main window) to a PNG file; answers {"width", "height"}
//   {"resize": [w, h], "title": t}    asks that window for a new size
//   {"identity_error": true}          the failure text of the desktop identity set-up, or null
// stdout, one JSON object a line: {"id", "ok"} / {"id", "err"}, and unsolicited
//   {"ready": true} when the main page has loaded, {"hotkey": "press"|"release"},
//   with ZOVA_BENCH_T0_NS set, the start-up marks (CLOCK_MONOTONIC): {"main_ns": n} when main()
//   starts, {"page_requested_ns": n} at the page's first request for a file of the front end,
//   {"first_message_ns": n} at the first bridge message, {"first_reply_ns": n} once the answer to the first own command
//   has been handed to the page, {"library_painted_ns": n} at the first frame that shows a game card,
//   {"context_menu": [action, ...]} for every context menu of a web view (what its menu keeps).
// The launcher update reaches a test host through ZOVA_TEST_UPDATE_ENDPOINT, _PUBKEY, _CA_FILE,
// _VERSION, _CHECK_TIMEOUT_MS and _DOWNLOAD_TIMEOUT_MS (the updater's reader of test settings).
// Own test commands (called by pages): "zova_test_reject" {error} rejects with that value;
// "zova_test_channel" {channel, count} sends 0..count-1 on the channel from a task;
// "zova_test_raw" {text} answers that text as an answer already written as JSON.
#include <dirent.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "game_overlay.hpp"
#include "process_memory.hpp"
#include "shell/shell.hpp"
#include "support/tasks.hpp"

namespace {

using launcher_lib::json::Value;
namespace support = launcher_lib::support;

std::mutex out_mutex;
launcher_shell::Shell* g_shell = nullptr;

void print(const Value& v) {
  auto text = launcher_lib::json::dump(v);
  if (!text) return;
  std::lock_guard lock(out_mutex);
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const Value& id, std::expected<Value, std::string> result) {
  Value v = Value::object();
  v["id"] = id;
  if (result) v["ok"] = std::move(*result);
  else v["err"] = result.error();
  print(v);
}

Value memory() {
  auto m = zova_bench::process_tree_memory();
  Value v = Value::object();
  v["processes"] = m.processes;
  v["pss_kib"] = m.pss_kib;
  v["pss_anon_kib"] = m.pss_anon_kib;
  v["hwm_kib"] = m.hwm_kib;
  return v;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The top-level window titled `title` that holds a web view (screenshot tests only).
GtkWindow* window_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child)) found = w;
  }
  g_list_free(all);
  return found;
}

struct Snapshot {
  Value id;
  std::string path;
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> job(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    answer(job->id, std::unexpected(std::string(error ? error->message : "no snapshot")));
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t written = cairo_surface_write_to_png(surface, job->path.c_str());
  Value size{{"width", cairo_image_surface_get_width(surface)}, {"height", cairo_image_surface_get_height(surface)}};
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) answer(job->id, std::unexpected(std::string(cairo_status_to_string(written))));
  else answer(job->id, size);
}

void handle(launcher_shell::Shell& shell, Value request) {
  Value id = request.contains("id") ? request["id"] : Value(nullptr);
  auto text = [&](const char* key) -> std::string {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (request.contains("eval")) {
    shell.run_script(text("window").empty() ? "main" : text("window"), text("eval"),
                     [id](std::expected<Value, std::string> r) { answer(id, std::move(r)); });
  } else if (request.contains("open")) {
    auto r = shell.open_test_window(text("open"), text("url").empty() ? "index.html" : text("url"));
    answer(id, r ? std::expected<Value, std::string>(Value(nullptr)) : std::unexpected(r.error()));
  } else if (request.contains("close")) {
    auto r = shell.request_close(text("close"));
    answer(id, r ? std::expected<Value, std::string>(Value(nullptr)) : std::unexpected(r.error()));
  } else if (request.contains("state")) {
    Value v = Value::object();
    v["exists"] = shell.window_exists(text("state"));
    if (auto s = shell.app().host->window_state(text("state"))) {
      v["visible"] = s->visible;
      v["minimized"] = s->minimized;
      v["focused"] = s->focused;
    }
    answer(id, v);
  } else if (request.contains("emit")) {
    Value payload = request.contains("payload") ? request["payload"] : Value(nullptr);
    if (text("window").empty()) shell.app().host->emit(text("emit"), payload);
    else shell.app().host->emit_to(text("window"), text("emit"), payload);
    answer(id, Value(nullptr));
  } else if (request.contains("fake_game")) {
    // A running game without a process, so the exit rule sees one.
    auto& overlay = shell.app().overlay;
    std::lock_guard lock(overlay.running_mutex);
    launcher_lib::game_overlay::RunningGame game;
    game.id = text("fake_game");
    game.title = "Fake game";
    overlay.running.push_back(std::move(game));
    answer(id, Value(nullptr));
  } else if (request.contains("end_fake_game")) {
    {
      auto& overlay = shell.app().overlay;
      std::lock_guard lock(overlay.running_mutex);
      std::erase_if(overlay.running, [&](const auto& game) { return game.id == text("end_fake_game"); });
    }
    launcher_lib::game_overlay::notify(shell.app());
    answer(id, Value(nullptr));
  } else if (request.contains("snapshot") || request.contains("resize")) {
    GtkWindow* window = window_titled(text("title").empty() ? "ZOVA Launcher" : text("title"));
    if (!window) return answer(id, std::unexpected(std::string("no such window")));
    if (request.contains("resize")) {
      gtk_window_resize(window, request["resize"][0].get<int>(), request["resize"][1].get<int>());
      return answer(id, Value(nullptr));
    }
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &snapshot_done,
                                 new Snapshot{id, text("snapshot")});
  } else if (request.contains("identity_error")) {
    auto& overlay = shell.app().overlay;
    std::lock_guard lock(overlay.identity_error_mutex);
    answer(id, overlay.identity_error ? Value(*overlay.identity_error) : Value(nullptr));
  } else if (request.contains("memory")) {
    answer(id, memory());
  } else {
    answer(id, std::unexpected(std::string("unknown driver request")));
  }
}

}  // namespace

int main() {
  launcher_shell::RunOptions options;
  options.on_ready = [](launcher_shell::Shell& shell) {
    g_shell = &shell;
    shell.app().updater.apply_test_settings(shell.app().env, "ZOVA_TEST_UPDATE_");
    std::thread([&shell] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto parsed = launcher_lib::json::parse(line);
        if (!parsed || !parsed->is_object()) continue;
        support::post_to_main([&shell, request = std::move(*parsed)]() mutable { handle(shell, std::move(request)); });
      }
    }).detach();
  };
  options.on_main_loaded = [] {
    if (std::getenv("ZOVA_BENCH_T0_NS")) print(Value{{"main_loaded_ns", monotonic_ns()}});
    print(Value{{"ready", true}});
  };
  if (std::getenv("ZOVA_BENCH_T0_NS")) print(Value{{"main_ns", monotonic_ns()}});
  static const bool bench_marks = std::getenv("ZOVA_BENCH_T0_NS") != nullptr;
  options.on_first_file_request = [] {
    if (bench_marks) print(Value{{"page_requested_ns", monotonic_ns()}});
  };
  options.on_first_message = [] {
    if (!bench_marks) return;
    print(Value{{"first_message_ns", monotonic_ns()}});
    // The first frame after a game card exists in the page (the library painted).
    g_shell->run_script("main", R"(
      await new Promise((done) => {
        const painted = () => requestAnimationFrame(() => requestAnimationFrame(done));
        if (document.querySelector(".library-card")) return painted();
        const watch = new MutationObserver(() => {
          if (!document.querySelector(".library-card")) return;
          watch.disconnect();
          painted();
        });
        watch.observe(document, { childList: true, subtree: true });
      });
      return null;)",
                        [](std::expected<Value, std::string>) {
                          print(Value{{"library_painted_ns", monotonic_ns()}});
                        });
  };
  options.hotkey_observer = [](bool pressed) { print(Value{{"hotkey", pressed ? "press" : "release"}}); };
  options.context_menu_observer = [](const std::vector<std::string>& actions) {
    Value list = Value::array();
    for (const auto& a : actions) list.push_back(a);
    print(Value{{"context_menu", list}});
  };
  options.extra_command = [](launcher_lib::CommandCall& call) {
    static bool first_call = true;
    if (bench_marks && std::exchange(first_call, false)) {
      // The answer is handed to the page on the main thread: mark after what is queued there.
      call.resolve = [resolve = std::move(call.resolve)](launcher_lib::Answer a) {
        resolve(std::move(a));
        support::post_to_main([] { print(Value{{"first_reply_ns", monotonic_ns()}}); });
      };
    }
    const Value& args = call.args ? *call.args : Value();
    if (call.name == "zova_test_reject") {
      call.resolve(std::unexpected(args.is_object() && args.contains("error") ? args["error"] : Value(nullptr)));
      return true;
    }
    if (call.name == "zova_test_raw") {
      if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) return false;
      call.resolve(launcher_lib::json::raw_json(args["text"].get<std::string>()));
      return true;
    }
    if (call.name == "zova_test_channel") {
      if (!args.is_object() || !args.contains("channel") || !args["channel"].is_object()) return false;
      launcher_lib::Channel channel;
      channel.id = args["channel"].value("$channel", std::uint64_t{0});
      channel.window = call.window;
      int count = args.value("count", 0);
      support::start_task([channel, count, resolve = call.resolve] {
        launcher_lib::Host* host = g_shell->app().host;
        for (int i = 0; i < count; ++i) host->send(channel, Value{{"n", i}, {"text", "</script>\"'\u2028"}});
        resolve(Value(nullptr));
      });
      return true;
    }
    return false;
  };
  launcher_shell::run(std::move(options));
}
