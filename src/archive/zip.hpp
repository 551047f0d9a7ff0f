// ZIP: the driver, the central-directory pre-scan (the facts libarchive does not give before the data:
// entry count, raw names, modes, encryption flags, methods) and the workers that write unencrypted
// entries on several threads while the reader walks on. Methods no one here reads are refused,
// named, before anything is written; the data of every method but Store and Deflate is ours to
// decode (zip_decoding.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/reading.hpp"
#include "archive/zip_decoding.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::archive {

namespace formats {

// ---- ZIP ---------------------------------------------------------------------------------------

// The central directory's records in local-header order. Fails with "The archive contains too
// many entries." above `max_entries`, or with a reader text.
std::expected<std::vector<ZipRecord>, std::string> zip_prescan(const Source& source,
                                                               std::uint64_t max_entries = 100000);
// The Unix mode of a record: Unix hosts keep it in the upper attribute bits; MS-DOS attributes
// give a folder or a file, read-only without write bits; other hosts none.
std::uint32_t zip_mode(unsigned host, std::uint32_t external_attributes);
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace formats

// Unencrypted entries (stored, deflated, or of a method we decode ourselves) written by workers on
// the pool for blocking work while the reader walks on (small ones by the reader itself, in their
// turn); their outcomes are taken in archive order. A worker is woken for a job, the reader only
// for the job it waits for. An entry whose data fails here is read again from its start on the
// reader's thread (by the system library, or by our decoder for our methods), so every failure
// keeps its reader's text.
class ZipWorkers {
 public:
  struct Job {
    std::size_t index = 0;
    formats::ZipRecord record;
    OpenedFile file;
    // the outcome
    bool done = false;
    bool written = false;                              // data complete, checked and the file closed
    std::expected<bool, std::string> checked = false;  // candidate, or the writer's text
  };
  // Writes a job's entry again from its start, on the reader's thread.
  using Redo = std::function<std::expected<void, Failure>(Job&)>;

  // Each worker holds one of the share's threads while it writes an entry.
  ZipWorkers(int fd, std::uint64_t size, Extraction& ex, ThreadShare& share)
      : fd_(fd),
        size_(size),
        ex_(ex),
        share_(share),
        threads_(share.threads()),
        max_pending_(std::size_t{8} * threads_) {}
  ~ZipWorkers();

  // Whether the entry's data can be written here.
  static bool eligible(const formats::ZipRecord& r);
  // Hands over an opened entry; takes the oldest outcomes first while too many are pending.
  std::expected<void, Failure> submit(std::size_t index, const formats::ZipRecord& record, OpenedFile file,
                                      const Redo& redo);
  // Takes every pending outcome in order; the first failure wins.
  std::expected<void, Failure> drain(const Redo& redo);

 private:
  std::expected<void, Failure> take(const Redo& redo);
  // Waits until a worker is done with the job (the reader's thread).
  void wait_for(Job& job);
  // Records the outcome of writing the job's entry: closed and checked when written.
  void finish(Job& job, bool written) const;
  // After a failure: the entries opened after it are dropped and their files removed, as one
  // thread would not have written them.
  void discard();
  void work();
  bool pread_all(void* out, std::size_t n, std::uint64_t offset) const;
  // The entry's data into its file, exactly as declared; false on anything else.
  bool write(Job& job, std::vector<unsigned char>& in, std::vector<unsigned char>& out) const;

  int fd_;
  std::uint64_t size_;
  Extraction& ex_;
  ThreadShare& share_;
  unsigned threads_;
  std::size_t max_pending_;
  std::deque<std::shared_ptr<Job>> pending_;  // the reader's side: in archive order
  // Entries at most this big (packed and unpacked) are written by the reader itself.
  static constexpr std::uint64_t reader_bound = 64 << 10;
  std::vector<unsigned char> reader_in_ = std::vector<unsigned char>(64 << 10);
  std::vector<unsigned char> reader_out_ = std::vector<unsigned char>(64 << 10);
  std::mutex mutex_;
  std::condition_variable work_;  // a worker waits for a job
  std::condition_variable done_;  // the reader waits for `waited_`
  Job* waited_ = nullptr;
  std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a worker
  std::size_t busy_ = 0;                    // jobs being written
  unsigned started_ = 0;
  bool stopping_ = false;
  std::atomic<bool> abandon_ = false;  // the remaining entries are dropped: stop writing
  support::TaskGroup group_;
};

std::expected<void, Failure> extract_zip(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
