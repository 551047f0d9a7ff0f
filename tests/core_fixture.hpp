// In-process fixture: a running application with an injected environment (a private data
// folder), a scripted host, and helpers to call commands and look at files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_driver.hpp"
#include "lib.hpp"
#include "test_files.hpp"

namespace zova_core_test {

using zova_test::TempDir;

// A host whose pickers answer from a script; events and channel messages are recorded.
class ScriptedHost final : public launcher_lib::Host {
 public:
  // Every recorder takes the one mutex, so host calls from several threads append one at a time.
  void emit(std::string_view event, const launcher_lib::json::Value& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
  }
  // The target label is ignored, and the event is recorded as an ordinary emit.
  void emit_to(std::string_view, std::string_view event, const launcher_lib::json::Value& payload) override {
    emit(event, payload);
  }
  void send(const launcher_lib::Channel&, const launcher_lib::json::Value& payload) override {
    std::lock_guard lock(mutex);
    channel_messages.push_back(payload);
  }
  // Records each request. When no answer is queued, it returns an empty path, which reads as a
  // cancelled picker.
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest& request) override {
    std::function<launcher_lib::PickResult(const launcher_lib::PickerRequest&)> answer;
    {
      std::lock_guard lock(mutex);
      pickers.push_back(request);
      if (picks.empty()) return std::optional<std::filesystem::path>{};
      answer = std::move(picks.front());
      picks.pop_front();
    }
    // The answer runs after the lock is released, so an answer function may call pick_path or
    // other locked members without deadlocking.
    return answer(request);
  }
  // Only a window labelled "main" exists.
  bool has_window(std::string_view label) override { return label == "main"; }
  void exit_app(int) override {}
  // Restarts are only recorded, and they always succeed.
  std::expected<void, std::string> restart_app(const std::filesystem::path& executable) override {
    std::lock_guard lock(mutex);
    restarts.push_back(executable);
    return {};
  }

  // Queues the answer of the next picker.
  void pick_path(std::filesystem::path p) {
    std::lock_guard lock(mutex);
    picks.push_back([p](const launcher_lib::PickerRequest&) { return std::optional<std::filesystem::path>(p); });
  }
  // Queues an answer computed from the request itself, for tests that need to see what was asked.
  void pick_with(std::function<launcher_lib::PickResult(const launcher_lib::PickerRequest&)> f) {
    std::lock_guard lock(mutex);
    picks.push_back(std::move(f));
  }

  std::mutex mutex;
  std::deque<std::function<launcher_lib::PickResult(const launcher_lib::PickerRequest&)>> picks;
  std::vector<launcher_lib::PickerRequest> pickers;
  std::vector<std::pair<std::string, launcher_lib::json::Value>> events;
  std::vector<launcher_lib::json::Value> channel_messages;
  std::vector<std::filesystem::path> restarts;
};

// Runs an App over the scripted host with HOME, XDG_DATA_HOME and PATH set in its own environment,
// so data goes under a private temp home.
class TestApp {
 public:
  TestApp() {
    home_ = temp_.path() / "home";
    std::filesystem::create_directories(home_);
    app.host = &host;
    app.env.set("HOME", home_.native());
    app.env.set("XDG_DATA_HOME", (home_ / ".local/share").native());
    app.env.set("PATH", "/usr/bin:/bin");
  }

  std::filesystem::path root() const { return temp_.path(); }
  // The app's own folder under XDG_DATA_HOME, which is where files are created.
  std::filesystem::path data_dir() const { return home_ / ".local/share/com.kemro.zova"; }
  std::filesystem::path file(const std::string& name) const { return data_dir() / name; }

  // Calls a command through the dispatcher and waits for its answer.
  launcher_lib::Answer call(const std::string& name,
                            launcher_lib::json::Value args = launcher_lib::json::Value::object(),
                            std::string window = "main") {
    launcher_lib::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.window = std::move(window);
    return dispatch(std::move(c));
  }
  // resolve fulfils a shared promise and future.get blocks until it does. When command_handler
  // returns false, resolve will never run, so a not-found error is returned here instead of
  // waiting forever.
  launcher_lib::Answer dispatch(launcher_lib::CommandCall c) {
    auto promise = std::make_shared<std::promise<launcher_lib::Answer>>();
    auto future = promise->get_future();
    c.resolve = [promise](launcher_lib::Answer a) {
      // Answers written straight to text are read back, so tests can look into them.
      if (a)
        if (auto raw = launcher_lib::json::raw_json_text(*a)) a = *launcher_lib::json::parse(*raw);
      promise->set_value(std::move(a));
    };
    std::string name = c.name;
    if (!launcher_lib::command_handler(app, std::move(c)))
      return std::unexpected(launcher_lib::json::Value("Command " + name + " not found"));
    return future.get();
  }
  // The answer as one compact JSON text: {"ok":...} or {"err":...}.
  std::string call_text(const std::string& name, const std::string& args_json = "{}") {
    auto args = launcher_lib::json::parse(args_json);
    if (!args) return "bad test arguments: " + args.error();
    auto a = call(name, std::move(*args));
    launcher_lib::json::Value v = launcher_lib::json::Value::object();
    if (a) v["ok"] = *a;
    else v["err"] = a.error();
    return *launcher_lib::json::dump(v);
  }

  ScriptedHost host;
  launcher_lib::App app;

 private:
  TempDir temp_;
  std::filesystem::path home_;
};

using zova_test::read_text;
using zova_test::write_text;

// lstat describes a symlink itself, not its target. Its return value is not checked.
inline struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Names in a folder that begin with ".tmp".
inline std::vector<std::string> temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().native().starts_with(".tmp")) out.push_back(e.path().filename().native());
  return out;
}

}  // namespace zova_core_test
