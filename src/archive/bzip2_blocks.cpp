// BZip2 streams decoded block by block.
#include "archive/bzip2_blocks.hpp"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "support/tasks.hpp"

namespace launcher_lib::archive::formats {

namespace {

constexpr std::uint64_t block_mark = 0x314159265359ull;
constexpr std::uint64_t end_mark = 0x177245385090ull;
constexpr std::size_t read_step = 1 << 20;  // packed bytes read at a time
constexpr std::size_t out_step = 1 << 20;   // decoded bytes handed out at a time, at most
constexpr std::size_t sequential_in = 64 << 10;
// The most bits a block can take: its header, tables and selectors, and 900,001 symbols of at
// most 20 bits each, with room to spare. A stretch longer than this is no block.
constexpr std::uint64_t max_block_bits = 19'000'000;
// Stretches joined to find a block's end before the stream counts as damaged: a mark occurs by
// chance about once in 2^48 bits, so more than a few inside one block is no real stream.
constexpr unsigned max_joins = 64;

// For each byte value, which (mark, shift) pairs put that value in the first and in the second
// byte wholly inside a mark that starts `shift` bits into the byte before them.
struct MarkTable {
  std::uint16_t first[256] = {}, second[256] = {};
  MarkTable() {
    for (int m = 0; m < 2; ++m) {
      std::uint64_t mark = m == 0 ? block_mark : end_mark;
      for (int shift = 0; shift < 8; ++shift) {
        // The mark at bits [shift, shift + 48) of a 64-bit big-endian window starting at the byte.
        std::uint64_t window = mark << (16 - shift);
        auto bit = static_cast<std::uint16_t>(1u << (2 * shift + m));  // in the order of their bits
        first[(window >> 48) & 0xFF] |= bit;
        second[(window >> 40) & 0xFF] |= bit;
      }
    }
  }
};
const MarkTable marks_table;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Scans the bytes [from, to) of `p` (which holds 7 more bytes after `to`) for marks; `base_bit`
// is the bit offset of p[0]. Marks whose bits pass `limit_bit` are not taken.
template <class Found>
void scan(const unsigned char* p, std::size_t from, std::size_t to, std::uint64_t base_bit, std::uint64_t limit_bit,
          Found found) {
  for (std::size_t i = from; i < to; ++i) {
    unsigned hits = marks_table.first[p[i + 1]] & marks_table.second[p[i + 2]];
    if (hits == 0) continue;
    std::uint64_t window = load64(p + i);
    for (unsigned h = hits; h != 0; h &= h - 1) {
      unsigned b = static_cast<unsigned>(__builtin_ctz(h));
      unsigned shift = b / 2;
      bool end = (b & 1) != 0;
      if (((window >> (16 - shift)) & 0xFFFFFFFFFFFFull) != (end ? end_mark : block_mark)) continue;
      std::uint64_t bit = base_bit + 8 * i + shift;
      if (bit + 48 <= limit_bit) found(Bzip2Mark{bit, end});
    }
  }
}

// Pieces planned ahead of the position on `threads` threads.
std::size_t pieces_ahead(unsigned threads) { return 2 * std::size_t{threads} + 1; }

// libbz2's state for the largest blocks: four bytes a block byte, and its tables.
constexpr std::uint64_t libbz2_state = 4 << 20;

// libbz2's allocations kept from one block to the next on the same thread.
struct Arena {
  std::vector<std::pair<void*, std::size_t>> kept, live;
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto& k : kept) std::free(k.first);
    for (auto& l : live) std::free(l.first);
  }
  static void* take(void* opaque, int items, int size) {
    auto* a = static_cast<Arena*>(opaque);
    std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    void* p = nullptr;
    auto k = std::find_if(a->kept.begin(), a->kept.end(), [&](const auto& e) { return e.second == n; });
    if (k != a->kept.end()) {
      p = k->first;
      a->kept.erase(k);
    } else {
      p = std::malloc(n == 0 ? 1 : n);
      if (!p) return nullptr;
    }
    a->live.emplace_back(p, n);
    return p;
  }
  static void give(void* opaque, void* p) {
    auto* a = static_cast<Arena*>(opaque);
    auto l = std::find_if(a->live.begin(), a->live.end(), [&](const auto& e) { return e.first == p; });
    if (l == a->live.end()) return;
    a->kept.push_back(*l);
    a->live.erase(l);
  }
};

void attach(bz_stream& z, Arena& arena) {
  z.bzalloc = &Arena::take;
  z.bzfree = &Arena::give;
  z.opaque = &arena;
}

// Appends bits, most significant first.
struct BitWriter {
  std::vector<unsigned char>& out;
  std::uint64_t acc = 0;
  unsigned bits = 0;
  void put(std::uint64_t value, unsigned n) {  // n <= 48
    acc = acc << n | (value & ((std::uint64_t{1} << n) - 1));
    bits += n;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
    }
    acc &= (std::uint64_t{1} << bits) - 1;
  }
  void flush() {
    if (bits > 0) out.push_back(static_cast<unsigned char>(acc << (8 - bits)));
    bits = 0;
    acc = 0;
  }
};

// One stretch between two marks, decoded as a stream of one block.
struct Piece {
  enum class Outcome { ok, more, damaged, memory };
  std::uint64_t start = 0, end = 0;  // bit offsets in the packed stream
  int level = 9;
  std::vector<unsigned char> packed;  // the one-block stream
  std::uint64_t own_bits = 0;         // its bits that came from the packed stream, the header included
  enum class Step { queued, running, done } step = Step::queued;
  bool dropped = false;
  Outcome outcome = Outcome::damaged;
  std::vector<char> out;
};

void decode_piece(Piece& piece, Arena& arena) {
  bz_stream z{};
  attach(z, arena);
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) {
    piece.outcome = Piece::Outcome::memory;
    return;
  }
  z.next_in = reinterpret_cast<char*>(piece.packed.data());
  z.avail_in = static_cast<unsigned>(piece.packed.size());
  piece.out.resize(out_step);
  std::size_t made = 0;
  for (;;) {
    if (made == piece.out.size()) piece.out.resize(2 * made);
    z.next_out = piece.out.data() + made;
    z.avail_out = static_cast<unsigned>(piece.out.size() - made);
    unsigned in_before = z.avail_in, out_before = z.avail_out;
    int r = BZ2_bzDecompress(&z);
    made += out_before - z.avail_out;
    if (r == BZ_STREAM_END) {
      piece.outcome = Piece::Outcome::ok;
      break;
    }
    if (r == BZ_MEM_ERROR) {
      piece.outcome = Piece::Outcome::memory;
      break;
    }
    std::uint64_t read_bits = 8 * std::uint64_t{piece.packed.size() - z.avail_in};
    if (r != BZ_OK) {
      // A failure in the block's own bits stays whatever follows them.
      piece.outcome = read_bits <= piece.own_bits ? Piece::Outcome::damaged : Piece::Outcome::more;
      break;
    }
    if (z.avail_in == in_before && z.avail_out == out_before) {  // all read, the block not over
      piece.outcome = Piece::Outcome::more;
      break;
    }
  }
  BZ2_bzDecompressEnd(&z);
  piece.out.resize(piece.outcome == Piece::Outcome::ok ? made : 0);
  piece.packed = {};
}

}  // namespace

std::vector<Bzip2Mark> bzip2_marks(std::string_view bytes) {
  std::vector<unsigned char> padded(bytes.begin(), bytes.end());
  padded.resize(bytes.size() + 8, 0);
  std::vector<Bzip2Mark> found;
  scan(padded.data(), 0, bytes.size(), 0, 8 * std::uint64_t{bytes.size()}, [&](Bzip2Mark m) { found.push_back(m); });
  return found;
}

struct Bzip2Decoder::State {
  PackedReader input;
  ThreadShare* share = nullptr;
  std::optional<Bzip2Failure> failed;
  bool finished = false;

  // ---- sequential: libbz2 over the whole stream ----
  bool sequential = true;
  bz_stream z{};
  bool z_open = false;
  std::vector<unsigned char> seq_in, seq_out;
  std::size_t seq_at = 0, seq_left = 0;
  bool input_end = false;

  // ---- block by block ----
  std::vector<unsigned char> buf;  // packed bytes from `base` on; 8 zero bytes follow the input's end
  std::uint64_t base = 0;
  std::uint64_t data_end = 0;   // packed bytes read so far
  std::uint64_t scanned = 0;    // bytes whose marks have been looked for
  std::deque<Bzip2Mark> marks;  // found, from the first at or after `pos` on
  std::vector<std::uint64_t> false_marks;
  std::size_t next_false = 0;

  // Where the stream stands: the next header (byte) or the next mark (bit).
  bool at_header = true;
  bool first_stream = true;
  std::uint64_t header = 0;
  std::uint64_t pos = 0;
  int level = 9;
  std::uint32_t combined = 0;

  // The pieces decoded ahead, in order; `planned` is the index (in `marks`) of the next mark a
  // piece may start at, `planned_level` the level of the stream it lies in as far as known.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Piece>> ahead;
  std::uint64_t planned_from = 0;  // bit offset of the next mark a piece may start at
  int planned_level = 9;
  std::uint64_t held = 0;  // decoded bytes of the finished pieces ahead
  unsigned helpers = 0;
  bool stopping = false;
  Arena arena;
  support::TaskGroup group;

  std::shared_ptr<Piece> current;  // the block being handed out
  std::size_t current_at = 0;

  // ---- reading and scanning ----

  // Reads one more step of input; false on the input's failure (then `failed`).
  bool pull() {
    // Bytes before the current position are no longer needed.
    std::uint64_t keep = std::min(at_header ? header : pos / 8, scanned);
    if (keep > base && keep - base >= buf.size() / 2) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep - base));
      base = keep;
    }
    std::size_t had = static_cast<std::size_t>(data_end - base), got = 0;
    buf.resize(had + read_step + 8);
    // A whole step, however little the input gives at a time.
    while (got < read_step) {
      auto n = input(buf.data() + had + got, read_step - got);
      if (!n) {
        failed = Bzip2Failure{Bzip2Failure::Kind::input, std::move(n.error())};
        return false;
      }
      if (*n == 0) {
        input_end = true;
        break;
      }
      got += *n;
    }
    data_end += got;
    buf.resize(had + got + 8);
    std::fill(buf.end() - 8, buf.end(), 0);
    // Marks in the bytes whose following 7 bytes are there (all of them at the end).
    std::uint64_t to = input_end ? data_end : (data_end >= 7 ? data_end - 7 : 0);
    if (to > scanned) {
      auto found = [&](Bzip2Mark m) {
        while (next_false < false_marks.size() && false_marks[next_false] < m.bit &&
               false_marks[next_false] >= 8 * scanned)
          marks.push_back({false_marks[next_false++], false});
        marks.push_back(m);
      };
      scan(buf.data(), static_cast<std::size_t>(scanned - base), static_cast<std::size_t>(to - base), 8 * base,
           8 * data_end, found);
      while (next_false < false_marks.size() && false_marks[next_false] < 8 * to)
        marks.push_back({false_marks[next_false++], false});
      scanned = to;
    }
    return true;
  }

  std::uint64_t bits_at(std::uint64_t bit, unsigned n) const {  // n <= 32, within the buffer
    std::uint64_t v = load64(buf.data() + (bit / 8 - base));
    return (v >> (64 - (bit % 8) - n)) & ((std::uint64_t{1} << n) - 1);
  }

  // The first mark at or after `bit`, reading on as needed; none at the input's end, or once
  // `within` bits past `bit` have been scanned without one. False: the input failed.
  bool mark_from(std::uint64_t bit, std::uint64_t within, std::optional<Bzip2Mark>& found) {
    found.reset();
    for (;;) {
      auto m = std::lower_bound(marks.begin(), marks.end(), bit,
                                [](const Bzip2Mark& k, std::uint64_t b) { return k.bit < b; });
      if (m != marks.end()) {
        found = *m;
        return true;
      }
      if (input_end || 8 * scanned > bit + within) return true;
      if (!pull()) return false;
    }
  }

  // ---- the pieces ----

  std::shared_ptr<Piece> make_piece(std::uint64_t start, std::uint64_t end, int lvl) const {
    auto p = std::make_shared<Piece>();
    p->start = start;
    p->end = end;
    p->level = lvl;
    p->packed.reserve(static_cast<std::size_t>((end - start) / 8 + 24));
    BitWriter w{p->packed};
    w.put('B', 8);
    w.put('Z', 8);
    w.put('h', 8);
    w.put(static_cast<unsigned>('0' + lvl), 8);
    std::uint64_t n = end - start;
    const unsigned char* src = buf.data() + (start / 8 - base);
    unsigned shift = static_cast<unsigned>(start % 8);
    std::size_t whole = static_cast<std::size_t>(n / 8);
    std::size_t at = p->packed.size();
    p->packed.resize(at + whole);
    unsigned char* dst = p->packed.data() + at;
    if (shift == 0) {
      std::memcpy(dst, src, whole);
    } else {
      for (std::size_t i = 0; i < whole; ++i)
        dst[i] = static_cast<unsigned char>(src[i] << shift | src[i + 1] >> (8 - shift));
    }
    if (unsigned rest = static_cast<unsigned>(n % 8)) w.put(bits_at(start + 8 * whole, rest), rest);
    p->own_bits = 32 + n;
    w.put(end_mark, 48);
    w.put(bits_at(start + 48, 32), 32);  // the block's CRC is the stream's
    w.flush();
    return p;
  }

  unsigned queued() const {
    unsigned n = 0;
    for (const auto& p : ahead) n += p->step == Piece::Step::queued;
    return n;
  }

  // Decoded bytes held ahead: a thread's share of the memory for each helper, which it charged.
  std::uint64_t memory_limit() const { return share->per_thread() * helpers; }

  // Plans pieces ahead of the position, between the marks found, and wakes helpers for them.
  bool plan() {
    const std::size_t window = pieces_ahead(share->threads());
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ahead.size() >= window || held > memory_limit()) break;
      }
      // The next two marks from `planned_from` on.
      auto first = std::lower_bound(marks.begin(), marks.end(), std::max(planned_from, 8 * base),
                                    [](const Bzip2Mark& k, std::uint64_t b) { return k.bit < b; });
      if (first == marks.end() || first + 1 == marks.end()) {
        bool near = first == marks.end() || 8 * scanned <= first->bit + max_block_bits;
        std::uint64_t kept = data_end - std::min(data_end, at_header ? header : pos / 8);
        if (input_end || !near || kept > (window + 1) * read_step) break;
        if (!pull()) return false;
        continue;
      }
      const Bzip2Mark a = *first, b = *(first + 1);
      planned_from = b.bit;
      if (a.end) {
        // A later stream's header, if one follows: the level of the pieces after it.
        std::uint64_t h = (a.bit + 80 + 7) / 8;
        if (h + 4 <= data_end && h >= base && buf[h - base] == 'B' && buf[h - base + 1] == 'Z' &&
            buf[h - base + 2] == 'h' && buf[h - base + 3] >= '1' && buf[h - base + 3] <= '9')
          planned_level = buf[h - base + 3] - '0';
        continue;
      }
      if (b.bit - a.bit > max_block_bits) continue;
      auto p = make_piece(a.bit, b.bit, planned_level);
      std::lock_guard lock(mutex);
      ahead.push_back(std::move(p));
    }
    // Helpers for the queued pieces, while the extraction has threads to spare, each with a
    // thread's share of the decoding memory.
    std::lock_guard lock(mutex);
    while (helpers + 1 < share->threads() && helpers < queued() && share->borrow()) {
      auto charge = share->try_charge(share->per_thread());
      if (!charge) {
        share->release();
        break;
      }
      ++helpers;
      group.spawn([this, held = std::make_shared<ThreadShare::Charge>(std::move(*charge))] { help(*held); });
    }
    return true;
  }

  void finish(Piece& p) {  // under the lock
    p.step = Piece::Step::done;
    if (!p.dropped) held += p.out.size();
    changed.notify_all();
  }

  std::shared_ptr<Piece> first_queued() {  // under the lock
    for (auto& p : ahead)
      if (p->step == Piece::Step::queued) return p;
    return nullptr;
  }

  void help(ThreadShare::Charge& charge) {
    Arena own;
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping || share->overdrawn() || held > memory_limit()) break;
      auto p = first_queued();
      if (!p) break;
      p->step = Piece::Step::running;
      lock.unlock();
      decode_piece(*p, own);
      lock.lock();
      finish(*p);
    }
    --helpers;
    share->release();
    charge = {};
    changed.notify_all();
  }

  // The piece [start, end) of the current stream, decoded: the one planned if it matches, else
  // decoded here. Decodes other queued pieces while a helper finishes it.
  std::shared_ptr<Piece> piece(std::uint64_t start, std::uint64_t end) {
    std::unique_lock lock(mutex);
    while (!ahead.empty() && (ahead.front()->start < start || ahead.front()->end < end)) {
      auto& p = ahead.front();
      p->dropped = true;
      if (p->step == Piece::Step::done) held -= p->out.size();
      ahead.pop_front();
    }
    std::shared_ptr<Piece> p;
    if (!ahead.empty() && ahead.front()->start == start && ahead.front()->end == end && ahead.front()->level == level) {
      p = ahead.front();
      ahead.pop_front();
    } else {
      lock.unlock();
      p = make_piece(start, end, level);
      decode_piece(*p, arena);
      return p;
    }
    while (p->step != Piece::Step::done) {
      std::shared_ptr<Piece> other = p->step == Piece::Step::queued ? p : nullptr;
      if (!other && held <= memory_limit()) other = first_queued();
      if (!other) {
        changed.wait(lock);
        continue;
      }
      other->step = Piece::Step::running;
      lock.unlock();
      decode_piece(*other, arena);
      lock.lock();
      finish(*other);
    }
    held -= p->out.size();
    return p;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (auto& p : ahead) p->dropped = true;
      ahead.clear();
      held = 0;
    }
    group.wait();
  }

  // ---- the stream, block by block ----

  void fail(Bzip2Failure::Kind kind) { failed = Bzip2Failure{kind, {}}; }

  // Moves on to the next block's output; false at the end or on a failure.
  bool advance() {
    for (;;) {
      if (at_header) {
        while (data_end < header + 4 && !input_end)
          if (!pull()) return false;
        bool is_header = data_end >= header + 4 && header >= base && buf[header - base] == 'B' &&
                         buf[header - base + 1] == 'Z' && buf[header - base + 2] == 'h' &&
                         buf[header - base + 3] >= '1' && buf[header - base + 3] <= '9';
        if (!is_header) {
          // Bytes after a stream that start no other are not read (as libbz2's single stream).
          if (first_stream) fail(Bzip2Failure::Kind::damaged);
          else finished = true;
          return false;
        }
        first_stream = false;
        level = buf[header - base + 3] - '0';
        if (planned_from <= 8 * header + 32) planned_level = level;
        pos = 8 * (header + 4);
        combined = 0;
        at_header = false;
      }
      while (!marks.empty() && marks.front().bit < pos) marks.pop_front();
      if (!plan()) return false;
      std::optional<Bzip2Mark> here;
      if (!mark_from(pos, 64, here)) return false;
      if (!here || here->bit != pos) {
        fail(Bzip2Failure::Kind::damaged);
        return false;
      }
      if (here->end) {
        while (pos + 80 > 8 * data_end && !input_end)  // the combined CRC may lie in the next step
          if (!pull()) return false;
        if (pos + 80 > 8 * data_end || bits_at(pos + 48, 32) != combined) {
          fail(Bzip2Failure::Kind::damaged);
          return false;
        }
        header = (pos + 80 + 7) / 8;
        at_header = true;
        continue;
      }
      // A block: from here to the next mark, or to a later one when a mark fell inside it.
      std::uint64_t end = pos + 1;
      for (unsigned tries = 0;; ++tries) {
        std::optional<Bzip2Mark> next;
        if (!mark_from(end, max_block_bits, next)) return false;
        if (!next || next->bit - pos > max_block_bits || tries == max_joins) {
          fail(Bzip2Failure::Kind::damaged);
          return false;
        }
        end = next->bit;
        auto p = piece(pos, end);
        if (p->outcome == Piece::Outcome::more) {
          end += 1;
          continue;
        }
        if (p->outcome != Piece::Outcome::ok) {
          fail(p->outcome == Piece::Outcome::memory ? Bzip2Failure::Kind::memory : Bzip2Failure::Kind::damaged);
          return false;
        }
        auto crc = static_cast<std::uint32_t>(bits_at(pos + 48, 32));
        combined = (combined << 1 | combined >> 31) ^ crc;
        pos = end;
        current = std::move(p);
        current_at = 0;
        if (!current->out.empty()) return true;
        break;
      }
    }
  }

  // ---- sequential ----

  std::expected<std::optional<std::string_view>, Bzip2Failure> sequential_next() {
    for (;;) {
      if (finished) return std::nullopt;
      if (!z_open) {
        // A stream starts here: the first one, or another after the last one's end.
        while (seq_left < 4 && !input_end) {
          std::memmove(seq_in.data(), seq_in.data() + seq_at, seq_left);
          seq_at = 0;
          auto n = input(seq_in.data() + seq_left, seq_in.size() - seq_left);
          if (!n) return std::unexpected(Bzip2Failure{Bzip2Failure::Kind::input, std::move(n.error())});
          if (*n == 0) input_end = true;
          seq_left += *n;
        }
        const unsigned char* h = seq_in.data() + seq_at;
        bool is_header = seq_left >= 4 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9';
        if (!is_header) {
          if (first_stream) return std::unexpected(Bzip2Failure{});
          finished = true;
          return std::nullopt;
        }
        first_stream = false;
        z = bz_stream{};
        attach(z, arena);
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
          return std::unexpected(Bzip2Failure{Bzip2Failure::Kind::memory, {}});
        z_open = true;
      }
      if (seq_left == 0 && !input_end) {
        auto n = input(seq_in.data(), seq_in.size());
        if (!n) return std::unexpected(Bzip2Failure{Bzip2Failure::Kind::input, std::move(n.error())});
        if (*n == 0) input_end = true;
        seq_at = 0;
        seq_left = *n;
      }
      if (seq_left == 0) return std::unexpected(Bzip2Failure{});  // cut short
      z.next_in = reinterpret_cast<char*>(seq_in.data() + seq_at);
      z.avail_in = static_cast<unsigned>(seq_left);
      z.next_out = reinterpret_cast<char*>(seq_out.data());
      z.avail_out = static_cast<unsigned>(seq_out.size());
      int r = BZ2_bzDecompress(&z);
      std::size_t used = seq_left - z.avail_in;
      seq_at += used;
      seq_left = z.avail_in;
      std::size_t n = seq_out.size() - z.avail_out;
      if (r == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&z);
        z_open = false;
      } else if (r == BZ_MEM_ERROR) {
        return std::unexpected(Bzip2Failure{Bzip2Failure::Kind::memory, {}});
      } else if (r != BZ_OK || (n == 0 && used == 0)) {
        return std::unexpected(Bzip2Failure{});
      }
      if (n > 0) return std::string_view(reinterpret_cast<const char*>(seq_out.data()), n);
    }
  }
};

Bzip2Decoder::Bzip2Decoder(PackedReader input, ThreadShare* share) : s_(std::make_unique<State>()) {
  s_->input = std::move(input);
  s_->share = share;
  s_->sequential = !share || share->threads() < 2;
  if (s_->sequential) {
    s_->seq_in.resize(sequential_in);
    s_->seq_out.resize(out_step / 4);
  }
}

Bzip2Decoder::~Bzip2Decoder() {
  if (s_->z_open) BZ2_bzDecompressEnd(&s_->z);
  if (!s_->sequential) s_->stop();
}

std::uint64_t Bzip2Decoder::memory(const ThreadShare* share) {
  if (!share || share->threads() < 2) return libbz2_state + sequential_in + out_step / 4;
  // The packed bytes read ahead and their copies in the pieces planned, and the block decoded here.
  return libbz2_state + 2 * (pieces_ahead(share->threads()) + 1) * read_step + out_step;
}

void Bzip2Decoder::add_false_mark(std::uint64_t bit) {
  auto& f = s_->false_marks;
  f.insert(std::upper_bound(f.begin(), f.end(), bit), bit);
}

std::expected<std::optional<std::string_view>, Bzip2Failure> Bzip2Decoder::next() {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.sequential) {
    auto r = s.sequential_next();
    if (!r) s.failed = r.error();
    return r;
  }
  for (;;) {
    if (s.current && s.current_at < s.current->out.size()) {
      std::size_t n = std::min(out_step, s.current->out.size() - s.current_at);
      std::string_view v(s.current->out.data() + s.current_at, n);
      s.current_at += n;
      return v;
    }
    s.current.reset();
    if (s.finished) return std::nullopt;
    if (!s.advance()) {
      if (s.failed) return std::unexpected(*s.failed);
      if (s.finished) return std::nullopt;
    }
  }
}

}  // namespace launcher_lib::archive::formats
