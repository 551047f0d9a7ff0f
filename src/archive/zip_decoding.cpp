// ZIP entry data decrypted, decoded and checked by us.
#include "archive/zip_decoding.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/bytes.hpp"
#include "archive/bzip2_blocks.hpp"
#include "archive/crypto.hpp"
#include "archive/deflate64.hpp"
#include "archive/drivers.hpp"
#include "archive/lzma_decoder.hpp"

namespace launcher_lib::archive::formats {

namespace {

constexpr std::size_t out_size = 256 << 10;  // decoded bytes handed out at a time, at most
constexpr std::size_t in_size = 64 << 10;    // packed bytes read at a time
// The most memory an XZ or Zstandard stream may ask for (LZMA's dictionary is bounded by the
// entry's size instead).
constexpr std::uint64_t stream_memory = std::uint64_t{1} << 30;
constexpr const char* memory_text = "The archive needs more memory to decode than allowed.";
constexpr std::size_t aes_mac_bytes = 10;
// BZip2 entries from this size (packed) on are decoded block by block when threads are spare.
constexpr std::uint64_t parallel_bzip2 = 2 << 20;

using Output = std::expected<std::optional<std::string_view>, std::string>;

bool known_method(unsigned m) {
  return m == 0 || m == 8 || m == 9 || m == 12 || m == 14 || m == 20 || m == 93 || m == 95 || m == 98;
}

// A method's decoder over the decrypted packed bytes.
struct Method {
  explicit Method(PackedReader in) : input(std::move(in)) {}
  virtual ~Method() = default;
  // The next block of decoded data, none at the stream's end; failures are reader texts.
  virtual Output next() = 0;

  // Refills `buffer` when it is used up; false on the input's failure (in `error`).
  bool refill(std::vector<unsigned char>& buffer, const unsigned char*& at, std::size_t& left) {
    if (left > 0 || input_end) return true;
    auto n = input(buffer.data(), buffer.size());
    if (!n) {
      error = std::move(n.error());
      return false;
    }
    if (*n == 0) input_end = true;
    at = buffer.data();
    left = *n;
    return true;
  }

  PackedReader input;
  bool input_end = false;
  std::string error;
};

Output view(const std::vector<unsigned char>& out, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(out.data()), n);
}

struct Stored final : Method {
  using Method::Method;
  std::vector<unsigned char> out = std::vector<unsigned char>(out_size);
  Output next() override {
    auto n = input(out.data(), out.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::nullopt;
    return view(out, *n);
  }
};

struct Deflate64 final : Method {
  Deflate64Decoder decoder;
  Deflate64(PackedReader in, Deflate64Decoder::Variant variant) : Method(nullptr), decoder(variant) {
    decoder.start(std::move(in));
  }
  Output next() override { return decoder.next(); }
};

struct Bzip2 final : Method {
  Bzip2Decoder decoder;
  Bzip2(PackedReader r, ThreadShare* share) : Method(nullptr), decoder(std::move(r), share) {}
  Output next() override {
    auto b = decoder.next();
    if (b) return *b;
    if (b.error().kind == Bzip2Failure::Kind::input) return std::unexpected(std::move(b.error().text));
    return std::unexpected(std::string(damaged_text));
  }
};

// LZMA by our own decoder: ZIP's own header (the encoder's version, the properties' size: 5, the
// properties), then a raw stream that ends at the entry's size (an end mark may follow).
struct Lzma final : Method {
  LzmaDecoder decoder;
  bool ready = false, ended = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size);
  const unsigned char* at = nullptr;
  std::size_t left = 0;

  Lzma(PackedReader r, std::uint64_t size) : Method(std::move(r)) {
    if (size == 0) {  // nothing to decode; the stream holds at most its end mark
      ended = true;
      return;
    }
    unsigned char head[9];
    std::size_t got = 0;
    while (got < sizeof head) {
      auto n = input(head + got, sizeof head - got);
      if (!n) {
        error = std::move(n.error());
        return;
      }
      if (*n == 0) return;
      got += *n;
    }
    auto props = lzma_properties(head + 4);
    if ((head[2] | head[3] << 8) != 5 || !props) return;
    auto started = decoder.start_lzma(*props, size);
    if (!started) {
      if (started.error() == LzmaFailure::memory) error = memory_text;
      return;
    }
    ready = true;
  }

  Output next() override {
    if (ended) return std::nullopt;
    if (!ready) return std::unexpected(error.empty() ? std::string(damaged_text) : error);
    for (;;) {
      if (!refill(in, at, left)) return std::unexpected(error);
      auto step = decoder.decode(at, left, input_end, out_size);
      if (!step) return std::unexpected(std::string(damaged_text));
      at += step->used;
      left -= step->used;
      ended = step->ended;
      if (!step->out.empty())
        return std::string_view(reinterpret_cast<const char*>(step->out.data()), step->out.size());
      if (ended) return std::nullopt;
      if (step->used == 0 && (left > 0 || input_end)) return std::unexpected(std::string(damaged_text));
    }
  }
};

// XZ streams by liblzma.
struct Xz final : Method {
  lzma_stream z = LZMA_STREAM_INIT;
  bool ready = false, ended = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size), out = std::vector<unsigned char>(out_size);
  const unsigned char* at = nullptr;
  std::size_t left = 0;

  explicit Xz(PackedReader r) : Method(std::move(r)) { ready = lzma_stream_decoder(&z, stream_memory, 0) == LZMA_OK; }
  ~Xz() override { lzma_end(&z); }

  Output next() override {
    if (ended) return std::nullopt;
    if (!ready) return std::unexpected(std::string(damaged_text));
    for (;;) {
      if (!refill(in, at, left)) return std::unexpected(error);
      z.next_in = at;
      z.avail_in = left;
      z.next_out = out.data();
      z.avail_out = out.size();
      lzma_ret r = lzma_code(&z, input_end ? LZMA_FINISH : LZMA_RUN);
      std::size_t used = left - z.avail_in;
      at = z.next_in;
      left = z.avail_in;
      std::size_t n = out.size() - z.avail_out;
      if (r == LZMA_STREAM_END) ended = true;
      else if (r != LZMA_OK || (n == 0 && used == 0 && input_end)) {
        if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR) return std::unexpected(std::string(memory_text));
        return std::unexpected(std::string(damaged_text));
      }
      if (n > 0) return view(out, n);
      if (ended) return std::nullopt;
    }
  }
};

struct Zstd final : Method {
  ZSTD_DStream* z = ZSTD_createDStream();
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size), out = std::vector<unsigned char>(out_size);
  const unsigned char* at = nullptr;
  std::size_t left = 0;
  std::size_t last = 1;  // the last answer: 0 when a frame has just ended
  explicit Zstd(PackedReader r) : Method(std::move(r)) {
    if (z) ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, 30);
  }
  ~Zstd() override { ZSTD_freeDStream(z); }
  Output next() override {
    if (!z) return std::unexpected(std::string(damaged_text));
    for (;;) {
      if (!refill(in, at, left)) return std::unexpected(error);
      if (left == 0) {
        if (last == 0) return std::nullopt;
        return std::unexpected(std::string(damaged_text));  // cut inside a frame
      }
      ZSTD_inBuffer i{at, left, 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      std::size_t r = ZSTD_decompressStream(z, &o, &i);
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
          return std::unexpected(std::string(memory_text));
        return std::unexpected(std::string(damaged_text));
      }
      last = r;
      at += i.pos;
      left -= i.pos;
      if (o.pos > 0) return view(out, o.pos);
      if (i.pos == 0) return std::unexpected(std::string(damaged_text));
    }
  }
};

// PPMd (variant I, revision 1) through the system library's decoder: it reads a one-entry ZIP
// stream made of a local header of ours and the decrypted data. The CRC-32 is ours to check.
struct Ppmd final : Method {
  ArchivePtr a = new_reader();
  std::string header;
  std::size_t header_at = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(in_size);
  bool ready = false;

  Ppmd(PackedReader r, std::uint64_t packed, std::uint64_t size) : Method(std::move(r)) {
    auto le = [&](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    header = "PK\3\4";
    le(63, 2);          // version needed
    le(0, 2);           // flags
    le(98, 2);          // method
    le(0, 2);           // time
    le(0x21, 2);        // date: 1980-01-01
    le(0, 4);           // CRC-32: not checked here
    le(0xFFFFFFFF, 4);  // sizes: in the Zip64 field
    le(0xFFFFFFFF, 4);
    le(1, 2);   // name length
    le(20, 2);  // extra length
    header += "x";
    le(1, 2);
    le(16, 2);
    le(size, 8);
    le(packed, 8);
    archive_read_support_format_zip_streamable(a.get());
    archive_read_set_options(a.get(), "zip:ignorecrc32");
    if (archive_read_open(a.get(), this, nullptr, &Ppmd::read, nullptr) != ARCHIVE_OK) return;
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    ready = status == ARCHIVE_OK || status == ARCHIVE_WARN;
  }

  static la_ssize_t read(::archive* a, void* data, const void** out) {
    auto* self = static_cast<Ppmd*>(data);
    if (self->header_at < self->header.size()) {
      *out = self->header.data() + self->header_at;
      la_ssize_t n = static_cast<la_ssize_t>(self->header.size() - self->header_at);
      self->header_at = self->header.size();
      return n;
    }
    auto n = self->input(self->buffer.data(), self->buffer.size());
    if (!n) {
      self->error = n.error();
      archive_set_error(a, EIO, "%s", self->error.c_str());
      return -1;
    }
    *out = self->buffer.data();
    return static_cast<la_ssize_t>(*n);
  }

  Output next() override {
    if (!ready) return std::unexpected(error.empty() ? std::string(damaged_text) : error);
    const void* buf = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(a.get(), &buf, &n, &offset);
      if (r == ARCHIVE_EOF) return std::nullopt;
      if (r != ARCHIVE_OK) {
        if (!error.empty()) return std::unexpected(error);
        return std::unexpected(std::string(damaged_text));
      }
      if (n > 0) return std::string_view(static_cast<const char*>(buf), n);
    }
  }
};

}  // namespace

std::string_view zip_method_name(unsigned method) {
  switch (method) {
    case 0: return "Store";
    case 1: return "Shrink";
    case 2: return "Reduce 1";
    case 3: return "Reduce 2";
    case 4: return "Reduce 3";
    case 5: return "Reduce 4";
    case 6: return "Implode";
    case 7: return "Tokenize";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 10: return "PKWARE Implode";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20: return "Zstandard (old number)";
    case 93: return "Zstandard";
    case 94: return "MP3";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES";
    default: return {};
  }
}

std::string zip_method_label(unsigned method) {
  std::string label = "ZIP method " + std::to_string(method);
  if (auto name = zip_method_name(method); !name.empty()) label += " (" + std::string(name) + ")";
  return label;
}

bool zip_method_readable(const ZipRecord& r) {
  if (r.method == 99)
    return r.aes_version >= 1 && r.aes_version <= 2 && r.aes_strength >= 1 && r.aes_strength <= 3 &&
           known_method(r.aes_method);
  return known_method(r.method);
}

bool zip_decoded_here(const ZipRecord& r) {
  unsigned m = r.data_method();
  return !r.folder && m != 0 && m != 8;
}

struct ZipEntryDecoder::State {
  Source src;
  ZipRecord rec;
  std::uint64_t at = 0, end = 0;  // packed data still to read (file offsets), the AES code excluded
  std::optional<crypto::ZipCrypto> zip_crypto;
  bool aes = false;
  crypto::WinZipCtr ctr;
  crypto::HmacSha1 mac;
  std::string expected_mac;
  std::unique_ptr<Method> method;
  bool check_crc = true;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  std::optional<Failure> failed;
  bool done = false;
  std::optional<bool> authentic_;

  std::expected<std::size_t, std::string> read(void* out, std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - at));
    if (n == 0) return 0;
    if (!src.read_exact(at, out, n)) return std::unexpected(std::string(damaged_text));
    at += n;
    auto* p = static_cast<unsigned char*>(out);
    if (aes) {
      mac.update(p, n);
      if (!ctr.apply(p, n)) return std::unexpected(std::string(damaged_text));
    } else if (zip_crypto) {
      zip_crypto->decrypt(p, n);
    }
    return n;
  }

  // Whether the AES authentication code of the whole data holds (the rest read first).
  bool authentic() {
    if (authentic_) return *authentic_;
    authentic_ = false;
    std::vector<unsigned char> rest(in_size);
    while (at < end)
      if (auto n = read(rest.data(), rest.size()); !n) return false;
    auto code = mac.final();
    authentic_ = std::memcmp(code.data(), expected_mac.data(), aes_mac_bytes) == 0;
    return *authentic_;
  }

  Failure failure(std::string text) {
    if (zip_crypto) return Failure(PasswordIssue::BadPassword);
    if (aes && !authentic()) return Failure(PasswordIssue::BadPassword);
    return Failure(std::move(text));
  }
};

ZipEntryDecoder::ZipEntryDecoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
ZipEntryDecoder::~ZipEntryDecoder() = default;

std::expected<std::unique_ptr<ZipEntryDecoder>, Failure> ZipEntryDecoder::open(
    const Source& src, const ZipRecord& r, const std::optional<std::string>& password, ThreadShare* share) {
  auto damaged = [] { return std::unexpected(Failure(damaged_text)); };
  auto s = std::make_unique<State>();
  s->src = src;
  s->rec = r;
  unsigned char local[30];
  if (r.local_offset > src.size || src.size - r.local_offset < 30 || !src.read_exact(r.local_offset, local, 30) ||
      local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4)
    return damaged();
  std::uint64_t start = r.local_offset + 30 + le16(local + 26) + le16(local + 28);
  if (start > src.size || r.packed > src.size - start) return damaged();
  s->at = start;
  s->end = start + r.packed;
  if (r.encrypted) {
    if (!password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
    if (r.method == 99) {
      std::size_t key_bytes = 8 + 8 * r.aes_strength, salt_bytes = key_bytes / 2;
      if (r.packed < salt_bytes + 2 + aes_mac_bytes) return damaged();
      std::string head(salt_bytes + 2, '\0'), code(aes_mac_bytes, '\0');
      if (!src.read_exact(start, head.data(), head.size()) ||
          !src.read_exact(s->end - aes_mac_bytes, code.data(), code.size()))
        return damaged();
      crypto::WinZipKey key = crypto::winzip_key(*password, head.substr(0, salt_bytes), key_bytes);
      if (key.verifier != head.substr(salt_bytes)) return std::unexpected(Failure(PasswordIssue::BadPassword));
      if (!s->ctr.init(key.key) || !s->mac.init(key.mac_key)) return damaged();
      s->aes = true;
      s->expected_mac = code;
      s->at = start + head.size();
      s->end -= aes_mac_bytes;
      s->check_crc = r.aes_version == 1;
    } else {
      unsigned char head[12];
      if (r.packed < 12 || !src.read_exact(start, head, 12)) return damaged();
      s->zip_crypto.emplace(*password);
      s->zip_crypto->decrypt(head, 12);
      unsigned char check =
          (r.flags & 8) ? static_cast<unsigned char>(r.mod_time >> 8) : static_cast<unsigned char>(r.crc >> 24);
      if (head[11] != check) return std::unexpected(Failure(PasswordIssue::BadPassword));
      s->at = start + 12;
    }
  }
  State* state = s.get();
  PackedReader input = [state](void* out, std::size_t n) { return state->read(out, n); };
  switch (r.data_method()) {
    case 0: s->method = std::make_unique<Stored>(std::move(input)); break;
    case 8: s->method = std::make_unique<Deflate64>(std::move(input), Deflate64Decoder::Variant::deflate); break;
    case 9: s->method = std::make_unique<Deflate64>(std::move(input), Deflate64Decoder::Variant::deflate64); break;
    case 12: s->method = std::make_unique<Bzip2>(std::move(input), r.packed >= parallel_bzip2 ? share : nullptr); break;
    case 14: s->method = std::make_unique<Lzma>(std::move(input), r.size); break;
    case 95: s->method = std::make_unique<Xz>(std::move(input)); break;
    case 20:  // Zstandard's first number, still written by some tools
    case 93: s->method = std::make_unique<Zstd>(std::move(input)); break;
    case 98: s->method = std::make_unique<Ppmd>(std::move(input), s->end - s->at, r.size); break;
    default: return std::unexpected(Failure(unsupported_method_text(zip_method_label(r.data_method()))));
  }
  return std::make_unique<ZipEntryDecoder>(std::move(s));
}

std::expected<std::optional<std::string_view>, Failure> ZipEntryDecoder::next() {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.done) return std::nullopt;
  auto b = s.method->next();
  if (!b) {
    s.failed = s.failure(std::move(b.error()));
    return std::unexpected(*s.failed);
  }
  if (*b) {
    s.crc = crc32((*b)->data(), (*b)->size(), s.crc);
    s.produced += (*b)->size();
    return b;
  }
  // The end: the authentication code over all the data, then the sizes and the checksum.
  if (s.aes && !s.authentic()) s.failed = Failure(PasswordIssue::BadPassword);
  else if (s.produced != s.rec.size) s.failed = s.failure(size_mismatch_text);
  else if (s.check_crc && s.crc != s.rec.crc) s.failed = s.failure(checksum_text);
  if (s.failed) return std::unexpected(*s.failed);
  s.done = true;
  return std::nullopt;
}

}  // namespace launcher_lib::archive::formats
