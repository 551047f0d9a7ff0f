// Launcher updates: the update check and installation, the launch gate's texts and the restart
// after an installation. The update state itself (`UpdateState`, `UpdaterConfig`) is part of the
// application's state (app_state.hpp).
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

#include "app_state.hpp"
#include "host.hpp"
#include "support/env.hpp"
#include "support/json.hpp"
#include "support/semver.hpp"
#include "update_http.hpp"

namespace launcher_lib::updates {

inline constexpr std::string_view finish_updating_text = "Wait for ZOVA to finish updating before starting a game.";
inline constexpr std::string_view restart_text = "Wait for ZOVA to restart before starting a game.";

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

}  // namespace launcher_lib::updates
