// Installing a game from an archive: the staged archive, the extraction writer with its limits
// and path rules, the format drivers and the three archive commands.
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

#include "library.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::archive_install {

using Path = std::filesystem::path;

// ---- folders -------------------------------------------------------------------------------------

// A folder removed with everything in it when the object goes, unless released.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(Path path) : path_(std::move(path)) {}
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const Path& path() const { return path_; }
  // Keeps the folder for good.
  Path release();
  // Removes the folder now (errors ignored).
  void remove();

 private:
  Path path_;
};

// Creates `dir`/`prefix` + 6 random letters and digits (mode 0777 before the umask), trying new
// names while one exists. Failure: the OS text followed by ` at path "<path tried>"`.
std::expected<TempDir, std::string> make_temp_dir_in(const Path& dir, std::string_view prefix);

// ---- the staged archive ------------------------------------------------------------------------

struct PreparedArchive {
  std::string id;
  TempDir staging;
  std::vector<std::string> candidates;  // relative to `staging/files`, "/"-separated, ranked
};

// At most one staged archive. The mutex is held for the whole of each archive operation.
struct PendingArchive {
  std::mutex mutex;
  std::optional<PreparedArchive> staged;
};

// Removes the staged archive's folder on an orderly exit. When an archive operation holds the
// state right now, nothing is touched.
void discard_staged(App& app);

// ---- the writer --------------------------------------------------------------------------------

struct Limits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_bytes = 274877906944ULL;  // 256 GiB of declared file sizes
  std::size_t max_name_bytes = 4096;
  std::size_t max_components = 64;
  // Key derivation: the largest log2 round count of RAR 5 and 7z keys (what RAR and 7-Zip accept).
  unsigned max_kdf_log2 = 24;
  // Headers read, decrypted or decoded by our own readers.
  std::uint64_t max_header_bytes = 32 * 1024 * 1024;
  // Threads that decode ahead of the writer (7z folders, ZIP entries, RAR 4 keys); 0: as many as
  // the machine offers (`support::parallel_threads`), 1: everything on the calling thread.
  unsigned threads = 0;
  // Decoded data held in memory ahead of the writer; 0: a quarter of the machine's memory, at
  // most 1 GiB, at least 64 MiB.
  std::uint64_t max_decode_memory = 0;
};

// The thread count and the memory budget of `limits`, with the machine's defaults filled in.
unsigned decode_threads(const Limits& limits);
std::uint64_t decode_memory(const Limits& limits);

// A password problem of an encrypted archive.
enum class PasswordIssue { PasswordRequired, BadPassword };

// A failure of the extraction: a text, or a password problem.
struct Failure {
  std::string text;
  std::optional<PasswordIssue> password;

  Failure(std::string t) : text(std::move(t)) {}  // NOLINT: a text converts implicitly
  Failure(const char* t) : text(t) {}             // NOLINT
  explicit Failure(PasswordIssue issue);
};

// One block of entry data at `offset` from the entry's start.
struct Block {
  const void* data = nullptr;
  std::size_t size = 0;
  std::uint64_t offset = 0;
};
// Gives the next block of an entry's data, none at its end.
using BlockReader = std::function<std::expected<std::optional<Block>, Failure>()>;

struct OpenedFile {
  std::string relative;  // "/"-joined path below the root
  support::Fd fd;
};

// One extraction run: every entry of every format passes through here.
class Extraction {
 public:
  explicit Extraction(Path root, Limits limits = {}) : root_(std::move(root)), limits_(limits) {}

  // Applies the limits and path rules; creates a folder (none answered) or a new file.
  std::expected<std::optional<OpenedFile>, std::string> open_entry(std::string_view name, bool folder,
                                                                   std::uint64_t size, std::uint32_t mode);
  // open_entry, then for a file: copies at most size + 1 bytes and calls finish_entry.
  std::expected<void, Failure> write(std::string_view name, bool folder, std::uint64_t size, std::uint32_t mode,
                                     const BlockReader& read);
  // Copies blocks into an opened file (at most size + 1 bytes), then closes it.
  std::expected<void, Failure> copy(OpenedFile& file, std::uint64_t size, const BlockReader& read);
  // Size check and candidate test of a written, closed file.
  std::expected<void, std::string> finish_entry(const std::string& relative, std::uint64_t size);
  // finish_entry in two steps, for files written on other threads: the checks (any thread; a
  // candidate answers true), then the record, in extraction order.
  std::expected<bool, std::string> check_entry(const std::string& relative, std::uint64_t size) const;
  void add_checked(const std::string& relative, bool candidate);

  const Path& root() const { return root_; }
  const std::vector<std::string>& candidates() const { return candidates_; }
  std::vector<std::string> take_candidates() { return std::move(candidates_); }
  std::uint64_t entries() const { return entries_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  Path root_;
  Limits limits_;
  std::vector<std::string> candidates_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// mkdir -p below an existing root (mode 0777 before the umask).
std::expected<void, std::string> make_dirs(const Path& path);

// ---- the readers -------------------------------------------------------------------------------

// Extracts the archive into `root` (an existing, empty folder whose parent is the staging folder)
// and answers the playable executables found, relative to `root`, never empty.
std::expected<std::vector<std::string>, Failure> unpack(const Path& archive, const Path& root,
                                                        const std::optional<std::string>& password,
                                                        const Limits& limits = {});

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
  std::optional<PasswordIssue> password;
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
  static constexpr auto fields = std::make_tuple(field<&P::id>("id"), field<&P::candidates>("candidates"),
                                                 field<&P::destination>("destination"));
};
template <>
struct Record<archive_install::ArchiveInstalled> {
  using I = archive_install::ArchiveInstalled;
  static constexpr std::string_view name = "ArchiveInstalled";
  static constexpr auto fields = std::make_tuple(field<&I::games>("games"), field<&I::directory>("directory"));
};
}  // namespace launcher_lib::json
