/*
 * Implements the extraction writer and the budgets decoders share. decode_memory and
 * entry_decode_memory fill in the machine's defaults, and ThreadShare hands out decoding memory in
 * ticket order under one mutex, with each Charge giving its bytes back when destroyed.
 * Extraction::admit checks counts, sizes and path parts in archive order. create then makes a
 * folder, or an exclusive new file after a free-space check under space_mutex_. copy streams
 * blocks with zero-filled gaps, and finish_entry compares the size on disk and records candidates.
 * EarliestFailure keeps the failure with the lowest reported index.
 */
#include "archive/extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/errors.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive {

namespace {

const std::string unsafe_path = "The archive contains an unsafe path.";

}  // namespace

// ---- the writer --------------------------------------------------------------------------------

Failure::Failure(PasswordIssue issue)
    : text(issue == PasswordIssue::PasswordRequired ? "This archive requires a password."
                                                    : "The password is incorrect or the archive is damaged."),
      password(issue) {}

unsigned decode_threads(const Limits& limits) {
  return limits.threads == 0 ? support::parallel_threads() : limits.threads;
}

namespace {

// A quarter of the machine's memory; 0 when it cannot be told.
std::uint64_t quarter_of_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot tell; e.g. 4,194,304 pages of 4096 bytes (16 GiB) give 4
  // GiB.
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4 : 0;
}

}  // namespace

std::uint64_t decode_memory(const Limits& limits) {
  if (limits.max_decode_memory != 0) return limits.max_decode_memory;
  // 64 MiB a thread (1 << 26), e.g. 512 MiB for 8 threads, capped at a quarter of memory and
  // floored at 64 MiB, so an unknown memory size (0) also gives 64 MiB.
  std::uint64_t per_thread = std::uint64_t{decode_threads(limits)} << 26;
  return std::max<std::uint64_t>(std::min(quarter_of_memory(), per_thread), std::uint64_t{64} << 20);
}

std::uint64_t entry_decode_memory(const Limits& limits) {
  // An explicit per-entry limit is never below the budget; the default, a quarter of memory, is
  // also raised to the budget when memory cannot be told.
  if (limits.max_entry_decode_memory != 0) return std::max(limits.max_entry_decode_memory, decode_memory(limits));
  return std::max(quarter_of_memory(), decode_memory(limits));
}

// ---- the decoding memory -----------------------------------------------------------------------

ThreadShare::Charge& ThreadShare::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // The bytes held here are given back before taking over the other's; the moved-from charge
    // loses its share, so its destructor returns nothing.
    if (share_) share_->give_back(bytes_);
    share_ = std::exchange(other.share_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

ThreadShare::Charge::~Charge() {
  if (share_) share_->give_back(bytes_);
}

bool ThreadShare::fits(std::uint64_t bytes) const {
  // With nothing charged any size fits, so a charge larger than the whole budget runs alone;
  // comparing against memory_ - bytes avoids overflowing charged_ + bytes.
  return charged_ == 0 || (bytes <= memory_ && charged_ <= memory_ - bytes);
}

std::expected<ThreadShare::Charge, std::string> ThreadShare::charge(std::uint64_t bytes) {
  // Refused before taking a ticket, so it never blocks the queue.
  if (bytes > most_) return std::unexpected(std::string(decode_memory_text));
  std::unique_lock lock(memory_mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Only the charge whose ticket is being served may go on, and only once it fits, so a large
  // charge at the head holds back smaller ones behind it.
  memory_freed_.wait(lock, [&] { return ticket == serving_ && fits(bytes); });
  ++serving_;
  charged_ += bytes;
  // The next in line may fit beside this one.
  memory_freed_.notify_all();
  return Charge(this, bytes);
}

std::optional<ThreadShare::Charge> ThreadShare::try_charge(std::uint64_t bytes) {
  std::lock_guard lock(memory_mutex_);
  // Refused when any ticket is still unserved, so it never jumps the queue; unlike fits, it never
  // lets an oversized charge run alone.
  if (next_ticket_ != serving_ || bytes > memory_ || charged_ > memory_ - bytes) return std::nullopt;
  charged_ += bytes;
  return Charge(this, bytes);
}

void ThreadShare::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(memory_mutex_);
    charged_ -= bytes;
  }
  // Every waiter checks again, since the head of the queue may fit now.
  memory_freed_.notify_all();
}

std::optional<std::uint64_t> statvfs_free_space(const Path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::expected<void, std::string> make_dirs(const Path& path) {
  // ENOENT means a parent is missing: the parents are made first, then this mkdir is tried once
  // more.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    Path parent = path.parent_path();
    // Stops the recursion at the top of a relative path or at the root.
    if (parent.empty() || parent == path) return std::unexpected(support::os_error_text(e));
    if (auto r = make_dirs(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    e = errno;
  }
  struct stat st {};
  // Any other failure, such as EEXIST when another thread made it first, passes if the path is now
  // a directory; lstat keeps a symlink to a directory from counting as one.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(support::os_error_text(e));
}

std::expected<std::optional<OpenedFile>, std::string> Extraction::open_entry(std::string_view name, bool folder,
                                                                             std::uint64_t size, std::uint32_t mode) {
  auto admitted = admit(name, folder, size, mode);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return create(*admitted);
}

std::expected<Admitted, std::string> Extraction::admit(std::string_view name, bool folder, std::uint64_t size,
                                                       std::uint32_t mode) {
  // Counted before any check, so a refused entry still counts toward max_entries.
  ++entries_;
  // bytes_ grows only after this test passes, so it never exceeds max_bytes and the subtraction
  // cannot wrap.
  if (entries_ > limits_.max_entries || size > limits_.max_bytes - bytes_)
    return std::unexpected(std::string(limits_text));

  std::string clean(name);
  std::replace(clean.begin(), clean.end(), '\\', '/');
  if (clean.size() > limits_.max_name_bytes || (!clean.empty() && clean.front() == '/'))
    return std::unexpected(unsafe_path);

  std::string relative;
  std::size_t accepted = 0;
  std::size_t i = 0;
  // Visits each part up to the end, the last one included; e.g. "a//./b" gives parts "a", "", ".",
  // "b" and the relative path "a/b".
  while (i <= clean.size()) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string_view part = std::string_view(clean).substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A path with more nonempty parts than max_components fails on the first extra one; ".." is
    // refused wherever it appears, never resolved.
    if (accepted == limits_.max_components || part == "..") return std::unexpected(unsafe_path);
    for (std::size_t k = 0; k < part.size();) {
      std::uint32_t cp = support::next_code_point(part, k);
      if (support::is_control(cp) || cp == ':' || cp == '<' || cp == '>' || cp == '|' || cp == '"' || cp == '?' ||
          cp == '*')
        return std::unexpected(unsafe_path);
    }
    if (!relative.empty()) relative += '/';
    relative.append(part);
    ++accepted;
  }

  // A folder with data is refused; a folder whose path reduces to nothing is the root itself and
  // passes.
  if (folder && size != 0) return std::unexpected(std::string("The archive contains an invalid folder."));
  if (!folder && relative.empty()) return std::unexpected(std::string("The archive contains a file without a name."));
  if (!folder) bytes_ += size;
  return Admitted{std::move(relative), folder, size, mode};
}

std::expected<std::optional<OpenedFile>, std::string> Extraction::create(const Admitted& entry) {
  Path full = entry.relative.empty() ? root_ : root_ / entry.relative;
  if (entry.folder) {
    if (entry.relative.empty()) return std::optional<OpenedFile>{};
    if (auto made = make_dirs(full); !made) return std::unexpected(made.error());
    return std::optional<OpenedFile>{};
  }
  {
    std::lock_guard lock(space_mutex_);
    // Room for the larger of this file and the declared rest not yet created, e.g. 6 GiB for a 1
    // GiB file when 10 GiB were declared and 4 GiB created.
    if (auto room = check_space(std::max(entry.size, expected_total_ > created_ ? expected_total_ - created_ : 0));
        !room)
      return std::unexpected(room.error());
    // Counted under the lock before the data is written, so creators on other threads see this
    // file's share.
    created_ += entry.size;
  }
  Path parent = full.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Invalid file path."));
  if (auto made = make_dirs(parent); !made) return std::unexpected(made.error());
  int fd;
  do {
    // O_EXCL and O_NOFOLLOW make an existing file or a symlink at the path fail rather than be
    // overwritten or followed, so a name repeated in the archive fails.
    fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(support::last_os_error());
  support::Fd owned(fd);
  // Keeps the archive's owner-execute bit and the group and other read and execute bits, adds
  // owner read and write, and drops the rest: 0777 becomes 0755, 0 becomes 0600.
  if (::fchmod(fd, static_cast<mode_t>((entry.mode & 0155) | 0600)) != 0)
    return std::unexpected(support::last_os_error());
  return std::optional<OpenedFile>(OpenedFile{entry.relative, std::move(owned)});
}

std::expected<void, Failure> Extraction::copy(OpenedFile& file, std::uint64_t size, const BlockReader& read) {
  // Data longer than declared shows up in finish_entry: one byte more than the size is written.
  const std::uint64_t cap = size == UINT64_MAX ? size : size + 1;
  std::uint64_t written = 0;
  static const char zeros[65536] = {};
  auto put = [&](const char* data, std::size_t n) -> std::expected<void, Failure> {
    while (n > 0) {
      ssize_t w = ::write(file.fd.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Failure(support::last_os_error()));
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      written += static_cast<std::uint64_t>(w);
    }
    return {};
  };
  // Stops at the cap or the end of the data; data shorter than declared shows up in finish_entry.
  while (written < cap) {
    auto block = read();
    if (!block) return std::unexpected(std::move(block.error()));
    if (!*block) break;
    const Block& b = **block;
    // A gap before the block (sparse data) is filled with zeros; overlapping data is damage.
    if (b.offset < written) return std::unexpected(Failure("The archive is damaged or incomplete."));
    // The zero fill also stops at the cap, so a block far beyond the declared size writes only up
    // to size + 1 bytes.
    while (written < b.offset && written < cap) {
      std::uint64_t n = std::min<std::uint64_t>({b.offset - written, cap - written, sizeof zeros});
      if (auto r = put(zeros, static_cast<std::size_t>(n)); !r) return r;
    }
    std::uint64_t n = std::min<std::uint64_t>(b.size, cap - written);
    if (auto r = put(static_cast<const char*>(b.data), static_cast<std::size_t>(n)); !r) return r;
  }
  // Closed here, before finish_entry stats the file; on a failure the descriptor is closed when
  // file is destroyed.
  file.fd.reset();
  return {};
}

std::expected<void, Failure> Extraction::write(std::string_view name, bool folder, std::uint64_t size,
                                               std::uint32_t mode, const BlockReader& read) {
  auto opened = open_entry(name, folder, size, mode);
  if (!opened) return std::unexpected(Failure(std::move(opened.error())));
  if (!*opened) return {};
  OpenedFile& file = **opened;
  if (auto copied = copy(file, size, read); !copied) return copied;
  if (auto finished = finish_entry(file.relative, size); !finished)
    return std::unexpected(Failure(std::move(finished.error())));
  return {};
}

std::expected<void, std::string> Extraction::expect_total(std::uint64_t total) {
  // Past the limits the archive is refused by them, whatever the disk holds.
  if (total > limits_.max_bytes) return std::unexpected(std::string(limits_text));
  std::lock_guard lock(space_mutex_);
  expected_total_ = total;
  return check_space(expected_total_);
}

std::expected<void, std::string> Extraction::check_space(std::uint64_t need) {
  if (need == 0) return {};
  // The free space is asked again when the estimate from the last answer falls short, and after
  // every 64 MiB written (other writers share the file system).
  std::uint64_t since = created_ - created_at_query_;
  // The estimate is the last answer less the declared bytes created since, clamped at 0; e.g. 10
  // GiB free with 3 GiB created since cannot take 8 GiB, so the free space is asked again.
  if (!known_free_ || since >= (std::uint64_t{64} << 20) || need > *known_free_ - std::min(since, *known_free_)) {
    auto free = limits_.free_space ? limits_.free_space(root_) : statvfs_free_space(root_);
    // When the free space cannot be told, the check passes.
    if (!free) return {};
    known_free_ = free;
    created_at_query_ = created_;
    since = 0;
  }
  if (need > *known_free_ - std::min(since, *known_free_)) return std::unexpected(support::os_error_text(ENOSPC));
  return {};
}

std::expected<void, std::string> Extraction::finish_entry(const std::string& relative, std::uint64_t size) {
  auto checked = check_entry(relative, size);
  if (!checked) return std::unexpected(std::move(checked.error()));
  add_checked(relative, *checked);
  return {};
}

std::expected<bool, std::string> Extraction::check_entry(const std::string& relative, std::uint64_t size) const {
  Path full = root_ / relative;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return std::unexpected(support::last_os_error());
  // A file cut short, or one carrying the extra byte copy allows, fails here.
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return std::unexpected(std::string("An archive entry does not match its declared size."));
  // With no candidate test set, no file is a candidate.
  return is_candidate_ && is_candidate_(full);
}

void Extraction::add_checked(const std::string& relative, bool candidate) {
  if (candidate) candidates_.push_back(relative);
}

void EarliestFailure::report(std::size_t index, Failure failure) {
  std::lock_guard lock(mutex_);
  // Only an earlier index replaces the failure; the mutex keeps the test and the store together,
  // and the release store makes failure_ visible to index() readers.
  if (index >= index_.load(std::memory_order_relaxed)) return;
  failure_ = std::move(failure);
  index_.store(index, std::memory_order_release);
}

}  // namespace launcher_lib::archive
