// The running application's state: `App` and everything it holds, one instance for the whole
// program. It sits below the modules: each module includes this header for the parts it uses
// and never the start-up (lib.hpp). The modules that own a part implement its member functions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/thread_channel.hpp"

namespace launcher_lib {
struct App;
}

// ---- the running games (game_overlay) -------------------------------------------------------------

namespace launcher_lib::game_overlay {

using Path = std::filesystem::path;

enum class Phase : std::uint8_t { Playing = 0, Stopping = 1, Saving = 2 };

// The answer of a game's tracking thread to one stop request.
using StopReply = std::expected<void, std::string>;
using ReplySender = support::ThreadSender<StopReply>;
// Each stop request carries the sender on which the tracking thread answers it.
using StopSender = support::ThreadSender<ReplySender>;
using StopReceiver = support::ThreadReceiver<ReplySender>;

struct RunningGame {
  std::string id;
  std::string title;
  std::optional<std::uint32_t> steam_app_id;
  std::uint64_t started_at = 0;
  std::uint32_t pid = 0;
  bool share_title = false;
  Phase phase = Phase::Playing;
  std::optional<StopSender> stop;
};

// The pace of session tracking and what it depends on. The defaults are the product's; tests
// shorten the times and inject the data folder and the thread start.
struct SessionSettings {
  std::chrono::milliseconds poll{450};           // longest wait between two polls of the process
  std::chrono::milliseconds import_every{2000};  // achievements import cadence while the game runs
  std::chrono::milliseconds grace{12000};        // after SIGTERM, until the game counts as playing again
  std::chrono::milliseconds stop_reply{5000};    // how long stop_game waits for the tracking thread
  // The data folder of a session; unset: the application's data folder (none when unknown).
  std::function<std::optional<Path>(App&)> data_folder;
  // Starts a tracking thread; unset: a detached std::thread. May throw std::system_error.
  std::function<void(std::function<void()>)> start_thread;
};

// The overlay hot key's presses: only the first press after a release counts, so a held key
// (the X server repeats it) toggles once.
class KeyRepeatFilter {
 public:
  // Whether this press or release (false) starts a toggle.
  bool first_press(bool pressed) {
    if (!pressed) {
      down_ = false;
      return false;
    }
    return !std::exchange(down_, true);
  }

 private:
  bool down_ = false;
};

struct OverlayState {
  std::mutex running_mutex;
  std::vector<RunningGame> running;
  std::mutex shortcut_mutex;
  std::optional<std::string> shortcut;
  std::mutex identity_error_mutex;
  std::optional<std::string> identity_error;
  std::atomic<bool> configuring{false};

  // Serialises "snapshot, then emit" so the pages see the lists in the order they were made.
  // Never held together with `running_mutex`.
  std::mutex notify_mutex;
  // Set once at start-up (or by a test) before any game starts.
  SessionSettings session;
  // Tracking threads that have not finished yet (a test waits for 0 before it drops the App).
  std::atomic<int> tracking_threads{0};

  // Main thread only: the focus flag of the overlay window built last (true when built), and
  // the hot key's repeat filter.
  bool focus_flag = true;
  KeyRepeatFilter hotkey;
};

}  // namespace launcher_lib::game_overlay

// ---- the Discord presence (discord_presence) ------------------------------------------------------

namespace launcher_lib::discord_presence {

enum class BrowsingActivity { launcher, library, profile, discover };

// The inputs of the presence; guarded by `DiscordPresence::state_mutex`.
struct PresenceSettings {
  std::optional<std::string> application_id;
  bool enabled = false;
  bool visible = false;
  bool focused = false;
  BrowsingActivity browsing = BrowsingActivity::launcher;
};

// What Discord shows: one line, and when it started (UNIX seconds).
struct Activity {
  std::string details;
  std::optional<std::uint64_t> start;
  bool operator==(const Activity&) const = default;
};

// What the Discord task must show. No activity: show nothing on an open connection, but make no
// connection for it. No presence at all (an empty optional): clear and disconnect.
struct Presence {
  std::string application_id;
  std::optional<Activity> activity;
  bool operator==(const Presence&) const = default;
};

// ---- the latest-value channel --------------------------------------------------------------------

namespace detail {
struct ChannelCore;
}

// The receiving side: one per reader. Its wake descriptor (an eventfd) is readable exactly while
// there is an unseen change, and for good once the channel has closed.
class PresenceReceiver {
 public:
  PresenceReceiver(PresenceReceiver&& o) noexcept;
  PresenceReceiver& operator=(PresenceReceiver&&) = delete;
  PresenceReceiver(const PresenceReceiver&) = delete;
  ~PresenceReceiver();

  struct Snapshot {
    std::optional<Presence> presence;
    bool closed = false;
  };
  // The current value; marks it seen.
  Snapshot read();
  // Whether a change is unseen or the channel has closed (does not mark anything seen).
  bool pending() const;
  int wake_fd() const { return wake_fd_.get(); }

 private:
  friend class PresenceSender;
  PresenceReceiver(std::shared_ptr<detail::ChannelCore> core, support::Fd wake_fd);
  std::shared_ptr<detail::ChannelCore> core_;
  support::Fd wake_fd_;
};

// The sending side, owned by `DiscordPresence`; the channel closes when it is destroyed.
class PresenceSender {
 public:
  PresenceSender();
  ~PresenceSender();
  PresenceSender(const PresenceSender&) = delete;
  PresenceSender& operator=(const PresenceSender&) = delete;

  // Replaces the value and wakes every receiver, unless it equals the current value (then
  // nothing happens). True when it was replaced.
  bool publish(std::optional<Presence> value);
  // A receiver that counts the current value as seen.
  std::expected<PresenceReceiver, std::string> subscribe();
  std::optional<Presence> current() const;
  // Counts the replacements.
  std::uint64_t version() const;
  // Closes the channel: every receiver wakes and reads `closed` from then on.
  void close();

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

// Managed state, one instance for the whole application (`App::discord`).
struct DiscordPresence {
  // Held only to read or write `state`; never while refreshing the presence.
  std::mutex state_mutex;
  PresenceSettings state;
  PresenceSender sender;
  // True while Discord has accepted the current activity; written only by the Discord task.
  std::atomic<bool> accepted{false};
};

}  // namespace launcher_lib::discord_presence

// ---- launcher updates (updates) -------------------------------------------------------------------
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

namespace launcher_lib::updates {

// The update the last check found and accepted. The check fills in what the installation needs.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;  // whole; the check's answer cuts them
  std::string download_url;          // the normalised URL that passed the download-location rule
  std::string signature;             // base64 of the whole .minisig file
  std::filesystem::path appimage;    // the resolved file to replace, as found at the check
};

// What the update code works with. The program builds it once from its build settings
// (`from_build`: no CA file, so the system trust store); only tests and zova-headless's own
// start-up put something else here. The update code never reads it from the environment.
struct UpdaterConfig {
  std::string endpoint;                // base URL of the update host
  std::string pubkey;                  // base64 of the whole minisign .pub file
  std::optional<std::string> ca_file;  // a test CA bundle trusted instead of the system's
  std::string current_version;
  long check_timeout_ms = 12000;
  long download_timeout_ms = 900000;
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_artifact_bytes = std::uint64_t{1} << 30;

  static UpdaterConfig from_build();
  // The test programs' settings over these: `<prefix>ENDPOINT`, `PUBKEY`, `CA_FILE`, `VERSION`,
  // `CHECK_TIMEOUT_MS` and `DOWNLOAD_TIMEOUT_MS`, each when set and not empty. The launcher never
  // calls it: it takes the host and key from its build settings and trusts the system's CA store.
  void apply_test_settings(const support::Environment& env, std::string_view prefix);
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

  // The restart an installation asked for, taken once.
  void request_restart(std::filesystem::path executable);
  std::optional<std::filesystem::path> take_restart_request();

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
  std::optional<std::filesystem::path> restart_;  // under pending_mutex_
};

}  // namespace launcher_lib::updates

// ---- the staged archive (archive_install) ---------------------------------------------------------

namespace launcher_lib::archive_install {

struct PreparedArchive {
  std::string id;
  support::TempFolder staging;
  support::Fd owner;                    // the lock on `staging`/owner.lock that marks the folder as in use
  std::vector<std::string> candidates;  // relative to `staging/files`, "/"-separated, ranked
};

// At most one staged archive. The mutex is held for the whole of each archive operation.
struct PendingArchive {
  std::mutex mutex;
  std::optional<PreparedArchive> staged;
};

}  // namespace launcher_lib::archive_install

namespace launcher_lib {

// The running application: what commands, callbacks, tasks and threads receive. One instance,
// created at start-up, alive until the process ends.
struct App {
  Host* host = nullptr;
  support::Environment env;

  updates::UpdateState update;
  updates::UpdaterConfig updater = updates::UpdaterConfig::from_build();
  game_overlay::OverlayState overlay;
  discord_presence::DiscordPresence discord;
  archive_install::PendingArchive pending_archive;
};

}  // namespace launcher_lib
