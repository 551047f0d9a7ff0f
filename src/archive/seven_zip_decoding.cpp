#include "archive/seven_zip_decoding.hpp"

#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "archive/branch_filters.hpp"
#include "archive/segments.hpp"
#include "archive/seven_zip_chain.hpp"
#include "archive/seven_zip_ppmd.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::archive::formats {

using namespace sevenz;

// ---- decoding ahead ----------------------------------------------------------------------------

namespace {

// Pieces smaller than this are merged with the next one of their stream.
constexpr std::uint64_t min_piece = 4 << 20;
// Input read at a time by a worker.
constexpr std::size_t input_step = 256 << 10;
// Decoded output is held in chunks of this size: the reader takes a chunk once it is full, and
// gives it back when it has moved past it.
constexpr std::uint64_t chunk_size = 2 << 20;
// The decoder's state besides its dictionary (about 30 KiB for LZMA2's largest literal coder),
// rounded up.
constexpr std::uint64_t decoder_state = 64 << 10;

const std::string lzma_data_error = "Decompression failed(" + std::to_string(static_cast<int>(LZMA_DATA_ERROR)) + ")";

std::uint32_t lzma2_dictionary(unsigned char p) {
  if (p >= 40) return 0xFFFFFFFFu;
  return (2u | (p & 1u)) << (p / 2 + 11);
}

// Output chunks and decoder dictionaries: mappings of their own, advised to take huge pages (a
// page fault per 2 MiB instead of one per 4 KiB; fresh memory costs mostly its faults).
constexpr std::size_t huge_page = 2 << 20;
void* map_large(std::size_t n) {
  std::size_t size = (n + huge_page - 1) / huge_page * huge_page;
  void* p = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t aligned = (at + huge_page - 1) / huge_page * huge_page;
  if (aligned > at) ::munmap(p, aligned - at);
  if (std::uintptr_t tail = at + size + huge_page - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}
void unmap_large(void* p, std::size_t n) {
  if (p) ::munmap(p, (n + huge_page - 1) / huge_page * huge_page);
}

// What a worker holds besides its output: the decoder (its dictionary, with a page for its margin
// and rounded up to huge pages when large, and its state) and its input.
std::uint64_t decoder_cost(std::uint64_t dictionary, std::uint64_t out_size) {
  std::uint64_t mapped = std::max<std::uint64_t>(4096, std::min(dictionary, out_size)) + 4096;
  if (mapped >= huge_page) mapped = (mapped + huge_page - 1) / huge_page * huge_page;
  return mapped + decoder_state + input_step;
}

// The largest PPMd model a folder may ask for: 7-Zip's largest setting offers 1 GiB (its presets
// 192 MiB at most).
constexpr std::uint64_t max_ppmd_memory = std::uint64_t{1} << 30;
const std::string ppmd_refused = "Unsupported 7-Zip PPMd model size or order";

// An LZMA, LZMA2 or PPMd stream of a folder, decoded in pieces: where its bytes come from, its
// coder.
struct CodedStream {
  std::vector<ViewSegment> pack;  // one segment (a whole folder's: its pack streams in order)
  Source input;                   // reads `pack`
  bool lzma2 = true;
  std::string props;
  std::uint64_t dictionary = 0;
  std::optional<SevenZipPpmdProps> ppmd;  // a PPMd stream (always one piece)
  // liblzma's converters that undo what the encoder did before the coder, in its order; each
  // piece's converter starts at the piece's place in the stream.
  std::vector<FilterParams> filters;
  // A whole folder decoded as one stream (always one piece): its pack streams lie in `input`
  // between the `pack_starts`.
  std::shared_ptr<const Folder> folder;
  std::vector<std::uint64_t> pack_starts;
};

// What a worker holds to decode `out_size` bytes of the stream.
std::uint64_t stream_cost(const CodedStream& s, std::uint64_t out_size) {
  if (s.folder) return folder_cost(*s.folder, out_size) + input_step;
  if (s.ppmd) return seven_zip_ppmd_memory(*s.ppmd, out_size) + input_step;
  return decoder_cost(s.dictionary, out_size);
}

// A decoder of pieces, kept from one piece to the next of the same cost.
struct Decoder {
  std::uint64_t cost = 0;  // stream_cost of the pieces it serves
  bool lzma2 = true;
  bool ppmd = false;
  std::unique_ptr<SevenZipPpmd> ppmd_decoder;  // made for the first PPMd piece
  LzmaDecoder lzma;
  std::vector<unsigned char> in = std::vector<unsigned char>(input_step);
  ThreadShare* share = nullptr;  // the threads a whole folder's BZip2 coder may borrow
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

// Where a piece lies in its stream's input and output.
struct PieceRange {
  std::uint64_t in_start = 0, in_size = 0, out_start = 0, out_size = 0;
};

// The stream of a folder's coder, read from `pack`.
CodedStream coded_stream(const Coder& coder, std::uint64_t dictionary, const ViewSegment& pack) {
  CodedStream s;
  s.pack.push_back(pack);
  s.lzma2 = coder.id == lzma2_id;
  s.props = coder.props;
  s.dictionary = dictionary;
  if (coder.id == ppmd_id) s.ppmd = seven_zip_ppmd_props(coder.props, max_ppmd_memory);
  return s;
}

// The output of a stream decoded in one piece, handed out as decode_piece below does: `next(out,
// n)` puts between 1 and `n` bytes into `out` (0: the stream ended early), or fails with a text.
template <class Room, class Made, class Next>
std::uint64_t pour(std::uint64_t out_size, std::uint64_t room_size, Room room, Made made, Next next,
                   std::optional<std::string>& error, bool& stopped) {
  std::uint64_t produced = 0;
  while (produced < out_size) {
    char* chunk = room(produced);
    if (!chunk) {
      if (!error) stopped = true;
      break;
    }
    const std::uint64_t room_end = produced + std::min(room_size, out_size - produced);
    for (char* out = chunk; produced < room_end;) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(out);
      auto got = next(bytes, static_cast<std::size_t>(room_end - produced));
      if (!got || *got == 0) {
        error = got ? damaged : std::move(got.error());
        return produced;
      }
      produced += *got;
      out += *got;
      if (!made(bytes, *got)) {
        if (!error) stopped = true;
        return produced;
      }
    }
  }
  return produced;
}

// A PPMd stream as decode_piece below decodes the others: its output in steps of at most
// `ppmd_step`, each handed to `made` as it is done.
constexpr std::size_t ppmd_step = 64 << 10;
template <class Room, class Made>
std::uint64_t decode_ppmd(const CodedStream& s, const PieceRange& p, Decoder& decoder, std::uint64_t room_size,
                          Room room, Made made, std::optional<std::string>& error, bool& stopped) {
  if (!decoder.ppmd_decoder) decoder.ppmd_decoder = std::make_unique<SevenZipPpmd>();
  std::uint64_t at = p.in_start, end = p.in_start + p.in_size;
  auto input = [&](unsigned char* out, std::size_t n) -> std::ptrdiff_t {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - at));
    if (n > 0 && !s.input.read_exact(at, out, n)) return -1;
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  if (!decoder.ppmd_decoder->start(*s.ppmd, input)) {
    error = damaged;
    return 0;
  }
  auto next = [&](std::uint8_t* out, std::size_t n) -> std::expected<std::size_t, std::string> {
    n = std::min(n, ppmd_step);
    if (!decoder.ppmd_decoder->decode(out, n)) return std::unexpected(damaged);
    return n;
  };
  return pour(p.out_size, room_size, room, made, next, error, stopped);
}

// A whole folder as decode_piece below decodes the others, through our own chain of stages.
template <class Room, class Made>
std::uint64_t decode_folder(const CodedStream& s, const PieceRange& p, ThreadShare* share, std::uint64_t room_size,
                            Room room, Made made, std::optional<std::string>& error, bool& stopped) {
  auto stage = folder_stage(*s.folder, s.input, s.pack_starts, max_ppmd_memory, share);
  if (!stage) {
    error = std::move(stage.error());
    return 0;
  }
  auto next = [&](std::uint8_t* out, std::size_t n) { return (*stage)->read(out, n); };
  return pour(p.out_size, room_size, room, made, next, error, stopped);
}

// A piece of an LZMA or LZMA2 stream by our own decoder (started on it), as a stage: its packed
// bytes are read from the stream's input; it ends at the piece's size (an LZMA2 piece needs no
// end byte). A data error, or an end before that size, is liblzma's data error text.
class PieceLzma : public ByteStage {
 public:
  PieceLzma(const Source& input, const PieceRange& p, Decoder& decoder)
      : input_(input), at_(p.in_start), end_(p.in_start + p.in_size), size_(p.out_size), decoder_(decoder) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    for (;;) {
      if (left_ == 0 && at_ < end_) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(decoder_.in.size(), end_ - at_));
        if (!input_.read_exact(at_, decoder_.in.data(), k)) return std::unexpected(damaged);
        at_ += k;
        pos_ = 0;
        left_ = k;
      }
      auto step = decoder_.lzma.decode(decoder_.in.data() + pos_, left_, at_ == end_, n);
      if (!step) return std::unexpected(lzma_data_error);
      pos_ += step->used;
      left_ -= step->used;
      if (!step->out.empty()) {
        std::memcpy(out, step->out.data(), step->out.size());
        return step->out.size();
      }
      if (step->ended) {
        if (decoder_.lzma.produced() != size_) return std::unexpected(lzma_data_error);
        return 0;  // a converter after it reads on to the end
      }
      if (step->used == 0 && (left_ > 0 || at_ == end_)) return std::unexpected(lzma_data_error);
    }
  }

 private:
  const Source& input_;
  std::uint64_t at_, end_, size_;
  Decoder& decoder_;
  std::size_t pos_ = 0, left_ = 0;
};

// Decodes piece `p` of stream `s`: `room(produced)` gives the buffer of `room_size` bytes for the
// output from `produced` on (none: stop, with `stopped` set unless `error` is), and `made` takes
// each run of decoded bytes as it comes (false: stop). Answers how many bytes are good.
template <class Room, class Made>
std::uint64_t decode_piece(const CodedStream& s, const PieceRange& p, Decoder& decoder, std::uint64_t room_size,
                           Room room, Made made, std::optional<std::string>& error, bool& stopped) {
  if (s.ppmd) return decode_ppmd(s, p, decoder, room_size, room, made, error, stopped);
  if (s.folder) return decode_folder(s, p, decoder.share, room_size, room, made, error, stopped);
  Coder coder;
  coder.id = s.lzma2 ? lzma2_id : lzma_id;
  coder.props = s.props;
  if (auto started = start_lzma_coder(decoder.lzma, coder, p.out_size); !started) {
    error = started.error() == out_of_memory_text ? started.error() : lzma_data_error;
    return 0;
  }
  std::unique_ptr<ByteStage> stage = std::make_unique<PieceLzma>(s.input, p, decoder);
  // The converters undo what the encoder did before the coder, the last it did first; each
  // starts at the piece's place in the stream.
  for (std::size_t i = s.filters.size(); i-- > 0;) {
    FilterParams params = s.filters[i];
    params.start += static_cast<std::uint32_t>(p.out_start);
    stage = filter_stage(params, std::move(stage));
  }
  auto next = [&](std::uint8_t* out, std::size_t n) { return stage->read(out, n); };
  return pour(p.out_size, room_size, room, made, next, error, stopped);
}

}  // namespace

// Memory: every decoder and every output chunk, in use or kept for reuse, is counted in `held`,
// which never exceeds the budget; a worker that finds no room waits for the reader to give
// chunks back. Pieces ahead of the one the reader is in leave `reserve` untouched, so that piece
// can always go on (its decoder and a few chunks), whatever the workers ahead hold.
struct StreamDecoder::State {
  struct Stream : CodedStream {
    std::uint64_t view_start = 0;  // where its output lies in the plain view
    std::size_t first_piece = 0;
  };
  struct Unmap {
    void operator()(char* p) const { unmap_large(p, chunk_size); }
  };
  using Chunk = std::unique_ptr<char[], Unmap>;
  struct Piece : PieceRange {
    std::size_t stream = 0;
    std::uint64_t view_end = 0;
    enum class Phase { idle, running, done } phase = Phase::idle;
    // Output chunk k holds bytes [k, k + 1) * chunk_size; those before `first_chunk` are given back.
    std::vector<Chunk> chunks;
    std::size_t first_chunk = 0;
    std::unique_ptr<Decoder> decoder;  // while running
    std::uint64_t memory = 0;          // its decoder and chunks
    std::uint64_t decoded = 0;         // bytes the reader may take
    std::optional<std::string> error;
    bool cancel = false;  // dropped while its worker runs
  };

  std::vector<Stream> streams;
  std::vector<Piece> pieces;
  unsigned threads = 1;
  std::uint64_t budget = 0;
  std::uint64_t reserve = 0;  // the largest decoder and three chunks
  std::size_t window = 1;     // pieces decoded ahead of the reader's

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t cursor = 0;  // the first piece the reader may still need
  bool started = false;    // the reader has come into or before a decoded stream
  bool stopping = false;
  unsigned running = 0;
  std::uint64_t held = 0;    // every decoder and chunk, in use or kept
  std::uint64_t in_use = 0;  // the pieces' `memory`
  std::vector<Chunk> spare_chunks;
  std::vector<std::unique_ptr<Decoder>> spare_decoders;
  StreamDecoder::Counts counts;
  support::TaskGroup workers;

  std::uint64_t cost_of(const Piece& p) const { return stream_cost(streams[p.stream], p.out_size); }
  std::vector<std::unique_ptr<Decoder>>::iterator spare_decoder(const Piece& p) {
    return std::find_if(spare_decoders.begin(), spare_decoders.end(), [&](const auto& d) {
      return d->cost == cost_of(p) && d->lzma2 == streams[p.stream].lzma2 &&
             d->ppmd == streams[p.stream].ppmd.has_value();
    });
  }
  // Memory the pieces other than the reader's hold.
  std::uint64_t ahead() const { return in_use - (cursor < pieces.size() ? pieces[cursor].memory : 0); }

  // Under the lock: whether piece `i` may hold `bytes` more: pieces other than the reader's keep
  // out of the reserve.
  bool ahead_allows(std::size_t i, std::uint64_t bytes) const {
    return i == cursor || ahead() + bytes <= budget - std::min(budget, reserve);
  }
  // Under the lock: whether `bytes` more can be allocated, letting kept memory go to make room.
  bool fits_fresh(std::uint64_t bytes) {
    while (held + bytes > budget && !spare_chunks.empty()) {
      spare_chunks.pop_back();
      held -= chunk_size;
    }
    while (held + bytes > budget && !spare_decoders.empty()) {
      held -= spare_decoders.back()->cost;
      spare_decoders.pop_back();
    }
    return held + bytes <= budget;
  }
  void take(Piece& p, std::uint64_t bytes, bool fresh) {
    if (fresh) held += bytes;
    p.memory += bytes;
    in_use += bytes;
    counts.peak_held = std::max(counts.peak_held, held);
  }
  void give_back(Piece& p, std::uint64_t bytes) {
    p.memory -= bytes;
    in_use -= bytes;
  }

  // Under the lock: whether piece `i` can start now (its decoder, then its first chunk).
  bool can_start(std::size_t i) {
    const Piece& p = pieces[i];
    if (!ahead_allows(i, cost_of(p) + chunk_size)) return false;
    return spare_decoder(p) != spare_decoders.end() || fits_fresh(cost_of(p));
  }
  void start(std::size_t i) {
    Piece& p = pieces[i];
    if (auto d = spare_decoder(p); d != spare_decoders.end()) {
      p.decoder = std::move(*d);
      spare_decoders.erase(d);
      take(p, p.decoder->cost, false);
    } else {
      p.decoder = std::make_unique<Decoder>();
      p.decoder->cost = cost_of(p);
      p.decoder->lzma2 = streams[p.stream].lzma2;
      p.decoder->ppmd = streams[p.stream].ppmd.has_value();
      take(p, p.decoder->cost, true);
    }
    p.chunks.clear();
    p.chunks.resize(static_cast<std::size_t>((p.out_size + chunk_size - 1) / chunk_size));
    p.first_chunk = 0;
    p.phase = Piece::Phase::running;
    p.decoded = 0;
    p.error.reset();
    p.cancel = false;
    ++running;
    counts.most_running = std::max(counts.most_running, running);
    workers.spawn([this, i] { work(i); });
  }

  // Under the lock: gives back the piece's chunks before `upto`.
  void free_chunks(Piece& p, std::size_t upto) {
    for (; p.first_chunk < upto && p.first_chunk < p.chunks.size(); ++p.first_chunk) {
      if (!p.chunks[p.first_chunk]) continue;
      spare_chunks.push_back(std::move(p.chunks[p.first_chunk]));
      give_back(p, chunk_size);
    }
    changed.notify_all();
  }

  void drop(Piece& p) {
    if (p.phase == Piece::Phase::running) {
      p.cancel = true;
      changed.notify_all();
      return;
    }
    if (p.phase == Piece::Phase::done) release(p);
  }

  void release(Piece& p) {
    free_chunks(p, p.chunks.size());
    p.chunks.clear();
    p.phase = Piece::Phase::idle;
  }

  // Under the lock: starts pieces in order from the cursor while threads and memory allow; the
  // piece at the cursor always, once there is room for it.
  void schedule() {
    if (stopping || !started) return;
    for (std::size_t i = cursor; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      if (p.phase != Piece::Phase::idle) continue;
      if (i != cursor && (running >= threads || i > cursor + window)) break;
      if (!can_start(i)) break;
      start(i);
    }
  }

  // Under the lock, from a worker: makes the bytes decoded so far the reader's.
  void publish(Piece& p, std::uint64_t produced) {
    p.decoded = produced;
    changed.notify_all();
  }

  // From a worker: publishes what it decoded, then waits for room for chunk `k`; none when the
  // piece was dropped, the decoder stops, or the system has no memory for it.
  char* next_chunk(std::size_t i, std::size_t k, std::uint64_t produced, bool& out_of_memory) {
    Piece& p = pieces[i];
    std::unique_lock lock(mutex);
    publish(p, produced);
    for (bool waited = false;; waited = true) {
      if (p.cancel || stopping) return nullptr;
      if (ahead_allows(i, chunk_size) && (!spare_chunks.empty() || fits_fresh(chunk_size))) break;
      if (!waited) ++counts.waits;
      changed.wait(lock);
    }
    if (!spare_chunks.empty()) {
      p.chunks[k] = std::move(spare_chunks.back());
      spare_chunks.pop_back();
      take(p, chunk_size, false);
    } else {
      p.chunks[k] = Chunk(static_cast<char*>(map_large(chunk_size)));
      if (!p.chunks[k]) {
        out_of_memory = true;
        return nullptr;
      }
      take(p, chunk_size, true);
    }
    return p.chunks[k].get();
  }

  void work(std::size_t i) {
    Piece& p = pieces[i];
    std::optional<std::string> error;
    bool stopped = false;
    std::uint64_t produced = decode(i, error, stopped);
    std::lock_guard lock(mutex);
    give_back(p, p.decoder->cost);
    spare_decoders.push_back(std::move(p.decoder));
    --running;
    if (stopped) {
      // Dropped half way: decoded again from its start should the reader come back to it.
      release(p);
      p.decoded = 0;
      p.cancel = false;
    } else {
      publish(p, produced);
      p.error = std::move(error);
      p.phase = Piece::Phase::done;
      if (p.cancel) {
        p.cancel = false;
        drop(p);
      }
    }
    schedule();
    changed.notify_all();
  }

  // Decodes piece `i` chunk by chunk; answers how many bytes are good.
  std::uint64_t decode(std::size_t i, std::optional<std::string>& error, bool& stopped) {
    Piece& p = pieces[i];
    auto room = [&](std::uint64_t produced) -> char* {
      bool out_of_memory = false;
      char* chunk = next_chunk(i, static_cast<std::size_t>(produced / chunk_size), produced, out_of_memory);
      if (out_of_memory) error = support::os_error_text(ENOMEM);
      return chunk;
    };
    auto made = [](const std::uint8_t*, std::uint64_t) { return true; };
    return decode_piece(streams[p.stream], p, *p.decoder, chunk_size, room, made, error, stopped);
  }
};

StreamDecoder::StreamDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

StreamDecoder::~StreamDecoder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->workers.wait();
}

std::size_t StreamDecoder::pieces() const { return state_->pieces.size(); }

std::uint64_t StreamDecoder::budget() const { return state_->budget; }

StreamDecoder::Counts StreamDecoder::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

void StreamDecoder::reached(std::uint64_t view_pos) {
  State& st = *state_;
  std::lock_guard lock(st.mutex);
  auto it = std::upper_bound(st.pieces.begin(), st.pieces.end(), view_pos,
                             [](std::uint64_t pos, const State::Piece& p) { return pos < p.view_end; });
  auto cursor = static_cast<std::size_t>(it - st.pieces.begin());
  if (cursor == st.cursor && st.started) return;
  if (cursor > st.cursor)
    for (std::size_t i = st.cursor; i < cursor; ++i) st.drop(st.pieces[i]);
  st.cursor = cursor;
  st.started = true;
  st.schedule();
  st.changed.notify_all();
}

std::expected<std::string_view, std::string> StreamDecoder::read(std::size_t stream, std::uint64_t within) {
  State& st = *state_;
  std::unique_lock lock(st.mutex);
  const State::Stream& s = st.streams[stream];
  std::size_t last = stream + 1 < st.streams.size() ? st.streams[stream + 1].first_piece : st.pieces.size();
  auto it = std::upper_bound(st.pieces.begin() + static_cast<std::ptrdiff_t>(s.first_piece),
                             st.pieces.begin() + static_cast<std::ptrdiff_t>(last), within,
                             [](std::uint64_t w, const State::Piece& p) { return w < p.out_start; });
  auto index = static_cast<std::size_t>(it - 1 - st.pieces.begin());
  State::Piece& p = st.pieces[index];
  std::uint64_t off = within - p.out_start;
  auto k = static_cast<std::size_t>(off / chunk_size);
  if (p.phase != State::Piece::Phase::idle && k < p.first_chunk) {
    // Back before what was given back: decoded again from the start.
    p.cancel = true;
    st.changed.notify_all();
    st.changed.wait(lock, [&] { return p.phase != State::Piece::Phase::running; });
    st.release(p);
  }
  p.cancel = false;
  while (p.decoded <= off && p.phase != State::Piece::Phase::done) {
    if (p.phase == State::Piece::Phase::idle && st.can_start(index)) st.start(index);
    st.changed.wait(lock);
  }
  if (p.decoded <= off) return std::unexpected(p.error.value_or(lzma_data_error));
  // The reader is done with the chunks before this one.
  st.free_chunks(p, k);
  std::uint64_t until = std::min(p.decoded, (std::uint64_t{k} + 1) * chunk_size);
  return std::string_view(p.chunks[k].get() + (off - k * chunk_size), static_cast<std::size_t>(until - off));
}

// ---- writing folders straight to their files ---------------------------------------------------

namespace {

// Output decoded at a time by a writing worker: summed and written while it is in the cache.
constexpr std::size_t write_step = 256 << 10;

// The system library's words for an entry whose checksum fails.
std::string bad_crc_text(std::uint32_t got, std::uint32_t expected) {
  char text[80];
  std::snprintf(text, sizeof text, "7-Zip bad CRC: 0x%lx should be 0x%lx", static_cast<unsigned long>(got),
                static_cast<unsigned long>(expected));
  return text;
}

}  // namespace

struct FolderWriter::State {
  struct Stream : CodedStream {
    std::size_t first_entry = 0;        // the entry of its first substream
    std::vector<std::uint64_t> starts;  // where each entry's data starts in the stream; the end last
  };
  struct Piece : PieceRange {
    std::size_t stream = 0;
  };
  // An entry with data of a written folder. Its checksum is summed in parts, one per piece that
  // holds some of it; once every byte is in the file, the worker that wrote the last part closes
  // it and checks it.
  struct File {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    bool created = false;  // creation attempted; `fd` is valid while it is open
    support::Fd fd;
    std::uint64_t written = 0;
    struct Part {
      std::size_t piece;
      std::uint32_t crc;
      std::uint64_t size;
    };
    std::vector<Part> parts;
  };

  std::vector<Stream> streams;
  std::vector<Piece> pieces;
  std::vector<File> files;  // by entry index (entries of other folders stay unused)
  unsigned threads = 1;
  std::uint64_t worker_memory = 0;  // a decoder for the largest piece and the output step
  // Threads to spare: each worker hands its output to a writing thread of its own.
  bool handoff = false;

  Sink sink;
  std::atomic<std::size_t> next_piece = 0;
  std::atomic<bool> stopping = false;
  std::array<std::mutex, 64> locks;    // an entry's `File` is guarded by locks[index % 64]
  std::unique_ptr<ThreadShare> share;  // the workers' threads, each held while it works
  support::TaskGroup workers;

  bool stopped_at(std::size_t entry) const { return stopping.load() || entry >= sink.failed->index(); }
  void fail(std::size_t entry, Failure f) { sink.failed->report(entry, std::move(f)); }

  // The descriptor of entry `index`'s file, made on first use; -1 when it could not be made.
  int file_of(std::size_t index) {
    File& f = files[index];
    std::lock_guard lock(locks[index % locks.size()]);
    if (!f.created) {
      f.created = true;
      auto made = sink.create(index);
      if (!made) {
        fail(index, std::move(made.error()));
        return -1;
      }
      f.fd = std::move(*made);
    }
    return f.fd ? f.fd.get() : -1;
  }

  // Adds a piece's part of entry `index`; the last part closes and checks the file.
  void add_part(std::size_t index, std::size_t piece, std::uint32_t crc, std::uint64_t size) {
    File& f = files[index];
    {
      std::lock_guard lock(locks[index % locks.size()]);
      f.parts.push_back({piece, crc, size});
      f.written += size;
      if (f.written != f.size) return;
      f.fd.reset();
    }
    finish(index);
  }

  // Entry `index` has all its bytes and is closed.
  void finish(std::size_t index) {
    File& f = files[index];
    std::sort(f.parts.begin(), f.parts.end(), [](const auto& a, const auto& b) { return a.piece < b.piece; });
    std::uint32_t crc = 0;
    for (const auto& part : f.parts) crc = crc32_combine(crc, part.crc, part.size);
    if (f.crc && crc != *f.crc) return fail(index, sink.reader_failure(index, bad_crc_text(crc, *f.crc)));
    if (auto done = sink.finished(index); !done) fail(index, std::move(done.error()));
  }

  // Writes `n` decoded bytes at `at` of the stream into the files they belong to, summing the
  // open part of the entry `sub` of the stream; false: stop the piece.
  struct Cursor {
    std::uint64_t at = 0;
    std::size_t sub = 0;
    std::uint32_t crc = 0;
    std::uint64_t part = 0;
  };
  bool put(std::size_t piece, const Stream& s, Cursor& c, const unsigned char* data, std::uint64_t n) {
    while (n > 0) {
      std::size_t index = s.first_entry + c.sub;
      std::uint64_t end = s.starts[c.sub + 1];
      if (c.at == end) {
        if (c.part > 0) add_part(index, piece, c.crc, c.part);
        c = Cursor{c.at, c.sub + 1, 0, 0};
        continue;
      }
      if (stopped_at(index)) return false;
      int fd = file_of(index);
      if (fd < 0) return false;
      auto len = static_cast<std::size_t>(std::min(n, end - c.at));
      std::uint64_t offset = c.at - s.starts[c.sub];
      for (std::size_t done = 0; done < len;) {
        ssize_t w = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          fail(index, Failure(w < 0 ? support::last_os_error() : support::os_error_text(EIO)));
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      c.crc = crc32(data, len, c.crc);
      c.part += len;
      c.at += len;
      data += len;
      n -= len;
    }
    return true;
  }

  // Decodes piece `i` on this thread while a writing thread of its own writes and sums what it
  // decoded, through a ring of output buffers: the decoder waits only for a full ring.
  void decode_handing_off(std::size_t i, const Stream& s, const Piece& p, Decoder& decoder, Cursor& c,
                          std::optional<std::string>& error, bool& stopped) {
    constexpr std::size_t ring = 4;
    std::vector<std::vector<char>> buffers(ring, std::vector<char>(write_step));
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<const std::uint8_t*, std::uint64_t>> runs;
    std::array<unsigned, ring> pending{};  // runs of each buffer not yet written
    bool finished = false, refused = false;
    auto slot = [&](const std::uint8_t* data) {
      for (std::size_t b = 0; b < ring; ++b) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(buffers[b].data());
        if (data >= at && data < at + write_step) return b;
      }
      return ring;
    };
    support::TaskGroup writer;
    writer.spawn([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return finished || !runs.empty(); });
        if (runs.empty()) return;
        auto [data, n] = runs.front();
        runs.pop_front();
        lock.unlock();
        bool ok = !refused && put(i, s, c, data, n);
        lock.lock();
        if (!ok) refused = true;
        --pending[slot(data)];
        changed.notify_all();
      }
    });
    auto room = [&](std::uint64_t produced) -> char* {
      std::size_t b = static_cast<std::size_t>(produced / write_step) % ring;
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return refused || pending[b] == 0; });
      return refused ? nullptr : buffers[b].data();
    };
    auto made = [&](const std::uint8_t* data, std::uint64_t n) {
      std::lock_guard lock(mutex);
      runs.emplace_back(data, n);
      ++pending[slot(data)];
      changed.notify_all();
      return !refused;
    };
    decode_piece(s, p, decoder, write_step, room, made, error, stopped);
    {
      std::lock_guard lock(mutex);
      finished = true;
      changed.notify_all();
    }
    writer.wait();
    // The writer stops the piece as `put` would have.
    if (refused) stopped = true;
  }

  void work() {
    Decoder decoder;
    decoder.share = share.get();
    share->hold();
    struct Held {
      ThreadShare& share;
      ~Held() { share.release(); }
    } held{*share};
    std::vector<char> out(write_step);
    for (;;) {
      std::size_t i = next_piece.fetch_add(1);
      if (i >= pieces.size()) return;
      const Piece& p = pieces[i];
      const Stream& s = streams[p.stream];
      auto first = static_cast<std::size_t>(std::upper_bound(s.starts.begin(), s.starts.end(), p.out_start) -
                                            s.starts.begin() - 1);
      if (stopped_at(s.first_entry + first)) continue;
      Cursor c{p.out_start, first, 0, 0};
      std::optional<std::string> error;
      bool stopped = false;
      if (handoff) {
        decode_handing_off(i, s, p, decoder, c, error, stopped);
      } else {
        auto room = [&](std::uint64_t) { return out.data(); };
        auto made = [&](const std::uint8_t* data, std::uint64_t n) { return put(i, s, c, data, n); };
        decode_piece(s, p, decoder, out.size(), room, made, error, stopped);
      }
      if (stopped) continue;
      if (error) {
        // The entry of the first byte that did not come.
        std::size_t sub = c.sub;
        while (sub + 2 < s.starts.size() && c.at >= s.starts[sub + 1]) ++sub;
        fail(s.first_entry + sub, sink.reader_failure(s.first_entry + sub, *error));
        continue;
      }
      // The piece's last part; entries that end with the piece were closed on the way.
      if (c.part > 0) add_part(s.first_entry + c.sub, i, c.crc, c.part);
    }
  }
};

FolderWriter::FolderWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

FolderWriter::~FolderWriter() {
  state_->stopping = true;
  state_->workers.wait();
}

void FolderWriter::start(Sink sink) {
  State& st = *state_;
  st.sink = std::move(sink);
  unsigned n = static_cast<unsigned>(std::min<std::size_t>(st.threads, st.pieces.size()));
  for (unsigned k = 0; k < n; ++k) st.workers.spawn([&st] { st.work(); });
}

void FolderWriter::wait() {
  State& st = *state_;
  st.workers.wait();
  for (const auto& s : st.streams)
    for (std::size_t j = 0; j + 1 < s.starts.size(); ++j) {
      std::size_t index = s.first_entry + j;
      if (s.starts[j + 1] != s.starts[j] || st.stopped_at(index)) continue;
      if (st.file_of(index) >= 0) {
        st.files[index].fd.reset();
        st.finish(index);
      }
    }
}

std::size_t FolderWriter::pieces() const { return state_->pieces.size(); }

unsigned FolderWriter::workers() const {
  return static_cast<unsigned>(std::min<std::size_t>(state_->threads, state_->pieces.size()));
}

std::uint64_t FolderWriter::memory() const { return workers() * state_->worker_memory; }

namespace {

// The pieces of an LZMA2 stream: where chunks reset the dictionary, merged up to `min_piece`.
// None when its chunks do not add up to `size` (the system library then reads it and answers).
using PlannedPiece = PieceRange;
std::optional<std::vector<PlannedPiece>> lzma2_pieces(const Source& input, std::uint64_t length, std::uint64_t size) {
  std::vector<PlannedPiece> pieces;
  std::uint64_t pos = 0, out = 0, chunks = 0;
  // Encoders write chunks of up to 2 MiB (64 KiB uncompressed) and 64 KiB packed: many more
  // chunks than that are not worth a look (the reader takes the stream as it is).
  const std::uint64_t max_chunks = size / 65536 + length / 4096 + 64;
  for (;;) {
    if (pos >= length || ++chunks > max_chunks) return std::nullopt;
    unsigned char h[6] = {};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(6, length - pos));
    if (!input.read_exact(pos, h, n)) return std::nullopt;
    unsigned c = h[0];
    if (c == 0) break;
    bool reset;
    std::uint64_t head, packed, unpacked;
    if (c == 1 || c == 2) {
      if (n < 3) return std::nullopt;
      reset = c == 1;
      head = 3;
      unpacked = packed = ((std::uint64_t{h[1]} << 8) | h[2]) + 1;
    } else if (c >= 0x80) {
      head = c >= 0xC0 ? 6 : 5;
      if (n < head) return std::nullopt;
      reset = c >= 0xE0;
      unpacked = ((std::uint64_t{c & 0x1Fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
      packed = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
    } else {
      return std::nullopt;
    }
    if (pieces.empty() && !reset) return std::nullopt;
    if (reset && (pieces.empty() || pieces.back().out_size >= min_piece)) pieces.push_back({pos, 0, out, 0});
    pos += head + packed;
    out += unpacked;
    if (pos > length || out > size) return std::nullopt;
    pieces.back().in_size = pos - pieces.back().in_start;
    pieces.back().out_size = out - pieces.back().out_start;
  }
  if (out != size) return std::nullopt;
  return pieces;
}

}  // namespace

namespace {

// How many pieces to decode ahead of the reader's. Each piece ahead holds a decoder, so more of
// them leave less room for output; a piece ahead is decoded while the reader is in the pieces
// before it, until its share of the room is full, and the reader then waits only for the rest.
// With n pieces ahead, each holds up to c = (budget - reserve - n decoders) / n of output, and
// gains n times what the reader waits for: a = min(c, n S / (n + 1)) of a piece of S bytes is
// ready when the reader comes. The n that leaves the least to wait for, S - a, wins.
std::size_t ahead_window(std::uint64_t budget, std::uint64_t reserve, std::uint64_t decoder, std::uint64_t piece,
                         unsigned threads) {
  std::size_t best = 1;
  double least = static_cast<double>(piece);
  for (std::size_t n = 1; n < threads; ++n) {
    if (budget < reserve + n * (decoder + chunk_size)) break;
    double room = static_cast<double>(budget - reserve - n * decoder) / static_cast<double>(n);
    double ready = std::min(room, static_cast<double>(n * piece) / static_cast<double>(n + 1));
    double wait = static_cast<double>(piece) - ready;
    if (wait < least * 0.95) {
      least = wait;
      best = n;
    }
  }
  return best;
}

std::uint64_t dictionary_of(const Coder& coder) {
  return coder.id == lzma2_id ? lzma2_dictionary(static_cast<unsigned char>(coder.props[0]))
                              : le32(reinterpret_cast<const unsigned char*>(coder.props.data()) + 1);
}

// What a worker holds to decode `out_size` bytes of the coder's stream.
std::uint64_t coder_cost(const Coder& coder, std::uint64_t out_size) {
  return stream_cost(coded_stream(coder, dictionary_of(coder), ViewSegment{}), out_size);
}

}  // namespace

namespace {

// Who decodes a folder. The system library: one coder it decodes (Copy, LZMA, LZMA2, Deflate,
// and BZip2 on one thread; PPMd is ours either way), LZMA, LZMA2 or PPMd before the x86 converter, and BCJ2 as
// 7-Zip lays it out (its main stream from LZMA, LZMA2 or PPMd, its call and jump streams from
// LZMA). Split: LZMA2 before a converter that can be undone piece by piece. Everything else is
// ours as a whole folder.
enum class Route { system, split, whole };

// The coder whose output feeds in index `in`; none when a pack stream does.
std::optional<std::size_t> feeder(const Folder& f, std::uint64_t in) {
  auto bind = std::find_if(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.first == in; });
  if (bind == f.binds.end()) return std::nullopt;
  for (std::size_t c = 0; c < f.coders.size(); ++c)
    if (f.first_out(c) == bind->second && f.coders[c].outs == 1) return c;
  return std::nullopt;
}

Route route_of(const Folder& f, unsigned threads) {
  auto main = f.main_out();
  if (!main) return Route::whole;
  std::size_t top = f.coder_of_in(0);
  for (std::size_t c = 0; c < f.coders.size(); ++c)
    if (f.first_out(c) == *main) top = c;
  if (top >= f.coders.size() || std::any_of(f.coders.begin(), f.coders.end(), [](const Coder& c) {
        return c.outs != 1 || (c.ins != 1 && c.id != bcj2_id);
      }))
    return Route::whole;
  // Whether coder `c` reads a pack stream straight.
  auto on_pack = [&](std::size_t c) {
    return f.coders[c].ins == 1 && std::find(f.packed.begin(), f.packed.end(), f.first_in(c)) != f.packed.end();
  };
  auto is = [&](std::size_t c, std::initializer_list<const std::string*> ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string* id) { return f.coders[c].id == *id; });
  };
  const Coder& t = f.coders[top];
  // BZip2 is ours on several threads: its blocks decode side by side.
  if (f.coders.size() == 1 && threads > 1 && is(top, {&bzip2_id})) return Route::whole;
  if (f.coders.size() == 1)
    return is(top, {&copy_id, &lzma_id, &lzma2_id, &ppmd_id, &bzip2_id, &deflate_id}) ? Route::system : Route::whole;
  if (f.coders.size() == 2 && t.ins == 1) {
    auto below = feeder(f, f.first_in(top));
    if (!below || !on_pack(*below)) return Route::whole;
    if (t.id == bcj_id && t.props.empty() && is(*below, {&lzma_id, &lzma2_id, &ppmd_id})) return Route::system;
    auto params = filter_of(t);
    if (params && cuts_at_16(params->kind) && t.props.empty() && f.coders[*below].id == lzma2_id) return Route::split;
    return Route::whole;
  }
  if (f.coders.size() == 4 && t.id == bcj2_id) {
    std::uint64_t in = f.first_in(top);
    auto main_coder = feeder(f, in), call = feeder(f, in + 1), jump = feeder(f, in + 2);
    bool rc_packed = std::find(f.packed.begin(), f.packed.end(), in + 3) != f.packed.end();
    if (main_coder && call && jump && rc_packed && on_pack(*main_coder) && on_pack(*call) && on_pack(*jump) &&
        is(*main_coder, {&lzma_id, &lzma2_id, &ppmd_id}) && f.coders[*call].id == lzma_id &&
        f.coders[*jump].id == lzma_id)
      return Route::system;
  }
  return Route::whole;
}

}  // namespace

DecodingPlan sevenz::plan_decoding(const Source& src, Streams& s, std::vector<ViewSegment>& packs, unsigned threads,
                                   std::uint64_t budget) {
  struct Chosen {
    std::size_t folder, coder, pack, first_substream;
    std::uint64_t size;
    std::vector<PlannedPiece> pieces;
    bool direct;                        // no filter after the coder, or decoded whole by us
    bool ppmd;                          // ours whatever the threads
    bool whole = false;                 // the whole folder through our stages
    std::vector<FilterParams> filters;  // converters undone with the coder, piece by piece
  };
  std::vector<Chosen> chosen;
  std::size_t total = 0;
  std::size_t first_pack = 0, first_substream = 0;
  // The stream a chosen folder's pieces decode.
  auto stream_of = [&](const Chosen& ch) {
    const Folder& f = s.folders[ch.folder];
    CodedStream stream;
    if (ch.whole) {
      stream.folder = std::make_shared<const Folder>(f);
      stream.pack_starts.push_back(0);
      for (std::size_t k = 0; k < f.packed.size(); ++k) {
        stream.pack.push_back(packs[ch.pack + k]);
        stream.pack_starts.push_back(stream.pack_starts.back() + packs[ch.pack + k].length);
      }
      return stream;
    }
    const Coder& coder = f.coders[ch.coder];
    stream = coded_stream(coder, dictionary_of(coder), packs[ch.pack]);
    stream.filters = ch.filters;
    return stream;
  };
  auto cost_of = [&](const Chosen& ch, std::uint64_t out_size) {
    if (ch.whole) return stream_cost(stream_of(ch), out_size);
    return coder_cost(s.folders[ch.folder].coders[ch.coder], out_size);
  };
  // A folder decoded whole by us, in one piece.
  auto whole = [&](Chosen ch) {
    ch.whole = true;
    ch.direct = true;
    ch.ppmd = true;
    ch.filters.clear();
    ch.pieces.clear();
    if (ch.size > 0 && s.per_folder[ch.folder] > 0) ch.pieces.push_back({0, 0, 0, ch.size});
    return ch;
  };
  // Whether the data of a pack stream can be read: plain, or decrypted with a key.
  auto readable = [&](const Folder& f, const ViewSegment& seg) {
    return !(f.encrypted && seg.kind != ViewSegment::Kind::aes) &&
           (seg.kind == ViewSegment::Kind::aes || seg.kind == ViewSegment::Kind::file);
  };
  for (std::size_t fi = 0; fi < s.folders.size();
       first_pack += s.folders[fi].packed.size(), first_substream += s.per_folder[fi], ++fi) {
    const Folder& f = s.folders[fi];
    Route route = route_of(f, threads);
    std::uint64_t folder_size = f.main_out() ? f.unpack_sizes[*f.main_out()] : 0;
    if (route == Route::whole) {
      // Encrypted folders without a key too: they leave the view, and their entries are never
      // begun (the password is asked for first).
      chosen.push_back(whole({fi, 0, first_pack, first_substream, folder_size, {}, true, true, true, {}}));
      continue;
    }
    // Every PPMd coder on a pack stream, whatever follows it, and whatever the threads.
    bool has_ppmd = false;
    for (std::size_t k = 0; k < f.packed.size(); ++k) {
      std::size_t c = f.coder_of_in(f.packed[k]);
      if (c >= f.coders.size() || f.coders[c].id != ppmd_id || f.coders[c].ins != 1) continue;
      has_ppmd = true;
      if (!seven_zip_ppmd_props(f.coders[c].props, max_ppmd_memory)) throw ParseError{ppmd_refused};
      const ViewSegment& seg = packs[first_pack + k];
      std::uint64_t size = f.unpack_sizes[f.first_out(c)];
      if (!readable(f, seg) || size == 0) continue;
      bool direct = f.coders.size() == 1 && s.per_folder[fi] > 0;
      chosen.push_back({fi,
                        c,
                        first_pack + k,
                        first_substream,
                        size,
                        {PlannedPiece{0, seg.length, 0, size}},
                        direct,
                        true,
                        false,
                        {}});
    }
    if (has_ppmd) continue;
    Chosen fallback{fi, 0, first_pack, first_substream, folder_size, {}, true, true, true, {}};
    bool split = route == Route::split;
    // LZMA2 before a converter the system library lacks is ours on one thread too: liblzma
    // undoes the converter as it decodes.
    if ((threads < 2 && !split) || f.packed.size() != 1) {
      if (split) chosen.push_back(whole(fallback));
      continue;
    }
    std::size_t c = f.coder_of_in(f.packed[0]);
    if (c >= f.coders.size()) continue;
    const Coder& coder = f.coders[c];
    if (coder.ins != 1 || (coder.id != lzma_id && coder.id != lzma2_id)) continue;
    std::uint64_t out = f.first_out(c);
    std::vector<FilterParams> filters;
    if (f.coders.size() == 2) {
      std::size_t other = 1 - c;
      if (f.coders[other].ins != 1 || f.binds.size() != 1 || f.binds[0] != std::make_pair(f.first_in(other), out))
        continue;
      if (split) filters.push_back(*filter_of(f.coders[other]));
      else if (f.coders[other].id != bcj_id) continue;
    } else if (f.coders.size() != 1) {
      continue;
    }
    const ViewSegment& seg = packs[first_pack];
    std::uint64_t size = f.unpack_sizes[out];
    bool usable = readable(f, seg) && coder.props.size() == (coder.id == lzma2_id ? 1u : 5u) && size > 0;
    std::vector<PlannedPiece> pieces;
    if (usable && coder.id == lzma2_id) {
      std::vector<ViewSegment> alone{seg};
      Source input = view_source(src, alone);
      auto found = lzma2_pieces(input, seg.length, size);
      if (found) pieces = std::move(*found);
      // A converter is undone piece by piece only where no instruction crosses a cut.
      if (split && std::any_of(pieces.begin(), pieces.end(), [](const PlannedPiece& p) { return p.out_start % 16; }))
        pieces.clear();
    } else if (usable) {
      pieces.push_back({0, seg.length, 0, size});
    }
    // Room for the reader's piece and at least one piece ahead of it.
    bool fits = !pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [&](const PlannedPiece& p) {
      return 2 * (coder_cost(coder, p.out_size) + 3 * chunk_size) <= budget;
    });
    if (!fits) {
      if (split) chosen.push_back(whole(fallback));
      continue;
    }
    total += pieces.size();
    bool direct = (f.coders.size() == 1 || split) && s.per_folder[fi] > 0;
    chosen.push_back({fi, c, first_pack, first_substream, size, std::move(pieces), direct, false, false, filters});
  }
  DecodingPlan plan;
  plan.written.resize(s.folders.size());
  plan.folder_stream.resize(s.folders.size());
  // LZMA folders are ours only when the threads could take the work at least half as fast again:
  // one large piece beside small ones gains nothing and costs memory. (Those with a converter the
  // system library lacks are ours either way.)
  std::uint64_t sum = 0, largest = 0;
  for (const auto& ch : chosen)
    for (const auto& p : ch.pieces)
      if (!ch.ppmd) {
        sum += p.out_size;
        largest = std::max(largest, p.out_size);
      }
  if (total < 2 || sum < std::max(largest, sum / threads) * 3 / 2)
    std::erase_if(chosen, [](const Chosen& ch) { return !ch.ppmd && ch.filters.empty(); });
  if (chosen.empty()) return plan;

  // The writer: a decoder for its largest piece and its output step a worker, as many workers as
  // the budget holds.
  auto writing = std::make_unique<FolderWriter::State>();
  writing->share = std::make_unique<ThreadShare>(threads, budget);
  for (const auto& ch : chosen)
    if (ch.direct)
      for (const auto& p : ch.pieces)
        writing->worker_memory = std::max(writing->worker_memory, cost_of(ch, p.out_size) + write_step);
  if (std::any_of(chosen.begin(), chosen.end(), [](const Chosen& ch) { return ch.direct; })) {
    writing->worker_memory = std::max<std::uint64_t>(writing->worker_memory, write_step);
    writing->threads = static_cast<unsigned>(std::clamp<std::uint64_t>(budget / writing->worker_memory, 1, threads));
    std::size_t direct_pieces = 0;
    for (const auto& ch : chosen)
      if (ch.direct) direct_pieces += ch.pieces.size();
    if (threads >= 2 * std::min<std::size_t>(writing->threads, std::max<std::size_t>(direct_pieces, 1))) {
      writing->handoff = true;
      writing->worker_memory += 3 * write_step;
    }
    writing->files.resize(s.sizes.size());
    for (const auto& ch : chosen) {
      if (!ch.direct) continue;
      FolderWriter::State::Stream stream;
      static_cast<CodedStream&>(stream) = stream_of(ch);
      stream.first_entry = ch.first_substream;
      stream.starts.push_back(0);
      for (std::uint64_t k = 0; k < s.per_folder[ch.folder]; ++k) {
        std::size_t entry = ch.first_substream + static_cast<std::size_t>(k);
        stream.starts.push_back(stream.starts.back() + s.sizes[entry]);
        writing->files[entry].size = s.sizes[entry];
        writing->files[entry].crc = s.crcs[entry];
      }
      for (const auto& p : ch.pieces) writing->pieces.push_back({p, writing->streams.size()});
      plan.written[ch.folder] = true;
      plan.folder_stream[ch.folder] = writing->streams.size();
      writing->streams.push_back(std::move(stream));
    }
    for (auto& stream : writing->streams) stream.input = view_source(src, stream.pack);
    budget -= std::min(budget, writing->threads * writing->worker_memory);
    plan.writer = std::make_shared<FolderWriter>(std::move(writing));
  }

  auto state = std::make_unique<StreamDecoder::State>();
  state->threads = threads;
  state->budget = budget;
  std::uint64_t largest_decoder = 0, largest_ahead = 0;
  std::erase_if(chosen, [&](const Chosen& ch) {
    const Coder& coder = s.folders[ch.folder].coders[ch.coder];
    return ch.direct || (!ch.ppmd && !std::all_of(ch.pieces.begin(), ch.pieces.end(), [&](const PlannedPiece& p) {
             return 2 * (coder_cost(coder, p.out_size) + 3 * chunk_size) <= budget;
           }));
  });
  if (chosen.empty()) return plan;
  for (const auto& ch : chosen) {
    const Coder& coder = s.folders[ch.folder].coders[ch.coder];
    for (const auto& p : ch.pieces) {
      state->reserve = std::max(state->reserve, coder_cost(coder, p.out_size) + 3 * chunk_size);
      largest_decoder = std::max(largest_decoder, coder_cost(coder, p.out_size));
      largest_ahead = std::max(largest_ahead, p.out_size);
    }
  }
  // A PPMd model larger than what is left of the budget still has room for the reader's piece.
  state->budget = budget = std::max(budget, state->reserve);
  state->window = ahead_window(budget, state->reserve, largest_decoder, largest_ahead, threads);
  state->streams.reserve(chosen.size());
  for (auto& ch : chosen) {
    Coder& coder = s.folders[ch.folder].coders[ch.coder];
    StreamDecoder::State::Stream stream;
    static_cast<CodedStream&>(stream) = coded_stream(coder, dictionary_of(coder), packs[ch.pack]);
    stream.first_piece = state->pieces.size();
    for (const auto& p : ch.pieces) {
      StreamDecoder::State::Piece piece;
      static_cast<PieceRange&>(piece) = p;
      piece.stream = state->streams.size();
      state->pieces.push_back(std::move(piece));
    }
    coder = Coder{copy_id, 1, 1, {}};
    ViewSegment& seg = packs[ch.pack];
    seg.kind = ViewSegment::Kind::decoded;
    seg.stream = state->streams.size();
    seg.length = ch.size;
    seg.key = {};
    seg.lazy_key = nullptr;
    state->streams.push_back(std::move(stream));
  }
  // Where each stream lies in the view: after the signature header, the pack streams the view
  // keeps, in order.
  std::uint64_t at = 32;
  first_pack = 0;
  for (std::size_t fi = 0; fi < s.folders.size(); first_pack += s.folders[fi].packed.size(), ++fi) {
    if (plan.written[fi]) continue;
    for (std::size_t k = 0; k < s.folders[fi].packed.size(); ++k) {
      const ViewSegment& p = packs[first_pack + k];
      if (p.kind == ViewSegment::Kind::decoded) state->streams[p.stream].view_start = at;
      at += p.length;
    }
  }
  for (auto& stream : state->streams) stream.input = view_source(src, stream.pack);
  for (auto& piece : state->pieces)
    piece.view_end = state->streams[piece.stream].view_start + piece.out_start + piece.out_size;
  plan.decoder = std::make_shared<StreamDecoder>(std::move(state));
  return plan;
}

void sevenz::keep_folders(Streams& s, std::vector<ViewSegment>& packs, const std::vector<bool>& written) {
  Streams kept;
  std::vector<ViewSegment> kept_packs;
  kept.pack_pos = s.pack_pos;
  std::size_t first_pack = 0, first_substream = 0;
  for (std::size_t fi = 0; fi < s.folders.size(); ++fi) {
    const Folder& f = s.folders[fi];
    std::size_t subs = static_cast<std::size_t>(s.per_folder[fi]);
    if (!written[fi]) {
      for (std::size_t k = 0; k < f.packed.size(); ++k) kept_packs.push_back(std::move(packs[first_pack + k]));
      kept.folders.push_back(f);
      kept.per_folder.push_back(s.per_folder[fi]);
      kept.sizes.insert(kept.sizes.end(), s.sizes.begin() + static_cast<std::ptrdiff_t>(first_substream),
                        s.sizes.begin() + static_cast<std::ptrdiff_t>(first_substream + subs));
      kept.crcs.insert(kept.crcs.end(), s.crcs.begin() + static_cast<std::ptrdiff_t>(first_substream),
                       s.crcs.begin() + static_cast<std::ptrdiff_t>(first_substream + subs));
    }
    first_pack += f.packed.size();
    first_substream += subs;
  }
  s = std::move(kept);
  packs = std::move(kept_packs);
}

}  // namespace launcher_lib::archive::formats
