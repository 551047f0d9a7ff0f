// TAR and TAR.GZ: the header watch and the driver.
#include "archive/tar.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/drivers.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive {

namespace formats {

namespace {

constexpr std::size_t tar_block = 512;
constexpr std::uint64_t pax_bound = 1 << 20;

std::uint64_t padded(std::uint64_t size) { return (size + tar_block - 1) / tar_block * tar_block; }

// A numeric header field: octal digits after optional spaces, or base-256 when the first byte has
// its high bit set. None when it does not read (or does not fit).
std::optional<std::uint64_t> tar_number(const unsigned char* field, std::size_t width) {
  std::uint64_t value = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or too big
    for (std::size_t i = 1; i < width; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

// The header checksum as the reader checks it: the bytes summed with the checksum field as
// spaces, unsigned or signed.
bool tar_checksum_ok(const unsigned char* h) {
  auto stored = tar_number(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// A text field: its bytes up to the first NUL.
std::string field(const char* p, std::size_t width) { return std::string(p, strnlen(p, width)); }

// The header's own name: a ustar prefix, a "/" and the name field; other headers (GNU, old) have no
// prefix.
std::string header_name(const unsigned char* h) {
  const char* c = reinterpret_cast<const char*>(h);
  std::string name;
  if (std::memcmp(c + 257, "ustar", 5) == 0 && std::memcmp(c + 257, "ustar  ", 8) != 0 && c[345] != 0) {
    name = field(c + 345, 155);
    if (name.back() != '/') name += '/';
  }
  return name + field(c, 100);
}

}  // namespace

bool TarHeaderWatch::feed(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0 && state_ != State::stopped) {
    switch (state_) {
      case State::header: {
        std::size_t take = std::min(n, tar_block - block_.size());
        block_.append(p, take);
        p += take;
        n -= take;
        if (block_.size() == tar_block && !header_done()) return false;
        break;
      }
      case State::pax:
      case State::skip: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (state_ == State::pax && pax_.size() < pax_size_)
          pax_.append(p, std::min<std::size_t>(take, static_cast<std::size_t>(pax_size_ - pax_.size())));
        p += take;
        n -= take;
        left_ -= take;
        if (left_ == 0) {
          if (state_ == State::pax) body_done();
          if (state_ != State::stopped) state_ = State::header;
        }
        break;
      }
      case State::stopped: break;
    }
  }
  return true;
}

bool TarHeaderWatch::header_done() {
  std::array<unsigned char, tar_block> header;
  std::memcpy(header.data(), block_.data(), tar_block);
  block_.clear();
  const unsigned char* h = header.data();
  if (std::all_of(h, h + tar_block, [](unsigned char c) { return c == 0; }) || !tar_checksum_ok(h)) {
    state_ = State::stopped;
    return true;
  }
  const char type = static_cast<char>(h[156]);
  if (type == '7' || type == 'g') return false;
  auto size = tar_number(h + 124, 12);
  if (!size || type == 'S') {
    state_ = State::stopped;
    return true;
  }
  if (type == 'x' || type == 'X' || type == 'L') {
    long_name_body_ = type == 'L';
    if (!long_name_body_ && *size > pax_bound) {
      state_ = State::stopped;
      return true;
    }
    // A long name is gathered as far as a name is kept.
    pax_.clear();
    pax_size_ = long_name_body_ ? std::min<std::uint64_t>(*size, kept_name_bytes + 1) : *size;
    left_ = padded(*size);
    state_ = State::pax;
  } else {
    // Long link names ("K") and other records carry their own size; an entry may take a pax one.
    bool meta = type == 'K';
    std::uint64_t data = (!meta && next_size_) ? *next_size_ : *size;
    if (!meta) next_size_.reset();
    left_ = padded(data);
    state_ = State::skip;
    // The reader gives an entry for every other header but an ACL or a volume header.
    if (!meta && type != 'A' && type != 'V') {
      if (pax_path_) names_.push_back(std::move(*pax_path_));
      else if (long_name_) names_.push_back(std::move(*long_name_));
      else names_.push_back(header_name(h));
      pax_path_.reset();
      long_name_.reset();
    }
  }
  if (left_ == 0) {
    if (state_ == State::pax) body_done();
    if (state_ != State::stopped) state_ = State::header;
  }
  return true;
}

std::optional<std::string> TarHeaderWatch::next_name() {
  if (names_.empty()) return std::nullopt;
  std::string name = std::move(names_.front());
  names_.pop_front();
  return name;
}

void TarHeaderWatch::body_done() {
  if (long_name_body_) long_name_ = field(pax_.data(), pax_.size());
  else pax_done();
}

// Records "<length> <key>=<value>\n"; "size" moves the next header, and the names are kept as
// the reader takes them: from the records before the first NUL, when every one of those reads,
// "GNU.sparse.name" before "path", an empty value as none.
void TarHeaderWatch::pax_done() {
  std::string_view rest = pax_;
  const std::size_t named = std::min(pax_.find('\0'), pax_.size());
  std::size_t at = 0;
  bool names_read = true;
  std::string_view path, sparse_name;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    std::uint64_t length = 0;
    if (space != std::string_view::npos)
      for (char c : rest.substr(0, space)) {
        if (c < '0' || c > '9' || length > rest.size()) {
          length = 0;
          break;
        }
        length = length * 10 + static_cast<unsigned>(c - '0');
      }
    if (space == std::string_view::npos || length <= space || length > rest.size()) {
      if (at < named) names_read = false;
      break;
    }
    std::string_view record = rest.substr(space + 1, length - space - 1);
    if (at < named) {
      std::size_t eq = record.find('=');
      if (at + length > named || !record.ends_with('\n') || eq == 0 || eq == std::string_view::npos) {
        names_read = false;
      } else {
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1, record.size() - eq - 2);
        if (key == "path") path = value;
        else if (key == "GNU.sparse.name") sparse_name = value;
      }
    }
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (record.starts_with("size=")) {
      std::uint64_t value = 0;
      bool ok = record.size() > 5;
      for (char c : record.substr(5)) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok) {
        state_ = State::stopped;
        return;
      }
      next_size_ = value;
    }
    rest.remove_prefix(length);
    at += length;
  }
  std::string_view name = sparse_name.empty() ? path : sparse_name;
  if (names_read && !name.empty()) pax_path_ = std::string(name.substr(0, kept_name_bytes + 1));
  else pax_path_.reset();
}

}  // namespace formats

namespace {

// The members of a gzip file inflated one after the other, each checked against its CRC-32 and
// length at its end. What follows the last member, when it is not another one, is not read.
class GzipInput {
 public:
  explicit GzipInput(int fd) : fd_(fd) { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipInput() {
    if (ready_) inflateEnd(&z_);
  }
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  // The next inflated bytes, none at the end; failures are reader texts.
  std::expected<std::string_view, std::string> next() {
    if (!ready_) return std::unexpected(std::string(formats::damaged_text));
    while (!ended_) {
      if (between_) {
        // A member ended: another one follows when its magic does.
        if (z_.avail_in < 2 && !eof_) {
          if (auto r = fill(); !r) return std::unexpected(r.error());
          continue;
        }
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1F && z_.next_in[1] == 0x8B && inflateReset(&z_) == Z_OK) {
          between_ = false;
          continue;
        }
        ended_ = true;
        break;
      }
      if (z_.avail_in == 0) {
        if (eof_) return std::unexpected(std::string(formats::damaged_text));  // cut short
        if (auto r = fill(); !r) return std::unexpected(r.error());
        continue;
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      int r = inflate(&z_, Z_NO_FLUSH);
      std::size_t n = out_.size() - z_.avail_out;
      if (r == Z_STREAM_END) {
        between_ = true;
      } else if (r == Z_DATA_ERROR) {
        std::string_view why = z_.msg ? z_.msg : "";
        if (why == "incorrect data check" || why == "incorrect length check")
          return std::unexpected(std::string(formats::checksum_text));
        return std::unexpected(std::string(formats::damaged_text));
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return std::unexpected(std::string(formats::damaged_text));
      }
      if (n > 0) return std::string_view(reinterpret_cast<const char*>(out_.data()), n);
    }
    return std::string_view{};
  }

 private:
  // Reads more input after what is left of it.
  std::expected<void, std::string> fill() {
    std::size_t kept = z_.avail_in;
    if (kept > 0) std::memmove(in_.data(), z_.next_in, kept);
    ssize_t r;
    do {
      r = ::read(fd_, in_.data() + kept, in_.size() - kept);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(support::last_os_error());
    if (r == 0) eof_ = true;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(kept + static_cast<std::size_t>(r));
    return {};
  }

  int fd_;
  z_stream z_{};
  bool ready_ = false;
  bool eof_ = false;      // the file is read to its end
  bool between_ = false;  // a member ended; no other has begun
  bool ended_ = false;
  std::vector<unsigned char> in_ = std::vector<unsigned char>(65536);
  std::vector<unsigned char> out_ = std::vector<unsigned char>(65536);
};

// The TAR stream as it passes to the tar reader, its headers watched on the way: read from the
// file, or inflated from it for a TAR.GZ.
struct TarStream {
  int fd = -1;
  std::optional<GzipInput> gzip;
  std::vector<char> buffer = std::vector<char>(65536);
  formats::TarHeaderWatch watch;
};

la_ssize_t tar_read(::archive* a, void* data, const void** out) {
  auto* s = static_cast<TarStream*>(data);
  const void* block = nullptr;
  std::size_t n = 0;
  if (s->gzip) {
    auto got = s->gzip->next();
    if (!got) {
      archive_set_error(a, EINVAL, "%s", got.error().c_str());
      return ARCHIVE_FATAL;
    }
    block = got->data();
    n = got->size();
  } else {
    ssize_t r;
    do {
      r = ::read(s->fd, s->buffer.data(), s->buffer.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      archive_set_error(a, errno, "%s", support::last_os_error().c_str());
      return ARCHIVE_FATAL;
    }
    block = s->buffer.data();
    n = static_cast<std::size_t>(r);
  }
  if (!s->watch.feed(block, n)) {
    archive_set_error(a, EINVAL, "%s", links_text.c_str());
    return ARCHIVE_FATAL;
  }
  *out = block;
  return static_cast<la_ssize_t>(n);
}

std::expected<void, Failure> extract_tar_stream(int fd, Extraction& ex, bool gzip) {
  TarStream stream;
  stream.fd = fd;
  if (gzip) {
    unsigned char magic[2];
    if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1F || magic[1] != 0x8B)
      return std::unexpected(Failure("The archive is not a gzip-compressed TAR file."));
    stream.gzip.emplace(fd);
  }
  ArchivePtr a = new_reader();
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &stream, nullptr, tar_read, nullptr) != ARCHIVE_OK)
    return std::unexpected(Failure(reader_text(a.get())));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return std::unexpected(Failure(reader_text(a.get())));
    auto type = archive_entry_filetype(entry);
    // Hard links arrive with type 0: test the link first.
    if (archive_entry_hardlink(entry) || archive_entry_sparse_count(entry) > 0 ||
        (type != 0 && type != AE_IFDIR && type != AE_IFREG))
      return std::unexpected(Failure(links_text));
    const char* read_name = archive_entry_pathname(entry);
    if (!read_name || !support::is_valid_utf8(read_name)) return std::unexpected(Failure(formats::invalid_name_text));
    // The name as stored where the reader's is the same name (it composes pax names).
    std::string name = read_name;
    if (auto stored = stream.watch.next_name();
        stored && (*stored == name || support::canonically_equivalent(*stored, name)))
      name = std::move(*stored);
    std::uint64_t size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (auto w = ex.write(name, type == AE_IFDIR, size, archive_entry_mode(entry), data_reader(a.get(), plain_failure));
        !w)
      return w;
  }
  // The tar reader stops at the end mark: the gzip stream is read to its end for its checks.
  if (stream.gzip)
    for (;;) {
      auto rest = stream.gzip->next();
      if (!rest) return std::unexpected(Failure(std::move(rest.error())));
      if (rest->empty()) break;
    }
  return {};
}

}  // namespace

std::expected<void, Failure> extract_tar(int fd, std::uint64_t, Extraction& ex, const std::optional<std::string>&,
                                         const Limits&) {
  return extract_tar_stream(fd, ex, false);
}

std::expected<void, Failure> extract_tar_gz(int fd, std::uint64_t, Extraction& ex, const std::optional<std::string>&,
                                            const Limits&) {
  return extract_tar_stream(fd, ex, true);
}

}  // namespace launcher_lib::archive
