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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host.hpp"
#include "support/env.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"
#include "update_http.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::updates {

inline constexpr std::string_view finish_updating_text = "Wait for ZOVA to finish updating before starting a game.";
inline constexpr std::string_view restart_text = "Wait for ZOVA to restart before starting a game.";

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

// The release channel of a build, from its version's first pre-release identifier.
struct ReleaseChannel {
  enum Kind : std::uint8_t { Nightly, Beta, Public } kind = Public;

  // "" → public, "beta" → beta, "alpha" or "nightly" → nightly (byte for byte); else none.
  static std::optional<ReleaseChannel> from_version(const support::Version& version);
  std::string_view text() const;
  bool operator==(const ReleaseChannel&) const = default;
};

// A remote release is accepted when it is strictly newer (build metadata ignored) and on the
// build's channel.
bool release_comparator(std::optional<ReleaseChannel> channel, const support::Version& running,
                        const support::Version& remote);

// A failed check: of the no-release kind (no success answer, no entry for this platform), or any
// other failure with its diagnostic text.
struct CheckError {
  bool no_release = false;
  std::string text;
};

// Fetches the channel's manifest and answers the release it offers when the comparator takes it
// (its download URL as the manifest gives it; `appimage` empty), or none when it has nothing newer.
std::expected<std::optional<PendingUpdate>, CheckError> check_release(const UpdaterConfig& config, const BaseUrl& base,
                                                                      ReleaseChannel channel,
                                                                      const support::Version& running);

// The resolved AppImage file the program runs from: $APPIMAGE when set, absolute and naming a
// regular file (symbolic links resolved); none otherwise.
std::optional<std::filesystem::path> appimage_path(const App& app);

// Download bookkeeping of one installation.
struct DownloadCount {
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;  // 0: nothing reported yet
};
inline constexpr std::uint64_t report_step = 524288;
// Adds one piece (saturating); answers the `received` value to report when a report is due.
std::optional<std::uint64_t> count_piece(DownloadCount& count, std::uint64_t piece);

// Replaces `target` atomically with `bytes`: a temporary file in the same folder, with the old
// file's mode, synced, renamed over it. On failure the old file is untouched and no temporary
// file is left. Failure texts are OS texts.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The commands. The check answers the UpdateCheck object; the installation answers nothing and
// asks for the restart once its answer is out (`restart_if_requested`).
std::expected<json::Value, std::string> check_launcher_update(App& app, std::string_view window);
std::expected<void, std::string> install_launcher_update(App& app, std::string_view window, const std::string& version,
                                                         const Channel& progress);
// After a command's answer went out: restarts from the installed AppImage when an installation
// asked for it (through the host; a refusal is written to the standard error stream).
void restart_if_requested(App& app);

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
