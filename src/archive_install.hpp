// Installing a game from an archive: the staged archive, extraction through the archive engine
// (src/archive/) with the playable-program test, ranking and the three archive commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "archive/extraction.hpp"
#include "library.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace launcher_lib::archive_install {

using Path = std::filesystem::path;

// ---- folders -------------------------------------------------------------------------------------

// Creates `dir`/`prefix` + 6 random letters and digits (mode 0777 before the umask), trying new
// names while one exists. Failure: the OS text followed by ` at path "<path tried>"`.
std::expected<support::TempFolder, std::string> make_temp_dir_in(const Path& dir, std::string_view prefix);

// ---- the staged archive ------------------------------------------------------------------------

// A staging folder `install`/.zova-archive-XXXXXX and the lock that marks it as in use (held
// for the staged archive's life).
std::expected<std::pair<support::TempFolder, support::Fd>, std::string> make_staging_folder(const Path& install);

// Removes what runs killed during an archive operation left in the install folder: their staging
// folders (lock free) holding nothing but what staging puts there, and game folders still marked
// as being installed whose installer is gone, which are unmarked when the library holds the game
// and removed otherwise (when the library cannot be read, they stay as they are). The folders of
// live runs, in this process or another, and anything an install did not make are never touched.
void remove_leftovers(const support::Environment& env, const Path& install);
// The same in the install folder of the stored settings, if any (at start-up).
void remove_leftovers(const support::Environment& env);

// Removes the staged archive's folder on an orderly exit. When an archive operation holds the
// state right now, nothing is touched.
void discard_staged(App& app);

// ---- the readers -------------------------------------------------------------------------------

// Extracts the archive into `root` (an existing, empty folder whose parent is the staging folder)
// and answers the playable executables found, relative to `root`, never empty.
std::expected<std::vector<std::string>, archive::Failure> unpack(const Path& archive_path, const Path& root,
                                                                 const std::optional<std::string>& password,
                                                                 const archive::Limits& limits = {});

// ---- ranking -----------------------------------------------------------------------------------

// Matching key: the alphabetic and numeric characters, each lower-cased on its own.
std::string key(std::string_view text);
// Ranks the candidates by how well their stems match the title; stable and total.
void sort_candidates(std::vector<std::string>& candidates, std::string_view title);
// The first 40 characters of the trimmed title, other than letters and digits replaced by "-".
std::string slug(std::string_view trimmed_title);

// ---- the commands ------------------------------------------------------------------------------

struct ArchivePreview {
  std::string id;
  std::vector<std::string> candidates;
  Path destination;
};

struct ArchiveInstalled {
  library::Games games;
  Path directory;
};

// A text, or a password problem with the archive path as received.
struct PrepareError {
  std::string message;
  std::optional<archive::PasswordIssue> password;
  Path path;
};
// The failure value sent to the page: a JSON string, or {"code", "path"}.
json::Value error_value(const PrepareError& error);

// None when the picker was closed without a choice.
std::expected<std::optional<ArchivePreview>, PrepareError> prepare_game_archive(
    App& app, const std::string& window, const std::optional<Path>& path, std::string_view title,
    const std::optional<std::string>& password);
std::expected<ArchiveInstalled, std::string> install_game_archive(App& app, const std::string& id,
                                                                  const Path& executable, std::string_view title,
                                                                  const std::optional<std::string>& catalog_id);
std::expected<void, std::string> cancel_game_archive(App& app, const std::string& id);

}  // namespace launcher_lib::archive_install

namespace launcher_lib::json {
template <>
struct Record<archive_install::ArchivePreview> {
  using P = archive_install::ArchivePreview;
  static constexpr std::string_view name = "ArchivePreview";
  static constexpr auto fields =
      std::make_tuple(field<&P::id>("id"), field<&P::candidates>("candidates"), field<&P::destination>("destination"));
};
template <>
struct Record<archive_install::ArchiveInstalled> {
  using I = archive_install::ArchiveInstalled;
  static constexpr std::string_view name = "ArchiveInstalled";
  static constexpr auto fields = std::make_tuple(field<&I::games>("games"), field<&I::directory>("directory"));
};
}  // namespace launcher_lib::json
