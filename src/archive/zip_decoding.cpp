// ZIP entry data decrypted, decoded and checked by us.
#include "archive/zip_decoding.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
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
constexpr unsigned zstd_window_log_max = 30;
// What a method takes besides the memory its stream asks for: our buffers and its fixed state.
constexpr std::uint64_t method_base = 1 << 20;
// libarchive's PPMd buffers besides the model.
constexpr std::uint64_t ppmd_state = 1 << 20;
// The first bytes of a stream that tell what its decoder will allocate: XZ's stream header and
// its first block's header (at most 1024 bytes), a Zstandard frame header, LZMA's and PPMd's
// properties.
constexpr std::size_t xz_head = 12 + 1024;
constexpr std::size_t zstd_head = 18;
constexpr std::size_t aes_mac_bytes = 10;
// BZip2 entries from this size (packed) on are decoded block by block when threads are spare.
constexpr std::uint64_t parallel_bzip2 = 2 << 20;

using Output = std::expected<std::optional<std::string_view>, std::string>;
// Asks for the decoding memory to be `bytes` in all (from then on); false when it never can be.
using Grow = std::function<bool(std::uint64_t bytes)>;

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

  // At least `want` bytes from `at` on (moved to the start of `buffer`), unless the input ends
  // first; false on the input's failure (in `error`).
  bool gather(std::vector<unsigned char>& buffer, const unsigned char*& at, std::size_t& left, std::size_t want) {
    if (left >= want || input_end) return true;
    if (left > 0) std::memmove(buffer.data(), at, left);
    at = buffer.data();
    while (left < want && !input_end) {
      auto n = input(buffer.data() + left, buffer.size() - left);
      if (!n) {
        error = std::move(n.error());
        return false;
      }
      if (*n == 0) input_end = true;
      left += *n;
    }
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
      if (started.error() == LzmaFailure::memory) error = decode_memory_text;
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

// What decoding an XZ stream takes when liblzma asks for `memusage`: its dictionary is written
// from its start, so no more of it than the entry's size is ever touched.
std::uint64_t xz_memory(std::uint64_t memusage, std::uint64_t size) {
  return method_base + std::min(memusage, size + method_base);
}

// XZ streams by liblzma, within a memory limit: when a block asks for more than the charge
// covers, the charge grows before liblzma allocates it.
struct Xz final : Method {
  lzma_stream z = LZMA_STREAM_INIT;
  bool ready = false, ended = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size), out = std::vector<unsigned char>(out_size);
  const unsigned char* at = nullptr;
  std::size_t left = 0;
  std::uint64_t size;
  Grow grow;

  Xz(PackedReader r, std::uint64_t limit, std::uint64_t entry_size, Grow g)
      : Method(std::move(r)), size(entry_size), grow(std::move(g)) {
    ready = lzma_stream_decoder(&z, grow ? std::clamp<std::uint64_t>(limit, method_base, stream_memory) : stream_memory,
                                0) == LZMA_OK;
  }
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
      if (r == LZMA_STREAM_END) {
        ended = true;
      } else if (r == LZMA_MEMLIMIT_ERROR) {
        std::uint64_t need = lzma_memusage(&z);
        if (!grow || need > stream_memory || !grow(xz_memory(need, size)) || lzma_memlimit_set(&z, need) != LZMA_OK)
          return std::unexpected(std::string(decode_memory_text));
      } else if (r != LZMA_OK || (n == 0 && used == 0 && input_end)) {
        if (r == LZMA_MEM_ERROR) return std::unexpected(std::string(decode_memory_text));
        return std::unexpected(std::string(damaged_text));
      }
      if (n > 0) return view(out, n);
      if (ended) return std::nullopt;
    }
  }
};

// What liblzma's stream decoder asks for to decode the first block of the XZ stream that `head`
// begins; 0 when its headers do not tell.
std::uint64_t xz_first_block_memusage(std::string_view head) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(head.data());
  lzma_stream_flags flags;
  if (head.size() < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, p) != LZMA_OK) return 0;
  const std::uint8_t* block_header = p + LZMA_STREAM_HEADER_SIZE;
  if (*block_header == 0) return 0;  // no block: the index follows
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = flags.check;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(*block_header);
  if (head.size() - LZMA_STREAM_HEADER_SIZE < block.header_size ||
      lzma_block_header_decode(&block, nullptr, block_header) != LZMA_OK)
    return 0;
  std::uint64_t memusage = lzma_raw_decoder_memusage(filters);
  for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) std::free(filters[i].options);
  return memusage == UINT64_MAX ? 0 : memusage;
}

// The window of the Zstandard frame whose header `p` begins (`n` bytes): none while its header is
// not all there; 0 for a skippable frame, or bytes that start no frame (the decoder says so).
std::optional<std::uint64_t> zstd_window(const unsigned char* p, std::size_t n) {
  if (n < 4) return std::nullopt;
  std::uint32_t magic = static_cast<std::uint32_t>(le32(p));
  if (magic != 0xFD2FB528u) return 0;
  if (n < 5) return std::nullopt;
  unsigned descriptor = p[4];
  bool single_segment = (descriptor >> 5) & 1;
  if (!single_segment) {
    if (n < 6) return std::nullopt;
    unsigned exponent = p[5] >> 3, mantissa = p[5] & 7;
    std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    return base + base / 8 * mantissa;
  }
  // A single segment: the window is the frame's content size, after the dictionary id.
  static constexpr std::size_t id_bytes[] = {0, 1, 2, 4};
  std::size_t at = 5 + id_bytes[descriptor & 3];
  std::size_t size_bytes = (descriptor >> 6) == 0 ? 1 : std::size_t{1} << (descriptor >> 6);
  if (n < at + size_bytes) return std::nullopt;
  std::uint64_t content = 0;
  for (std::size_t i = size_bytes; i-- > 0;) content = content << 8 | p[at + i];
  return size_bytes == 2 ? content + 256 : content;
}

// What decoding a Zstandard frame of `window` takes, of an entry of `size` bytes: the window is
// never larger than the frame's content, which the entry holds; two blocks and the context.
std::uint64_t zstd_memory(std::uint64_t window, std::uint64_t size) {
  return method_base + std::min(window, size) + (1 << 20);
}

// Zstandard frames; before each frame its window is charged (when larger than the one before).
struct Zstd final : Method {
  ZSTD_DStream* z = ZSTD_createDStream();
  std::vector<unsigned char> in = std::vector<unsigned char>(in_size), out = std::vector<unsigned char>(out_size);
  const unsigned char* at = nullptr;
  std::size_t left = 0;
  std::size_t last = 1;  // the last answer: 0 when a frame has just ended
  bool begins = true;    // a frame begins at `at`
  std::uint64_t size, window;
  Grow grow;
  Zstd(PackedReader r, std::uint64_t first_window, std::uint64_t entry_size, Grow g)
      : Method(std::move(r)), size(entry_size), window(first_window), grow(std::move(g)) {
    if (z) ZSTD_DCtx_setParameter(z, ZSTD_d_windowLogMax, zstd_window_log_max);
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
      if (begins && grow) {
        // A frame begins: its window, charged before the decoder allocates it.
        if (!gather(in, at, left, zstd_head)) return std::unexpected(error);
        auto w = zstd_window(at, left);
        if (w && *w > window && *w <= (std::uint64_t{1} << zstd_window_log_max)) {
          if (!grow(zstd_memory(*w, size))) return std::unexpected(std::string(decode_memory_text));
          window = *w;
        }
      }
      ZSTD_inBuffer i{at, left, 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      std::size_t r = ZSTD_decompressStream(z, &o, &i);
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
          return std::unexpected(std::string(decode_memory_text));
        return std::unexpected(std::string(damaged_text));
      }
      last = r;
      begins = r == 0;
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

// What decoding an entry takes of the decoding memory, as the first bytes of its (decrypted)
// stream tell; without them, the most any stream of its method and size may ask for. With it,
// what liblzma's memory limit is to be at first (XZ), or the window charged (Zstandard).
struct MethodMemory {
  std::uint64_t bytes = method_base;
  std::uint64_t xz_limit = 0;
  std::uint64_t zstd_window = 0;
};

// Whether a BZip2 entry is decoded block by block on the share's spare threads.
bool bzip2_in_blocks(const ZipRecord& r, const ThreadShare* share) {
  return share && share->threads() >= 2 && r.packed >= parallel_bzip2;
}

std::size_t head_bytes(unsigned method) {
  switch (method) {
    case 14: return 9;
    case 95: return xz_head;
    case 20:
    case 93: return zstd_head;
    case 98: return 2;
    default: return 0;
  }
}

MethodMemory method_memory(const ZipRecord& r, std::optional<std::string_view> head, const ThreadShare* share) {
  MethodMemory m;
  const auto* p = head ? reinterpret_cast<const unsigned char*>(head->data()) : nullptr;
  switch (r.data_method()) {
    case 12: m.bytes += Bzip2Decoder::memory(bzip2_in_blocks(r, share) ? share : nullptr); break;
    case 14: {
      if (r.size == 0) break;
      std::optional<LzmaProperties> props = LzmaProperties{8, 4, 4, 0xFFFFFFFFu};
      if (head) props = head->size() == 9 && (p[2] | p[3] << 8) == 5 ? lzma_properties(p + 4) : std::nullopt;
      if (props) m.bytes += LzmaDecoder::memory(*props, r.size);
      break;
    }
    case 95:
      m.xz_limit = head ? xz_first_block_memusage(*head) : stream_memory;
      m.bytes = xz_memory(m.xz_limit, r.size);
      break;
    case 20:
    case 93: {
      auto window = head ? zstd_window(p, head->size()) : std::optional<std::uint64_t>(stream_memory);
      m.zstd_window = window.value_or(0);
      m.bytes = zstd_memory(m.zstd_window, r.size);
      break;
    }
    case 98: {
      // The model's size in MiB (1 to 256) in the upper bits of the first two bytes.
      std::uint64_t model = 256;
      if (head) model = head->size() == 2 ? ((p[0] | p[1] << 8) >> 4 & 0xFF) + 1 : 0;
      m.bytes += (model << 20) + ppmd_state;
      break;
    }
    default: break;
  }
  return m;
}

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
  // The stream's first bytes, read before its method starts (to charge its memory), handed to
  // the method first; then the failure reading further met, if any.
  std::string head;
  std::size_t head_at = 0;
  std::optional<std::string> head_failure;
  ThreadShare* share = nullptr;
  ThreadShare::Charge charge;  // given back after the method is gone
  std::unique_ptr<Method> method;
  bool check_crc = true;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  std::optional<Failure> failed;
  bool done = false;
  std::optional<bool> authentic_;

  std::expected<std::size_t, std::string> read(void* out, std::size_t n) {
    if (head_at < head.size()) {
      n = std::min(n, head.size() - head_at);
      std::memcpy(out, head.data() + head_at, n);
      head_at += n;
      return n;
    }
    if (head_failure) return std::unexpected(*head_failure);
    return read_packed(out, n);
  }

  // The first `n` bytes of the stream (fewer when it is shorter, or fails), kept for `read`.
  std::string_view read_head(std::size_t n) {
    head.resize(n);
    std::size_t got = 0;
    while (got < n) {
      auto k = read_packed(head.data() + got, n - got);
      if (!k) head_failure = std::move(k.error());
      if (!k || *k == 0) break;
      got += *k;
    }
    head.resize(got);
    return head;
  }

  // The charge grown to `bytes`. The old one is given back first: a decoder that waited for
  // more while holding its own could wait for another doing the same.
  bool grow(std::uint64_t bytes) {
    if (bytes <= charge.bytes()) return true;
    charge = {};
    auto more = share->charge(bytes);
    if (!more) return false;
    charge = std::move(*more);
    return true;
  }

  std::expected<std::size_t, std::string> read_packed(void* out, std::size_t n) {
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
      if (auto n = read_packed(rest.data(), rest.size()); !n) return false;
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
  // What the method will allocate is charged before it starts, as the stream's first bytes tell.
  MethodMemory memory;
  Grow grow;
  if (share) {
    memory = method_memory(r, s->read_head(head_bytes(r.data_method())), share);
    auto charged = share->charge(memory.bytes);
    if (!charged) return std::unexpected(s->failure(std::move(charged.error())));
    s->share = share;
    s->charge = std::move(*charged);
    grow = [state](std::uint64_t bytes) { return state->grow(bytes); };
  }
  PackedReader input = [state](void* out, std::size_t n) { return state->read(out, n); };
  switch (r.data_method()) {
    case 0: s->method = std::make_unique<Stored>(std::move(input)); break;
    case 8: s->method = std::make_unique<Deflate64>(std::move(input), Deflate64Decoder::Variant::deflate); break;
    case 9: s->method = std::make_unique<Deflate64>(std::move(input), Deflate64Decoder::Variant::deflate64); break;
    case 12: s->method = std::make_unique<Bzip2>(std::move(input), bzip2_in_blocks(r, share) ? share : nullptr); break;
    case 14: s->method = std::make_unique<Lzma>(std::move(input), r.size); break;
    case 95: s->method = std::make_unique<Xz>(std::move(input), memory.xz_limit, r.size, grow); break;
    case 20:  // Zstandard's first number, still written by some tools
    case 93: s->method = std::make_unique<Zstd>(std::move(input), memory.zstd_window, r.size, grow); break;
    case 98: s->method = std::make_unique<Ppmd>(std::move(input), s->end - s->at + s->head.size(), r.size); break;
    default: return std::unexpected(Failure(unsupported_method_text(zip_method_label(r.data_method()))));
  }
  return std::make_unique<ZipEntryDecoder>(std::move(s));
}

std::expected<void, Failure> zip_entry_fits(const Source& src, const ZipRecord& r, const ThreadShare& share) {
  if (r.encrypted || !zip_decoded_here(r) || method_memory(r, std::nullopt, &share).bytes <= share.most()) return {};
  // The stream's first bytes tell; a stream that cannot be read fails when it is decoded.
  unsigned char local[30];
  if (r.local_offset > src.size || src.size - r.local_offset < 30 || !src.read_exact(r.local_offset, local, 30))
    return {};
  std::uint64_t start = r.local_offset + 30 + le16(local + 26) + le16(local + 28);
  if (start > src.size) return {};
  std::string head(
      static_cast<std::size_t>(std::min<std::uint64_t>({head_bytes(r.data_method()), r.packed, src.size - start})),
      '\0');
  if (!src.read_exact(start, head.data(), head.size())) return {};
  if (method_memory(r, head, &share).bytes > share.most()) return std::unexpected(Failure(decode_memory_text));
  return {};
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
