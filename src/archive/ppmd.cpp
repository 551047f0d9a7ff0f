// PPMd variant H as RAR 2.9 and 7z use it: 12-byte units, 32-bit offsets.
#include "archive/ppmd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace launcher_lib::archive::formats {

namespace {

// Bounds the orders `start` accepts and the chain of states that `create_successors` collects.
constexpr int max_order_limit = 64;
// A unit holds one context (2+2+4+4 bytes) or two 6-byte states, so an array of n states takes (n
// + 1) / 2 units.
constexpr std::uint32_t unit = 12;
// Size classes of blocks: four of 1 to 4 units, four stepping by 2, four by 3, and the rest by 4;
// n4 works out to 26, giving 38 classes, the last of 128 units.
constexpr int n1 = 4, n2 = 4, n3 = 4, n4 = (128 + 3 - 1 * n1 - 2 * n2 - 3 * n3) / 4;
constexpr int n_indexes = n1 + n2 + n3 + n4;
constexpr int int_bits = 7, period_bits = 7, tot_bits = int_bits + period_bits;
// bin_scale, 2^14, is the total that a one-state context's probability is measured against; a
// frequency above max_freq makes its context rescale.
constexpr int interval = 1 << int_bits, bin_scale = 1 << tot_bits, max_freq = 124;
// Normalization bounds of the range coder: a byte is shifted in while the range's top byte is
// settled or while the range is below 2^15.
constexpr std::uint32_t top = 1u << 24, bot = 1u << 15;

const std::uint8_t exp_escape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Thrown on any offset outside the heap or any symbol the model cannot find; the public methods
// catch it and answer failure.
struct Fault {};

// The model's heap: zeroed memory that the system hands out page by page as it is first touched
// (calloc of a large block maps fresh pages), so a model of 256 MiB that a stream hardly uses
// costs little.
class Heap {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint8_t* data() { return p_.get(); }
  const std::uint8_t* data() const { return p_.get(); }
  std::uint8_t& operator[](std::size_t i) { return p_[i]; }
  std::uint8_t operator[](std::size_t i) const { return p_[i]; }
  void clear() {
    p_.reset();
    n_ = 0;
  }
  // A zeroed heap of `n` bytes, or none when the memory cannot be had.
  bool reset(std::size_t n) {
    clear();
    // calloc gives zeroed bytes; when it fails, the heap stays empty with size 0.
    p_.reset(static_cast<std::uint8_t*>(std::calloc(n, 1)));
    if (p_) n_ = n;
    return p_ != nullptr;
  }

 private:
  // The block comes from calloc, so it must go back through free and not delete[].
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> p_;
  std::size_t n_ = 0;
};

// An adaptive escape estimate: `summ` holds the mean scaled up by 2^shift, `mean` reads it and
// takes that much off the sum, and `update` lengthens the averaging period as its count runs out.
struct See2 {
  std::uint16_t summ = 0;
  std::uint8_t shift = 0, count = 0;
  // init(10) sets shift 3 and summ 80, so the first mean is 10 and leaves summ at 70.
  void init(int value) {
    shift = period_bits - 4;
    summ = static_cast<std::uint16_t>(value << shift);
    count = 4;
  }
  unsigned mean() {
    unsigned r = static_cast<std::uint16_t>(summ) >> shift;
    summ = static_cast<std::uint16_t>(summ - r);
    // Never 0, so an escape's scale is never empty.
    return r + (r == 0);
  }
  void update() {
    // After `count` updates the sum doubles and the shift grows by one, which keeps the mean while
    // slowing adaptation, up to a shift of 7; from shift 3 the next count is 24.
    if (shift < period_bits && --count == 0) {
      summ = static_cast<std::uint16_t>(summ + summ);
      count = static_cast<std::uint8_t>(3 << shift++);
    }
  }
};

// RAR's range decoder: a carry-less coder over `low` and `code`.
class RarRangeDecoder final : public PpmdRangeDecoder {
 public:
  // Four bytes prime `code`. The function is kept by pointer, so the caller's object must stay
  // alive for as long as decoding goes on.
  void start(const std::function<int()>& next_byte) {
    next_byte_ = &next_byte;
    low_ = code_ = 0;
    range_ = 0xFFFFFFFF;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | get();
  }
  std::uint32_t threshold(std::uint32_t total) override {
    // A total past the range (steps of 0) comes only from a stream no encoder wrote: answered
    // as past every symbol, which stops the model, instead of dividing by zero.
    if (total == 0 || total > range_) return total;
    // The range is cut into `total` equal steps and the step that `code` falls in is answered;
    // `decode` then narrows to the chosen symbol.
    return (code_ - low_) / (range_ /= total);
  }
  void decode(std::uint32_t start, std::uint32_t size) override {
    low_ += range_ * start;
    range_ *= size;
    normalize();
  }
  // `size0` out of bin_scale is the probability of the first outcome: the range is cut into 2^14
  // steps and code within the first `size0` of them means true.
  bool decode_bit(std::uint32_t size0) override {
    bool first = (code_ - low_) / (range_ >>= tot_bits) < size0;
    if (first) decode(0, size0);
    else decode(size0, bin_scale - size0);
    return first;
  }

 private:
  std::uint32_t get() {
    int v = (*next_byte_)();
    // An input that has run out reads as zero bytes.
    return v < 0 ? 0 : static_cast<std::uint32_t>(v);
  }
  void normalize() {
    for (;;) {
      // When low and low + range differ in the top byte but the range has shrunk below 2^15, the
      // range is cut back to the distance to low's next 2^15 boundary, so shifting can go on with
      // no carry.
      if ((low_ ^ (low_ + range_)) >= top) {
        if (range_ >= bot) break;
        range_ = (0u - low_) & (bot - 1);
      }
      code_ = (code_ << 8) | get();
      range_ <<= 8;
      low_ <<= 8;
    }
  }
  const std::function<int()>* next_byte_ = nullptr;
  std::uint32_t low_ = 0, code_ = 0, range_ = 0;
};

}  // namespace

// Every structure of the model lives in one byte heap addressed by 32-bit offsets, and every
// access goes through `check`, so an offset outside the heap throws Fault.
struct PpmdH::Model {
  // ---- heap ----
  Heap h;
  // Offsets below `unit` are refused by `check`, so 0 serves as no context and no successor.
  std::uint32_t heap_start = unit, heap_end = 0, size = 0;
  // Text grows upward from heap_start; units are cut upward from lo_unit and contexts downward
  // from hi_unit; `fake_units_start` is the limit the text may reach and the point below which the
  // rare path takes units from the text area.
  std::uint32_t lo_unit = 0, hi_unit = 0, units_start = 0, text = 0, fake_units_start = 0;
  // Heads of the free lists, one per size class; each free block holds the next one's offset in
  // its first 4 bytes.
  std::array<std::uint32_t, n_indexes> free_list{};
  std::array<std::uint8_t, n_indexes> indx2units{};
  std::array<std::uint8_t, 128> units2indx{};
  int glue_count = 0;

  void check(std::uint32_t o, std::uint32_t n) const {
    // In 64 bits: an offset near 2^32 must not wrap past the check.
    if (o < unit || std::uint64_t{o} + n > h.size()) throw Fault{};
  }
  // The `n` bytes at `o`, checked once for a loop that reads them many times.
  std::uint8_t* span(std::uint32_t o, std::uint32_t n) {
    check(o, n);
    return h.data() + o;
  }
  // A hint that the unit at `o` is read soon (any offset: nothing is read here).
  void prefetch(std::uint32_t o) const {
    if (o < h.size()) __builtin_prefetch(h.data() + o);
  }
  std::uint8_t b(std::uint32_t o) const {
    check(o, 1);
    return h[o];
  }
  void setb(std::uint32_t o, unsigned v) {
    check(o, 1);
    h[o] = static_cast<std::uint8_t>(v);
  }
  // Fields are little-endian; on a little-endian machine each is one load or store.
  template <class T>
  T load(std::uint32_t o) const {
    check(o, sizeof(T));
    T v;
    std::memcpy(&v, h.data() + o, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  template <class T>
  void store(std::uint32_t o, T v) {
    check(o, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(h.data() + o, &v, sizeof(T));
  }
  std::uint16_t u16(std::uint32_t o) const { return load<std::uint16_t>(o); }
  void set16(std::uint32_t o, unsigned v) { store(o, static_cast<std::uint16_t>(v)); }
  std::uint32_t u32(std::uint32_t o) const { return load<std::uint32_t>(o); }
  void set32(std::uint32_t o, std::uint32_t v) { store(o, v); }

  // contexts: NumStats@0, SummFreq@2, Stats@4, Suffix@8; OneState at +2
  std::uint16_t num_stats(std::uint32_t c) const { return u16(c); }
  void set_num_stats(std::uint32_t c, unsigned v) { set16(c, v); }
  std::uint16_t summ(std::uint32_t c) const { return u16(c + 2); }
  void set_summ(std::uint32_t c, unsigned v) { set16(c + 2, v); }
  std::uint32_t stats(std::uint32_t c) const { return u32(c + 4); }
  void set_stats(std::uint32_t c, std::uint32_t v) { set32(c + 4, v); }
  std::uint32_t suffix(std::uint32_t c) const { return u32(c + 8); }
  void set_suffix(std::uint32_t c, std::uint32_t v) { set32(c + 8, v); }
  // A context with one state keeps it inline at +2, over its summ and stats fields.
  static std::uint32_t one_state(std::uint32_t c) { return c + 2; }
  // states: Symbol@0, Freq@1, Successor@2 (6 bytes)
  std::uint8_t sym(std::uint32_t s) const { return b(s); }
  std::uint8_t freq(std::uint32_t s) const { return b(s + 1); }
  void set_freq(std::uint32_t s, unsigned v) { setb(s + 1, v); }
  std::uint32_t succ(std::uint32_t s) const { return u32(s + 2); }
  void set_succ(std::uint32_t s, std::uint32_t v) { set32(s + 2, v); }
  struct State {
    std::uint8_t symbol, freq;
    std::uint32_t successor;
  };
  State get_state(std::uint32_t s) const { return {sym(s), freq(s), succ(s)}; }
  void put_state(std::uint32_t s, const State& v) {
    setb(s, v.symbol);
    setb(s + 1, v.freq);
    set32(s + 2, v.successor);
  }
  void swap_states(std::uint32_t a, std::uint32_t c) {
    State x = get_state(a), y = get_state(c);
    put_state(a, y);
    put_state(c, x);
  }

  // A heap of the size in use is kept as it is, not cleared: the model's restart sets up what a
  // valid stream reads, so a stream that resets its model at every block costs no clearing.
  // Fault when the memory cannot be had.
  void start_allocator(std::uint32_t want) {
    if (want == size && !h.empty()) return;
    size = 0;
    // The units are rounded down to whole units and one is added, and the heap adds heap_start
    // below and two units of tail for the glue list head; want 1048576 gives alloc 1048584, a heap
    // of 1048620 bytes, and heap_end 1048584.
    std::uint32_t alloc = want / unit * unit + unit;
    if (!h.reset(heap_start + alloc + 2 * unit)) throw Fault{};
    // `size` stays 0 until the allocation succeeds, so a later call with the same size allocates
    // again.
    size = want;
    heap_end = heap_start + alloc - unit;
  }

  void init_allocator() {
    free_list.fill(0);
    // The spare tail past the units stops the gluing of free blocks.
    std::fill(h.data() + heap_start + size, h.data() + h.size(), std::uint8_t{0});
    text = heap_start;
    // Seven eighths of the heap, in whole units, go to units and the rest to text; a size of
    // 1048576 gives size2 917448 and size1 131128.
    std::uint32_t size2 = unit * (size / 8 / unit * 7);
    std::uint32_t size1 = size - size2;
    lo_unit = units_start = heap_start + size1;
    fake_units_start = heap_start + size1;
    hi_unit = lo_unit + size2;
    int i = 0, k = 1;
    for (; i < n1; ++i, k += 1) indx2units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < n1 + n2; ++i, k += 2) indx2units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < n1 + n2 + n3; ++i, k += 3) indx2units[i] = static_cast<std::uint8_t>(k);
    for (++k; i < n1 + n2 + n3 + n4; ++i, k += 4) indx2units[i] = static_cast<std::uint8_t>(k);
    glue_count = 0;
    // Maps a count of n units, at n - 1, to the smallest class that holds it; 5 units map to class
    // 4, which has 6 units.
    for (k = 0, i = 0; k < 128; ++k) {
      i += (indx2units[i] < k + 1);
      units2indx[k] = static_cast<std::uint8_t>(i);
    }
  }

  void insert_node(std::uint32_t p, int indx) {
    set32(p, free_list[indx]);
    free_list[indx] = p;
  }
  std::uint32_t remove_node(int indx) {
    std::uint32_t r = free_list[indx];
    free_list[indx] = u32(r);
    return r;
  }
  // The tail past `new_indx` units goes back as one block when it fits a class exactly, else as
  // the next smaller class plus the remainder; 12 units cut to 1 return 10 units and 1 unit.
  void split_block(std::uint32_t p, int old_indx, int new_indx) {
    int diff = indx2units[old_indx] - indx2units[new_indx];
    p += unit * indx2units[new_indx];
    int i = units2indx[diff - 1];
    if (indx2units[i] != diff) {
      insert_node(p, --i);
      p += unit * indx2units[i];
      diff -= indx2units[i];
    }
    insert_node(p, units2indx[diff - 1]);
  }

  // memory blocks while gluing: Stamp@0, NU@2, next@4, prev@8
  void glue_free_blocks() {
    // Zeroing lo_unit's first byte keeps its stamp from reading 0xFFFF, so no block merges into
    // the unused gap.
    if (lo_unit != hi_unit) setb(lo_unit, 0);
    // The list head lies past the units, in the heap's spare tail.
    const std::uint32_t s0 = static_cast<std::uint32_t>(h.size()) - unit;
    set32(s0 + 4, s0);
    set32(s0 + 8, s0);
    auto insert_at = [&](std::uint32_t p, std::uint32_t after) {
      std::uint32_t next = u32(after + 4);
      set32(p + 8, after);
      set32(p + 4, next);
      set32(next + 8, p);
      set32(after + 4, p);
    };
    auto remove = [&](std::uint32_t p) {
      std::uint32_t prev = u32(p + 8), next = u32(p + 4);
      set32(prev + 4, next);
      set32(next + 8, prev);
    };
    for (int i = 0; i < n_indexes; ++i)
      while (free_list[i]) {
        std::uint32_t p = remove_node(i);
        insert_at(p, s0);
        set16(p, 0xFFFF);
        set16(p + 2, indx2units[i]);
      }
    for (std::uint32_t p = u32(s0 + 4); p != s0; p = u32(p + 4)) {
      for (;;) {
        std::uint32_t p1 = p + unit * u16(p + 2);
        // Merging stops at the heap's end, at a block not stamped free, or where the joined count
        // would not fit 16 bits.
        if (p1 + 4 > h.size() || u16(p1) != 0xFFFF || int(u16(p + 2)) + u16(p1 + 2) >= 0x10000) break;
        remove(p1);
        set16(p + 2, u16(p + 2) + u16(p1 + 2));
      }
    }
    for (std::uint32_t p; (p = u32(s0 + 4)) != s0;) {
      remove(p);
      int sz = u16(p + 2);
      // 128-unit pieces go to the largest class, and the rest to its own class or to the next
      // smaller one plus the leftover; 300 units give two blocks of 128 and one of 44.
      for (; sz > 128; sz -= 128, p += 128 * unit) insert_node(p, n_indexes - 1);
      int i = units2indx[sz - 1];
      if (indx2units[i] != sz) {
        int k = sz - indx2units[--i];
        insert_node(p + unit * (sz - k), k - 1);
      }
      insert_node(p, i);
    }
  }

  // Glues the free blocks on first need and again after 255 calls that found no larger block;
  // otherwise it splits the smallest larger free block, or takes units from the top of the text
  // area while the text stays below them, and answers 0 when none of these works.
  std::uint32_t alloc_units_rare(int indx) {
    if (!glue_count) {
      glue_count = 255;
      glue_free_blocks();
      if (free_list[indx]) return remove_node(indx);
    }
    int i = indx;
    do {
      if (++i == n_indexes) {
        --glue_count;
        std::uint32_t bytes = unit * indx2units[indx];
        if (fake_units_start - text > bytes) {
          fake_units_start -= bytes;
          units_start -= bytes;
          return units_start;
        }
        return 0;
      }
    } while (!free_list[i]);
    std::uint32_t r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }
  // A block of `nu` units comes from its class's free list, else from lo_unit while it stays at or
  // below hi_unit, else from the rare path; 0 when all fail.
  std::uint32_t alloc_units(int nu) {
    int indx = units2indx[nu - 1];
    if (free_list[indx]) return remove_node(indx);
    std::uint32_t r = lo_unit;
    lo_unit += unit * indx2units[indx];
    if (lo_unit <= hi_unit) return r;
    lo_unit -= unit * indx2units[indx];
    return alloc_units_rare(indx);
  }
  // Contexts come from hi_unit downward, so they and the state arrays grow toward each other.
  std::uint32_t alloc_context() {
    if (hi_unit != lo_unit) return hi_unit -= unit;
    if (free_list[0]) return remove_node(0);
    return alloc_units_rare(0);
  }
  // Answers the same block when old_nu + 1 units still fit its class; otherwise the block moves
  // and its old place is freed. Answers 0 when no block can be had, leaving the old block in
  // place.
  std::uint32_t expand_units(std::uint32_t old, int old_nu) {
    int i0 = units2indx[old_nu - 1], i1 = units2indx[old_nu];
    if (i0 == i1) return old;
    std::uint32_t p = alloc_units(old_nu + 1);
    if (p) {
      check(p, unit * old_nu);
      check(old, unit * old_nu);
      std::memmove(h.data() + p, h.data() + old, unit * old_nu);
      insert_node(old, i0);
    }
    return p;
  }
  std::uint32_t shrink_units(std::uint32_t old, int old_nu, int new_nu) {
    int i0 = units2indx[old_nu - 1], i1 = units2indx[new_nu - 1];
    if (i0 == i1) return old;
    if (free_list[i1]) {
      std::uint32_t p = remove_node(i1);
      check(p, unit * new_nu);
      std::memmove(h.data() + p, h.data() + old, unit * new_nu);
      insert_node(old, i0);
      return p;
    }
    split_block(old, i0, i1);
    return old;
  }
  void free_units(std::uint32_t p, int nu) { insert_node(p, units2indx[nu - 1]); }

  // ---- range decoder ----
  RarRangeDecoder rar_coder;
  // Points to `rar_coder` after `init` and to the caller's decoder after `start`.
  PpmdRangeDecoder* coder = nullptr;
  // The chosen symbol's or escape's cumulative range and its total, set by the decode steps and
  // applied by `decode_range`.
  std::uint32_t sub_low = 0, sub_high = 0, sub_scale = 0;
  void decode_range() { coder->decode(sub_low, sub_high - sub_low); }

  // ---- model ----
  std::array<See2, 16> see2_row{};
  std::array<std::array<See2, 16>, 25> see2{};
  // Used by 256-state contexts; its shift of 7 means `update` never changes it.
  See2 dummy_see2;
  std::uint32_t min_context = 0, max_context = 0, found_state = 0;
  int num_masked = 0, init_esc = 0, order_fall = 0, max_order = 0, run_length = 0, init_rl = 0;
  // 0xFF for a symbol still open in the current escape, 0 for one an escape has ruled out: a
  // frequency ANDed with its mask counts only while open. Opened afresh at a symbol's first escape.
  std::array<std::uint8_t, 256> char_mask{};
  std::array<std::uint8_t, 256> ns2indx{}, ns2bsindx{}, hb2flag{};
  int prev_success = 0, hi_bits_flag = 0;
  // For one-state contexts, the probability out of 2^14 that the context's symbol comes next, by
  // frequency and by context bits.
  std::array<std::array<std::uint16_t, 64>, 128> bin_summ{};

  // Starts over with one order-0 context holding all 256 symbols at frequency 1 (summ 257) and
  // fresh estimates; used at start and whenever the model runs out of room.
  void restart_model() {
    init_allocator();
    // Order 6 gives -7; while run_length is negative, a one-state context uses the upper half of
    // its row of bin_summ.
    init_rl = -(max_order < 12 ? max_order : 12) - 1;
    min_context = max_context = alloc_context();
    set_suffix(min_context, 0);
    order_fall = max_order;
    set_num_stats(min_context, 256);
    set_summ(min_context, 257);
    // 256 states of 6 bytes fill 128 units.
    found_state = alloc_units(256 / 2);
    set_stats(min_context, found_state);
    run_length = init_rl;
    prev_success = 0;
    for (unsigned i = 0; i < 256; ++i) put_state(found_state + 6 * i, {static_cast<std::uint8_t>(i), 1, 0});
    // The binary contexts' starting escape estimates, worked out once.
    static const auto initial_bin_summ = [] {
      static const std::uint16_t init_bin_esc[] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
      std::array<std::array<std::uint16_t, 64>, 128> t{};
      // The entry for frequency i + 1 and column k + m is bin_scale less the k-th starting
      // estimate divided by i + 2, the same eight values repeating in each group of 8 columns.
      for (int i = 0; i < 128; ++i)
        for (int k = 0; k < 8; ++k)
          for (int m = 0; m < 64; m += 8)
            t[i][k + m] = static_cast<std::uint16_t>(bin_scale - init_bin_esc[k] / (i + 2));
      return t;
    }();
    bin_summ = initial_bin_summ;
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 16; ++k) see2[i][k].init(5 * i + 10);
  }

  void start_model(int order) {
    max_order = order;
    restart_model();
    // Indexed by a suffix's state count less one: 1 state gives 0, 2 give 2, 3 to 11 give 4, and
    // more give 6.
    ns2bsindx[0] = 2 * 0;
    ns2bsindx[1] = 2 * 1;
    std::fill(ns2bsindx.begin() + 2, ns2bsindx.begin() + 11, 2 * 2);
    std::fill(ns2bsindx.begin() + 11, ns2bsindx.end(), 2 * 3);
    int i = 0;
    for (; i < 3; ++i) ns2indx[i] = static_cast<std::uint8_t>(i);
    // Counts 0 to 2 map to themselves, then runs grow by one: 3 maps to 3, 4 and 5 to 4, 6 to 8 to
    // 5.
    for (int m = i, k = 1, step = 1; i < 256; ++i) {
      ns2indx[i] = static_cast<std::uint8_t>(m);
      if (!--k) {
        k = ++step;
        ++m;
      }
    }
    std::fill(hb2flag.begin(), hb2flag.begin() + 0x40, 0);
    std::fill(hb2flag.begin() + 0x40, hb2flag.end(), 0x08);
    dummy_see2.shift = period_bits;
  }

  // Moves the found state to the front and gives it 4 more, then halves every frequency, rounding
  // up unless order_fall is 0, and keeps the states sorted by frequency. States that fall to 0 are
  // dropped and their share goes to the escape; a single survivor becomes an inline one-state
  // context.
  void rescale(std::uint32_t ctx) {
    int old_ns = num_stats(ctx), i = num_stats(ctx) - 1;
    std::uint32_t st = stats(ctx);
    std::uint32_t p = found_state;
    for (; p != st; p -= 6) swap_states(p, p - 6);
    set_freq(st, freq(st) + 4);
    set_summ(ctx, summ(ctx) + 4);
    int esc_freq = summ(ctx) - freq(p);
    int adder = order_fall != 0;
    set_freq(p, (freq(p) + adder) >> 1);
    unsigned sum = freq(p);
    do {
      p += 6;
      esc_freq -= freq(p);
      set_freq(p, (freq(p) + adder) >> 1);
      sum += freq(p);
      if (freq(p) > freq(p - 6)) {
        std::uint32_t p1 = p;
        State tmp = get_state(p1);
        do {
          put_state(p1, get_state(p1 - 6));
          p1 -= 6;
        } while (p1 != st && tmp.freq > freq(p1 - 6));
        put_state(p1, tmp);
      }
    } while (--i);
    set_summ(ctx, sum);
    if (freq(p) == 0) {
      do {
        ++i;
        p -= 6;
      } while (freq(p) == 0);
      esc_freq += i;
      set_num_stats(ctx, num_stats(ctx) - i);
      // With one state left, it moves inline, its frequency halved once for each halving of the
      // escape until the escape is at most 1, and the state array's units are freed.
      if (num_stats(ctx) == 1) {
        State tmp = get_state(st);
        do {
          tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
          esc_freq >>= 1;
        } while (esc_freq > 1);
        free_units(st, (old_ns + 1) >> 1);
        found_state = one_state(ctx);
        put_state(found_state, tmp);
        return;
      }
    }
    esc_freq -= esc_freq >> 1;
    set_summ(ctx, summ(ctx) + esc_freq);
    int n0 = (old_ns + 1) >> 1, n1v = (num_stats(ctx) + 1) >> 1;
    if (n0 != n1v) set_stats(ctx, shrink_units(st, n0, n1v));
    found_state = stats(ctx);
  }

  // The state of `symbol` in context `ctx` of several states; a fault when it has none.
  std::uint32_t find_state(std::uint32_t ctx, std::uint8_t symbol) {
    const unsigned ns = num_stats(ctx);
    const std::uint32_t st = stats(ctx);
    const std::uint8_t* s = span(st, 6 * ns);
    for (unsigned k = 0; k < ns; ++k)
      if (s[6 * k] == symbol) return st + 6 * k;
    throw Fault{};
  }

  // Answers 0 when no unit is left, and then links nothing.
  std::uint32_t create_child(std::uint32_t ctx, std::uint32_t p_stats, const State& first) {
    std::uint32_t pc = alloc_context();
    if (pc) {
      set_num_stats(pc, 1);
      put_state(one_state(pc), first);
      set_suffix(pc, ctx);
      set_succ(p_stats, pc);
    }
    return pc;
  }

  // Walks suffixes from min_context and collects the states of the found symbol whose successor
  // still points into the text, until one has a real context. It then builds one-state contexts
  // back down from that context, each holding the text's next symbol; `skip` leaves the found
  // state out, and `p1` is its state already found in the first suffix.
  std::uint32_t create_successors(bool skip, std::uint32_t p1) {
    std::uint32_t pc = min_context, up_branch = succ(found_state);
    std::uint32_t p = 0;
    std::array<std::uint32_t, max_order_limit> ps;  // filled up to n
    std::size_t n = 0;
    bool entry = false;
    if (!skip) {
      ps[n++] = found_state;
      if (!suffix(pc)) goto no_loop;
    }
    if (p1) {
      p = p1;
      pc = suffix(pc);
      entry = true;
    }
    do {
      if (!entry) {
        pc = suffix(pc);
        if (num_stats(pc) != 1) {
          p = find_state(pc, sym(found_state));
        } else {
          p = one_state(pc);
        }
      }
      entry = false;
      if (succ(p) != up_branch) {
        pc = succ(p);
        break;
      }
      // At most max_order_limit states fit; a longer chain throws Fault.
      if (n >= ps.size()) throw Fault{};
      ps[n++] = p;
    } while (suffix(pc));
  no_loop:
    if (n == 0) return pc;
    State up{b(up_branch), 0, up_branch + 1};
    if (num_stats(pc) != 1) {
      // A successor at or below the text is no context, so 0 is answered and the model restarts.
      if (pc <= text) return 0;
      p = find_state(pc, up.symbol);
      unsigned cf = freq(p) - 1;
      unsigned s0 = summ(pc) - num_stats(pc) - cf;
      // cf is the parent's frequency of the symbol less one and s0 the other states' total; cf 2
      // with s0 10 gives 1, and cf 6 with s0 10 gives (12 + 30 - 1) / 20 + 1 = 3.
      up.freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    } else {
      up.freq = freq(one_state(pc));
    }
    do {
      pc = create_child(pc, ps[--n], up);
      if (!pc) return 0;
    } while (n != 0);
    return pc;
  }

  // After a symbol, raises its frequency in the suffix context, writes it to the text, and builds
  // or follows its successor context. It then adds the symbol to each context from max_context
  // down to min_context, where it had escaped; any allocation that fails restarts the model.
  void update_model() {
    State fs = get_state(found_state);
    std::uint32_t p = 0, pc, successor;
    unsigned ns1, ns, cf, sf, s0;
    // Only when the symbol's frequency is below 31 and min_context has a suffix.
    if (fs.freq < max_freq / 4 && (pc = suffix(min_context)) != 0) {
      if (num_stats(pc) != 1) {
        p = find_state(pc, fs.symbol);
        if (p != stats(pc) && freq(p) >= freq(p - 6)) {
          swap_states(p, p - 6);
          p -= 6;
        }
        if (freq(p) < max_freq - 9) {
          set_freq(p, freq(p) + 2);
          set_summ(pc, summ(pc) + 2);
        }
      } else {
        p = one_state(pc);
        set_freq(p, freq(p) + (freq(p) < 32));
      }
    }
    // `decode_char` comes here at order_fall 0 only when the successor still points into the text,
    // so real contexts are built from it.
    if (!order_fall) {
      min_context = max_context = create_successors(true, p);
      set_succ(found_state, min_context);
      if (!min_context) goto restart;
      return;
    }
    setb(text, fs.symbol);
    ++text;
    successor = text;
    // The model restarts when the text reaches the units.
    if (text >= fake_units_start) goto restart;
    if (fs.successor) {
      if (fs.successor <= text && (fs.successor = create_successors(false, p)) == 0) goto restart;
      if (!--order_fall) {
        successor = fs.successor;
        text -= (max_context != min_context);
      }
    } else {
      set_succ(found_state, successor);
      fs.successor = min_context;
    }
    ns = num_stats(min_context);
    s0 = summ(min_context) - ns - (fs.freq - 1);
    for (pc = max_context; pc != min_context; pc = suffix(pc)) {
      if ((ns1 = num_stats(pc)) != 1) {
        // An even count means the state array's units are full, two states each, so the array
        // grows by one unit.
        if ((ns1 & 1) == 0) {
          std::uint32_t grown = expand_units(stats(pc), ns1 >> 1);
          if (!grown) goto restart;
          set_stats(pc, grown);
        }
        // The escape total grows by 1 when this context has fewer than half of min_context's
        // states, and by 2 more when it has at most a quarter and a total of at most 8 per state.
        set_summ(pc, summ(pc) + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ(pc) <= 8 * ns1)));
      } else {
        std::uint32_t np = alloc_units(1);
        if (!np) goto restart;
        put_state(np, get_state(one_state(pc)));
        set_stats(pc, np);
        if (freq(np) < max_freq / 4 - 1) set_freq(np, freq(np) * 2);
        else set_freq(np, max_freq - 4);
        set_summ(pc, freq(np) + init_esc + (ns > 3));
      }
      // With fs.freq 1, summ(pc) 10 and s0 20: cf = 32 and sf = 30, and 32 < 180 gives a new
      // frequency of 2, with 3 added to summ.
      cf = 2 * fs.freq * (summ(pc) + 6);
      sf = s0 + summ(pc);
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        set_summ(pc, summ(pc) + 3);
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        set_summ(pc, summ(pc) + cf);
      }
      std::uint32_t np = stats(pc) + 6 * ns1;
      put_state(np, {fs.symbol, static_cast<std::uint8_t>(cf), successor});
      set_num_stats(pc, ++ns1);
    }
    max_context = min_context = fs.successor;
    return;
  restart:
    restart_model();
  }

  // In a one-state context, a single binary decision says whether its symbol comes: a hit raises
  // the probability and the run, while a miss lowers it, masks the symbol and leaves found_state 0
  // so that an escape follows.
  void decode_bin_symbol() {
    std::uint32_t rs = one_state(min_context);
    hi_bits_flag = hb2flag[sym(found_state)];
    unsigned f = freq(rs);
    // The frequency must lie in the 128 rows of bin_summ.
    if (f == 0 || f > 128) throw Fault{};
    // Column: prev_success (0 or 1), the suffix's count class (0 to 6), the previous symbol's flag
    // (0 or 8), twice this symbol's (0 or 16), and 32 while run_length is negative, at most 63 of
    // 64.
    std::uint16_t& bs = bin_summ[f - 1][prev_success + ns2bsindx[num_stats(suffix(min_context)) - 1] + hi_bits_flag +
                                        2 * hb2flag[sym(rs)] + ((run_length >> 26) & 0x20)];
    if (coder->decode_bit(bs)) {
      found_state = rs;
      set_freq(rs, f + (f < 128));
      bs = static_cast<std::uint16_t>(bs + interval - ((bs + (1 << (period_bits - 2))) >> period_bits));
      prev_success = 1;
      ++run_length;
    } else {
      bs = static_cast<std::uint16_t>(bs - ((bs + (1 << (period_bits - 2))) >> period_bits));
      // bs is below 2^14, so its top four bits, 0 to 15, index exp_escape.
      init_esc = exp_escape[bs >> 10];
      num_masked = 1;
      char_mask.fill(0xFF);
      char_mask[sym(rs)] = 0;
      prev_success = 0;
      found_state = 0;
    }
  }

  // When the raised state's frequency passes the one before it, the two swap to keep the order;
  // rescaling can then follow.
  void update1(std::uint32_t ctx, std::uint32_t p) {
    found_state = p;
    set_freq(p, freq(p) + 4);
    set_summ(ctx, summ(ctx) + 4);
    if (freq(p) > freq(p - 6)) {
      swap_states(p, p - 6);
      found_state = p -= 6;
      if (freq(p) > max_freq) rescale(ctx);
    }
  }

  // With count at or past summ the data is damaged; otherwise the cumulative frequencies choose a
  // state, the first being the common case, and a count past every state is an escape with every
  // state masked.
  bool decode_symbol1(std::uint32_t ctx) {
    sub_scale = summ(ctx);
    if (sub_scale == 0) return false;
    const unsigned ns = num_stats(ctx);
    if (ns < 2) return false;
    const std::uint32_t st = stats(ctx);
    // The context's states, checked once: symbol at 6k, frequency at 6k + 1.
    const std::uint8_t* s = span(st, 6 * ns);
    int count = static_cast<int>(coder->threshold(sub_scale));
    if (count >= static_cast<int>(sub_scale)) return false;
    int hi = s[1];
    if (count < hi) {
      sub_high = static_cast<std::uint32_t>(hi);
      // A success means the first state took more than half of the total.
      prev_success = 2 * sub_high > sub_scale;
      run_length += prev_success;
      found_state = st;
      hi += 4;
      set_freq(st, hi);
      set_summ(ctx, summ(ctx) + 4);
      if (hi > max_freq) rescale(ctx);
      sub_low = 0;
      return true;
    }
    // The escape reads the previous symbol's flag through found_state, so with none the call
    // fails.
    if (!found_state) return false;
    prev_success = 0;
    unsigned k = 1;
    for (; (hi += s[6 * k + 1]) <= count; ++k)
      if (k == ns - 1) {
        hi_bits_flag = hb2flag[sym(found_state)];
        sub_low = static_cast<std::uint32_t>(hi);
        char_mask.fill(0xFF);
        for (unsigned j = 0; j < ns; ++j) char_mask[s[6 * j]] = 0;
        num_masked = static_cast<int>(ns);
        sub_high = sub_scale;
        found_state = 0;
        return true;
      }
    sub_high = static_cast<std::uint32_t>(hi);
    sub_low = sub_high - s[6 * k + 1];
    update1(ctx, st + 6 * k);
    return true;
  }

  void update2(std::uint32_t ctx, std::uint32_t p) {
    found_state = p;
    set_freq(p, freq(p) + 4);
    set_summ(ctx, summ(ctx) + 4);
    if (freq(p) > max_freq) rescale(ctx);
    // After an escape the run starts over.
    run_length = init_rl;
  }

  // Row: the number of open states; column: fewer open than the suffix's extra states, a small
  // total, more masked than open, and hi_bits_flag, at most 1 + 2 + 4 + 8 = 15.
  See2* make_esc_freq2(std::uint32_t ctx, int diff) {
    unsigned ns = num_stats(ctx);
    if (ns != 256) {
      if (diff < 1 || diff > 256) throw Fault{};
      See2* s = &see2[ns2indx[diff - 1]][0] + (diff < static_cast<int>(num_stats(suffix(ctx))) - static_cast<int>(ns)) +
                2 * (summ(ctx) < 11 * ns) + 4 * (num_masked > diff) + hi_bits_flag;
      sub_scale = s->mean();
      return s;
    }
    // The order-0 context of all 256 symbols escapes with a weight of 1.
    sub_scale = 1;
    return &dummy_see2;
  }

  bool decode_symbol2(std::uint32_t ctx) {
    const unsigned ns = num_stats(ctx);
    // `i` counts the symbols not yet masked; with none open the data is damaged.
    int i = static_cast<int>(ns) - num_masked;
    if (i <= 0) return false;
    See2* psee2 = make_esc_freq2(ctx, i);
    const std::uint32_t st = stats(ctx);
    const std::uint8_t* s = span(st, 6 * ns);
    // The frequencies of the symbols not masked yet, summed without a branch per symbol, two at
    // a time. (The context holds every symbol of the one that escaped to it, so `i` of them are
    // open; the sums below stay within the context whatever the masks are.)
    unsigned hi = 0, hi2 = 0, k = ns & 1;
    if (k) hi = s[1] & char_mask[s[0]];
    for (; k < ns; k += 2) {
      hi += s[6 * k + 1] & char_mask[s[6 * k]];
      hi2 += s[6 * k + 7] & char_mask[s[6 * k + 6]];
    }
    hi += hi2;
    sub_scale += hi;
    int count = static_cast<int>(coder->threshold(sub_scale));
    if (count >= static_cast<int>(sub_scale)) return false;
    if (count < static_cast<int>(hi)) {
      // Ends within the context: the open frequencies add up to more than `count` (below 0: at the
      // first open symbol).
      int sum = 0;
      unsigned j = 0;
      if (count < 0) {
        while (j < ns && !char_mask[s[6 * j]]) ++j;
        if (j == ns) return false;
        sum = s[6 * j + 1];
      } else {
        while ((sum += s[6 * j + 1] & char_mask[s[6 * j]]) <= count) ++j;
      }
      sub_high = static_cast<std::uint32_t>(sum);
      sub_low = sum - s[6 * j + 1];
      psee2->update();
      update2(ctx, st + 6 * j);
    } else {
      sub_low = hi;
      sub_high = sub_scale;
      // An escape rules out each of this context's symbols before the next suffix is tried.
      for (unsigned j = 0; j < ns; ++j) char_mask[s[6 * j]] = 0;
      psee2->summ = static_cast<std::uint16_t>(psee2->summ + sub_scale);
      num_masked = static_cast<int>(ns);
    }
    return true;
  }

  // Contexts lie above the text and at most at heap_end.
  bool valid_context(std::uint32_t c) const { return c > text && c <= heap_end; }

  // Answers the next byte or -1. It decodes in min_context, and on an escape walks the suffixes,
  // skipping those whose states are all masked, until one gives the symbol; the model is then
  // updated.
  int decode_char() {
    if (!valid_context(min_context)) return -1;
    // Its suffix is read on an escape and by the model's update.
    prefetch(suffix(min_context));
    if (num_stats(min_context) != 1) {
      if (!valid_context(stats(min_context))) return -1;
      if (!decode_symbol1(min_context)) return -1;
      decode_range();
    } else {
      decode_bin_symbol();
    }
    while (!found_state) {
      do {
        ++order_fall;
        min_context = suffix(min_context);
        if (!valid_context(min_context)) return -1;
      } while (num_stats(min_context) == num_masked);
      if (!decode_symbol2(min_context)) return -1;
      decode_range();
    }
    int symbol = sym(found_state);
    // The next byte starts in the found state's successor: fetched while the model is updated.
    prefetch(succ(found_state));
    // At order_fall 0 a successor that is already a context is simply entered.
    if (!order_fall && succ(found_state) > text) {
      min_context = max_context = succ(found_state);
    } else {
      update_model();
    }
    return symbol;
  }
};

PpmdH::PpmdH() : m_(std::make_unique<Model>()) {}
PpmdH::~PpmdH() = default;

// Reads the header through next_byte: a flags and order byte, the size in MB when bit 0x20 asks
// for a reset, and the escape character when bit 0x40 is set; the range coder then starts on the
// following bytes. Without a reset the previous model goes on, and the call fails if there is
// none.
bool PpmdH::init(const std::function<int()>& next_byte, int& esc_char, std::uint32_t max_memory_mb) {
  Model& m = *m_;
  try {
    int max_order = next_byte();
    if (max_order < 0) return false;
    bool reset = max_order & 0x20;
    int max_mb = 0;
    if (reset) {
      max_mb = next_byte();
      if (max_mb < 0) return false;
    } else if (m.h.empty()) {
      return false;
    }
    if (max_order & 0x40) {
      esc_char = next_byte();
      if (esc_char < 0) return false;
    }
    m.rar_coder.start(next_byte);
    m.coder = &m.rar_coder;
    if (reset) {
      // The order is the low five bits plus one, tripled in steps above 16: 0x25 gives 6, and 0x3F
      // gives 16 + 16 * 3 = 64.
      max_order = (max_order & 0x1F) + 1;
      if (max_order > 16) max_order = 16 + (max_order - 16) * 3;
      // Order 1 and sizes over max_memory_mb are refused, and the model is dropped, so a later
      // call without a reset fails as well.
      if (max_order == 1 || static_cast<std::uint32_t>(max_mb + 1) > max_memory_mb) {
        m.h.clear();
        m.size = 0;
        return false;
      }
      m.start_allocator(static_cast<std::uint32_t>(max_mb + 1) << 20);
      m.start_model(max_order);
    }
    return m.min_context != 0;
  } catch (const Fault&) {
    return false;
  }
}

// Starts a model of `order` and `memory` bytes that decodes through the caller's range decoder; on
// failure min_context is 0, so `decode` answers -1.
bool PpmdH::start(PpmdRangeDecoder& coder, int order, std::uint32_t memory) {
  Model& m = *m_;
  m.coder = &coder;
  // The heap's offsets, its spare units and its tail stay within 32 bits.
  if (order < 2 || order > max_order_limit || memory < 16 * unit || memory > 0xFFFFFFFFu - 8 * unit) {
    m.h.clear();
    m.size = 0;
    m.min_context = 0;
    return false;
  }
  try {
    m.start_allocator(memory);
    m.start_model(order);
    return m.min_context != 0;
  } catch (const Fault&) {
    m.min_context = 0;
    return false;
  }
}

// Answers -1 on damaged data or when the model is not started.
int PpmdH::decode() {
  try {
    return m_->decode_char();
  } catch (const Fault&) {
    return -1;
  }
}

}  // namespace launcher_lib::archive::formats
