// Our own LZMA and LZMA2 decoder (see the header). The symbol loop keeps the range coder, the
// dictionary position and the match state in locals; it runs straight on the caller's input while
// that holds enough bytes for any symbol, and on a small copy padded with zeros near its end.
#include "archive/lzma_decoder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace launcher_lib::archive::formats {

namespace {

// When the range falls below 2^24, the coder shifts the range left by eight bits and shifts one
// more input byte into the code.
constexpr std::uint32_t top = 1u << 24;
constexpr unsigned model_bits = 11;
// Probabilities are 11-bit fixed point out of 2048, so each one starts at 1024, even odds.
constexpr std::uint16_t prob_init = 1u << (model_bits - 1);
// The most packed bytes one symbol (or the range coder's start) reads: a match with a long
// length, a distance slot, 26 direct bits and 4 align bits reads at most 26.
constexpr std::size_t max_symbol = 32;
// The tail keeps up to this many carried-over input bytes, and its array has `max_symbol` more,
// which are zeroed so a symbol can read past the real bytes.
constexpr std::size_t tail_room = 2 * max_symbol;
// Bytes past the circle a match copy may overwrite (it copies in blocks of 16).
constexpr std::size_t slack = 64;
constexpr std::uint32_t end_mark = 0xFFFFFFFFu;

// Large dictionaries are aligned to huge pages and advised to take them (a fault per 2 MiB
// instead of one per 4 KiB); `std::free` releases either kind.
constexpr std::size_t huge_page = 2 << 20;
// Below 2 MiB this is a plain `malloc`. At or above, `n` is rounded up to whole 2 MiB pages and
// written back, so the caller records the real size: 3 MiB becomes 4 MiB.
unsigned char* allocate_dictionary(std::size_t& n) {
  if (n < huge_page) return static_cast<unsigned char*>(std::malloc(n));
  n = (n + huge_page - 1) / huge_page * huge_page;
  void* p = std::aligned_alloc(huge_page, n);
  if (p) ::madvise(p, n, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(p);
}

// The dictionary size matches may reach back, and the circle a stream of `known` bytes (when
// known) decodes into: the stream itself when it fits in the window.
std::uint64_t window_of(std::uint64_t dictionary) {
  // The window is at least 4096 and rounded up to a multiple of 16: 1000 gives 4096, and 65537
  // gives 65552. Because `slack` is a multiple of 16 too, a wrapping circle is also a multiple of
  // 16, so the low position bits that `pb` and `lp` read stay right when `pos` restarts at 0.
  return (std::max<std::uint64_t>(dictionary, 4096) + 15) & ~std::uint64_t{15};
}
std::uint64_t circle_of(std::uint64_t dictionary, std::optional<std::uint64_t> known) {
  std::uint64_t window = window_of(dictionary);
  // A known stream that fits the window gets a circle of exactly its size, and it never wraps; the
  // size is at least 1, so an empty stream still has a buffer. Otherwise the circle is the window
  // plus a 64-byte gap ahead of the position that no match can reach, and this gap lets block
  // copies overrun.
  if (known && *known <= window) return std::max<std::uint64_t>(*known, 1);
  return window + slack;
}

// `choice` picks the low tree (lengths 0 to 7). `choice2` then picks the mid tree (8 to 15) or the
// high tree (16 to 271). Low and mid each have a tree for every one of up to 16 position states.
struct LengthProbs {
  std::uint16_t choice, choice2;
  std::uint16_t low[16][8], mid[16][8], high[256];
};

// Holds only `uint16_t` arrays, so `reset_state` fills the whole struct as one flat array. Rows of
// 12 are per coder state, and columns of 16 are per position state.
struct Probs {
  std::uint16_t is_match[12][16];
  std::uint16_t is_rep[12], is_rep0[12], is_rep1[12], is_rep2[12];
  std::uint16_t is_rep0_long[12][16];
  std::uint16_t slot[4][64];
  std::uint16_t special[115];  // index 0 unused
  std::uint16_t align[16];
  LengthProbs length, rep_length;
};

}  // namespace

// Reads five bytes. The first byte packs lc + 9 × (lp + 5 × pb), so 225 and above is refused; 0x5D
// (93) gives lc 3, lp 0, pb 2. Bytes 1 to 4 hold the dictionary size, little-endian.
std::optional<LzmaProperties> lzma_properties(const unsigned char* bytes) {
  unsigned d = bytes[0];
  if (d >= 9 * 5 * 5) return std::nullopt;
  LzmaProperties p;
  p.lc = d % 9;
  d /= 9;
  p.lp = d % 5;
  p.pb = d / 5;
  p.dictionary = static_cast<std::uint32_t>(bytes[1]) | static_cast<std::uint32_t>(bytes[2]) << 8 |
                 static_cast<std::uint32_t>(bytes[3]) << 16 | static_cast<std::uint32_t>(bytes[4]) << 24;
  return p;
}

std::optional<std::uint32_t> lzma2_dictionary_size(unsigned char byte) {
  if (byte > 40) return std::nullopt;
  if (byte == 40) return 0xFFFFFFFFu;
  // Below 40 the size is 2 or 3, taken from the low bit, shifted left by byte / 2 + 11: 0 gives
  // 4096, 1 gives 6144, 2 gives 8192 and 39 gives 3 GiB.
  return (2u | (byte & 1u)) << (byte / 2 + 11);
}

// Everything kept between `decode` calls, so input and output can come in pieces of any size; the
// start functions reuse it, dictionary buffer included, for the next stream.
struct LzmaDecoder::State {
  // The dictionary: `circle` bytes used circularly (plus `slack`); `pos` is where the next byte
  // goes, and equals the count of bytes since the dictionary's reset modulo 16.
  unsigned char* dict = nullptr;
  std::size_t allocated = 0;
  std::size_t circle = 0;
  std::size_t pos = 0;
  bool wraps = false;         // the circle is shorter than the stream
  std::uint64_t history = 0;  // bytes behind `pos` a match may reach (at most `window`)
  std::uint64_t window = 0;   // the dictionary size matches may reach back
  bool restart_pos = false;   // the next call starts the dictionary from 0 (a reset)

  // `produced` counts the bytes earlier steps handed out; the current step's share is `pos -
  // out_start` on top of it.
  std::optional<std::uint64_t> size;
  std::uint64_t produced = 0;
  bool lzma2 = false, ended = false;

  LzmaProperties props;
  Probs probs;
  std::vector<std::uint16_t> literal;
  std::uint32_t range = 0, code = 0;
  unsigned state = 0;
  std::uint32_t rep[4] = {0, 0, 0, 0};
  std::uint32_t pending = 0;  // bytes of the last match still to copy
  bool coder_ready = false;   // the range coder has read its first five bytes
  bool mark = false;          // the end mark was decoded

  unsigned char tail[tail_room + max_symbol] = {};
  std::size_t tail_len = 0;

  // LZMA2's chunks.
  enum class Phase { control, header, lzma, finish, stored } phase = Phase::control;
  unsigned char head[6] = {};
  std::size_t head_len = 0, head_need = 0;
  std::uint32_t chunk_out = 0, chunk_in = 0;  // what the chunk still holds, unpacked and packed
  unsigned need = 0xE0;                       // the lowest control byte allowed next (see below)

  ~State() { std::free(dict); }

  // The buffer is kept when it is big enough, unless it is over 64 MiB and the new need is under a
  // quarter of it. A 256 MiB buffer asked for 10 MiB is freed and allocated again, smaller.
  bool allocate(std::uint64_t dictionary, std::optional<std::uint64_t> known) {
    window = window_of(dictionary);
    wraps = !(known && *known <= window);
    std::uint64_t want = circle_of(dictionary, known);
    if (want > SIZE_MAX - slack - 16) return false;
    std::size_t need_bytes = static_cast<std::size_t>(want) + slack;
    if (need_bytes > allocated || (allocated > (64u << 20) && need_bytes < allocated / 4)) {
      std::free(dict);
      dict = nullptr;
      allocated = 0;
      dict = allocate_dictionary(need_bytes);
      if (!dict) return false;
      allocated = need_bytes;
    }
    circle = static_cast<std::size_t>(want);
    pos = 0;
    history = 0;
    restart_pos = false;
    return true;
  }

  // The literal table gets 0x300 << (lc + lp) entries (6144 for lc 3, lp 0) and may throw
  // `bad_alloc`, which `start_lzma` turns into a memory failure.
  void reset_state() {
    std::uint16_t* p = &probs.is_match[0][0];
    std::fill(p, p + sizeof(Probs) / sizeof(std::uint16_t), prob_init);
    literal.assign(std::size_t{0x300} << (props.lc + props.lp), prob_init);
    state = 0;
    rep[0] = rep[1] = rep[2] = rep[3] = 0;
    pending = 0;
  }

  void start_common(std::optional<std::uint64_t> known) {
    size = known;
    produced = 0;
    ended = false;
    coder_ready = false;
    mark = false;
    tail_len = 0;
    pending = 0;
    phase = Phase::control;
    head_len = 0;
    need = 0xE0;
  }

  // Copies the pending match into the dictionary up to `limit`.
  void copy_pending(std::size_t limit) {
    // Copies byte by byte and wraps the source at the circle's end, since a distance shorter than
    // the length makes source and destination overlap; whatever `limit` cuts off stays in
    // `pending`.
    std::size_t n = std::min<std::size_t>(pending, limit - pos);
    std::size_t d = static_cast<std::size_t>(rep[0]) + 1;
    std::size_t from = pos >= d ? pos - d : pos + circle - d;
    for (std::size_t i = 0; i < n; ++i) {
      dict[pos + i] = dict[from];
      if (++from == circle) from = 0;
    }
    pos += n;
    pending -= static_cast<std::uint32_t>(n);
    history = std::min<std::uint64_t>(history + n, window);
  }

  enum class Run { ok, damaged };
  Run symbols(const unsigned char*& in, const unsigned char* safe, std::size_t limit);
  std::expected<std::size_t, LzmaFailure> lzma_run(const unsigned char* in, std::size_t avail, bool end,
                                                   std::size_t limit);
};

// Decodes symbols while the input at `in` lies before `safe` and the dictionary's position
// before `limit`.
LzmaDecoder::State::Run LzmaDecoder::State::symbols(const unsigned char*& in_at, const unsigned char* safe,
                                                    std::size_t limit) {
  const unsigned char* p = in_at;
  // The first call needs five bytes: a zero byte, then the initial code in big-endian order. They
  // may be real bytes or the tail's zero padding.
  if (!coder_ready) {
    if (p >= safe) return Run::ok;
    if (p[0] != 0) return Run::damaged;
    code = static_cast<std::uint32_t>(p[1]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 8 | p[4];
    range = 0xFFFFFFFFu;
    p += 5;
    coder_ready = true;
  }
  // A match cut off by the last limit is finished before any new symbol is decoded; if the limit
  // stops it again, the coder is not touched.
  if (pending > 0) {
    copy_pending(limit);
    if (pending > 0) {
      in_at = p;
      return Run::ok;
    }
  }

  std::uint32_t rng = range, cod = code;
  unsigned st = state;
  std::uint32_t r0 = rep[0], r1 = rep[1], r2 = rep[2], r3 = rep[3];
  unsigned char* const d = dict;
  const std::size_t circ = circle;
  std::size_t at = pos;
  const std::size_t start = pos;
  const std::uint64_t hist0 = history, win = window;
  const unsigned lc = props.lc, lp_mask = (1u << props.lp) - 1, pb_mask = (1u << props.pb) - 1;
  // With `pos` back at 0 after a wrap, the previous byte is the last one in the circle; with no
  // history at all, it counts as 0.
  const unsigned prev_zero = at == 0 && hist0 > 0 ? d[circ - 1] : 0;
  std::uint16_t* const lit = literal.data();
  Probs& pr = probs;
  Run result = Run::ok;

// All input reads happen here, at most one byte per decoded bit. This is why a symbol may read up
// to `max_symbol` bytes past the point where it started.
#define ZL_NORM              \
  if (rng < top) {           \
    rng <<= 8;               \
    cod = (cod << 8) | *p++; \
  }
// Splits the range at (range >> 11) × prob. A code below the split is a 0, and the probability
// moves a 32nd of the way up to 2048; otherwise it is a 1, and the probability drops by a 32nd of
// itself. Starting from 1024, a 0 gives 1056 and a 1 gives 992.
#define ZL_BIT(prob, if0, if1)                           \
  do {                                                   \
    ZL_NORM;                                             \
    std::uint32_t bound_ = (rng >> model_bits) * (prob); \
    if (cod < bound_) {                                  \
      rng = bound_;                                      \
      (prob) += ((1u << model_bits) - (prob)) >> 5;      \
      if0;                                               \
    } else {                                             \
      rng -= bound_;                                     \
      cod -= bound_;                                     \
      (prob) -= (prob) >> 5;                             \
      if1;                                               \
    }                                                    \
  } while (0)
  // The same without a branch, for literal bits (which no predictor guesses): `bit` gets 0 or 1.
  // The probability moves by a 32nd towards 0 or towards 2017 (the same steps as above).
#define ZL_BITX(prob, bit)                                                                       \
  do {                                                                                           \
    ZL_NORM;                                                                                     \
    const std::uint32_t p_ = (prob);                                                             \
    const std::uint32_t bound_ = (rng >> model_bits) * p_;                                       \
    const std::uint32_t mask_ = 0u - static_cast<std::uint32_t>(cod >= bound_);                  \
    rng = cod >= bound_ ? rng - bound_ : bound_;                                                 \
    cod -= bound_ & mask_;                                                                       \
    (prob) = static_cast<std::uint16_t>(                                                         \
        p_ - static_cast<std::uint32_t>(static_cast<std::int32_t>(p_ - (2017u & ~mask_)) >> 5)); \
    (bit) = mask_ & 1u;                                                                          \
  } while (0)
// One bit-tree step: the index doubles and takes the new bit. Starting from 1, k steps leave 2^k
// plus the k-bit value, which is why the results subtract 8, 256 or 64.
#define ZL_TREE(probs, i) ZL_BIT((probs)[i], (i) = (i) << 1, (i) = ((i) << 1) | 1)

  // Decodes a length (0 to 271) with `lp` into `len`.
#define ZL_LENGTH(lp, ps, len)                   \
  do {                                           \
    unsigned i_ = 1;                             \
    ZL_BIT((lp).choice,                          \
           {                                     \
             ZL_TREE((lp).low[ps], i_);          \
             ZL_TREE((lp).low[ps], i_);          \
             ZL_TREE((lp).low[ps], i_);          \
             (len) = i_ - 8;                     \
           },                                    \
           {                                     \
             ZL_BIT((lp).choice2,                \
                    {                            \
                      ZL_TREE((lp).mid[ps], i_); \
                      ZL_TREE((lp).mid[ps], i_); \
                      ZL_TREE((lp).mid[ps], i_); \
                      (len) = i_ - 8 + 8;        \
                    },                           \
                    {                            \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      ZL_TREE((lp).high, i_);    \
                      (len) = i_ - 256 + 16;     \
                    });                          \
           });                                   \
  } while (0)

  // Both bounds are checked only before a symbol starts, so a symbol may read past `safe` and a
  // match may run past `limit` into `pending`.
  while (at < limit && p < safe) {
    const unsigned ps = static_cast<unsigned>(at) & pb_mask;
    std::uint16_t& m_prob = pr.is_match[st][ps];
    bool is_literal;
    ZL_BIT(m_prob, is_literal = true, is_literal = false);
    if (is_literal) {
      const unsigned prev = at > 0 ? d[at - 1] : prev_zero;
      // The context puts the position's low `lp` bits above the previous byte's top `lc` bits.
      // With lc 3, lp 0 and a previous byte of 0xE1, the context is 7, and its probabilities start
      // at 7 × 0x300.
      std::uint16_t* probs = lit + 0x300 * (((static_cast<unsigned>(at) & lp_mask) << lc) + (prev >> (8 - lc)));
      unsigned sym = 1;
      // A literal leaves the state below 7 (0 to 3 go to 0, 4 to 6 go down by 3). After a match,
      // the literal is decoded against the byte at distance rep0 + 1, and the state goes from 7–9
      // to 4–6 and from 10–11 to 4–5.
      if (st < 7) {
        unsigned b;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
          ZL_BITX(probs[sym], b);
          sym = (sym << 1) | b;
        }
        st = st < 4 ? 0 : st - 3;
      } else {
        std::size_t dist = static_cast<std::size_t>(r0) + 1;
        unsigned match = at >= dist ? d[at - dist] : d[at + circ - dist];
        unsigned offs = 0x100;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
          match <<= 1;
          const unsigned match_bit = match & offs;
          unsigned b;
          ZL_BITX(probs[offs + match_bit + sym], b);
          sym = (sym << 1) | b;
          // Once a bit differs from the match byte's, the rest are decoded without it.
          offs &= b ? match_bit : ~match_bit;
        }
        st = st < 10 ? st - 3 : st - 6;
      }
      d[at++] = static_cast<unsigned char>(sym);
      continue;
    }

    unsigned len;
    bool is_rep;
    // A 0 bit means a new distance, which pushes the recent ones down; a 1 bit reuses one of the
    // four recent distances.
    ZL_BIT(pr.is_rep[st], is_rep = false, is_rep = true);
    if (!is_rep) {
      r3 = r2;
      r2 = r1;
      r1 = r0;
      ZL_LENGTH(pr.length, ps, len);
      st = st < 7 ? 7 : 10;
      unsigned slot = 1;
      // Lengths 0, 1 and 2 each have their own slot tree, and longer lengths share the fourth. Six
      // tree steps leave 64 + slot.
      std::uint16_t* sp = pr.slot[len < 3 ? len : 3];
      ZL_TREE(sp, slot);
      ZL_TREE(sp, slot);
      ZL_TREE(sp, slot);
      ZL_TREE(sp, slot);
      ZL_TREE(sp, slot);
      ZL_TREE(sp, slot);
      slot -= 64;
      std::uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        // Slot s gives top bits 2 | (s & 1) followed by (s >> 1) - 1 more bits. Slot 9 has base 24
        // and three more bits, so distances 24 to 31; slots 0 to 3 are their own distance.
        const unsigned direct = (slot >> 1) - 1;
        dist = (2u | (slot & 1u)) << direct;
        if (slot < 14) {
          // Slots 4 to 13 read their extra bits lowest first, from a reverse bit tree in `special`
          // at an offset derived from the base, so slot 4 starts at entry 1.
          std::uint16_t* base = pr.special + dist - slot;
          unsigned m = 1;
          for (unsigned i = 0; i < direct; ++i) {
            ZL_BIT(base[m], m <<= 1, {
              m = (m << 1) | 1;
              dist |= 1u << i;
            });
          }
        } else {
          // Slots 14 and up read direct - 4 bits at fixed even odds. The code halves the range and
          // subtracts it from the code; if the result went negative, `t` is all ones, adds the
          // range back and makes the bit 0, and otherwise the bit is 1.
          std::uint32_t bits = 0;
          for (unsigned i = direct - 4; i > 0; --i) {
            ZL_NORM;
            rng >>= 1;
            cod -= rng;
            std::uint32_t t = 0u - (cod >> 31);
            cod += rng & t;
            bits = (bits << 1) + (t + 1);
          }
          // The direct bits sit above the four align bits, and the align bits follow as a reverse
          // bit tree.
          dist += bits << 4;
          unsigned m = 1;
          ZL_BIT(pr.align[m], m <<= 1, {
            m = (m << 1) | 1;
            dist |= 1u;
          });
          ZL_BIT(pr.align[m], m <<= 1, {
            m = (m << 1) | 1;
            dist |= 2u;
          });
          ZL_BIT(pr.align[m], m <<= 1, {
            m = (m << 1) | 1;
            dist |= 4u;
          });
          ZL_BIT(pr.align[m], m <<= 1, {
            m = (m << 1) | 1;
            dist |= 8u;
          });
          if (dist == end_mark) {
            mark = true;
            break;
          }
        }
      }
      r0 = dist;
      if (at > dist) __builtin_prefetch(d + at - dist - 1);
    } else {
      bool not0;
      ZL_BIT(pr.is_rep0[st], not0 = false, not0 = true);
      if (!not0) {
        bool long_rep;
        ZL_BIT(pr.is_rep0_long[st][ps], long_rep = false, long_rep = true);
        if (!long_rep) {
          // A short rep copies one byte from distance rep0 + 1. It needs at least one byte of
          // history: what earlier runs left plus what this run wrote, capped at the window.
          const std::uint64_t has = std::min<std::uint64_t>(hist0 + (at - start), win);
          if (has == 0) {
            result = Run::damaged;
            break;
          }
          st = st < 7 ? 9 : 11;
          std::size_t dist = static_cast<std::size_t>(r0) + 1;
          d[at] = at >= dist ? d[at - dist] : d[at + circ - dist];
          ++at;
          continue;
        }
      } else {
        // The chosen distance moves to the front, and those before it shift down: picking rep2
        // turns (r0, r1, r2, r3) into (r2, r0, r1, r3).
        std::uint32_t dist;
        bool not1;
        ZL_BIT(pr.is_rep1[st], not1 = false, not1 = true);
        if (!not1) {
          dist = r1;
        } else {
          bool not2;
          ZL_BIT(pr.is_rep2[st], not2 = false, not2 = true);
          if (!not2) {
            dist = r2;
          } else {
            dist = r3;
            r3 = r2;
          }
          r2 = r1;
        }
        r1 = r0;
        r0 = dist;
      }
      ZL_LENGTH(pr.rep_length, ps, len);
      st = st < 7 ? 8 : 11;
    }

    // A match of len + 2 bytes at distance r0 + 1.
    const std::uint64_t has = std::min<std::uint64_t>(hist0 + (at - start), win);
    // The distance r0 + 1 must lie within the history. With 100 bytes behind the position, r0 99
    // reaches the first of them, and r0 100 is refused.
    if (r0 >= has) {
      result = Run::damaged;
      break;
    }
    std::size_t dist = static_cast<std::size_t>(r0) + 1;
    std::size_t n = len + 2;
    if (n > limit - at) {
      pending = static_cast<std::uint32_t>(n - (limit - at));
      n = limit - at;
    }
    unsigned char* dst = d + at;
    if (at >= dist) {
      const unsigned char* src = dst - dist;
      // A block never overlaps its own source, because the distance is at least the block size.
      // The last block may write up to 15 bytes past the match, into the gap no match reaches or
      // past what has been written so far.
      if (dist >= 16) {
        unsigned char* end = dst + n;
        do {
          std::memcpy(dst, src, 16);
          dst += 16;
          src += 16;
        } while (dst < end);
      } else if (dist == 1) {
        std::memset(dst, src[0], n);
      } else if (dist >= 8) {
        unsigned char* end = dst + n;
        do {
          std::memcpy(dst, src, 8);
          dst += 8;
          src += 8;
        } while (dst < end);
      } else {
        // Distances 2 to 7 are copied byte by byte, so each copied byte can serve as the source of
        // a later one.
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
      }
    } else {
      std::size_t from = at + circ - dist;
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = d[from];
        if (++from == circ) from = 0;
      }
    }
    at += n;
  }
#undef ZL_LENGTH
#undef ZL_TREE
#undef ZL_BITX
#undef ZL_BIT
#undef ZL_NORM

  range = rng;
  code = cod;
  state = st;
  rep[0] = r0;
  rep[1] = r1;
  rep[2] = r2;
  rep[3] = r3;
  history = std::min<std::uint64_t>(hist0 + (at - start), win);
  pos = at;
  in_at = p;
  return result;
}

// Runs the LZMA coder over `in[0, avail)` (with `end`: the stream's or chunk's last bytes) until
// the dictionary reaches `limit`, the end mark comes or the input is used; answers the bytes
// consumed (bytes kept back in `tail` count as consumed).
std::expected<std::size_t, LzmaFailure> LzmaDecoder::State::lzma_run(const unsigned char* in, std::size_t avail,
                                                                     bool end, std::size_t limit) {
  std::size_t used = 0;
  for (;;) {
    // Bytes held back by an earlier call come first. New input is appended up to `tail_room` and
    // followed by zeros, so symbols can decode across the joint.
    if (tail_len > 0) {
      const std::size_t old = tail_len;
      const std::size_t take = std::min(tail_room - old, avail - used);
      std::memcpy(tail + old, in + used, take);
      tail_len += take;
      const bool tail_end = end && used + take == avail;
      std::memset(tail + tail_len, 0, max_symbol);
      const unsigned char* p = tail;
      // At the real end, symbols may start up to just past the last byte, since the coder can
      // still finish from what it holds; otherwise a symbol needs `max_symbol` bytes ahead of it.
      const unsigned char* safe = tail_end                 ? tail + tail_len + 1
                                  : tail_len >= max_symbol ? tail + tail_len - max_symbol + 1
                                                           : tail;
      // Decoding from the tail stops once it reaches the appended bytes, so that the rest can be
      // decoded in the caller's buffer directly.
      if (!tail_end && safe > tail + old) safe = tail + old;
      if (symbols(p, safe, limit) == Run::damaged) return std::unexpected(LzmaFailure::damaged);
      const std::size_t consumed = static_cast<std::size_t>(p - tail);
      if (consumed > tail_len) return std::unexpected(LzmaFailure::damaged);  // ran past the end
      // Once all the old bytes are used, `consumed - old` is an offset into `in`, so the tail is
      // dropped and decoding goes on there.
      if (consumed >= old) {
        used += consumed - old;
        tail_len = 0;
        if (mark || pos >= limit || tail_end) return used;
        continue;
      }
      std::memmove(tail, tail + consumed, tail_len - consumed);
      tail_len -= consumed;
      return used + take;
    }
    const unsigned char* p = in + used;
    // Symbols start only while `max_symbol` bytes remain: with 40 bytes available, they may start
    // at offsets 0 to 8.
    const unsigned char* safe = avail - used >= max_symbol ? in + avail - max_symbol + 1 : p;
    if (symbols(p, safe, limit) == Run::damaged) return std::unexpected(LzmaFailure::damaged);
    used = static_cast<std::size_t>(p - in);
    if (mark || pos >= limit) return used;
    // Fewer than `max_symbol` bytes are left: they go to the tail.
    std::size_t rest = avail - used;
    if (rest == 0 && !end) return used;
    std::memcpy(tail, in + used, rest);
    tail_len = rest;
    used = avail;
    // Without the end, the parked bytes wait for more input. With the end, the loop goes round
    // again through the tail with `tail_end` set.
    if (!end) return used;
    if (rest == 0) {
      // Nothing left, yet the coder may still decode from what it holds.
      std::memset(tail, 0, max_symbol);
      const unsigned char* q = tail;
      if (symbols(q, tail + 1, limit) == Run::damaged || q != tail) return std::unexpected(LzmaFailure::damaged);
      return used;
    }
  }
}

LzmaDecoder::LzmaDecoder() : s_(std::make_unique<State>()) {}
LzmaDecoder::~LzmaDecoder() = default;

std::expected<void, LzmaFailure> LzmaDecoder::start_lzma(const LzmaProperties& props,
                                                         std::optional<std::uint64_t> size) {
  State& s = *s_;
  s.start_common(size);
  s.lzma2 = false;
  // The literal table is sized from lc + lp and built before the dictionary; lc 8 and lp 4 give
  // 3,145,728 entries, which is 6 MiB.
  if (props.lc > 8 || props.lp > 4 || props.pb > 4) return std::unexpected(LzmaFailure::damaged);
  s.props = props;
  try {
    s.reset_state();
  } catch (const std::bad_alloc&) {
    return std::unexpected(LzmaFailure::memory);
  }
  if (!s.allocate(props.dictionary, size)) return std::unexpected(LzmaFailure::memory);
  // A stream known to be empty ends at once, before any input is read.
  if (size && *size == 0) s.ended = true;
  return {};
}

std::expected<void, LzmaFailure> LzmaDecoder::start_lzma2(std::uint32_t dictionary, std::optional<std::uint64_t> size) {
  State& s = *s_;
  s.start_common(size);
  s.lzma2 = true;
  // LZMA2 takes lc, lp and pb from its chunks. The control-byte rules below make a chunk that
  // brings properties, and so builds the literal table, come before any LZMA chunk.
  s.props = LzmaProperties{0, 0, 0, dictionary};
  if (!s.allocate(dictionary, size)) return std::unexpected(LzmaFailure::memory);
  if (size && *size == 0) s.ended = true;
  return {};
}

std::uint64_t LzmaDecoder::produced() const { return s_->produced; }

// Counts the dictionary as `allocate` would request it, rounded to 2 MiB pages at or above 2 MiB,
// plus the literal table at two bytes per entry (left out when lc + lp exceeds 12), plus the state
// itself.
std::uint64_t LzmaDecoder::memory(const LzmaProperties& props, std::optional<std::uint64_t> size) {
  std::uint64_t dictionary = circle_of(props.dictionary, size) + slack;
  if (dictionary >= huge_page) dictionary = (dictionary + huge_page - 1) / huge_page * huge_page;
  std::uint64_t literal = props.lc + props.lp <= 12 ? (std::uint64_t{0x300} << (props.lc + props.lp)) * 2 : 0;
  return dictionary + literal + sizeof(State);
}

std::expected<LzmaDecoder::Step, LzmaFailure> LzmaDecoder::decode(const unsigned char* in, std::size_t n,
                                                                  bool input_end, std::size_t room) {
  State& s = *s_;
  Step step;
  if (s.ended) {
    step.ended = true;
    return step;
  }
  // The position returns to 0 here, not when the circle filled, so the span the previous step
  // handed out stayed intact until this call.
  if (s.restart_pos || s.pos == s.circle) {
    if (!s.restart_pos && !s.wraps) return std::unexpected(LzmaFailure::damaged);  // cannot happen
    s.pos = 0;
    s.restart_pos = false;
  }
  std::size_t out_start = s.pos;
  // Whichever comes first: the caller's room, the circle's end or what remains of the known size.
  // With room 1000, `pos` 500 at the call's start, circle 4096 and 300 bytes left, the limit is
  // 800.
  auto limit_of = [&] {
    std::uint64_t lim = std::min<std::uint64_t>(room - (s.pos - out_start), s.circle - s.pos);
    if (s.size) lim = std::min(lim, *s.size - s.produced - (s.pos - out_start));
    return s.pos + static_cast<std::size_t>(lim);
  };
  auto fail = [&] { return std::unexpected(LzmaFailure::damaged); };
  std::size_t used = 0;
  bool stop = false;

  // The coder reads its last byte lazily: after an end mark or a chunk's last symbol it takes
  // that byte, and its code has come down to zero. False when the byte is still to come.
  auto last_byte = [&](bool more) -> std::expected<bool, LzmaFailure> {
    if (s.range < top) {
      unsigned char b;
      if (s.tail_len > 0) {
        b = s.tail[0];
        std::memmove(s.tail, s.tail + 1, --s.tail_len);
      } else if (used < n && more) {
        b = in[used++];
        if (s.lzma2) --s.chunk_in;
      } else {
        if (input_end || !more) return fail();
        return false;
      }
      s.range <<= 8;
      s.code = (s.code << 8) | b;
    }
    if (s.code != 0) return fail();
    return true;
  };

  // LZMA runs once up to the limit; input that ends before the limit, with no end mark, is
  // damaged.
  if (!s.lzma2) {
    const std::size_t limit = limit_of();
    if (!s.mark && limit > s.pos) {
      auto r = s.lzma_run(in, n, input_end, limit);
      if (!r) return std::unexpected(r.error());
      used = *r;
      if (!s.mark && s.pos < limit && input_end) return fail();  // the input ended inside the stream
    }
    if (s.mark) {
      if (s.size && s.produced + (s.pos - out_start) != *s.size) return fail();
      auto closed = last_byte(true);
      if (!closed) return std::unexpected(closed.error());
      // If the last byte has not arrived yet, `mark` stays set, and the next call goes straight
      // back to it.
      s.ended = *closed;
    }
  }

  // Each pass handles one phase. `stop` ends the call when input or room runs out, or when output
  // must be handed back first.
  while (s.lzma2 && !stop) {
    switch (s.phase) {
      case State::Phase::control: {
        if (used == n) {
          if (input_end) return fail();
          stop = true;
          break;
        }
        const unsigned c = in[used++];
        s.head[0] = static_cast<unsigned char>(c);
        s.head_len = 1;
        if (c == 0) {
          s.ended = true;
          stop = true;
          break;
        }
        // Control bytes 1 and 2 are stored chunks, with and without a dictionary reset. While
        // `need` is still 0xE0 and nothing has been decoded, 2 is refused.
        if (c == 1 || c == 2) {
          if (s.need == 0xE0 && c == 2) return fail();
          s.head_need = 3;
        } else if (c >= 0x80) {
          // Control bytes from 0x80 up are LZMA chunks and are refused below `need`; 3 to 0x7F are
          // refused too. From 0xC0 up, the header has a sixth byte for properties.
          if (c < s.need) return fail();
          s.head_need = c >= 0xC0 ? 6 : 5;
        } else {
          return fail();
        }
        s.phase = State::Phase::header;
        break;
      }
      case State::Phase::header: {
        while (s.head_len < s.head_need && used < n) s.head[s.head_len++] = in[used++];
        if (s.head_len < s.head_need) {
          if (input_end) return fail();
          stop = true;
          break;
        }
        const unsigned c = s.head[0];
        bool dict_reset = c == 1 || c >= 0xE0;
        if (c <= 2) {
          // A stored chunk holds a 16-bit size plus one, so 1 to 65536 bytes. After control 1, the
          // next LZMA chunk must bring properties.
          s.chunk_out = (static_cast<std::uint32_t>(s.head[1]) << 8 | s.head[2]) + 1;
          s.need = c == 1 ? 0xC0 : s.need;
          s.phase = State::Phase::stored;
        } else {
          // The unpacked size is 21 bits plus one (up to 2 MiB), and the packed size is 16 bits
          // plus one.
          s.chunk_out = ((c & 0x1Fu) << 16 | static_cast<std::uint32_t>(s.head[1]) << 8 | s.head[2]) + 1;
          s.chunk_in = (static_cast<std::uint32_t>(s.head[3]) << 8 | s.head[4]) + 1;
          if (c >= 0xC0) {
            unsigned b = s.head[5];
            if (b >= 9 * 5 * 5) return fail();
            s.props.lc = b % 9;
            s.props.lp = b / 9 % 5;
            s.props.pb = b / 45;
            if (s.props.lc + s.props.lp > 4) return fail();
          }
          // From 0xA0 up the probabilities reset, while 0x80 to 0x9F keep them. Each LZMA chunk
          // restarts the range coder, and afterwards any control byte from 0x80 up is allowed.
          if (c >= 0xA0) s.reset_state();
          s.need = 0;
          s.coder_ready = false;
          s.tail_len = 0;
          s.phase = State::Phase::lzma;
        }
        // If this call has already made output, the reset waits for the next call (`restart_pos`),
        // so that this call's output stays one run from `out_start`.
        if (dict_reset) {
          s.history = 0;
          if (s.pos != out_start) {
            s.restart_pos = true;
            stop = true;
          } else {
            s.pos = 0;
            out_start = 0;
          }
        }
        break;
      }
      // The chunk's remaining packed bytes may supply the coder's last byte. After that, the
      // packed bytes, the tail and any pending match must all be used up.
      case State::Phase::finish: {
        // Then the chunk's bytes are all used.
        auto closed = last_byte(s.chunk_in > 0);
        if (!closed) return std::unexpected(closed.error());
        if (!*closed) {
          stop = true;
          break;
        }
        if (s.chunk_in != 0 || s.tail_len != 0 || s.pending != 0) return fail();
        s.phase = State::Phase::control;
        break;
      }
      case State::Phase::stored: {
        const std::size_t limit = limit_of();
        std::size_t k = std::min<std::size_t>({s.chunk_out, limit - s.pos, n - used});
        if (k == 0) {
          // At the limit, the caller must take the output first; otherwise more input is needed.
          if (limit == s.pos) {
            stop = true;
            break;
          }
          if (input_end) return fail();
          stop = true;
          break;
        }
        std::memcpy(s.dict + s.pos, in + used, k);
        used += k;
        s.pos += k;
        s.history = std::min<std::uint64_t>(s.history + k, s.window);
        s.chunk_out -= static_cast<std::uint32_t>(k);
        if (s.chunk_out == 0) s.phase = State::Phase::control;
        break;
      }
      case State::Phase::lzma: {
        // Decoding stops at the chunk's unpacked remainder and reads no more than its packed
        // remainder; `end` is set when that whole remainder is at hand.
        const std::size_t limit = std::min<std::size_t>(limit_of(), s.pos + s.chunk_out);
        if (limit == s.pos) {
          stop = true;
          break;
        }
        const std::size_t avail = std::min<std::size_t>(n - used, s.chunk_in);
        const std::size_t before = s.pos;
        auto r = s.lzma_run(in + used, avail, avail == s.chunk_in, limit);
        if (!r) return std::unexpected(r.error());
        if (s.mark) return fail();
        used += *r;
        // Bytes parked in the tail already count as consumed from the chunk.
        s.chunk_in -= static_cast<std::uint32_t>(*r);
        s.chunk_out -= static_cast<std::uint32_t>(s.pos - before);
        if (s.chunk_out == 0) {
          s.phase = State::Phase::finish;
        } else if (s.pos < limit) {
          if (s.chunk_in == 0 && s.tail_len == 0) return fail();  // the chunk's bytes ran out
          if (*r == 0 && s.pos == before) {
            if (input_end) return fail();
            stop = true;
          }
        }
        break;
      }
    }
    // Reaching the known size ends the stream, even without control byte 0.
    if (s.size && s.produced + (s.pos - out_start) == *s.size) {
      s.ended = true;
      stop = true;
    }
  }

  // The step's output is `dict[out_start, pos)`, and it stays valid until the next call. An LZMA
  // stream of known size ends when it reaches that size, even without an end mark.
  const std::size_t made = s.pos - out_start;
  s.produced += made;
  if (!s.lzma2 && s.size && s.produced == *s.size) s.ended = true;
  step.used = used;
  step.out = std::span<const unsigned char>(s.dict + out_start, made);
  step.ended = s.ended;
  return step;
}

}  // namespace launcher_lib::archive::formats
