// zova-headless: the real command table, states, stores and run time with no window.
//
// stdin, one JSON object a line:
//   {"id": any, "cmd": name, "args": {...}, "window": "main" (default) or "game-overlay"}
//   ("bytes": any value in place of "args" stands for a raw-bytes payload), or
//   {"wait": ms}, which pauses reading that long (answers and events keep flowing), or
//   {"waitFor": path}, which pauses reading until that file exists (a minute at most), or
//   {"mainWindow": {"visible": bool, "focused": bool}}, which reports the main window's state to
//   the Discord presence as the window would (no answer line; in order with the requests).
// stdout, one compact JSON object a line, flushed:
//   {"id": same, "ok": answer} or {"id": same, "err": failure} once per request when it completes;
//   {"event": name, "payload": value[, "window": label]} per event;
//   {"channel": n, "index": i, "payload": value} per channel message ({"$channel": n} in args);
//   {"picker": {"kind", "title", "startDirectory", "filters"}} when a picker opens.
// A line that is not a request answers {"id": its id or null, "err": text} and reading goes on.
// Pickers take the next entry of the JSON array in ZOVA_HEADLESS_PICKS: a path, null (cancel), or
// {"uri": text} for an item given as a URI; an exhausted list cancels.
// At the end of input it waits for the requests in flight and for running games, then exits 0.
//   {"window": {"label", "url"[, "startupId"]}} when a window is built, {"closed": label} when one is closed.
// It behaves as if the window "main" exists. Diagnostics go to stderr only. It first runs the
// program's set-up step without the window steps: the Discord task, the stored Rich Presence
// switch (when the data folder holds settings.json) and, when WAYLAND_DISPLAY is set (even
// empty), the desktop identity.
// The launcher update reaches a test server through ZOVA_HEADLESS_UPDATE_ENDPOINT, _PUBKEY,
// _CA_FILE (a CA bundle trusted instead of the system's), _VERSION (the running version),
// _CHECK_TIMEOUT_MS and _DOWNLOAD_TIMEOUT_MS; only this test program reads them. After an
// installed update it writes the answer line, then runs the new file in its place ($APPIMAGE).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discord_presence.hpp"
#include "game_overlay.hpp"
#include "lib.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/tasks.hpp"

namespace {

using launcher_lib::json::Value;

// The one writer of stdout: one line per message, whole lines only.
class Writer {
 public:
  void line(const Value& v) {
    auto text = launcher_lib::json::dump(v);
    if (!text) {
      std::fprintf(stderr, "ZOVA headless could not write a message: %s\n", text.error().c_str());
      return;
    }
    write(std::move(*text));
  }
  // Writes one line of already written JSON text.
  void write(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  // Ends the process between two lines.
  [[noreturn]] void exit_now(int code) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  // Runs another program in place of this one between two lines; ends the process when it cannot.
  [[noreturn]] void exec_now(const std::filesystem::path& program) {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string error = "ZOVA restart failed: " + launcher_lib::support::exec_in_place(program) + "\n";
    (void)!::write(STDERR_FILENO, error.data(), error.size());
    ::_exit(0);
  }

 private:
  std::mutex mutex_;
};

// The main thread of zova-headless: one FIFO of jobs, as the GTK main loop is in the program.
class MainLoop final : public launcher_lib::support::MainThread {
 public:
  void post(std::function<void()> f) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  bool is_current() const override { return std::this_thread::get_id() == owner_; }

  // Runs jobs until `done()` holds with an empty queue; re-checks at least every 50 ms.
  void run(const std::function<bool()>& done) {
    owner_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
      lock.unlock();
      bool finished = done();
      lock.lock();
      if (finished && queue_.empty()) return;
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue_.empty(); });
    }
  }

  void wake() { cv_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id owner_;
};

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class HeadlessHost final : public launcher_lib::Host {
 public:
  HeadlessHost(Writer& out, Value picks) : out_(out), picks_(std::move(picks)) {}

  void emit(std::string_view event, const Value& payload) override {
    Value v = Value::object();
    v["event"] = std::string(event);
    v["payload"] = payload;
    out_.line(v);
  }
  void emit_to(std::string_view window, std::string_view event, const Value& payload) override {
    Value v = Value::object();
    v["event"] = std::string(event);
    v["payload"] = payload;
    v["window"] = std::string(window);
    out_.line(v);
  }
  void send(const launcher_lib::Channel& channel, const Value& payload) override {
    Value v = Value::object();
    v["channel"] = channel.id;
    v["index"] = channel.next_index->fetch_add(1);
    v["payload"] = payload;
    out_.line(v);
  }
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest& request) override {
    using launcher_lib::PickResult;
    Value p = Value::object();
    p["kind"] = request.kind == launcher_lib::PickerRequest::Kind::file ? "file" : "folder";
    p["title"] = request.title;
    p["startDirectory"] = request.start_directory ? Value(request.start_directory->native()) : Value(nullptr);
    Value filters = Value::array();
    for (const auto& f : request.filters) {
      Value ext = Value::array();
      for (const auto& e : f.extensions) ext.push_back(e);
      Value filter = Value::object();
      filter["name"] = f.name;
      filter["extensions"] = std::move(ext);
      filters.push_back(std::move(filter));
    }
    p["filters"] = std::move(filters);
    Value line = Value::object();
    line["picker"] = std::move(p);
    // Picks are taken in the order the pickers open.
    std::lock_guard lock(mutex_);
    out_.line(line);
    if (next_pick_ >= picks_.size()) return std::optional<std::filesystem::path>{};
    const Value& answer = picks_[next_pick_++];
    if (answer.is_string()) return std::optional<std::filesystem::path>(answer.get<std::string>());
    if (const std::string* found = launcher_lib::json::typed_member<std::string>(answer, "uri")) {
      const std::string& uri = *found;
      constexpr std::string_view file_scheme = "file://";
      if (uri.starts_with(file_scheme) && uri.size() > file_scheme.size() && uri[file_scheme.size()] == '/')
        return std::optional<std::filesystem::path>(percent_decode(uri.substr(file_scheme.size())));
      return std::unexpected(std::string(launcher_lib::not_a_local_path));
    }
    if (!answer.is_null())
      std::fprintf(stderr, "ZOVA headless: pick %zu is neither a path, null nor {\"uri\": text}; cancelled\n",
                   next_pick_ - 1);
    return std::optional<std::filesystem::path>{};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
  }
  std::expected<void, std::string> open_window(const launcher_lib::WindowOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      if (std::find(windows_.begin(), windows_.end(), options.label) != windows_.end())
        return std::unexpected("A window labelled " + options.label + " already exists.");
      windows_.push_back(options.label);
    }
    Value w = Value::object();
    w["label"] = options.label;
    w["url"] = options.url;
    if (options.startup_id) w["startupId"] = *options.startup_id;
    Value line = Value::object();
    line["window"] = std::move(w);
    out_.line(line);
    return {};
  }
  std::expected<void, std::string> request_window_close(std::string_view label) override {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(windows_.begin(), windows_.end(), label);
      if (it == windows_.end()) return std::unexpected(std::string(launcher_lib::window_not_found));
      windows_.erase(it);
    }
    Value line = Value::object();
    line["closed"] = std::string(label);
    out_.line(line);
    return {};
  }
  std::expected<void, std::string> show_window(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string(launcher_lib::window_not_found));
    return {};
  }
  std::expected<void, std::string> focus_window(std::string_view label) override { return show_window(label); }
  std::expected<launcher_lib::WindowState, std::string> window_state(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string(launcher_lib::window_not_found));
    return launcher_lib::WindowState{true, false, false};
  }
  void add_window_hook(launcher_lib::WindowHook) override {}
  void exit_app(int code) override { out_.exit_now(code); }
  std::expected<void, std::string> restart_app(const std::filesystem::path& executable) override {
    out_.exec_now(executable);
  }

 private:
  Writer& out_;
  std::mutex mutex_;
  Value picks_;
  std::vector<std::string> windows_{"main"};  // "main" always; others opened through the host
  std::size_t next_pick_ = 0;
};

bool known_window(std::string_view label) { return label == "main" || label == "game-overlay"; }

}  // namespace

// `--commands`: the command table as one JSON array, each command's name, mode and argument keys.
int print_commands() {
  Value list = Value::array();
  for (const auto& c : launcher_lib::command_list()) {
    Value command = Value::object();
    command["name"] = std::string(c.name);
    command["mode"] = c.async ? "async" : "sync";
    Value args = Value::array();
    for (auto key : c.args) args.push_back(std::string(key));
    command["args"] = std::move(args);
    list.push_back(std::move(command));
  }
  auto text = launcher_lib::json::dump(list);
  if (!text) {
    std::fprintf(stderr, "ZOVA headless could not write the command list: %s\n", text.error().c_str());
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--commands") return print_commands();
  if (argc > 1) {
    std::fprintf(stderr, "usage: zova-headless [--commands]\n");
    return 2;
  }
  static Writer out;
  Value picks = Value::array();
  if (const char* env = std::getenv("ZOVA_HEADLESS_PICKS"); env && *env) {
    auto parsed = launcher_lib::json::parse(env);
    if (parsed && parsed->is_array()) picks = std::move(*parsed);
    else
      std::fprintf(stderr, "ZOVA headless: ZOVA_HEADLESS_PICKS is not a JSON array (%s); every picker cancels\n",
                   parsed ? "another JSON value" : parsed.error().c_str());
  }

  static MainLoop loop;  // outlives detached workers
  launcher_lib::support::set_main_thread(&loop);
  static HeadlessHost host(out, std::move(picks));
  static launcher_lib::App app;
  app.host = &host;
  app.env = launcher_lib::support::Environment::from_process();
  app.updater.apply_test_settings(app.env, "ZOVA_HEADLESS_UPDATE_");
  // The set-up step, before any request is read; there are no window steps.
  launcher_lib::start(app);

  static std::atomic<long> in_flight{0};
  static std::atomic<bool> input_done{false};

  // Answers a request; every request is answered exactly once.
  auto make_reply = [](Value id) {
    return [id = std::move(id)](launcher_lib::Answer a) {
      out.write(launcher_lib::answer_text(std::move(a), [&](const launcher_lib::Answer& a) {
        Value v = Value::object();
        v["id"] = id;
        if (a) v["ok"] = *a;
        else v["err"] = a.error();
        return v;
      }));
      --in_flight;
      loop.wake();
    };
  };

  // Refuses a line that is not a request, in order with the answers of earlier sync requests.
  auto refuse = [&](Value id, std::string text) {
    loop.post([reply = make_reply(std::move(id)), text = std::move(text)] { reply(std::unexpected(Value(text))); });
  };

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ++in_flight;
      // Nesting is counted from the arguments object, not from this envelope around it.
      auto parsed = launcher_lib::json::parse(line, launcher_lib::json::max_depth + 1);
      if (!parsed) {
        refuse(nullptr, parsed.error());
        continue;
      }
      Value request = std::move(*parsed);
      if (!request.is_object()) {
        refuse(nullptr, "A request line must be a JSON object.");
        continue;
      }
      Value id = request.contains("id") ? request["id"] : Value(nullptr);
      auto cmd = request.find("cmd");
      if (auto wait = request.find("wait"); wait != request.end() && cmd == request.end()) {
        if (!wait->is_number() || wait->get<double>() < 0) {
          refuse(id, "A \"wait\" line needs a number of milliseconds.");
          continue;
        }
        --in_flight;
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait->get<double>()));
        continue;
      }
      if (auto path = request.find("waitFor"); path != request.end() && cmd == request.end()) {
        if (!path->is_string()) {
          refuse(id, "A \"waitFor\" line needs a file path.");
          continue;
        }
        --in_flight;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        std::error_code ec;
        while (!std::filesystem::exists(path->get<std::string>(), ec) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (auto report = request.find("mainWindow"); report != request.end() && cmd == request.end()) {
        // Stands in for the main window's visibility and focus reports, which nothing makes here.
        auto flag = [&](const char* key) -> std::optional<bool> {
          if (const bool* b = launcher_lib::json::typed_member<bool>(*report, key)) return *b;
          return std::nullopt;
        };
        auto visible = flag("visible"), focused = flag("focused");
        if (!visible || !focused) {
          refuse(id, "A \"mainWindow\" line needs {\"visible\": true|false, \"focused\": true|false}.");
          continue;
        }
        --in_flight;
        loop.post([visible = *visible, focused = *focused] {
          launcher_lib::discord_presence::window_activity(app, visible, focused);
        });
        continue;
      }
      if (cmd == request.end() || !cmd->is_string()) {
        refuse(id, "A request needs a \"cmd\" text.");
        continue;
      }
      launcher_lib::CommandCall call;
      call.name = cmd->get<std::string>();
      if (request.contains("bytes")) call.args.reset();
      else if (auto args = request.find("args"); args != request.end()) call.args = std::move(*args);
      if (auto w = request.find("window"); w != request.end()) {
        if (!w->is_string()) {
          refuse(id, "The \"window\" of a request must be a text.");
          continue;
        }
        call.window = w->get<std::string>();
        if (!known_window(call.window)) {
          refuse(id, "Window " + call.window + " not found");
          continue;
        }
      }
      call.resolve = make_reply(std::move(id));
      // Calls reach the commands on the main thread, as the shell delivers them.
      loop.post([call = std::move(call)]() mutable {
        std::string name = call.name;
        auto resolve = call.resolve;
        if (!launcher_lib::command_handler(app, std::move(call)))
          resolve(std::unexpected(Value("Command " + name + " not found")));
      });
    }
    input_done = true;
    loop.wake();
  });

  // A session's tracking thread still writes after its game left the list (the sessions event,
  // the overlay's close): the end waits for the thread, not only for the list.
  loop.run([&] {
    return input_done.load() && in_flight.load() == 0 && !launcher_lib::game_overlay::active(app) &&
           app.overlay.tracking_threads.load() == 0;
  });
  reader.join();
  launcher_lib::stop(app);  // an orderly exit leaves no staged files
  out.exit_now(0);
}
