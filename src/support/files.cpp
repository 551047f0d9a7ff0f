/*
 * Implements the file helpers over raw POSIX calls: an owning descriptor, reads and writes that
 * retry EINTR and loop over partial transfers, and a bounded reader that checks type and size both
 * before and after opening. It also creates folders with a private root, makes randomly named
 * temporary files and folders, removes a folder only when it holds expected names, and offers
 * purely textual path comparisons and a UTF-8 check. Errors come back through std::expected as
 * texts from os_error_text.
 */
#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace launcher_lib::support {

Fd& Fd::operator=(Fd&& o) noexcept {
  // A self-move is skipped because reset would close the very descriptor it is about to keep.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  // A failing close is not reported.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Fd, std::string> open_file(const Path& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is always added so no descriptor survives an exec; an open interrupted by a signal
    // is retried.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return Fd(fd);
}

std::expected<std::string, std::string> read_all(int fd) {
  // A regular file is read into a buffer of its size plus one byte (which sees the end), so the
  // text is not copied while it grows; other files grow the buffer by doubling.
  std::string out;
  struct stat st {};
  std::size_t size = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<std::size_t>(st.st_size) + 1;
  out.resize(size);
  std::size_t used = 0;
  for (;;) {
    // The buffer fills only when more data arrives than expected; it then doubles, e.g. 65536 to
    // 131072 for a pipe.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the spare byte and any unused doubled space.
  out.resize(used);
  return out;
}

std::expected<std::string, std::string> read_file(const Path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get());
}

std::string display_path(const Path& path) { return lossy_utf8(path.native()); }

std::string not_regular_file_text(const Path& path) { return "\"" + display_path(path) + "\" is not a regular file."; }

namespace {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024;
  // Picks the largest unit that divides exactly: 4194304 gives "4 MiB", 65536 gives "64 KiB", 1000
  // gives "1000 bytes".
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_regular_file(const Path& path, std::uint64_t limit,
                                                                         struct stat* opened) {
  auto not_regular = [&] { return std::unexpected(not_regular_file_text(path)); };
  auto too_large = [&] {
    return std::unexpected("\"" + display_path(path) + "\" is larger than " + size_text(limit) + ".");
  };
  struct stat st {};
  // The type and size are judged by stat before any open, so a FIFO or device is never opened.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  int raw;
  do {
    // O_NONBLOCK keeps the open from waiting if the path was swapped for a FIFO after the stat;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // The file vanished between the stat and the open; it is answered as absent.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_os_error());
  }
  Fd fd(raw);
  // The checks are repeated on the opened descriptor, since that, not the path, is what gets read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  if (opened) *opened = st;
  // One byte past the limit shows a file that grew since the look.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // Worked example, limit 10 and size 4: the buffer starts at 5; if it fills, it grows to 10,
    // then to 11, and once 11 bytes are held the file is too large.
    if (used == out.size()) {
      if (used > limit) return too_large();
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2)));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_large();
  out.resize(used);
  return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Each pass writes what is left; a partial write trims that many bytes from the front.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Path, std::string> canonical_path(const Path& path) {
  // With a null buffer realpath allocates the result with malloc, so it is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(last_os_error());
  Path out(resolved);
  ::free(resolved);
  return out;
}

std::expected<void, std::string> create_dirs(const Path& path, mode_t mode, const Path& private_root) {
  if (path.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder also counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_text(EEXIST));
  }
  Path parent = path.parent_path();
  // Parents are made first; the parent != path test stops at the root, whose parent_path is
  // itself.
  if (!parent.empty() && parent != path) {
    auto r = create_dirs(parent, mode, private_root);
    if (!r) return r;
  }
  // True when private_root is this path or lies below it, i.e. this level is at or above the root;
  // e.g. with root /h/.local/share/app, /h/.local gets 0700 and /h/.local/share/app/x gets `mode`,
  // both still reduced by the umask.
  bool is_private = !private_root.empty() && path_starts_with(private_root.native(), path.native());
  if (::mkdir(path.c_str(), is_private ? 0700 : mode) != 0) {
    int e = errno;
    // A folder made meanwhile by someone else counts as success.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_text(e));
  }
  return {};
}

std::string random_alnum(std::size_t count) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    unsigned char bytes[32];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && out.size() < count; ++i)
      if (bytes[i] < 248) out += alphabet[bytes[i] % 62];
  }
  return out;
}

bool is_random_alnum(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

std::expected<TempFile, std::string> new_temp_file(const Path& folder, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    Path p = folder / (prefix + random_alnum(6));
    // O_EXCL makes any existing name fail, so a clash just draws a new name; EEXIST or EINTR
    // allows 1001 tries in all.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{Fd(fd), p};
    int e = errno;
    if ((e == EEXIST || e == EINTR) && attempt < 1000) continue;
    return std::unexpected(os_error_text(e) + " at path \"" + display_path(p) + "\"");
  }
}

std::expected<TempFolder, std::string> TempFolder::create(const Path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).native();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, which becomes the folder's path.
  if (!::mkdtemp(pattern.data())) return std::unexpected(last_os_error());
  return TempFolder(Path(std::move(pattern)));
}

TempFolder& TempFolder::operator=(TempFolder&& o) noexcept {
  if (this != &o) {
    // The folder this owner held is removed before the other one is taken over.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Path TempFolder::release() noexcept {
  Path p = std::move(path_);
  path_.clear();
  return p;
}

void TempFolder::remove() noexcept {
  if (path_.empty()) return;
  try {
    // Errors land in `ec`; the catch also stops any exception, as the method is noexcept.
    std::error_code ec;
    // libstdc++'s remove_all removes symbolic links themselves and never descends through them.
    std::filesystem::remove_all(path_, ec);
  } catch (...) {}
  path_.clear();
}

bool remove_own_folder(const Path& folder, std::span<const std::string_view> own,
                       const std::function<void()>& before_removal) {
  // O_NOFOLLOW makes the open fail when `folder` is a symbolic link, and the owner check then uses
  // the opened folder itself.
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // Listed through the opened folder, so that what is judged is what is emptied.
  int listing = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  bool foreign = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      foreign = foreign || errno != 0;  // a listing cut short proves nothing
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // One unexpected name is enough to leave the whole folder alone.
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      foreign = true;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (foreign) return false;
  if (before_removal) before_removal();
  for (const auto& name : names) {
    struct stat entry {};
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so it is unlinked and never descended; an
    // entry already gone is skipped.
    if (::fstatat(fd->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.st_mode)) TempFolder(folder / name).remove();
    else ::unlinkat(fd->get(), name.c_str(), 0);
  }
  // rmdir fails when anything new appeared, so the answer is false and the folder stays.
  return ::rmdir(folder.c_str()) == 0;
}

bool is_folder(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_own_folder(const Path& path) {
  struct stat st {};
  // lstat judges the path itself, so a link to a folder answers false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void sync_folder(const Path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<std::vector<std::string>, std::string> folder_entries(const Path& folder) {
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  // fdopendir owns the descriptor only on success, so it is released only then; on failure `fd`
  // still closes it.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return std::unexpected(last_os_error());
  fd->release();  // owned by `dir` now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or an error that ends the listing
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  // Examples: "/a//./b/" gives "/", "a", "b"; "./x" gives ".", "x"; an empty path gives nothing.
  if (absolute) out.emplace_back("/");
  std::size_t i = 0;
  // The <= bound lets the last part, after the final '/', be read too.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (!absolute && i == 0))) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool path_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view child, std::string_view parent) {
  auto c = path_components(child);
  auto p = path_components(parent);
  // Comparing whole components means "/ab" does not start with "/a", while "/a/b" does.
  if (p.size() > c.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (c[i] != p[i]) return false;
  return true;
}

// Lexicographic comparison of the component vectors, so "/a/b" sorts before "/a/c" and after "/a".
bool path_less(std::string_view a, std::string_view b) { return path_components(a) < path_components(b); }

std::string_view file_name(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty()) return {};
  std::string_view last = comps.back();
  // A root or a trailing ".." names no file.
  if (last == "/" || last == "..") return {};
  return last;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  std::string_view name = file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // "archive.tar.gz" gives "gz", ".bashrc" gives none (dot at 0), and "a." gives an empty
  // extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> path_stem(std::string_view path) {
  std::string_view name = file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  auto ext = path_extension(name);
  // "archive.tar.gz" gives "archive.tar"; ".bashrc" has no extension and keeps its whole name.
  return ext ? name.substr(0, name.size() - ext->size() - 1) : name;
}

bool is_valid_utf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // The lead byte sets how many continuation bytes follow: 1, 2 or 3; a stray continuation byte
    // or a byte of 0xF8 or more is rejected.
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    // The last continuation byte would lie at index i + n; e.g. a lone 0xC3 at the end fails here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, under 0x80), UTF-16 surrogates and code points
    // past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace launcher_lib::support
