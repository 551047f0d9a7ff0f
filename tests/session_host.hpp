// A Host for session tests: records events and exit requests, with a switchable "main" window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "lib.hpp"

namespace zova_test {

// One recorded event: its name and the payload passed to emit.
struct SessionEvent {
  std::string name;
  launcher_lib::json::Value payload;
};

// Every recorded list and the window flag sit behind one mutex; emit and exit_app notify the
// condition variable so wait_until wakes. emit_to ignores its target and records like emit, send
// discards its message, and pick always returns an empty optional.
class SessionHost final : public launcher_lib::Host {
 public:
  void emit(std::string_view event, const launcher_lib::json::Value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(SessionEvent{std::string(event), payload});
    }
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const launcher_lib::json::Value& payload) override {
    emit(event, payload);
  }
  void send(const launcher_lib::Channel&, const launcher_lib::json::Value&) override {}
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest&) override {
    return std::optional<std::filesystem::path>{};
  }
  // Only the label "main" can exist, and only while set_main_window has not turned it off.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return label == "main" && main_window_;
  }
  void exit_app(int code) override {
    {
      std::lock_guard lock(mutex_);
      exit_codes_.push_back(code);
    }
    cv_.notify_all();
  }

  void set_main_window(bool exists) {
    std::lock_guard lock(mutex_);
    main_window_ = exists;
  }
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  std::vector<SessionEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  // Waits until `done(events)` holds; false after `limit`.
  bool wait_until(const std::function<bool(const std::vector<SessionEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The predicate is rechecked with mutex_ held after every notify, so `done` must not call
    // events(), phases() or errors() on this host, which would lock mutex_ again.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // The payloads of "game-sessions-changed", each reduced to "phase" texts (or "[]").
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name != "game-sessions-changed") continue;
      std::string line;
      for (const auto& g : e.payload) line += (line.empty() ? "" : ",") + g["phase"].get<std::string>();
      out.push_back(line.empty() ? "[]" : line);
    }
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == "game-session-error") out.push_back(e.payload.get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SessionEvent> events_;
  std::vector<int> exit_codes_;
  bool main_window_ = true;
};

// Whether the last "game-sessions-changed" list is empty (the session has ended).
inline bool session_over(const std::vector<SessionEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->name == "game-sessions-changed") return it->payload.empty();
  return false;
}

}  // namespace zova_test
