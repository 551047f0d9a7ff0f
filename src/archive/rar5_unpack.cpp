// The RAR 5 LZ decoder.
#include "archive/rar5_unpack.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

namespace {

// Symbol counts of the four tables of a block, and of the table that codes their lengths.
constexpr unsigned main_symbols = 306, distance_symbols = 64, low_symbols = 16, length_symbols = 44;
constexpr unsigned table_symbols = main_symbols + distance_symbols + low_symbols + length_symbols;
constexpr unsigned level_symbols = 20;

constexpr std::uint64_t max_symbol_output = 4104;  // the longest match (4097) plus its distance bonus
constexpr std::uint32_t max_filter_length = 0x400000;
constexpr std::size_t max_filters = 8192;
constexpr std::uint64_t chunk = 1 << 20;     // unpacked bytes handed out at a time, at most
constexpr std::size_t input_size = 1 << 16;  // packed bytes buffered
constexpr std::size_t input_slack = 64;      // zeros behind the buffered bytes
constexpr std::size_t lookahead = 48;        // bytes one step may read

enum FilterType : unsigned { delta = 0, e8 = 1, e8e9 = 2, arm = 3 };

struct Failed {
  std::string text;
};
[[noreturn]] void damaged() { throw Failed{damaged_text}; }

// A canonical Huffman code: codes are given in order of length, then of symbol. Codes of up to
// `quick_bits` bits are looked up at once, longer ones by comparing against each length's limit.
struct Huffman {
  static constexpr unsigned quick_bits = 10;
  std::uint16_t quick[1 << quick_bits];  // symbol | length << 9; 0: take the long way
  std::uint32_t limit[16] = {};          // 16-bit left-aligned: codes of length <= L lie below
  std::uint32_t first[16] = {};          // index in `sorted` of the first code of length L
  std::uint16_t sorted[main_symbols] = {};

  void build(const std::uint8_t* lengths, unsigned n) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i] & 15];
    count[0] = 0;
    unsigned next[16] = {};
    std::uint32_t below = 0;
    unsigned index = 0;
    for (unsigned len = 1; len < 16; ++len) {
      first[len] = index;
      next[len] = index;
      index += count[len];
      below += count[len] << (16 - len);
      limit[len] = below;
    }
    for (unsigned i = 0; i < n; ++i)
      if (lengths[i] & 15) sorted[next[lengths[i] & 15]++] = static_cast<std::uint16_t>(i);
    for (unsigned q = 0; q < (1u << quick_bits); ++q) {
      unsigned len = 0, symbol = 0;
      slow(q << (16 - quick_bits), len, symbol);
      quick[q] = len && len <= quick_bits ? static_cast<std::uint16_t>(symbol | (len << 9)) : 0;
    }
  }

  // The symbol whose code starts the 16 bits `v`; length 0 when no code does.
  void slow(std::uint32_t v, unsigned& len, unsigned& symbol) const {
    for (unsigned l = 1; l < 16; ++l) {
      if (v < limit[l]) {
        std::uint32_t start = l == 1 ? 0 : limit[l - 1];
        symbol = sorted[first[l] + ((v - start) >> (16 - l))];
        len = l;
        return;
      }
    }
    len = 0;
  }
};

struct Filter {
  std::uint64_t start = 0;  // stream position
  std::uint32_t length = 0;
  unsigned type = 0;
  unsigned channels = 0;
};

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// x86 calls (and jumps): absolute addresses, relative to a 16 MiB file, made relative again.
void undo_x86(std::uint8_t* d, std::uint32_t n, std::uint32_t file_offset, bool jumps) {
  constexpr std::uint32_t file_size = 0x1000000;
  for (std::uint32_t i = 0; i + 4 < n;) {
    std::uint8_t b = d[i++];
    if (b != 0xE8 && !(jumps && b == 0xE9)) continue;
    std::uint32_t offset = (i + file_offset) % file_size;
    std::uint32_t addr = std::uint32_t(d[i]) | std::uint32_t(d[i + 1]) << 8 | std::uint32_t(d[i + 2]) << 16 |
                         std::uint32_t(d[i + 3]) << 24;
    if (addr & 0x80000000u) {
      if (((addr + offset) & 0x80000000u) == 0) put_le32(d + i, addr + file_size);
    } else if ((addr - file_size) & 0x80000000u) {
      put_le32(d + i, addr - offset);
    }
    i += 4;
  }
}

// ARM BL instructions: absolute word targets made relative again.
void undo_arm(std::uint8_t* d, std::uint32_t n, std::uint32_t file_offset) {
  for (std::uint32_t i = 0; i + 3 < n; i += 4) {
    if (d[i + 3] != 0xEB) continue;
    std::uint32_t target = std::uint32_t(d[i]) | std::uint32_t(d[i + 1]) << 8 | std::uint32_t(d[i + 2]) << 16;
    target -= (file_offset + i) / 4;
    d[i] = static_cast<std::uint8_t>(target);
    d[i + 1] = static_cast<std::uint8_t>(target >> 8);
    d[i + 2] = static_cast<std::uint8_t>(target >> 16);
  }
}

std::uint64_t window_for(std::uint64_t dictionary, std::uint64_t reach) {
  std::uint64_t used = std::min(dictionary, reach);
  // Past the dictionary, room for a pending filter's block; always room for one step.
  std::uint64_t filter_room = reach > used ? std::min<std::uint64_t>(reach - used, max_filter_length) : 0;
  return used + filter_room + max_symbol_output;
}

}  // namespace

Rar5Method rar5_method(std::uint64_t info) {
  Rar5Method m;
  m.version = static_cast<unsigned>(info & 0x3F);
  m.solid = (info >> 6) & 1;
  m.method = static_cast<unsigned>((info >> 7) & 7);
  m.dictionary = std::uint64_t{0x20000} << ((info >> 10) & 0xF);
  return m;
}

std::uint64_t rar5_reach(std::uint64_t packed) {
  constexpr std::uint64_t per_byte = 8 * (max_symbol_output - 3);
  return packed > UINT64_MAX / per_byte ? UINT64_MAX : packed * per_byte;
}

struct Rar5Unpacker::State {
  // The window: the last `cap` bytes of the stream, byte `p` at `p % cap`.
  std::unique_ptr<std::uint8_t[]> window;
  std::uint64_t cap = 0;
  std::uint64_t pos = 0;      // bytes decoded since the stream's non-solid start
  std::size_t at = 0;         // pos % cap
  std::uint64_t flushed = 0;  // bytes handed out
  std::uint64_t handed = 0;   // handed out by the last `next`, counted on the following call
  std::uint64_t member_start = 0;

  Huffman main, distance, low, length, level;
  bool tables_read = false;
  std::uint64_t dists[4] = {};
  std::uint64_t last_length = 0;
  std::deque<Filter> filters;
  std::vector<std::uint8_t> filtered, delta_out;

  // Packed input.
  PackedReader reader;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(input_size + input_slack);
  std::size_t in_len = 0;
  std::size_t bit = 0;         // bit position within `in`
  bool in_end = false;         // the reader has given everything
  std::int64_t block_end = 0;  // bit position within `in` where the current block ends
  bool last_block = false;
  bool fresh = true;  // the member's first block header is still to be read
  bool done = true;   // the member's last block has ended
  bool failed = false;
  bool started = false;

  // ---- bits ----
  std::uint32_t peek32() const {
    std::uint64_t w;
    std::memcpy(&w, in.data() + (bit >> 3), 8);
    w = __builtin_bswap64(w);
    return static_cast<std::uint32_t>((w << (bit & 7)) >> 32);
  }
  std::uint32_t bits(unsigned n) {  // 1..32
    std::uint32_t v = peek32() >> (32 - n);
    bit += n;
    return v;
  }
  void ensure() {
    if ((bit >> 3) + lookahead <= in_len) return;
    if (!in_end) refill();
    if (in_end && bit > in_len * 8) damaged();  // past the member's data
  }
  void refill() {
    std::size_t keep_from = std::min(bit >> 3, in_len);
    std::size_t left = in_len - keep_from;
    std::memmove(in.data(), in.data() + keep_from, left);
    in_len = left;
    bit -= keep_from * 8;
    block_end -= static_cast<std::int64_t>(keep_from * 8);
    while (in_len < input_size && !in_end) {
      auto got = reader(in.data() + in_len, input_size - in_len);
      if (!got) throw Failed{got.error()};
      if (*got == 0) in_end = true;
      in_len += std::min(*got, input_size - in_len);
    }
    if (in_end) std::memset(in.data() + in_len, 0, in.size() - in_len);
  }
  unsigned decode(const Huffman& h) {
    std::uint32_t v = peek32() >> 16;
    std::uint16_t e = h.quick[v >> (16 - Huffman::quick_bits)];
    if (e) {
      bit += e >> 9;
      return e & 0x1FF;
    }
    unsigned len = 0, symbol = 0;
    h.slow(v, len, symbol);
    if (!len) damaged();
    bit += len;
    return symbol;
  }

  // ---- blocks ----
  void read_block_header() {
    ensure();
    bit = (bit + 7) & ~std::size_t{7};
    unsigned flags = bits(8);
    unsigned sum = bits(8);
    unsigned count = ((flags >> 3) & 3) + 1;
    if (count == 4) damaged();
    std::uint32_t size = 0;
    for (unsigned i = 0; i < count; ++i) size |= bits(8) << (8 * i);
    if (((0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF) != sum) damaged();
    block_end = static_cast<std::int64_t>(bit) + std::int64_t{size} * 8 - 8 + ((flags & 7) + 1);
    last_block = flags & 0x40;
    if (flags & 0x80) read_tables();
  }

  void read_tables() {
    ensure();
    std::uint8_t levels[level_symbols];
    for (unsigned i = 0; i < level_symbols;) {
      unsigned len = bits(4);
      if (len != 15) {
        levels[i++] = static_cast<std::uint8_t>(len);
        continue;
      }
      unsigned zeros = bits(4);
      if (zeros == 0) {
        levels[i++] = 15;
        continue;
      }
      for (zeros += 2; zeros > 0 && i < level_symbols; --zeros) levels[i++] = 0;
    }
    level.build(levels, level_symbols);
    std::uint8_t t[table_symbols];
    for (unsigned i = 0; i < table_symbols;) {
      ensure();
      unsigned s = decode(level);
      if (s < 16) {
        t[i++] = static_cast<std::uint8_t>(s);
        continue;
      }
      unsigned n = (s == 16 || s == 18) ? bits(3) + 3 : bits(7) + 11;
      if (s < 18) {
        if (i == 0) damaged();
        for (; n > 0 && i < table_symbols; --n, ++i) t[i] = t[i - 1];
      } else {
        for (; n > 0 && i < table_symbols; --n) t[i++] = 0;
      }
    }
    main.build(t, main_symbols);
    distance.build(t + main_symbols, distance_symbols);
    low.build(t + main_symbols + distance_symbols, low_symbols);
    length.build(t + main_symbols + distance_symbols + low_symbols, length_symbols);
    tables_read = true;
  }

  std::uint32_t filter_number() {
    unsigned count = bits(2) + 1;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) v |= bits(8) << (8 * i);
    return v;
  }

  void read_filter() {
    Filter f;
    std::uint32_t start = filter_number();
    f.length = filter_number();
    f.type = bits(3);
    if (f.type == delta) f.channels = bits(5) + 1;
    if (f.type > arm) damaged();
    f.start = pos + start;
    if (f.length == 0 || f.length > max_filter_length) return;  // nothing to do
    if (filters.size() >= max_filters) damaged();
    filters.push_back(f);
  }

  unsigned length_of(unsigned slot) {
    if (slot < 8) return 2 + slot;
    unsigned extra = slot / 4 - 1;
    return 2 + ((4 | (slot & 3)) << extra) + bits(extra);
  }

  // ---- the window ----
  void literal(unsigned b) {
    window[at] = static_cast<std::uint8_t>(b);
    if (++at == cap) at = 0;
    ++pos;
  }

  void copy(std::uint64_t len, std::uint64_t dist) {
    if (dist == 0 || dist > pos || dist > cap) damaged();
    std::size_t src = at >= dist ? at - dist : static_cast<std::size_t>(at + cap - dist);
    std::uint8_t* w = window.get();
    if (src > at && src + len <= cap) {
      // The source lies ahead of the destination (it wrapped): every byte it reads is older than
      // the copy, so a forward move is the byte-by-byte copy, even when the two ranges overlap.
      std::memmove(w + at, w + src, len);
      at += len;
      if (at == cap) at = 0;
    } else if (src < at && at + len <= cap) {
      // Behind the destination: the bytes repeat with period `dist`, so each copy may take
      // everything written so far since `src`, and never reads what it writes.
      for (std::uint64_t done = 0; done < len;) {
        std::uint64_t n = std::min(len - done, dist + done);
        std::memcpy(w + at + done, w + src, n);
        done += n;
      }
      at += len;
      if (at == cap) at = 0;
    } else {
      for (std::uint64_t i = 0; i < len; ++i) {
        w[at] = w[src];
        if (++at == cap) at = 0;
        if (++src == cap) src = 0;
      }
    }
    pos += len;
  }

  // Decodes until the stream reaches `want`, the window has no room for another step, or the
  // member ends.
  void decode_some(std::uint64_t want) {
    if (fresh) {
      fresh = false;
      read_block_header();
      if (!tables_read) damaged();
    }
    for (;;) {
      if (pos >= want || pos - flushed + max_symbol_output > cap) return;
      ensure();
      if (static_cast<std::int64_t>(bit) >= block_end) {
        if (last_block) {
          done = true;
          return;
        }
        read_block_header();
        continue;
      }
      unsigned s = decode(main);
      if (s < 256) {
        literal(s);
      } else if (s >= 262) {
        std::uint64_t len = length_of(s - 262);
        unsigned slot = decode(distance);
        std::uint64_t dist = 1;
        if (slot < 4) {
          dist += slot;
        } else {
          unsigned extra = slot / 2 - 1;
          dist += std::uint64_t(2 | (slot & 1)) << extra;
          if (extra >= 4) {
            if (extra > 4) dist += std::uint64_t(bits(extra - 4)) << 4;
            dist += decode(low);
          } else {
            dist += bits(extra);
          }
        }
        if (dist > 0x100) len += 1 + (dist > 0x2000) + (dist > 0x40000);
        dists[3] = dists[2];
        dists[2] = dists[1];
        dists[1] = dists[0];
        dists[0] = dist;
        last_length = len;
        copy(len, dist);
      } else if (s == 256) {
        read_filter();
      } else if (s == 257) {
        if (last_length) copy(last_length, dists[0]);
      } else {
        unsigned k = s - 258;
        std::uint64_t dist = dists[k];
        for (; k > 0; --k) dists[k] = dists[k - 1];
        dists[0] = dist;
        std::uint64_t len = length_of(decode(length));
        last_length = len;
        copy(len, dist);
      }
    }
  }

  // The filter's block out of the window, filtered.
  std::string_view apply(const Filter& f) {
    filtered.resize(f.length);
    std::size_t from = static_cast<std::size_t>(f.start % cap);
    std::size_t first_part = static_cast<std::size_t>(std::min<std::uint64_t>(f.length, cap - from));
    std::memcpy(filtered.data(), window.get() + from, first_part);
    std::memcpy(filtered.data() + first_part, window.get(), f.length - first_part);
    auto offset = static_cast<std::uint32_t>(f.start - member_start);
    std::uint8_t* out = filtered.data();
    switch (f.type) {
      case e8:
      case e8e9: undo_x86(out, f.length, offset, f.type == e8e9); break;
      case arm: undo_arm(out, f.length, offset); break;
      default: {
        delta_out.resize(f.length);
        std::size_t k = 0;
        for (unsigned c = 0; c < f.channels; ++c) {
          std::uint8_t prev = 0;
          for (std::size_t j = c; j < f.length; j += f.channels) {
            prev = static_cast<std::uint8_t>(prev - filtered[k++]);
            delta_out[j] = prev;
          }
        }
        out = delta_out.data();
      }
    }
    return {reinterpret_cast<const char*>(out), f.length};
  }

  std::optional<std::string_view> step() {
    flushed += handed;
    handed = 0;
    for (;;) {
      while (!filters.empty()) {
        const Filter& f = filters.front();
        if (f.start < flushed) {  // overlaps data already handed out
          filters.pop_front();
          continue;
        }
        if (f.start == flushed && f.start + f.length <= pos) {
          Filter taken = f;
          filters.pop_front();
          handed = taken.length;
          return apply(taken);
        }
        break;
      }
      std::uint64_t limit = filters.empty() ? pos : std::min(pos, filters.front().start);
      bool room = pos - flushed + max_symbol_output <= cap;
      if (limit > flushed && (done || limit < pos || pos - flushed >= chunk || !room)) {
        std::size_t from = static_cast<std::size_t>(flushed % cap);
        handed = std::min<std::uint64_t>(limit - flushed, cap - from);
        return std::string_view(reinterpret_cast<const char*>(window.get() + from), handed);
      }
      if (done) {
        // A filter whose block the data never completed.
        if (!filters.empty() && filters.front().start < pos) damaged();
        filters.clear();
        return std::nullopt;
      }
      if (!room) damaged();  // a filter's block larger than the window
      // A chunk's worth, or the whole block of a filter that starts here (up to 4 MiB), however
      // much longer than a chunk it is.
      std::uint64_t want = flushed + chunk;
      if (!filters.empty() && filters.front().start == flushed)
        want = std::max(want, filters.front().start + filters.front().length);
      std::uint64_t before = pos;
      decode_some(want);
      if (pos == before && !done) damaged();  // no step may leave the stream where it was
    }
  }

  void allocate(std::uint64_t size) {
    window.reset();
    window.reset(new std::uint8_t[size]);
    cap = size;
  }

  // A larger window holding the same history.
  void grow(std::uint64_t size) {
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[size]);
    std::uint64_t keep = std::min(pos, cap);
    for (std::uint64_t p = pos - keep; p < pos;) {
      std::size_t src = static_cast<std::size_t>(p % cap), dst = static_cast<std::size_t>(p % size);
      std::size_t n = static_cast<std::size_t>(std::min({pos - p, cap - src, size - dst}));
      std::memcpy(bigger.get() + dst, window.get() + src, n);
      p += n;
    }
    window = std::move(bigger);
    cap = size;
    at = static_cast<std::size_t>(pos % cap);
  }
};

Rar5Unpacker::Rar5Unpacker() : state_(std::make_unique<State>()) {}
Rar5Unpacker::~Rar5Unpacker() = default;

std::uint64_t Rar5Unpacker::window_bytes() const { return state_->window ? state_->cap : 0; }

std::expected<void, std::string> Rar5Unpacker::start(PackedReader input, bool solid, std::uint64_t dictionary,
                                                     std::uint64_t reach) {
  State& s = *state_;
  if (dictionary > rar5_max_dictionary) return std::unexpected(std::string(rar5_dictionary_text));
  bool go_on = solid && s.started;
  if (go_on && (s.failed || !s.done || s.handed != 0 || s.flushed != s.pos))
    return std::unexpected(std::string(damaged_text));  // the member before was not decoded to its end
  std::uint64_t size = window_for(dictionary, std::max<std::uint64_t>(reach, 1));
  try {
    if (go_on) {
      // Grown by at least half each time, so that many small solid members copy the window
      // only a few times; never past what the dictionary can use.
      if (size > s.cap) s.grow(std::min(std::max(size, s.cap + s.cap / 2), window_for(dictionary, UINT64_MAX)));
    } else {
      if (!s.window || size > s.cap || size < s.cap / 2) s.allocate(size);
      s.pos = 0;
      s.at = 0;
      s.flushed = 0;
      s.tables_read = false;
      std::fill(std::begin(s.dists), std::end(s.dists), 0);
      s.last_length = 0;
    }
  } catch (const std::bad_alloc&) {
    s.failed = true;
    s.started = false;
    return std::unexpected(std::string("Not enough memory for the archive's dictionary."));
  }
  s.started = true;
  s.failed = false;
  s.member_start = s.pos;
  s.handed = 0;
  s.filters.clear();
  s.reader = std::move(input);
  s.in_len = 0;
  s.bit = 0;
  s.in_end = false;
  s.block_end = 0;
  s.last_block = false;
  s.fresh = true;
  s.done = false;
  return {};
}

std::expected<std::optional<std::string_view>, std::string> Rar5Unpacker::next() {
  State& s = *state_;
  if (s.failed || !s.started) return std::unexpected(std::string(damaged_text));
  try {
    return s.step();
  } catch (const Failed& f) {
    s.failed = true;
    return std::unexpected(f.text);
  }
}

}  // namespace launcher_lib::archive::formats
