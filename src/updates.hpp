// Launcher updates: the update state shared by the update commands and the launch gate.
//
// Two independent locks live here:
//
// * The pending-update lock, the one-at-a-time lock of the whole update subsystem. A check waits
//   for it (`lock_pending`), an installation only tries it (`try_lock_pending`). It is held across
//   network waits and may be released on another thread than the one that took it, so it is an
//   owner-less lock (a flag under a mutex and a condition variable), never a std::mutex.
//
// * The launch gate: an explicit phase (idle, installing, restart pending) plus the number of
//   launches in progress, under one mutex and condition variable.
//     - A launch calls `try_enter_launch` once and never waits: it is refused while an
//       installation holds the gate or waits for it, and after a successful installation.
//       Otherwise it receives a `LaunchTicket` that it keeps until its game has been handed to
//       the session tracker, or the launch has failed (declare it before the library access, so
//       it is released last).
//     - An installation calls `begin_install` after its download was verified: from then on new
//       launches are refused, and the call waits until every launch in progress has released its
//       ticket. The returned `InstallGate` ends as `succeeded()` (restart pending for good) or,
//       when dropped without that, goes back to the phase it found.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::updates {

inline constexpr std::string_view finish_updating_text = "Wait for ZOVA to finish updating before starting a game.";
inline constexpr std::string_view restart_text = "Wait for ZOVA to restart before starting a game.";

// The update the last check found and accepted. The check fills in what the installation needs.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
};

enum class Phase { idle, installing, restart_pending };

class UpdateState;

// A launch in progress. Movable; releasing it (or destroying it) lets a waiting installation go on.
class LaunchTicket {
 public:
  LaunchTicket() = default;
  LaunchTicket(LaunchTicket&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  LaunchTicket& operator=(LaunchTicket&& o) noexcept;
  LaunchTicket(const LaunchTicket&) = delete;
  LaunchTicket& operator=(const LaunchTicket&) = delete;
  ~LaunchTicket() { release(); }
  void release();

 private:
  friend class UpdateState;
  explicit LaunchTicket(UpdateState* s) : state_(s) {}
  UpdateState* state_ = nullptr;
};

// An installation holding the gate. Destroyed without `succeeded()`, the gate returns to the
// phase it was in before `begin_install` (idle, or restart pending after an earlier success).
class InstallGate {
 public:
  InstallGate(InstallGate&& o) noexcept : state_(o.state_), previous_(o.previous_) { o.state_ = nullptr; }
  InstallGate& operator=(InstallGate&&) = delete;
  InstallGate(const InstallGate&) = delete;
  InstallGate& operator=(const InstallGate&) = delete;
  ~InstallGate();
  // The update was installed: every later launch is refused with `restart_text`.
  void succeeded();

 private:
  friend class UpdateState;
  InstallGate(UpdateState* s, Phase previous) : state_(s), previous_(previous) {}
  UpdateState* state_ = nullptr;
  Phase previous_ = Phase::idle;
};

// The holder of the pending-update lock; gives access to the pending update. Movable, and may be
// released (or destroyed) on any thread.
class PendingLock {
 public:
  PendingLock(PendingLock&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  PendingLock& operator=(PendingLock&&) = delete;
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  ~PendingLock() { release(); }
  std::optional<PendingUpdate>& value();
  std::optional<PendingUpdate>* operator->() { return &value(); }
  void release();

 private:
  friend class UpdateState;
  explicit PendingLock(UpdateState* s) : state_(s) {}
  UpdateState* state_ = nullptr;
};

// One instance for the whole application (`App::update`); starts with no pending update, idle.
class UpdateState {
 public:
  UpdateState() = default;
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // The launch's test: tried once, never waits. Fails with `finish_updating_text` while an
  // installation holds or waits for the gate, with `restart_text` once an update was installed.
  std::expected<LaunchTicket, std::string> try_enter_launch();

  // Refuses new launches from now on and waits until every launch in progress has ended. The
  // caller holds the pending-update lock (so installations never overlap).
  InstallGate begin_install();

  Phase phase();
  std::size_t launches_in_progress();

  // Waits until the pending-update lock is free and takes it.
  PendingLock lock_pending();
  // Takes the pending-update lock when it is free at once; none otherwise.
  std::optional<PendingLock> try_lock_pending();

 private:
  friend class LaunchTicket;
  friend class InstallGate;
  friend class PendingLock;

  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  Phase phase_ = Phase::idle;
  std::size_t launches_ = 0;

  std::mutex pending_mutex_;
  std::condition_variable pending_freed_;
  bool pending_held_ = false;
  std::optional<PendingUpdate> pending_;
};

}  // namespace launcher_lib::updates
