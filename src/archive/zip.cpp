/*
 * Extracts ZIP archives. A prescan reads the central directory into records sorted by local
 * offset, and the driver walks the libarchive reader's headers in that same order, pairing each
 * header with its record by name and size. Each file is written in one of three ways: by the
 * reader thread through libarchive, by the reader thread through a ZipEntryDecoder, or by
 * ZipWorkers threads that read the local header and copy or inflate the data themselves with
 * positioned reads. Outcomes are taken in submission order. A job a worker could not write is
 * redone from its start, and the first failure removes every pending file.
 */
#include "archive/zip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "archive/bytes.hpp"
#include "archive/drivers.hpp"
#include "support/errors.hpp"

namespace launcher_lib::archive {

namespace formats {

namespace {

// The code point for each byte from 0x80 up, indexed by the byte minus 0x80. Every entry is below
// 0x10000, so no byte needs more than three UTF-8 bytes.
constexpr std::array<std::uint16_t, 128> cp437_high{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

// Each byte below 0x80 is copied as it is. Any other byte becomes its table code point in two or
// three UTF-8 bytes, so the output is at least as long as the input.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    std::uint32_t cp = cp437_high[c - 0x80];
    // Two bytes carry 11 bits. For example, 0x100 gives 0xC0|4 = 0xC4, then 0x80|0 = 0x80.
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Three bytes carry 16 bits, which is enough for any table entry.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// ---- ZIP central directory ---------------------------------------------------------------------

std::uint32_t zip_mode(unsigned host, std::uint32_t attributes) {
  // Zero attributes, like an unknown host, give mode 0 rather than a guessed one.
  if (attributes == 0) return 0;
  // Host 3 keeps the mode in the upper 16 bits of the external attributes.
  if (host == 3) return attributes >> 16;
  if (host == 0) {
    // For host 0, attribute bit 0x10 selects a folder mode, and any other entry gets a
    // regular-file mode.
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    // With attribute bit 0x01 set, the mode is masked with 0555, which drops every write bit.
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return 0;
}

// Returns every central-directory record, sorted by local offset. Names are cut to
// `kept_name_bytes` but their full lengths are kept. An archive too small or without an end record
// is unrecognized; bounds, signatures or lengths that do not fit make it damaged.
std::expected<std::vector<ZipRecord>, std::string> zip_prescan(const Source& src, std::uint64_t max_entries) {
  auto damaged = [] { return std::unexpected(std::string(damaged_text)); };
  if (src.size < 22) return std::unexpected(std::string(unrecognized_text));
  // The end record, searched backwards over the largest comment.
  std::uint64_t window = std::min<std::uint64_t>(src.size, 65557);
  // The window is 22 bytes of end record plus up to 65535 bytes of comment, or the whole file if
  // that is smaller.
  std::string tail(window, '\0');
  if (!src.read_exact(src.size - window, tail.data(), window)) return damaged();
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::uint64_t> found;
  // Scans from the last place a whole 22-byte record fits, down to offset 0. The first signature
  // found, which is the one nearest the end, wins.
  for (std::uint64_t i = window - 22 + 1; i-- > 0;)
    if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
      found = i;
      break;
    }
  if (!found) return std::unexpected(std::string(unrecognized_text));
  const unsigned char* end = t + *found;
  std::uint64_t end_pos = src.size - window + *found;
  // These 16- and 32-bit fields may be replaced below by their Zip64 forms.
  std::uint64_t count = le16(end + 10);
  std::uint64_t cd_size = le32(end + 12);
  std::uint64_t cd_offset = le32(end + 16);
  std::uint64_t cd_end = end_pos;  // where the directory should end

  // Zip64: the locator sits 20 bytes before the end record.
  if (end_pos >= 20) {
    // Only a locator signature switches to Zip64. Without one, the plain end record's fields
    // stand.
    unsigned char loc[20];
    if (!src.read_exact(end_pos - 20, loc, 20)) return damaged();
    if (loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7) {
      std::uint64_t record_pos = le64(loc + 8);
      unsigned char rec[56];
      // The recorded position must leave 56 bytes in the file and point at the Zip64 record's
      // signature.
      bool ok = record_pos <= src.size && src.size - record_pos >= 56 && src.read_exact(record_pos, rec, 56) &&
                rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6;
      if (!ok && end_pos >= 20 + 56) {  // data in front: try the record right before the locator
        record_pos = end_pos - 20 - 56;
        ok = src.read_exact(record_pos, rec, 56) && rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6;
      }
      if (!ok) return damaged();
      // In the Zip64 form, the directory ends where that record starts, not at the end record.
      count = le64(rec + 32);
      cd_size = le64(rec + 40);
      cd_offset = le64(rec + 48);
      cd_end = record_pos;
    }
  }
  // The entry limit is checked before the count-based reserve below, so a huge declared count
  // allocates nothing.
  if (count > max_entries) return std::unexpected(std::string("The archive contains too many entries."));
  if (count == 0) return std::vector<ZipRecord>{};
  // Data in front of the archive (a self-extractor) shifts every offset.
  if (cd_size > cd_end) return damaged();
  // Example: with a 1000-byte stub in front, a stored offset of 500 and a size of 200 end at 700,
  // but the directory ends at 1700. The offset becomes 1700 - 200 = 1500.
  if (cd_offset + cd_size != cd_end) {
    if (cd_offset > cd_end - cd_size) return damaged();
    cd_offset = cd_end - cd_size;
  }
  // Every header takes at least 46 bytes, so a count that cannot fit in the directory size is
  // refused before reading.
  if (count > cd_size / 46) return damaged();

  // The directory is read through a window: its size follows the archive, not a fixed bound.
  std::string buf;
  std::uint64_t buf_start = 0;
  // Returns a pointer to `n` bytes at `rel` within the directory. The buffer reloads from `rel`
  // with at least 1 MiB, capped by the rest of the directory. A reload invalidates any pointer
  // returned earlier.
  auto view = [&](std::uint64_t rel, std::size_t n) -> const unsigned char* {
    if (buf.empty() || rel < buf_start || rel + n > buf_start + buf.size()) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(n, 1 << 20), cd_size - rel));
      buf.resize(want);
      if (!src.read_exact(cd_offset + rel, buf.data(), want)) return nullptr;
      buf_start = rel;
    }
    return reinterpret_cast<const unsigned char*>(buf.data()) + (rel - buf_start);
  };

  std::vector<ZipRecord> records;
  records.reserve(count);
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Checked before each header, so a header running past `cd_size` is damage rather than a read
    // of what follows the directory.
    if (cd_size - pos < 46) return damaged();
    const unsigned char* r = view(pos, 46);
    if (!r || !(r[0] == 'P' && r[1] == 'K' && r[2] == 1 && r[3] == 2)) return damaged();
    // The fixed 46-byte header is read at known offsets. Sizes and offset are widened to 64 bits
    // so the Zip64 field can replace them.
    unsigned host = r[5];
    std::uint16_t flags = le16(r + 8);
    std::uint64_t csize = le32(r + 20);
    std::uint64_t usize = le32(r + 24);
    std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
    std::uint32_t attributes = le32(r + 38);
    std::uint64_t offset = le32(r + 42);
    if (cd_size - pos - 46 < name_len + extra_len) return damaged();
    // Viewed again with the name and extra field included. The reload may move the buffer, so `r`
    // from the first view is not reused.
    r = view(pos, 46 + name_len + extra_len);
    if (!r) return damaged();
    ZipRecord rec;
    rec.name_length = name_len;
    rec.raw_name.assign(reinterpret_cast<const char*>(r + 46), std::min(name_len, kept_name_bytes));
    // A trailing slash or backslash in the full stored name, not the kept part, marks a folder.
    rec.folder = name_len > 0 && (r[46 + name_len - 1] == '/' || r[46 + name_len - 1] == '\\');
    const unsigned char* extra = r + 46 + name_len;
    // Each extra block is an id and a length, then the data. Trailing bytes too short for a block
    // head are ignored.
    for (std::size_t e = 0; e + 4 <= extra_len;) {
      std::uint16_t id = le16(extra + e), len = le16(extra + e + 2);
      if (extra_len - e - 4 < len) return damaged();
      const unsigned char* x = extra + e + 4;
      // The Zip64 block holds only the fields whose 32-bit value is 0xFFFFFFFF, in the order
      // uncompressed size, compressed size, offset. A field it lacks is damage.
      if (id == 0x0001) {
        std::size_t k = 0;
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != 0xFFFFFFFFu) return true;
          if (len - k < 8) return false;
          field = le64(x + k);
          k += 8;
          return true;
        };
        if (!take(usize) || !take(csize) || !take(offset)) return damaged();
      } else if (id == 0x9901 && len >= 7 && x[2] == 'A' && x[3] == 'E') {
        // An AES block needs 7 bytes: a version, the vendor letters "AE", the strength byte and
        // the real method.
        rec.aes_version = le16(x);
        rec.aes_strength = x[4];
        rec.aes_method = le16(x + 5);
      } else if (id == 0x7075 && len >= 5 && x[0] == 1) {
        // A version 1 Unicode path block skips a 5-byte head (version and a 4-byte value) before
        // the name.
        rec.unicode_length = len - 5u;
        rec.unicode_name.emplace(reinterpret_cast<const char*>(x + 5),
                                 std::min<std::size_t>(len - 5u, kept_name_bytes));
      }
      e += 4 + len;
    }
    rec.mode = zip_mode(host, attributes);
    rec.encrypted = flags & 1;
    rec.size = usize;
    rec.local_offset = offset;
    rec.packed = csize;
    rec.crc = le32(r + 16);
    rec.method = le16(r + 10);
    rec.flags = flags;
    rec.mod_time = le16(r + 12);
    records.push_back(std::move(rec));
    // A comment is skipped only if it ends within the directory.
    if (cd_size - pos - 46 - name_len - extra_len < comment_len) return damaged();
    pos += 46 + name_len + extra_len + comment_len;
  }
  // Entries are sorted by where their data lies. The driver pairs the reader's entries with
  // records in this order.
  std::stable_sort(records.begin(), records.end(),
                   [](const ZipRecord& a, const ZipRecord& b) { return a.local_offset < b.local_offset; });
  // After sorting, two records sharing a local offset sit side by side, so one pass finds any
  // duplicate.
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i].local_offset == records[i - 1].local_offset)
      return std::unexpected(std::string("The ZIP central directory does not match its entries."));
  return records;
}

}  // namespace formats

// ---- the workers ---------------------------------------------------------------------------------

namespace {

// Writes all `n` bytes, retrying on EINTR. A failed or zero-length write returns false.
bool put(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ZipWorkers::~ZipWorkers() {
  // Makes any running write stop at its next check. Workers then leave on `stopping_` even if jobs
  // remain queued, and the destructor waits for every thread.
  abandon_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  group_.wait();
}

bool ZipWorkers::eligible(const formats::ZipRecord& r) {
  // Only entries that are not folders, not encrypted, have none of the flag bits 0x2041 set, and
  // are stored with matching sizes, deflated, or decoded here can go to a worker.
  return !r.folder && !r.encrypted && (r.flags & 0x2041) == 0 &&
         ((r.method == 0 && r.packed == r.size) || r.method == 8 || formats::zip_decoded_here(r));
}

// Queues one entry for writing into `file`. Its outcome is only taken later, in submission order,
// by `take`.
std::expected<void, Failure> ZipWorkers::submit(std::size_t index, const formats::ZipRecord& record, OpenedFile file,
                                                const Redo& redo) {
  // Back-pressure: at `max_pending_` jobs, the oldest is waited for and settled first, which may
  // return its failure.
  while (pending_.size() >= max_pending_)
    if (auto r = take(redo); !r) return r;
  auto job = std::make_shared<Job>();
  job->index = index;
  job->record = record;
  job->file = std::move(file);
  // Here `reader_in_` and `reader_out_` serve as the reader thread's own buffers.
  if (record.size <= reader_bound && record.packed <= reader_bound) {
    // Handing a small entry over costs more than writing it: the reader writes it in its turn.
    finish(*job, write(*job, reader_in_, reader_out_));
    // Written inline but still queued in `pending_`, so its outcome is taken in order with the
    // others.
    job->done = true;
    pending_.push_back(std::move(job));
    return {};
  }
  pending_.push_back(job);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    // Threads start lazily: one more only while fewer than `threads_` run and fewer than queued
    // plus busy jobs. For example, with one busy and one queued, a second thread starts if
    // `started_` is 1.
    if (started_ < threads_ && started_ < queue_.size() + busy_) {
      ++started_;
      group_.spawn([this] { work(); });
    }
  }
  work_.notify_one();
  return {};
}

// Settles every pending job in order. The first failure stops the drain and discards the rest.
std::expected<void, Failure> ZipWorkers::drain(const Redo& redo) {
  while (!pending_.empty())
    if (auto r = take(redo); !r) return r;
  return {};
}

std::expected<void, Failure> ZipWorkers::take(const Redo& redo) {
  std::shared_ptr<Job> job = pending_.front();
  pending_.pop_front();
  wait_for(*job);
  std::expected<void, Failure> outcome;
  if (!job->written) outcome = redo(*job);
  else if (!job->checked) outcome = std::unexpected(Failure(std::move(job->checked.error())));
  else ex_.add_checked(job->file.relative, *job->checked);
  // After a failure, no later job's file is kept.
  if (!outcome) discard();
  return outcome;
}

void ZipWorkers::discard() {
  // Queued jobs are marked done without being written so no worker takes them. Running ones stop
  // at their next `abandon_` check.
  abandon_ = true;
  {
    std::lock_guard lock(mutex_);
    for (auto& job : queue_) job->done = true;
    queue_.clear();
  }
  for (auto& job : pending_) {
    wait_for(*job);
    // The descriptor is closed before the file is removed from under the extraction root.
    job->file.fd.reset();
    ::unlink((ex_.root() / job->file.relative).c_str());
  }
  pending_.clear();
}

void ZipWorkers::wait_for(Job& job) {
  std::unique_lock lock(mutex_);
  // Lets a worker notify only when it finishes the job the reader is waiting for.
  waited_ = &job;
  done_.wait(lock, [&] { return job.done; });
  waited_ = nullptr;
}

// Closes the file, then checks it against the declared size. An unwritten job keeps no check, so
// `take` sends it to `redo`.
void ZipWorkers::finish(Job& job, bool written) const {
  if (written) {
    job.file.fd.reset();
    job.checked = ex_.check_entry(job.file.relative, job.record.size);
  }
  job.written = written;
}

void ZipWorkers::work() {
  // Each thread has its own 256 KiB input and output buffers, used for every job it takes.
  std::vector<unsigned char> in(256 << 10), out(256 << 10);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over queued jobs.
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    // The write runs without the lock, holding a share of `share_` only while it lasts.
    share_.hold();
    bool written = write(*job, in, out);
    share_.release();
    finish(*job, written);
    lock.lock();
    --busy_;
    job->done = true;
    // Only the reader waits for a job, and only for one at a time.
    if (waited_ == job.get()) done_.notify_one();
  }
}

bool ZipWorkers::pread_all(void* out, std::size_t n, std::uint64_t offset) const {
  return formats::fd_source(fd_, size_).read_exact(offset, out, n);
}

// Writes one entry's data into its file. False means unwritten: an abandoned, short, oversized,
// unreadable or CRC-failing entry.
bool ZipWorkers::write(Job& job, std::vector<unsigned char>& in, std::vector<unsigned char>& out) const {
  const formats::ZipRecord& r = job.record;
  if (formats::zip_decoded_here(r)) {
    // Entries decoded here get a decoder without a password, charged to `share_`. Anything beyond
    // the declared size stops the write at once.
    auto decoder = formats::ZipEntryDecoder::open(formats::fd_source(fd_, size_), r, std::nullopt, &share_);
    if (!decoder) return false;
    std::uint64_t produced = 0;
    for (;;) {
      if (abandon_) return false;
      auto b = (*decoder)->next();
      if (!b) return false;
      if (!*b) break;
      produced += (*b)->size();
      if (produced > r.size ||
          !put(job.file.fd.get(), reinterpret_cast<const unsigned char*>((*b)->data()), (*b)->size()))
        return false;
    }
    return produced == r.size;
  }
  // Data starts after the 30-byte local header plus that header's own name and extra lengths
  // (bytes 26 and 28), which may differ from the central directory's.
  unsigned char local[30];
  if (r.local_offset > size_ || size_ - r.local_offset < 30 || !pread_all(local, 30, r.local_offset)) return false;
  if (local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4) return false;
  std::uint64_t start = r.local_offset + 30 + (local[26] | (local[27] << 8)) + (local[28] | (local[29] << 8));
  // The packed data must lie wholly inside the file.
  if (start > size_ || r.packed > size_ - start) return false;
  int fd = job.file.fd.get();
  std::uint32_t crc = 0;
  std::uint64_t at = start, end = start + r.packed, produced = 0;
  // A stored entry is copied as is, and its CRC32 is compared at the end.
  if (r.method == 0) {
    while (at < end) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), end - at));
      if (abandon_ || !pread_all(in.data(), n, at) || !put(fd, in.data(), n)) return false;
      crc = crc32(in.data(), n, crc);
      at += n;
    }
    return crc == r.crc;
  }
  z_stream z{};
  // A raw deflate stream, with no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  int ret = Z_OK;
  bool ok = true;
  while (ok && ret != Z_STREAM_END && !abandon_) {
    if (z.avail_in == 0) {
      // Input used up before the stream's end means truncated data.
      if (at == end) {
        ok = false;
        break;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), end - at));
      if (!pread_all(in.data(), n, at)) {
        ok = false;
        break;
      }
      at += n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&z, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) ok = false;
    std::size_t n = out.size() - z.avail_out;
    produced += n;
    // Output beyond the declared size fails the entry before more is written.
    if (produced > r.size || !put(fd, out.data(), n)) ok = false;
    crc = crc32(out.data(), n, crc);
  }
  // An abandoned loop leaves `ret` short of Z_STREAM_END, so it fails here too. Leftover input,
  // unread packed bytes or a size or CRC mismatch also fail the entry.
  ok = ok && ret == Z_STREAM_END && z.avail_in == 0 && at == end && produced == r.size && crc == r.crc;
  inflateEnd(&z);
  return ok;
}

// ---- the driver --------------------------------------------------------------------------------

namespace {

const std::string zip_mismatch = "The ZIP central directory does not match its entries.";

// The blocks of an entry we decode.
BlockReader decoded_entry(formats::ZipEntryDecoder& decoder) {
  // The decoder is held by reference, so it must outlive the reader. `at` gives each block's
  // offset in the entry.
  return [&decoder, at = std::uint64_t{0}]() mutable -> std::expected<std::optional<Block>, Failure> {
    auto b = decoder.next();
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return std::optional<Block>{};
    Block block{(*b)->data(), (*b)->size(), at};
    at += (*b)->size();
    return std::optional<Block>(block);
  };
}

}  // namespace

// Pairs the reader's entries with the prescan records, index by index. Writes each entry inline,
// by decoder or through the workers, then drains the workers.
std::expected<void, Failure> extract_zip(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits) {
  auto records = formats::zip_prescan(formats::fd_source(fd, size));
  if (!records) return std::unexpected(Failure(records.error()));
  // No records: nothing to extract.
  if (records->empty()) return {};
  // A method nobody here reads is named before anything is written.
  for (const formats::ZipRecord& r : *records)
    if (!r.folder && !formats::zip_method_readable(r))
      return std::unexpected(Failure(formats::unsupported_method_text(formats::zip_method_label(r.data_method()))));
  // Room is claimed for the sum of all declared sizes before anything is written.
  if (auto room = ex.expect_total(declared_total(*records, [](const formats::ZipRecord& r) { return r.size; })); !room)
    return std::unexpected(Failure(std::move(room.error())));
  // Opens a seekable ZIP reader on `fd`. It is called again for the second reader used by `redo`.
  auto open_reader = [&]() -> std::expected<ArchivePtr, Failure> {
    ArchivePtr a = new_reader();
    archive_read_support_format_zip_seekable(a.get());
    if (password) archive_read_add_passphrase(a.get(), password->c_str());
    if (auto opened = open_fd(a.get(), fd); !opened) return std::unexpected(std::move(opened.error()));
    return a;
  };
  auto first = open_reader();
  if (!first) return std::unexpected(std::move(first.error()));
  ArchivePtr a = std::move(*first);
  auto map_for = [&password](const formats::ZipRecord& rec) {
    return [encrypted = rec.encrypted, &password](std::string text) {
      // For an encrypted entry with a password, the reader's data errors and a CRC mismatch are
      // reported as a wrong password.
      if (encrypted && password &&
          (text.starts_with("Incorrect passphrase") || text.starts_with("ZIP decompression failed") ||
           text.starts_with("ZIP bad CRC") || text.starts_with("ZIP bad Authentication code") ||
           text.starts_with("ZIP compressed data is wrong size") || text == formats::checksum_text))
        return Failure(PasswordIssue::BadPassword);
      // Data shorter than declared: the reader's own words for the writer's size check.
      if (text.starts_with("ZIP uncompressed data is wrong size")) return Failure(size_mismatch_text);
      return Failure(std::move(text));
    };
  };
  // The CRC32 of the central directory, checked by us (AES entries carry an authentication code
  // instead, which the reader checks).
  auto checked = [&](const formats::ZipRecord& rec, BlockReader read) -> BlockReader {
    // Folders have no data. Method 99 entries are left to the reader's authentication check.
    if (rec.folder || rec.method == 99) return read;
    return crc_checked(std::move(read), rec.crc, map_for(rec));
  };

  // The decoding threads and memory: the workers' entries, the decoders of the entries we decode,
  // and large BZip2 entries block by block.
  ThreadShare share(decode_threads(limits), decode_memory(limits), entry_decode_memory(limits));
  // Entries whose data failed in a worker: read again by a second reader, from their start.
  ArchivePtr again;
  std::size_t again_at = 0;  // entries that reader has passed
  // Rewrites a job a worker could not write. Jobs come in submission order, so indices only rise
  // and the second reader only moves forward.
  auto redo = [&](ZipWorkers::Job& job) -> std::expected<void, Failure> {
    if (formats::zip_decoded_here(job.record)) {
      int fd_out = job.file.fd.get();
      // The output file is emptied and rewound first, so partial data from the worker is not kept.
      if (::ftruncate(fd_out, 0) != 0 || ::lseek(fd_out, 0, SEEK_SET) != 0)
        return std::unexpected(Failure(support::last_os_error()));
      auto decoder = formats::ZipEntryDecoder::open(formats::fd_source(fd, size), job.record, std::nullopt, &share);
      if (!decoder) return std::unexpected(std::move(decoder.error()));
      if (auto copied = ex.copy(job.file, job.record.size, decoded_entry(**decoder)); !copied) return copied;
      if (auto f = ex.finish_entry(job.file.relative, job.record.size); !f)
        return std::unexpected(Failure(std::move(f.error())));
      return {};
    }
    if (!again) {
      auto opened = open_reader();
      if (!opened) return std::unexpected(std::move(opened.error()));
      again = std::move(*opened);
    }
    archive_entry* entry = nullptr;
    // Reads headers up to and including the job's. For example, with `again_at` 2 and index 5,
    // headers 2 to 5 are read, leaving entry 5's data next.
    for (; again_at <= job.index; ++again_at)
      if (header_failed(archive_read_next_header(again.get(), &entry)) || !entry)
        return std::unexpected(Failure(reader_text(again.get())));
    int fd_out = job.file.fd.get();
    if (::ftruncate(fd_out, 0) != 0 || ::lseek(fd_out, 0, SEEK_SET) != 0)
      return std::unexpected(Failure(support::last_os_error()));
    if (auto copied =
            ex.copy(job.file, job.record.size, checked(job.record, data_reader(again.get(), map_for(job.record))));
        !copied)
      return copied;
    if (auto f = ex.finish_entry(job.file.relative, job.record.size); !f)
      return std::unexpected(Failure(std::move(f.error())));
    return {};
  };
  std::optional<ZipWorkers> workers;
  // Workers exist only with more than one decoding thread. Otherwise every entry is written
  // inline.
  if (share.threads() > 1) workers.emplace(fd, size, ex, share);
  // Earlier entries' outcomes come first: a failure waits for them.
  auto fail = [&](Failure f) -> std::expected<void, Failure> {
    // A failure in an earlier pending entry is returned instead of `f`.
    if (workers)
      if (auto d = workers->drain(redo); !d) return d;
    return std::unexpected(std::move(f));
  };
  auto drain = [&]() -> std::expected<void, Failure> {
    return workers ? workers->drain(redo) : std::expected<void, Failure>{};
  };

  std::size_t i = 0;
  // `i` counts the reader's entries and indexes the sorted records, so it must match their count
  // when the loop ends.
  for (;; ++i) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return fail(Failure(reader_text(a.get())));
    // The reader gave more entries than the directory holds.
    if (i >= records->size()) return fail(Failure(zip_mismatch));
    const formats::ZipRecord& rec = (*records)[i];
    // libarchive turns backslashes into "/" and may append "/" to folders; a link's data is its
    // target, so its size is not the stored one.
    const char* name = archive_entry_pathname(entry);
    bool paired = name && (same_name(name, rec.raw_name, rec.name_length, true) ||
                           (rec.unicode_name && same_name(name, *rec.unicode_name, rec.unicode_length, true)));
    // A name flagged as UTF-8 that is not gives the reader no name (it cannot convert it, a
    // warning); ours is decoded from code page 437 below, and the size still pairs the two.
    if (!name && r == ARCHIVE_WARN && !support::is_valid_utf8(rec.raw_name)) paired = true;
    // The size is compared only when the reader set one, and never for a symbolic link.
    if (!paired || (archive_entry_filetype(entry) != AE_IFLNK && archive_entry_size_is_set(entry) &&
                    static_cast<std::uint64_t>(archive_entry_size(entry)) != rec.size))
      return fail(Failure(zip_mismatch));

    // Names that are not valid UTF-8 are read as code page 437.
    std::string utf8 = support::is_valid_utf8(rec.raw_name) ? rec.raw_name : formats::cp437_to_utf8(rec.raw_name);
    // An entry decoded here without a worker waits for the pending entries, so its decoder's
    // memory is charged only once theirs is free.
    if (formats::zip_decoded_here(rec) && !(workers && ZipWorkers::eligible(rec))) {
      // Decrypted, decoded and checked here, after the pending entries (its decoder's memory is
      // charged as it opens, and the workers' decoders hold theirs until they are done); the
      // password and the memory are checked before anything is written.
      if (auto d = drain(); !d) return d;
      auto decoder = formats::ZipEntryDecoder::open(formats::fd_source(fd, size), rec, password, &share);
      if (!decoder) return fail(std::move(decoder.error()));
      // Symbolic links, hard links and modes with no entry type are refused.
      if (!formats::has_type_of_entry(rec.mode) || archive_entry_filetype(entry) == AE_IFLNK ||
          archive_entry_hardlink(entry))
        return fail(Failure(links_text));
      if (auto w = ex.write(utf8, false, rec.size, rec.mode, decoded_entry(**decoder)); !w)
        return fail(std::move(w.error()));
      continue;
    }
    BlockReader read = data_reader(a.get(), map_for(rec));
    // Holds the first block of an encrypted entry, read before the file exists.
    std::optional<std::optional<Block>> held;
    if (rec.encrypted) {
      if (!password) return fail(Failure(PasswordIssue::PasswordRequired));
      // The password is checked on the first data before anything of the entry is written.
      auto first_block = read();
      if (!first_block) return fail(std::move(first_block.error()));
      // The block may be an empty optional when the entry has no data. It is still replayed as the
      // end.
      held = *first_block;
    }
    // For encrypted entries this check comes after the password check above.
    if (!formats::has_type_of_entry(rec.mode) || archive_entry_filetype(entry) == AE_IFLNK ||
        archive_entry_hardlink(entry))
      return fail(Failure(links_text));
    // The entry is checked to fit before its file is made. Its outcome comes later, through
    // `take`.
    if (workers && ZipWorkers::eligible(rec)) {
      // A decoder that could never have its memory is refused before its file is made.
      if (auto fits = formats::zip_entry_fits(formats::fd_source(fd, size), rec, share); !fits)
        return fail(std::move(fits.error()));
      auto opened = ex.open_entry(utf8, false, rec.size, rec.mode);
      if (!opened) return fail(Failure(std::move(opened.error())));
      if (auto s = workers->submit(i, rec, std::move(**opened), redo); !s) return fail(std::move(s.error()));
      continue;
    }
    // Files written here take their place after the pending ones.
    if (!rec.folder)
      if (auto d = drain(); !d) return d;
    // Folders skip the drain above, since they need not wait for pending files.
    BlockReader source = read;
    // Replays the held block once, then reads on. `held` is captured by reference and lives
    // through this write.
    if (held)
      source = [&held, read]() -> std::expected<std::optional<Block>, Failure> {
        if (held) {
          auto b = *held;
          held.reset();
          return b;
        }
        return read();
      };
    if (auto w = ex.write(utf8, rec.folder, rec.size, rec.mode, checked(rec, source)); !w)
      return fail(std::move(w.error()));
  }
  // The reader gave fewer entries than the directory holds.
  if (i != records->size()) return fail(Failure(zip_mismatch));
  // The last pending entries settle before success is reported.
  return drain();
}

}  // namespace launcher_lib::archive
