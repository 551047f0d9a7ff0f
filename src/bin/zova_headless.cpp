// zova-headless: the real command table with no window.
//
// stdin, one JSON object a line: {"id": any, "cmd": name, "args": {...}, "window": "main"} or
// {"wait": ms}. stdout, one JSON object a line: {"id", "ok"} / {"id", "err"} per request,
// {"event", "payload"[, "window"]} per event, {"channel", "index", "payload"} per channel message,
// {"picker": {...}} when a picker opens (answered from the JSON array in ZOVA_HEADLESS_PICKS),
// {"window": {"label", "url"}} when a window is built, {"closed": label} when one is closed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "support/json.hpp"
#include "support/tasks.hpp"

namespace {

using launcher_lib::json::Value;

class Writer {
 public:
  void line(const Value& v) {
    auto text = launcher_lib::json::dump(v);
    std::lock_guard lock(mutex_);
    if (!text) {
      std::fprintf(stderr, "ZOVA headless could not write a message: %s\n", text.error().c_str());
      return;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The main thread of zova-headless: one FIFO of jobs.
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
    Value p = Value::object();
    p["kind"] = request.kind == launcher_lib::PickerRequest::Kind::file ? "file" : "folder";
    p["title"] = request.title;
    p["startDirectory"] = request.start_directory ? Value(request.start_directory->native()) : Value(nullptr);
    Value filters = Value::array();
    for (const auto& f : request.filters) {
      Value ext = Value::array();
      for (const auto& e : f.extensions) ext.push_back(e);
      filters.push_back(Value{{"name", f.name}, {"extensions", ext}});
    }
    p["filters"] = filters;
    Value line = Value::object();
    line["picker"] = p;
    out_.line(line);
    std::lock_guard lock(mutex_);
    if (!picks_.is_array() || next_pick_ >= picks_.size()) return std::optional<std::filesystem::path>{};
    const Value& answer = picks_[next_pick_++];
    if (!answer.is_string()) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(answer.get<std::string>());
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
      if (w == label) return true;
    return false;
  }
  std::expected<void, std::string> open_window(const launcher_lib::WindowOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : windows_)
        if (w == options.label) return std::unexpected("A window labelled " + options.label + " already exists.");
      windows_.push_back(options.label);
    }
    Value w = Value::object();
    w["label"] = options.label;
    w["url"] = options.url;
    Value line = Value::object();
    line["window"] = w;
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
  std::expected<launcher_lib::WindowState, std::string> window_state(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string(launcher_lib::window_not_found));
    return launcher_lib::WindowState{true, false, false};
  }
  void add_window_hook(launcher_lib::WindowHook) override {}
  void exit_app(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }

 private:
  Writer& out_;
  std::mutex mutex_;
  Value picks_;
  std::size_t next_pick_ = 0;
  std::vector<std::string> windows_{"main"};
};

}  // namespace

int main() {
  Writer out;
  Value picks = Value::array();
  if (const char* env = std::getenv("ZOVA_HEADLESS_PICKS"); env && *env) {
    auto parsed = launcher_lib::json::parse(env);
    if (parsed) picks = std::move(*parsed);
    else std::fprintf(stderr, "ZOVA_HEADLESS_PICKS is not valid JSON: %s\n", parsed.error().c_str());
  }

  static MainLoop loop;  // outlives detached workers
  launcher_lib::support::set_main_thread(&loop);
  static HeadlessHost host(out, std::move(picks));
  static launcher_lib::App app;
  app.host = &host;
  app.env = launcher_lib::support::Environment::from_process();

  std::atomic<long> in_flight{0};
  std::atomic<bool> input_done{false};

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = launcher_lib::json::parse(line);
      if (!parsed || !parsed->is_object()) {
        Value v = Value::object();
        v["id"] = nullptr;
        v["err"] = parsed ? std::string("a request must be a JSON object") : parsed.error();
        out.line(v);
        continue;
      }
      Value request = std::move(*parsed);
      if (auto wait = request.find("wait"); wait != request.end() && request.find("cmd") == request.end()) {
        if (wait->is_number()) std::this_thread::sleep_for(std::chrono::milliseconds(wait->get<long>()));
        continue;
      }
      ++in_flight;
      loop.post([&, request = std::move(request)]() mutable {
        Value id = request.contains("id") ? request["id"] : Value(nullptr);
        auto reply = [&out, &in_flight, id](launcher_lib::Answer a) {
          Value v = Value::object();
          v["id"] = id;
          if (a) v["ok"] = std::move(*a);
          else v["err"] = std::move(a.error());
          out.line(v);
          --in_flight;
          loop.wake();
        };
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
          reply(std::unexpected(Value("a request needs a \"cmd\" text")));
          return;
        }
        launcher_lib::CommandCall call;
        call.name = cmd->get<std::string>();
        auto args = request.find("args");
        call.args = args == request.end() ? Value::object() : *args;
        if (auto w = request.find("window"); w != request.end() && w->is_string()) call.window = w->get<std::string>();
        call.resolve = reply;
        std::string name = call.name;
        if (!launcher_lib::command_handler(app, std::move(call)))
          reply(std::unexpected(Value("Command " + name + " not found")));
      });
    }
    input_done = true;
    loop.wake();
  });

  loop.run([&] { return input_done.load() && in_flight.load() == 0 && !launcher_lib::game_overlay::active(app); });
  reader.join();
  std::fflush(stdout);
  std::_Exit(0);
}
