// The archive engine's extraction run: the limits, the failures, and the writer every entry of
// every format passes through (path rules, limits, size checks).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace launcher_lib::archive {

using Path = std::filesystem::path;

// ---- the writer --------------------------------------------------------------------------------

inline constexpr const char* limits_text = "The archive exceeds the extraction limits.";
inline constexpr const char* too_many_entries_text = "The archive contains too many entries.";
// An entry whose decoder would take more memory than one decoder may have.
inline constexpr const char* decode_memory_text = "The archive needs more memory to decode than allowed.";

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
  // the machine offers (`support::parallel_threads`), 1: everything on the calling thread but
  // 7z PPMd folders (one worker decodes them while the calling thread waits for it).
  unsigned threads = 0;
  // Decoders and decoded data held in memory ahead of the writer; 0: 64 MiB a thread, at most a
  // quarter of the machine's memory, at least 64 MiB.
  std::uint64_t max_decode_memory = 0;
  // The most one entry's decoder may take: one that needs more than the budget above waits until
  // nothing else is decoding and then runs alone, one that needs more than this is refused; 0: a
  // quarter of the machine's memory, at least the budget.
  std::uint64_t max_entry_decode_memory = 0;
  // Free bytes on the file system holding a folder, none when it cannot be told; empty: statvfs.
  std::function<std::optional<std::uint64_t>(const Path&)> free_space = {};
};

// What statvfs gives an unprivileged writer on the folder's file system.
std::optional<std::uint64_t> statvfs_free_space(const Path& folder);

// The thread count and the memory budget of `limits`, with the machine's defaults filled in, and
// the most one decoder may take.
unsigned decode_threads(const Limits& limits);
std::uint64_t decode_memory(const Limits& limits);
std::uint64_t entry_decode_memory(const Limits& limits);

// The decoding threads and memory of one extraction, shared by decoders that run side by side. A
// thread decoding an entry holds one while it does, and a decoder may borrow spare ones for
// helpers. What a decoder will allocate is charged before it does and given back when it ends:
// charges that do not fit wait, in the order they were asked for, until the ones before them end;
// one larger than the whole budget waits until nothing else is charged and then runs alone, and
// one larger than `most` is refused.
class ThreadShare {
 public:
  // `most` 0: the budget itself.
  ThreadShare(unsigned threads, std::uint64_t memory, std::uint64_t most = 0)
      : threads_(threads == 0 ? 1 : threads),
        per_thread_(memory / (threads == 0 ? 1 : threads)),
        memory_(memory),
        most_(std::max(most, memory)) {}
  unsigned threads() const { return threads_; }
  // What a thread may hold of the decoding memory.
  std::uint64_t per_thread() const { return per_thread_; }
  // The most one decoder may take.
  std::uint64_t most() const { return most_; }
  void hold() { used_.fetch_add(1, std::memory_order_acq_rel); }
  void release() { used_.fetch_sub(1, std::memory_order_acq_rel); }
  // Takes a spare thread, if one is left.
  bool borrow() {
    unsigned used = used_.load(std::memory_order_acquire);
    while (used < threads_)
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  // More threads held than there are: a helper should give its own back.
  bool overdrawn() const { return used_.load(std::memory_order_acquire) > threads_; }

  // Bytes of the decoding memory, given back when destroyed.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept : share_(std::exchange(other.share_, nullptr)), bytes_(other.bytes_) {}
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();
    std::uint64_t bytes() const { return share_ ? bytes_ : 0; }

   private:
    friend class ThreadShare;
    Charge(ThreadShare* share, std::uint64_t bytes) : share_(share), bytes_(bytes) {}
    ThreadShare* share_ = nullptr;
    std::uint64_t bytes_ = 0;
  };
  // Charges `bytes`, waiting until they fit; above `most()` the memory text at once.
  std::expected<Charge, std::string> charge(std::uint64_t bytes);
  // Charges `bytes` only when they fit now and no one is waiting.
  std::optional<Charge> try_charge(std::uint64_t bytes);

 private:
  bool fits(std::uint64_t bytes) const;  // under `memory_mutex_`
  void give_back(std::uint64_t bytes);

  unsigned threads_;
  std::uint64_t per_thread_;
  std::uint64_t memory_;
  std::uint64_t most_;
  std::atomic<unsigned> used_ = 0;
  std::mutex memory_mutex_;
  std::condition_variable memory_freed_;
  std::uint64_t charged_ = 0;
  std::uint64_t next_ticket_ = 0;  // charges waiting take tickets, and are served in their order
  std::uint64_t serving_ = 0;
};

// A password problem of an encrypted archive.
enum class PasswordIssue { PasswordRequired, BadPassword };

// A failure of the extraction: a text, or a password problem.
struct Failure {
  std::string text;
  std::optional<PasswordIssue> password;

  Failure(std::string t) : text(std::move(t)) {}  // a text converts implicitly
  Failure(const char* t) : text(t) {}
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

// An entry that passed the limits and the path rules, not yet on disk.
struct Admitted {
  std::string relative;  // "/"-joined path below the root; empty: the root itself
  bool folder = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// Whether a written file (its full path) is one the caller wants listed, e.g. a playable program.
// Called on any extraction thread.
using CandidateTest = std::function<bool(const std::filesystem::path&)>;

// One extraction run: every entry of every format passes through here.
class Extraction {
 public:
  explicit Extraction(Path root, Limits limits = {}, CandidateTest is_candidate = {})
      : root_(std::move(root)), limits_(limits), is_candidate_(std::move(is_candidate)) {}

  // Applies the limits and path rules; creates a folder (none answered) or a new file.
  std::expected<std::optional<OpenedFile>, std::string> open_entry(std::string_view name, bool folder,
                                                                   std::uint64_t size, std::uint32_t mode);
  // open_entry in two steps, for entries written on several threads: the limits and path rules,
  // called in archive order (the entry is counted), then the folder or file made on disk with the
  // free-space check (any thread).
  std::expected<Admitted, std::string> admit(std::string_view name, bool folder, std::uint64_t size,
                                             std::uint32_t mode);
  std::expected<std::optional<OpenedFile>, std::string> create(const Admitted& entry);
  // open_entry, then for a file: copies at most size + 1 bytes and calls finish_entry.
  std::expected<void, Failure> write(std::string_view name, bool folder, std::uint64_t size, std::uint32_t mode,
                                     const BlockReader& read);
  // Copies blocks into an opened file (at most size + 1 bytes), then closes it.
  std::expected<void, Failure> copy(OpenedFile& file, std::uint64_t size, const BlockReader& read);
  // Size check and candidate test of a written, closed file.
  std::expected<void, std::string> finish_entry(const std::string& relative, std::uint64_t size);
  // The declared size of all the files the archive holds: refused with the OS text for ENOSPC
  // when the root's file system has less free space. Each file opened later is checked again
  // against the free space (for the declared rest, at least its own size).
  std::expected<void, std::string> expect_total(std::uint64_t total);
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
  CandidateTest is_candidate_;
  std::vector<std::string> candidates_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;

  // Under `space_mutex_`.
  std::expected<void, std::string> check_space(std::uint64_t need);
  std::mutex space_mutex_;
  std::uint64_t expected_total_ = 0;
  std::uint64_t created_ = 0;                // declared sizes of the files made so far
  std::optional<std::uint64_t> known_free_;  // at the last query, when `created_` was `created_at_query_`
  std::uint64_t created_at_query_ = 0;
};

// The failure of the earliest entry, in archive order, among those reported from any thread:
// entries after it need not be written.
class EarliestFailure {
 public:
  void report(std::size_t index, Failure failure);
  // The failing entry's index; SIZE_MAX while none failed.
  std::size_t index() const { return index_.load(std::memory_order_acquire); }
  // The failure, once every thread is done.
  Failure take() { return std::move(*failure_); }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> index_ = SIZE_MAX;
  std::optional<Failure> failure_;
};

// mkdir -p below an existing root (mode 0777 before the umask).
std::expected<void, std::string> make_dirs(const Path& path);

}  // namespace launcher_lib::archive
