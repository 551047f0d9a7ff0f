/*
 * Serves libarchive's read, skip and seek callbacks from a list of segments laid end to end: bytes
 * held in memory, ranges of the archive file read with pread, ranges handed out by a stream
 * decoder, and AES ranges decrypted block by block. `starts_` keeps each segment's offset in the
 * view, so a position is found by binary search. The view can grow lazily through `grow_` whenever
 * a read, skip or seek needs bytes past its current end. `open` must register the callbacks before
 * the reader is opened, and failures are set on the archive and kept in `failure_` or
 * `grow_failure_` for the caller.
 */
#include "archive/plain_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/drivers.hpp"
#include "support/errors.hpp"

namespace launcher_lib::archive {

using formats::damaged_text;

// The callbacks get `this` back as their data pointer, so the view must outlive the reader's use
// of it.
std::expected<void, Failure> PlainView::open(::archive* a) {
  archive_read_set_read_callback(a, read);
  archive_read_set_skip_callback(a, skip);
  archive_read_set_seek_callback(a, seek);
  archive_read_set_callback_data(a, this);
  if (archive_read_open1(a) != ARCHIVE_OK) return std::unexpected(Failure(reader_text(a)));
  return {};
}

// Each segment's start is the view's size before it, so `starts_` stays ascending for
// `upper_bound` in `read`; lengths 10 and 5 give starts 0 and 10 and a size of 15. `more` is
// emptied so the caller can reuse it.
void PlainView::add(std::vector<formats::ViewSegment>& more) {
  for (auto& s : more) {
    starts_.push_back(size_);
    size_ += s.length;
    segments_.push_back(std::move(s));
  }
  more.clear();
}

// Segments that `grow_` appended are kept even when it fails. A failure or an answer of no more
// drops `grow_`, so later calls stop at the current size; a failure is also set on the archive so
// libarchive reports it.
bool PlainView::ensure(::archive* a, std::uint64_t end) {
  std::vector<formats::ViewSegment> more;
  while (grow_ && size_ < end) {
    auto grown = grow_(more);
    add(more);
    if (!grown) {
      grow_failure_ = grown.error();
      grow_ = nullptr;
      archive_set_error(a, EINVAL, "%s", grow_failure_->text.c_str());
      return false;
    }
    if (!*grown) grow_ = nullptr;
  }
  return true;
}

la_ssize_t PlainView::read(::archive* a, void* data, const void** out) {
  auto* v = static_cast<PlainView*>(data);
  // Growth is asked for one byte past the position; if the view still ends there, 0 tells
  // libarchive the data has ended.
  if (!v->ensure(a, v->pos_ + 1)) return ARCHIVE_FATAL;
  if (v->pos_ >= v->size_) return 0;
  if (v->decoder_) v->decoder_->reached(v->pos_);
  // `upper_bound` finds the first start past the position, so the one before it is the segment
  // that holds the position.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(v->starts_.begin(), v->starts_.end(), v->pos_) -
                                           v->starts_.begin() - 1);
  const formats::ViewSegment& seg = v->segments_[i];
  std::uint64_t within = v->pos_ - v->starts_[i];
  std::uint64_t left = seg.length - within;
  using Kind = formats::ViewSegment::Kind;
  // A memory segment hands out the whole rest of itself at once, with no copy.
  if (seg.kind == Kind::memory) {
    *out = seg.bytes.data() + within;
    v->pos_ += left;
    return static_cast<la_ssize_t>(left);
  }
  if (seg.kind == Kind::decoded) {
    auto got = v->decoder_->read(seg.stream, within);
    if (!got) {
      v->failure_ = got.error();
      archive_set_error(a, EIO, "%s", got.error().c_str());
      return ARCHIVE_FATAL;
    }
    // The decoder may return more than the segment still needs; only bytes up to the segment's end
    // are given.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got->size(), left));
    *out = got->data();
    v->pos_ += n;
    return static_cast<la_ssize_t>(n);
  }
  if (seg.kind == Kind::file) {
    // File ranges go through the one shared buffer, at most 256 KiB per call, so the pointer given
    // is valid only until the next read refills it.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, v->buffer_.size()));
    if (!v->pread_all(a, v->buffer_.data(), want, seg.offset + within)) return ARCHIVE_FATAL;
    *out = v->buffer_.data();
    v->pos_ += want;
    return static_cast<la_ssize_t>(want);
  }
  // AES: whole blocks from the one holding the position; the chain goes on while reads follow
  // each other, and restarts from the previous ciphertext block after a jump.
  std::uint64_t block = within & ~std::uint64_t{15};
  auto* buf = reinterpret_cast<unsigned char*>(v->buffer_.data());
  // CBC needs the previous ciphertext block as the IV: the segment's own IV for block 0, otherwise
  // the 16 stored bytes just before the block; within 37 gives block 32 and an IV read at segment
  // offsets 16 to 31.
  if (v->cipher_segment_ != i || v->cipher_next_ != block) {
    unsigned char iv[16];
    if (block == 0) std::memcpy(iv, seg.iv.data(), 16);
    else if (!v->pread_all(a, iv, 16, seg.offset + block - 16)) return ARCHIVE_FATAL;
    const crypto::Secret* key = seg.aes_key();
    if (!key) {
      archive_set_error(a, EINVAL, "%s", crypto::key_work_text);
      return ARCHIVE_FATAL;
    }
    if (!v->cipher_.init(key->data(), key->size(), iv)) {
      archive_set_error(a, EINVAL, "%s", "Decryption failed");
      return ARCHIVE_FATAL;
    }
    v->cipher_segment_ = i;
  }
  // Decryption stops at whichever is less, the bytes stored or the length rounded up to whole
  // blocks; a length of 37 rounds to 48.
  std::uint64_t end = std::min<std::uint64_t>(seg.stored, (seg.length + 15) & ~std::uint64_t{15});
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - block, v->buffer_.size()));
  if (!v->pread_all(a, buf, n, seg.offset + block)) return ARCHIVE_FATAL;
  if (!v->cipher_.decrypt(buf, buf, n)) {
    archive_set_error(a, EINVAL, "%s", "Decryption failed");
    return ARCHIVE_FATAL;
  }
  // The next read that starts exactly here keeps the running chain and reads no IV.
  v->cipher_next_ = block + n;
  // The bytes of the first block before the position are decrypted but not given; within 37 and
  // block 32 skip 5.
  std::size_t skip_bytes = static_cast<std::size_t>(within - block);
  std::size_t given = static_cast<std::size_t>(std::min<std::uint64_t>(n - skip_bytes, left));
  *out = buf + skip_bytes;
  v->pos_ += given;
  return static_cast<la_ssize_t>(given);
}

la_int64_t PlainView::skip(::archive* a, void* data, la_int64_t request) {
  auto* v = static_cast<PlainView*>(data);
  // A skip of zero or less moves nothing and reports 0.
  if (request <= 0) return 0;
  if (!v->ensure(a, v->pos_ + static_cast<std::uint64_t>(request))) return ARCHIVE_FATAL;
  // Clamped to what is left, so a skip past the end stops at the end and reports the shorter
  // count.
  std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size_ - v->pos_);
  v->pos_ += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t PlainView::seek(::archive* a, void* data, la_int64_t offset, int whence) {
  auto* v = static_cast<PlainView*>(data);
  // Growth comes first, so SEEK_END measures the whole view and a forward target exists; a
  // backward seek needs none.
  if (whence == SEEK_END && !v->ensure(a, UINT64_MAX)) return ARCHIVE_FATAL;
  if (whence == SEEK_CUR && offset > 0 && !v->ensure(a, v->pos_ + static_cast<std::uint64_t>(offset)))
    return ARCHIVE_FATAL;
  if (whence == SEEK_SET && offset > 0 && !v->ensure(a, static_cast<std::uint64_t>(offset))) return ARCHIVE_FATAL;
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(v->pos_); break;
    case SEEK_END: base = static_cast<std::int64_t>(v->size_); break;
    default: return ARCHIVE_FATAL;
  }
  // A target that overflows or lies before the start fails; one past the end is clamped to the
  // end.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return ARCHIVE_FATAL;
  v->pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(base + offset), v->size_);
  return static_cast<la_int64_t>(v->pos_);
}

// pread may return fewer bytes than asked, so it loops; EINTR retries, and a zero return, a file
// shorter than the segment says, is reported as damaged data.
bool PlainView::pread_all(::archive* a, void* out, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      archive_set_error(a, errno, "%s", support::last_os_error().c_str());
      return false;
    }
    if (r == 0) {
      archive_set_error(a, EIO, "%s", damaged_text);
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}
}  // namespace launcher_lib::archive
