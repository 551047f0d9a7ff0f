// The Deflate and Deflate64 decoder.
#include "archive/deflate64.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

namespace {

constexpr std::size_t chunk = 256 << 10;      // unpacked bytes handed out at a time, at most
constexpr std::size_t window = 64 << 10;      // history kept in front of new output
constexpr std::size_t longest_match = 65538;  // Deflate64's length code 285: 3 + 65535
constexpr std::size_t copy_slack = 64;        // matches are copied 8 bytes at a time
constexpr std::size_t input_size = 64 << 10;  // packed bytes buffered
constexpr unsigned max_padding_bytes = 8;     // zero bytes the bit buffer may hold past the input

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint32_t distance_base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t distance_extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block lists the code lengths of the code-length code.
constexpr std::uint8_t length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A decoding table entry: the bits to consume (low byte), flags, and the symbol or, for a link,
// where its second table starts (high 16 bits). A link names the bits its second table indexes.
constexpr std::uint32_t entry_link = 0x8000;
constexpr std::uint32_t entry_invalid = 0x4000;

// The decoding table of a canonical Huffman code: codes of up to `primary` bits are looked up at
// once; longer ones through a second table behind their first `primary` bits.
struct Table {
  unsigned primary = 0;
  std::vector<std::uint32_t> entries;

  // False when the lengths over-subscribe the code. An incomplete code is kept: its missing codes
  // fail when met.
  bool build(const std::uint8_t* lengths, unsigned n, unsigned primary_bits) {
    primary = primary_bits;
    unsigned count[16] = {};
    unsigned longest = 0;
    for (unsigned i = 0; i < n; ++i) {
      ++count[lengths[i]];
      if (lengths[i] > longest) longest = lengths[i];
    }
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len < 16; ++len) {
      left = left * 2 - static_cast<int>(count[len]);
      if (left < 0) return false;
    }
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned len = 1; len < 16; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    entries.assign(std::size_t{1} << primary, entry_invalid);
    unsigned second = longest > primary ? longest - primary : 0;
    const std::uint32_t primary_mask = (1u << primary) - 1;
    for (unsigned symbol = 0; symbol < n; ++symbol) {
      unsigned len = lengths[symbol];
      if (len == 0) continue;
      unsigned c = next[len]++;
      unsigned reversed = 0;
      for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
      if (len <= primary) {
        for (std::uint32_t k = reversed; k <= primary_mask; k += 1u << len) entries[k] = symbol << 16 | len;
        continue;
      }
      std::uint32_t& link = entries[reversed & primary_mask];
      if (!(link & entry_link)) {
        auto start = static_cast<std::uint32_t>(entries.size());
        link = start << 16 | entry_link | second << 8 | primary;
        entries.resize(entries.size() + (std::size_t{1} << second), entry_invalid);
      }
      std::uint32_t start = entries[reversed & primary_mask] >> 16;
      unsigned rest = len - primary;
      for (std::uint32_t k = reversed >> primary; k < (1u << second); k += 1u << rest)
        entries[start + k] = symbol << 16 | rest;
    }
    return true;
  }
};

enum class Stage { header, stored, huffman, end };

}  // namespace

struct Deflate64Decoder::State {
  Variant variant;
  PackedReader input;
  std::vector<unsigned char> in = std::vector<unsigned char>(input_size);
  const unsigned char* p = nullptr;
  const unsigned char* in_end = nullptr;
  bool input_done = false;
  unsigned padding = 0;  // zero bytes put into the bit buffer past the input's end
  // Bits not yet consumed, the first in the lowest bit; bits above `count` are zero.
  std::uint64_t bits = 0;
  unsigned count = 0;

  std::vector<unsigned char> out = std::vector<unsigned char>(window + chunk + longest_match + copy_slack);
  std::size_t pos = 0;    // where the next output byte goes
  std::size_t shown = 0;  // output handed out up to here
  std::uint64_t produced = 0;

  Stage stage = Stage::header;
  bool last_block = false;
  std::uint32_t stored_left = 0;
  Table literals, distances;
  Table fixed_literals, fixed_distances;
  std::optional<std::string> failure;

  explicit State(Variant v) : variant(v) {
    std::uint8_t lengths[320];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    fixed_literals.build(lengths, 288, 10);
    std::fill(lengths, lengths + 32, 5);
    fixed_distances.build(lengths, 32, 8);
  }

  void reset(PackedReader reader) {
    input = std::move(reader);
    p = in_end = in.data();
    input_done = false;
    padding = 0;
    bits = 0;
    count = 0;
    pos = shown = 0;
    produced = 0;
    stage = Stage::header;
    last_block = false;
    stored_left = 0;
    failure.reset();
  }

  bool fail(std::string text = damaged_text) {
    failure = std::move(text);
    return false;
  }

  // Reads more packed bytes into the buffer; false on the input's failure.
  bool more_input() {
    auto n = input(in.data(), in.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) input_done = true;
    p = in.data();
    in_end = p + std::min(*n, in.size());
    return true;
  }

  // Fills the bit buffer to more than 56 bits; past the input's end with zero bytes, of which a
  // stream may never use one.
  bool refill_slow() {
    while (count <= 56) {
      if (p == in_end) {
        if (!input_done) {
          if (!more_input()) return false;
          continue;
        }
        if (++padding > max_padding_bytes) return fail();
        count += 8;
        continue;
      }
      bits |= std::uint64_t{*p++} << count;
      count += 8;
    }
    return true;
  }

  bool refill() {
    if (in_end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      unsigned take = (63 - count) >> 3;
      bits |= (v & ((std::uint64_t{1} << (take * 8)) - 1)) << count;
      p += take;
      count += take * 8;
      return true;
    }
    return refill_slow();
  }

  bool need(unsigned n) { return count >= n || refill(); }

  std::uint32_t take(unsigned n) {
    auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
    bits >>= n;
    count -= n;
    return v;
  }

  // The next symbol of `t`; at least 15 bits must be in the buffer. Below 0 for a missing code.
  int decode(const Table& t) {
    std::uint32_t e = t.entries[bits & ((1u << t.primary) - 1)];
    if (e & entry_link) {
      bits >>= t.primary;
      count -= t.primary;
      e = t.entries[(e >> 16) + (bits & ((1u << ((e >> 8) & 0xF)) - 1))];
    }
    if (e & entry_invalid) return -1;
    bits >>= e & 0xFF;
    count -= e & 0xFF;
    return static_cast<int>(e >> 16);
  }

  // Whether padding past the input's end was consumed: the stream is cut short.
  bool overran() const { return padding * 8 > count; }

  bool read_dynamic_tables() {
    if (!need(14)) return false;
    unsigned nlit = take(5) + 257, ndist = take(5) + 1, ncode = take(4) + 4;
    if (nlit > 286 || (variant == Variant::deflate && ndist > 30)) return fail();
    std::uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i) {
      if (!need(3)) return false;
      code_lengths[length_order[i]] = static_cast<std::uint8_t>(take(3));
    }
    Table codes;
    if (!codes.build(code_lengths, 19, 7)) return fail();
    std::uint8_t lengths[286 + 32] = {};
    for (unsigned i = 0; i < nlit + ndist;) {
      if (!need(32)) return false;
      int symbol = decode(codes);
      if (symbol < 0) return fail();
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      unsigned repeat = 0;
      std::uint8_t value = 0;
      if (symbol == 16) {
        if (i == 0) return fail();
        value = lengths[i - 1];
        repeat = 3 + take(2);
      } else if (symbol == 17) {
        repeat = 3 + take(3);
      } else {
        repeat = 11 + take(7);
      }
      if (repeat > nlit + ndist - i) return fail();
      std::fill(lengths + i, lengths + i + repeat, value);
      i += repeat;
    }
    if (lengths[256] == 0) return fail();  // no end of block
    if (!literals.build(lengths, nlit, 10) || !distances.build(lengths + nlit, ndist, 8)) return fail();
    return true;
  }

  bool read_header() {
    if (last_block) {
      stage = Stage::end;
      return true;
    }
    if (!need(3)) return false;
    last_block = take(1) != 0;
    unsigned type = take(2);
    if (type == 0) {
      take(count & 7);  // to the byte boundary
      if (!need(32)) return false;
      std::uint32_t len = take(16), nlen = take(16);
      if ((len ^ 0xFFFF) != nlen) return fail();
      stored_left = len;
      stage = Stage::stored;
    } else if (type == 1) {
      literals = fixed_literals;
      distances = fixed_distances;
      stage = Stage::huffman;
    } else if (type == 2) {
      if (!read_dynamic_tables()) return false;
      stage = Stage::huffman;
    } else {
      return fail();
    }
    return !overran() || fail();
  }

  bool copy_stored(std::size_t limit) {
    while (stored_left > 0 && pos < limit) {
      if (count >= 8) {
        if (count < padding * 8 + 8) return fail();
        out[pos++] = static_cast<unsigned char>(take(8));
        --stored_left;
        continue;
      }
      if (p == in_end) {
        if (input_done) return fail();
        if (!more_input()) return false;
        continue;
      }
      std::size_t n = std::min<std::size_t>({stored_left, limit - pos, static_cast<std::size_t>(in_end - p)});
      std::memcpy(out.data() + pos, p, n);
      p += n;
      pos += n;
      stored_left -= static_cast<std::uint32_t>(n);
    }
    if (stored_left == 0) stage = Stage::header;
    return true;
  }

  bool inflate_block(std::size_t limit) {
    const bool wide = variant == Variant::deflate64;
    const unsigned distance_codes = wide ? 32 : 30;
    unsigned char* o = out.data();
    std::size_t at = pos;
    bool ok = true;
    while (at < limit) {
      if (count < 32 && !refill()) {
        ok = false;
        break;
      }
      int symbol = decode(literals);
      if (symbol < 256) {
        if (symbol < 0) {
          ok = fail();
          break;
        }
        o[at++] = static_cast<unsigned char>(symbol);
        continue;
      }
      if (symbol == 256) {
        stage = Stage::header;
        break;
      }
      unsigned code = static_cast<unsigned>(symbol) - 257;
      if (code >= 29) {
        ok = fail();
        break;
      }
      std::size_t length;
      if (code == 28 && wide) length = 3 + take(16);
      else length = length_base[code] + take(length_extra[code]);
      if (count < 32 && !refill()) {
        ok = false;
        break;
      }
      int dcode = decode(distances);
      if (dcode < 0 || static_cast<unsigned>(dcode) >= distance_codes) {
        ok = fail();
        break;
      }
      std::size_t distance = distance_base[dcode] + take(distance_extra[dcode]);
      if (distance > at) {
        ok = fail();
        break;
      }
      unsigned char* d = o + at;
      const unsigned char* s = d - distance;
      if (distance >= 8) {
        unsigned char* e = d + length;
        do {
          std::memcpy(d, s, 8);
          d += 8;
          s += 8;
        } while (d < e);
      } else if (distance == 1) {
        std::memset(d, *s, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) d[i] = s[i];
      }
      at += length;
    }
    pos = at;
    return ok && (!overran() || fail());
  }

  std::expected<std::optional<std::string_view>, std::string> next() {
    if (failure) return std::unexpected(*failure);
    if (stage == Stage::end) return std::nullopt;
    if (pos > window) {  // keep the window's history in front
      std::memmove(out.data(), out.data() + pos - window, window);
      pos = window;
    }
    shown = pos;
    const std::size_t limit = pos + chunk;
    while (pos < limit && stage != Stage::end) {
      bool ok = true;
      switch (stage) {
        case Stage::header: ok = read_header(); break;
        case Stage::stored: ok = copy_stored(limit); break;
        case Stage::huffman: ok = inflate_block(limit); break;
        case Stage::end: break;
      }
      if (!ok) return std::unexpected(*failure);
    }
    if (stage == Stage::end && overran()) {
      fail();
      return std::unexpected(*failure);
    }
    if (pos == shown) return std::nullopt;
    produced += pos - shown;
    return std::string_view(reinterpret_cast<const char*>(out.data() + shown), pos - shown);
  }
};

Deflate64Decoder::Deflate64Decoder(Variant variant) : s_(std::make_unique<State>(variant)) {}
Deflate64Decoder::~Deflate64Decoder() = default;

void Deflate64Decoder::start(PackedReader input) { s_->reset(std::move(input)); }

std::expected<std::optional<std::string_view>, std::string> Deflate64Decoder::next() { return s_->next(); }

std::uint64_t Deflate64Decoder::produced() const { return s_->produced; }

std::size_t Deflate64Decoder::trailing() const {
  std::size_t in_bits = s_->count / 8;
  std::size_t held = in_bits > s_->padding ? in_bits - s_->padding : 0;
  return held + static_cast<std::size_t>(s_->in_end - s_->p);
}

}  // namespace launcher_lib::archive::formats
