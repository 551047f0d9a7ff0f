// File helpers: every descriptor is close-on-exec, EINTR is retried, errors are OS texts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::support {

using Path = std::filesystem::path;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; errno text on failure.
std::expected<Fd, std::string> open_file(const Path& path, int flags, mode_t mode = 0);
// Reads to the end of the descriptor.
std::expected<std::string, std::string> read_all(int fd);
std::expected<std::string, std::string> read_file(const Path& path);

// A path as a text: its bytes with each ill-formed UTF-8 part written as U+FFFD.
std::string display_path(const Path& path);

// "\"<path>\" is not a regular file."
std::string not_regular_file_text(const Path& path);

// Reads a whole regular file of at most `limit` bytes; none when it does not exist (ENOENT).
// A folder answers the OS text "Is a directory (os error 21)". Anything else in its place (a
// FIFO, a device, a socket) is never opened: it answers "\"<path>\" is not a regular file."; a
// larger file answers "\"<path>\" is larger than <limit>."
// without being read. The open never blocks, so a file swapped for a FIFO after the first look
// cannot hang the caller either. Other failures answer the OS text. With `opened`, the status of
// the opened file, taken before its first byte is read, is stored there.
std::expected<std::optional<std::string>, std::string> read_regular_file(const Path& path, std::uint64_t limit,
                                                                         struct stat* opened = nullptr);
// Writes all bytes, looping over short writes.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// realpath(3); the OS text on failure.
std::expected<Path, std::string> canonical_path(const Path& path);

// mkdir -p. Levels created at or above `private_root` (when given) get 0700, deeper ones `mode`.
// An existing non-folder fails with "File exists (os error 17)".
std::expected<void, std::string> create_dirs(const Path& path, mode_t mode, const Path& private_root = {});

// Creates `prefix` + 6 random characters from [A-Za-z0-9] in `folder`, exclusively, mode 0600.
struct TempFile {
  Fd fd;
  Path path;
};
std::expected<TempFile, std::string> new_temp_file(const Path& folder, const std::string& prefix = ".tmp");

// Owns a folder: removes it, with everything in it, when the owner drops it, unless released.
// Removal never follows symbolic links: a link inside is removed, its target is kept.
class TempFolder {
 public:
  // mkdtemp("<parent>/<prefix>XXXXXX"), mode 0700; the OS text on failure.
  static std::expected<TempFolder, std::string> create(const Path& parent, const std::string& prefix);

  TempFolder() = default;
  // Takes over a folder the caller made.
  explicit TempFolder(Path path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&& o) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const Path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Keeps the folder for good; its path. The owner is empty afterwards.
  Path release() noexcept;
  // Removes the folder now (errors ignored); the owner is empty afterwards.
  void remove() noexcept;

 private:
  Path path_;
};

// Random text from [A-Za-z0-9].
std::string random_alnum(std::size_t count);
// Whether `text` could be such a text of `count` characters.
bool is_random_alnum(std::string_view text, std::size_t count);

// The entry names of a folder in the order the listing gives them, without "." and "..". Fails
// (OS text) when the folder cannot be opened; an error in the middle ends the listing early.
std::expected<std::vector<std::string>, std::string> folder_entries(const Path& folder);

// Removes `folder` when it is a folder of this user, not a symbolic link, that holds nothing but
// entries named in `own`: first those entries (a folder among them with everything in it, a
// symbolic link as the link alone), then the folder itself, which stays when anything else came
// meanwhile. A folder holding any other name is left exactly as it is. `before_removal`, when
// given, runs once the folder is known to qualify and before anything is removed. True when the
// folder is gone.
bool remove_own_folder(const Path& folder, std::span<const std::string_view> own,
                       const std::function<void()>& before_removal = {});

// Whether `path` is a folder, following symbolic links.
bool is_folder(const Path& path);
// Whether `path` itself is a folder of this user (a symbolic link is not).
bool is_own_folder(const Path& path);

// Flushes a folder's entry table (after a rename); errors are ignored.
void sync_folder(const Path& folder);

// ---- path rules (textual, no file system access) -----------------------------------------------

// Components split at "/", empty and "." parts dropped (a leading "." of a relative path stays),
// ".." kept.
std::vector<std::string_view> path_components(std::string_view path);
bool path_equal(std::string_view a, std::string_view b);
// True when `child` is `parent` or lies below it, component by component.
bool path_starts_with(std::string_view child, std::string_view parent);
// Component-wise byte ordering.
bool path_less(std::string_view a, std::string_view b);
// Text after the last "." of the file name; none when the name begins with its only ".".
std::optional<std::string_view> path_extension(std::string_view path);
// The last component's name without its last extension (a leading dot keeps the whole name);
// none when the name is empty or "..".
std::optional<std::string_view> path_stem(std::string_view path);
std::string_view file_name(std::string_view path);

bool is_valid_utf8(std::string_view s);

}  // namespace launcher_lib::support
