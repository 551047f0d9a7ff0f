/*
 * Runs the launcher's update check and installation and coordinates them with game launches. A
 * pending-update lock in UpdateState, made of a flag and a condition variable, lets only one check
 * or installation run at a time. The check fetches the channel's manifest, compares versions,
 * picks this platform's entry and stores a PendingUpdate. The installation must name that stored
 * version; it downloads and verifies the file, then takes the launch gate, which refuses new
 * launches and waits for running ones before the AppImage is replaced. A successful installation
 * leaves the gate in restart_pending and records a restart target, which restart_if_requested
 * consumes after the command's answer.
 */
#include "updates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "app_config.hpp"
#include "game_overlay.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/text.hpp"
#include "update_http.hpp"
#include "update_signature.hpp"

namespace launcher_lib::updates {

namespace {

// One platform's download: the artifact URL, and the signature that download_and_verify
// base64-decodes into .minisig text.
struct ManifestEntry {
  std::string url;
  std::string signature;
};

// Only the keys this program looks up; every other platform is skipped unread.
struct ManifestPlatforms {
  std::optional<json::Value> appimage;  // "linux-x86_64-appimage"
  std::optional<json::Value> plain;     // "linux-x86_64"
};

// The decoded manifest. notes and platforms are optional, and check_release parses version as a
// semantic version.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<ManifestPlatforms> platforms;
};

}  // namespace
}  // namespace launcher_lib::updates

namespace launcher_lib::json {
// These specialisations give the json layer each struct's name and the JSON key of each member.
// For the platforms, the keys differ from the member names.
template <>
struct Record<updates::ManifestEntry> {
  using E = updates::ManifestEntry;
  static constexpr std::string_view name = "ManifestEntry";
  static constexpr auto fields = std::make_tuple(field<&E::url>("url"), field<&E::signature>("signature"));
};
template <>
struct Record<updates::ManifestPlatforms> {
  using P = updates::ManifestPlatforms;
  static constexpr std::string_view name = "ManifestPlatforms";
  static constexpr auto fields =
      std::make_tuple(field<&P::appimage>("linux-x86_64-appimage"), field<&P::plain>("linux-x86_64"));
};
template <>
struct Record<updates::Manifest> {
  using M = updates::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(field<&M::version>("version"), field<&M::notes>("notes"), field<&M::platforms>("platforms"));
};
}  // namespace launcher_lib::json

namespace launcher_lib::updates {

// ---- launch gate ---------------------------------------------------------------------------------

std::expected<LaunchTicket, std::string> UpdateState::try_enter_launch() {
  // A launch is counted only while the phase is idle. During an installation, or after a
  // successful one, every launch is refused with the matching text.
  std::lock_guard lock(gate_mutex_);
  switch (phase_) {
    case Phase::installing: return std::unexpected(std::string(finish_updating_text));
    case Phase::restart_pending: return std::unexpected(std::string(restart_text));
    case Phase::idle: break;
  }
  ++launches_;
  return LaunchTicket(this);
}

// The ticket gives back its own count before taking the other's, so moving onto a live ticket
// never leaves a count behind. A self-move changes nothing.
LaunchTicket& LaunchTicket::operator=(LaunchTicket&& o) noexcept {
  if (this != &o) {
    release();
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

void LaunchTicket::release() {
  // Clearing state_ first makes any later release, including one from the destructor, do nothing.
  // The notify after unlocking wakes begin_install, which waits for the count to reach zero.
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->gate_mutex_);
    --s->launches_;
  }
  s->gate_changed_.notify_all();
}

InstallGate UpdateState::begin_install() {
  std::unique_lock lock(gate_mutex_);
  // Installations never overlap (the caller holds the pending-update lock); should one still
  // arrive, it waits for the other to end rather than stealing its phase.
  gate_changed_.wait(lock, [&] { return phase_ != Phase::installing; });
  // The phase becomes installing before the wait for launches, so no new launch can start while
  // running ones finish. The previous phase is kept so the gate can restore it.
  Phase previous = phase_;
  phase_ = Phase::installing;
  gate_changed_.wait(lock, [&] { return launches_ == 0; });
  return InstallGate(this, previous);
}

// Sets restart_pending and detaches the gate, so the destructor no longer restores the old phase
// and launches stay refused.
void InstallGate::succeeded() {
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->gate_mutex_);
    s->phase_ = Phase::restart_pending;
  }
  s->gate_changed_.notify_all();
}

// Runs only when succeeded() was not called, for example when install_launcher_update returns
// after begin_install. The phase goes back to its value before the installation, and waiters are
// woken.
InstallGate::~InstallGate() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->gate_mutex_);
    state_->phase_ = previous_;
  }
  state_->gate_changed_.notify_all();
}

Phase UpdateState::phase() {
  std::lock_guard lock(gate_mutex_);
  return phase_;
}

std::size_t UpdateState::launches_in_progress() {
  std::lock_guard lock(gate_mutex_);
  return launches_;
}

// ---- pending-update lock -------------------------------------------------------------------------

PendingLock UpdateState::lock_pending() {
  // Ownership is the flag, not the mutex. The mutex is taken only briefly, while the flag can stay
  // held across a whole download. This call blocks until the flag is free.
  std::unique_lock lock(pending_mutex_);
  pending_freed_.wait(lock, [&] { return !pending_held_; });
  pending_held_ = true;
  return PendingLock(this);
}

// This is the non-blocking form: it answers none at once while any holder has the flag.
std::optional<PendingLock> UpdateState::try_lock_pending() {
  std::lock_guard lock(pending_mutex_);
  if (pending_held_) return std::nullopt;
  pending_held_ = true;
  return PendingLock(this);
}

// Returns the shared pending update without taking the mutex. The held flag is what keeps other
// holders out.
std::optional<PendingUpdate>& PendingLock::value() { return state_->pending_; }

void PendingLock::release() {
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->pending_mutex_);
    s->pending_held_ = false;
  }
  // notify_one is enough, because only one waiter can take the freed flag.
  s->pending_freed_.notify_one();
}

}  // namespace launcher_lib::updates

namespace launcher_lib::updates {

// ---- configuration, channel, comparator ----------------------------------------------------------

UpdaterConfig UpdaterConfig::from_build() {
  UpdaterConfig c;
  c.endpoint = std::string(app_config::update_endpoint);
  c.pubkey = std::string(app_config::update_pubkey);
  c.current_version = std::string(app_config::version);
  return c;
}

// Each setting is read as prefix plus name and applied only when it is non-empty. For example,
// with prefix "X_" the endpoint comes from X_ENDPOINT. std::stol throws when a timeout text does
// not start with a number.
void UpdaterConfig::apply_test_settings(const support::Environment& env, std::string_view prefix) {
  auto get = [&](const char* name) { return env.get_nonempty(std::string(prefix) + name); };
  if (auto v = get("ENDPOINT")) endpoint = *v;
  if (auto v = get("PUBKEY")) pubkey = *v;
  if (auto v = get("CA_FILE")) ca_file = *v;
  if (auto v = get("VERSION")) current_version = *v;
  if (auto v = get("CHECK_TIMEOUT_MS")) check_timeout_ms = std::stol(*v);
  if (auto v = get("DOWNLOAD_TIMEOUT_MS")) download_timeout_ms = std::stol(*v);
}

std::optional<ReleaseChannel> ReleaseChannel::from_version(const support::Version& version) {
  if (version.pre.empty()) return ReleaseChannel{Public};
  const std::string& first = version.pre.front();
  if (first == "beta") return ReleaseChannel{Beta};
  if (first == "alpha" || first == "nightly") return ReleaseChannel{Nightly};
  return std::nullopt;
}

std::string_view ReleaseChannel::text() const {
  switch (kind) {
    case Nightly: return "nightly";
    case Beta: return "beta";
    case Public: break;
  }
  return "public";
}

bool release_comparator(std::optional<ReleaseChannel> channel, const support::Version& running,
                        const support::Version& remote) {
  // Example: a beta build 1.2.0-beta.1 takes 1.2.0-beta.2, but refuses 1.3.0 because that version
  // is on the public channel. An equal version is refused by the first test.
  if (support::version_precedence(remote, running) != std::strong_ordering::greater) return false;
  return ReleaseChannel::from_version(remote) == channel;
}

std::optional<std::filesystem::path> appimage_path(const App& app) {
  auto value = app.env.get_nonempty("APPIMAGE");
  // Relative values are refused. After resolving, the path must name a regular file, so a
  // directory or an unresolvable path gives none.
  if (!value || !value->starts_with('/')) return std::nullopt;
  auto resolved = support::canonical_path(*value);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *resolved;
}

// ---- the check -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view wrong_window_text = "Launcher updates are available from the main window.";
constexpr std::string_view no_channel_text = "This build does not use a release channel.";
constexpr std::string_view not_configured_text = "Updates are not configured for this build.";
constexpr std::string_view not_appimage_text = "In-app updates on Linux require the ZOVA AppImage.";
constexpr std::string_view bad_host_text = "The update host is not configured correctly.";
constexpr std::string_view no_release_text = "No downloadable release was found for this build’s channel and platform.";
constexpr std::string_view check_failed_text =
    "Couldn’t check for updates. Try again when the update host is reachable.";
constexpr std::string_view outside_text = "The release points outside its channel’s download directory.";
constexpr std::string_view check_failed_prefix = "ZOVA update check failed: ";
// The limit on notes in the check answer, in the units support::truncate_chars counts.
constexpr std::size_t notes_in_answer = 2000;

// These fields are shared by every check answer. channel is JSON null when the build has none.
json::Value check_answer(std::optional<ReleaseChannel> channel, std::string_view current, std::string_view status) {
  json::Value v = json::Value::object();
  v["channel"] = channel ? json::Value(std::string(channel->text())) : json::Value(nullptr);
  v["currentVersion"] = std::string(current);
  v["status"] = std::string(status);
  return v;
}

json::Value with_reason(json::Value v, std::string_view reason) {
  v["reason"] = std::string(reason);
  return v;
}

std::string user_agent(const UpdaterConfig& config) { return "ZOVA-Launcher/" + config.current_version; }

}  // namespace

std::expected<std::optional<PendingUpdate>, CheckError> check_release(const UpdaterConfig& config, const BaseUrl& base,
                                                                      ReleaseChannel channel,
                                                                      const support::Version& running) {
  // A no_release error leads to the "no downloadable release" answer without a diagnostic. Any
  // other failure carries text for the diagnostic stream.
  auto failed = [](std::string text) { return std::unexpected(CheckError{false, std::move(text)}); };
  const auto no_release = std::unexpected(CheckError{true, {}});

  HttpRequest request;
  request.url = manifest_url(base, channel.text());
  request.timeout_ms = config.check_timeout_ms;
  request.ca_file = config.ca_file;
  request.accept = "application/json";
  request.user_agent = user_agent(config);
  request.max_body = config.max_manifest_bytes;
  auto response = https_get(request);
  if (!response) {
    // A status error counts as "no release for this channel". Any other HTTP failure is a check
    // failure.
    if (response.error().kind == HttpError::Kind::status) return no_release;
    return failed(std::move(response.error().text));
  }
  // 204 means the channel has nothing to offer, which is answered as up to date.
  if (response->status == 204) return std::nullopt;

  // Parse, then compare, then look for this platform: a release that is not taken needs no entry.
  auto manifest = json::decode<Manifest>(response->body);
  if (!manifest) return failed("the release manifest is unreadable: " + manifest.error());
  auto remote = support::parse_version(manifest->version);
  if (!remote) return failed("the release version is not a semantic version: " + remote.error());
  if (!release_comparator(channel, running, *remote)) return std::nullopt;

  // The AppImage entry wins over the plain Linux entry. With neither entry, or no platforms
  // object, a newer version still yields no release.
  const std::optional<json::Value>* chosen = nullptr;
  if (manifest->platforms) {
    if (manifest->platforms->appimage) chosen = &manifest->platforms->appimage;
    else if (manifest->platforms->plain) chosen = &manifest->platforms->plain;
  }
  if (!chosen) return no_release;
  auto entry = json::from_value<ManifestEntry>(**chosen);
  if (!entry) return failed("the release manifest's download entry is unreadable: " + entry.error());
  // The URL is kept as the manifest gives it and appimage is left empty; check_launcher_update
  // fills in both.
  return PendingUpdate{
      manifest->version, std::move(manifest->notes), std::move(entry->url), std::move(entry->signature), {}};
}

std::expected<json::Value, std::string> check_launcher_update(App& app, std::string_view window) {
  if (window != "main") return std::unexpected(std::string(wrong_window_text));
  // Blocks while an installation holds the lock. It then drops any earlier pending update, so
  // every answer other than "available" leaves nothing to install.
  PendingLock lock = app.update.lock_pending();
  lock.value().reset();

  const UpdaterConfig& config = app.updater;
  auto running = support::parse_version(config.current_version);
  // An unparsable current version gives no channel, and so the first "unsupported" answer.
  auto channel = running ? ReleaseChannel::from_version(*running) : std::nullopt;
  auto answer = [&](std::string_view status) { return check_answer(channel, config.current_version, status); };
  if (!channel) return with_reason(answer("unsupported"), no_channel_text);
  // The order of these checks decides which reason is shown when several apply. None of them uses
  // the network.
  if (support::trim(config.pubkey).empty()) return with_reason(answer("unsupported"), not_configured_text);
  auto appimage = appimage_path(app);
  if (!appimage) return with_reason(answer("unsupported"), not_appimage_text);
  auto base = base_url(config.endpoint);
  if (!base) return with_reason(answer("unsupported"), bad_host_text);

  auto found = check_release(config, *base, *channel, *running);
  if (!found) {
    if (found.error().no_release) return with_reason(answer("unavailable"), no_release_text);
    write_diagnostic(check_failed_prefix, found.error().text);
    return with_reason(answer("unavailable"), check_failed_text);
  }
  if (!*found) return answer("upToDate");
  PendingUpdate& release = **found;
  // What gets stored is the URL that trusted_artifact answers, not the manifest's own text. When
  // it answers none, the release is reported with outside_text.
  auto url = trusted_artifact(*base, channel->text(), release.download_url);
  if (!url) return with_reason(answer("unavailable"), outside_text);

  json::Value v = answer("available");
  v["version"] = release.version;
  v["notes"] =
      release.notes ? json::Value(support::truncate_chars(*release.notes, notes_in_answer)) : json::Value(nullptr);
  release.download_url = std::move(*url);
  release.appimage = std::move(*appimage);
  // The update is stored only after every check has passed. install_launcher_update later requires
  // exactly this version.
  lock.value() = std::move(release);
  return v;
}

// ---- the installation ----------------------------------------------------------------------------

namespace {

constexpr std::string_view busy_text = "An update check or installation is already in progress.";
constexpr std::string_view check_again_text = "Check for updates again before installing this version.";
constexpr std::string_view games_running_text = "Close running games before updating ZOVA.";
constexpr std::string_view download_failed_text =
    "Couldn’t download or verify the update. The installed version is still available.";
constexpr std::string_view install_failed_text =
    "Couldn’t install the update. Check that the launcher’s location is writable.";
constexpr std::string_view download_failed_prefix = "ZOVA update download or verification failed: ";
constexpr std::string_view install_failed_prefix = "ZOVA update installation failed: ";

json::Value phase_message(std::string_view phase) {
  json::Value v = json::Value::object();
  v["phase"] = std::string(phase);
  return v;
}

// total is null when the size is not known.
json::Value downloading_message(std::uint64_t received, std::optional<std::uint64_t> total) {
  json::Value v = phase_message("downloading");
  v["received"] = received;
  v["total"] = total ? json::Value(*total) : json::Value(nullptr);
  return v;
}

// Downloads and checks the pending update's file; the failure text goes after the diagnostic prefix.
std::expected<std::string, std::string> download_and_verify(App& app, const PendingUpdate& pending,
                                                            const Channel& progress) {
  const UpdaterConfig& config = app.updater;
  DownloadCount count;
  HttpRequest request;
  request.url = pending.download_url;
  request.timeout_ms = config.download_timeout_ms;
  request.ca_file = config.ca_file;
  request.accept = "application/octet-stream";
  request.user_agent = user_agent(config);
  request.max_body = config.max_artifact_bytes;
  // A progress message goes out only when count_piece reports one as due.
  request.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
    if (auto report = count_piece(count, piece)) app.host->send(progress, downloading_message(*report, total));
  };
  auto response = https_get(request);
  if (!response) {
    // Unlike in the check, a status error here is a failure, and its text carries the status.
    if (response.error().kind == HttpError::Kind::status)
      return std::unexpected("Download request failed with status: " + status_text(response.error().status));
    return std::unexpected(std::move(response.error().text));
  }
  // Verification starts only after the whole body is in memory. The body is returned only when
  // every signature check passes.
  app.host->send(progress, phase_message("verifying"));
  // The setting is base64 of a .pub file and the manifest signature is base64 of a .minisig file.
  // Both are decoded to their texts before verify_release parses them.
  auto key = decode_configured_key(support::trim(config.pubkey));
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = decode_base64(pending.signature);
  if (!signature) return std::unexpected("the release signature is not base64 text");
  // The trusted comment must hold version:<pending.version>, so a validly signed file made for
  // another version is refused.
  auto verified = verify_release(*key, *signature, response->body, pending.version);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return std::move(response->body);
}

}  // namespace

// Example with report_step 524288: pieces of 1000, 300000 and 300000 first report 1000, because
// the first call always reports. The second gives nothing, since only 300000 bytes have grown. The
// third reports 601000, since 600000 bytes have grown. The sum saturates at the uint64 maximum.
std::optional<std::uint64_t> count_piece(DownloadCount& count, std::uint64_t piece) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  count.received = piece > max - count.received ? max : count.received + piece;
  std::uint64_t grown = count.received >= count.last_reported ? count.received - count.last_reported : 0;
  if (count.last_reported != 0 && grown < report_step) return std::nullopt;
  count.last_reported = count.received;
  return count.received;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  struct stat st {};
  // Keeps the old file's permission and special bits, masked to 07777. When the target cannot be
  // stat'ed, for example because it does not exist, 0755 is used.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  auto folder = target.parent_path();
  // The temporary file sits in the same folder, so the rename stays within one file system. Its
  // name starts with a dot and the target's name; for example, app.AppImage gives
  // ".app.AppImage.update-" plus a suffix.
  auto temp = support::new_temp_file(folder, "." + target.filename().native() + ".update-");
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    // Closes the descriptor if it is still open and removes the temporary file, so no partial file
    // remains.
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto w = support::write_all(temp->fd.get(), bytes); !w) return fail(w.error());
  if (::fchmod(temp->fd.get(), mode) != 0) return fail(support::last_os_error());
  // The new contents reach the disk before the rename makes the target name point at them.
  if (::fsync(temp->fd.get()) != 0) return fail(support::last_os_error());
  // release() hands the descriptor over to close, so the wrapper no longer owns it. A failing
  // close still counts as a failure.
  if (::close(temp->fd.release()) != 0) return fail(support::last_os_error());
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return fail(support::last_os_error());
  support::sync_folder(folder);
  return {};
}

std::expected<void, std::string> install_launcher_update(App& app, std::string_view window, const std::string& version,
                                                         const Channel& progress) {
  if (window != "main") return std::unexpected(std::string(wrong_window_text));
  // Trying instead of waiting means an installation that meets a running check or installation is
  // answered as busy at once.
  auto lock = app.update.try_lock_pending();
  if (!lock) return std::unexpected(std::string(busy_text));
  // The requested version must equal the last checked one, and that check must have stored an
  // update.
  if (!lock->value() || lock->value()->version != version) return std::unexpected(std::string(check_again_text));
  // Checked before the download and again after begin_install, because a game may start during the
  // download.
  if (game_overlay::active(app)) return std::unexpected(std::string(games_running_text));

  const PendingUpdate& pending = *lock->value();
  // A first progress message with 0 bytes and an unknown total, sent before the request starts.
  app.host->send(progress, downloading_message(0, std::nullopt));
  auto file = download_and_verify(app, pending, progress);
  if (!file) {
    write_diagnostic(download_failed_prefix, file.error());
    return std::unexpected(std::string(download_failed_text));
  }

  // From here, new launches are refused, and this waits until running launches end. Any early
  // return below lets the gate's destructor restore the previous phase.
  InstallGate gate = app.update.begin_install();
  if (game_overlay::active(app)) return std::unexpected(std::string(games_running_text));
  app.host->send(progress, phase_message("installing"));
  auto replaced = replace_file(pending.appimage, *file);
  // The downloaded bytes are cleared and their buffer shrunk as soon as the write is done.
  file->clear();
  file->shrink_to_fit();
  if (!replaced) {
    write_diagnostic(install_failed_prefix, replaced.error());
    return std::unexpected(std::string(install_failed_text));
  }

  std::filesystem::path target = pending.appimage;
  // The target was copied above because the pending update that holds it is reset here. The lock
  // is freed last, so the next check or installation starts only after the restart is recorded and
  // launches are refused.
  lock->value().reset();
  gate.succeeded();
  app.update.request_restart(std::move(target));
  lock->release();
  return {};
}

// Guarded by the pending mutex, not the held flag, so the restart can be taken without a
// PendingLock.
void UpdateState::request_restart(std::filesystem::path executable) {
  std::lock_guard lock(pending_mutex_);
  restart_ = std::move(executable);
}

std::optional<std::filesystem::path> UpdateState::take_restart_request() {
  std::lock_guard lock(pending_mutex_);
  // exchange clears the request, so each recorded restart is attempted at most once.
  return std::exchange(restart_, std::nullopt);
}

void restart_if_requested(App& app) {
  auto target = app.update.take_restart_request();
  if (!target) return;
  // A refusal is only written as a diagnostic; the request is already gone either way.
  if (auto r = app.host->restart_app(*target); !r) write_diagnostic("ZOVA restart failed: ", r.error());
}

}  // namespace launcher_lib::updates
