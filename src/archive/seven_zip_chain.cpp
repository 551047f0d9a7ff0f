/*
 * Decodes one 7z folder as a chain of pull stages. Builder starts at the folder's main output and
 * follows each coder's inputs through the folder's binds down to pack streams, so reading the top
 * stage pulls bytes down the whole chain. Coders with one input share OneInput's loop over a
 * buffered input, BCJ2 merges four inputs, and filters are held to their declared size. A table of
 * coder ids names coders in failure texts, decides which are supported and maps filters to their
 * parameters. folder_cost estimates the memory a folder's chain takes.
 */
#include "archive/seven_zip_chain.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "archive/bzip2_blocks.hpp"
#include "archive/deflate64.hpp"
#include "archive/seven_zip_ppmd.hpp"

namespace launcher_lib::archive::formats::sevenz {

namespace {

// `ours` marks the ids known_coder accepts; the others only lend a name to the refusal text.
struct Known {
  std::string id;
  const char* name;
  bool ours;
};

// Built once, on first use. Several names appear twice (BCJ, PPC, IA64, ARM, ARMT, SPARC) under a
// one-byte and a longer id, and filter_of matches by name, so both ids give the same filter.
const std::vector<Known>& coders() {
  static const std::vector<Known> table = {
      {copy_id, "Copy", true},
      {std::string("\x03", 1), "Delta", true},
      {std::string("\x04", 1), "BCJ", true},
      {std::string("\x05", 1), "PPC", true},
      {std::string("\x06", 1), "IA64", true},
      {std::string("\x07", 1), "ARM", true},
      {std::string("\x08", 1), "ARMT", true},
      {std::string("\x09", 1), "SPARC", true},
      {std::string("\x0A", 1), "ARM64", true},
      {std::string("\x0B", 1), "RISCV", true},
      {std::string("\x02\x03\x02", 3), "Swap2", true},
      {std::string("\x02\x03\x04", 3), "Swap4", true},
      {lzma2_id, "LZMA2", true},
      {lzma_id, "LZMA", true},
      {bcj_id, "BCJ", true},
      {bcj2_id, "BCJ2", true},
      {std::string("\x03\x03\x02\x05", 4), "PPC", true},
      {std::string("\x03\x03\x04\x01", 4), "IA64", true},
      {std::string("\x03\x03\x05\x01", 4), "ARM", true},
      {std::string("\x03\x03\x07\x01", 4), "ARMT", true},
      {std::string("\x03\x03\x08\x05", 4), "SPARC", true},
      {ppmd_id, "PPMd", true},
      {deflate_id, "Deflate", true},
      {deflate64_id, "Deflate64", true},
      {bzip2_id, "BZip2", true},
      {aes_id, "7zAES", true},
      {std::string("\x04\x01\x0E", 3), "LZMA (ZIP)", false},
      {std::string("\x04\x01\x62", 3), "PPMd (ZIP)", false},
      {std::string("\x04\x01\x61", 3), "WavPack", false},
      {std::string("\x04\x01\x60", 3), "JPEG", false},
      {std::string("\x04\x03\x01", 3), "RAR 1.5", false},
      {std::string("\x04\x03\x02", 3), "RAR 2", false},
      {std::string("\x04\x03\x03", 3), "RAR 3", false},
      {std::string("\x04\x03\x05", 3), "RAR 5", false},
      {std::string("\x04\xF7\x11\x01", 4), "Zstandard", false},
      {std::string("\x04\xF7\x11\x02", 4), "Brotli", false},
      {std::string("\x04\xF7\x11\x04", 4), "LZ4", false},
      {std::string("\x04\xF7\x11\x05", 4), "LZ5", false},
      {std::string("\x04\xF7\x11\x06", 4), "Lizard", false},
  };
  return table;
}

// A linear search in which the first matching id wins; an id not in the table gives null.
const Known* find_coder(const std::string& id) {
  for (const auto& k : coders())
    if (k.id == id) return &k;
  return nullptr;
}

const std::string truncated = "Truncated 7-Zip file data";
const std::string corrupted = "Damaged 7-Zip archive";

// Reads up to four bytes little-endian, leaving the missing high bytes zero, so "\x00\x10" gives
// 0x1000.
std::uint32_t props_le32(const std::string& p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < p.size(); ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// ---- stages ------------------------------------------------------------------------------------

// A pack stream's bytes.
class PackStage : public ByteStage {
 public:
  PackStage(const Source& input, std::uint64_t start, std::uint64_t end) : input_(input), at_(start), end_(end) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    // Never reads past end_; at the end it returns 0, which the buffer above takes as input ended.
    // The stage keeps a reference to `input`, so the source must outlive it.
    auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - at_));
    if (k > 0 && !input_.read_exact(at_, out, k)) return std::unexpected(truncated);
    at_ += k;
    return k;
  }

 private:
  const Source& input_;
  std::uint64_t at_, end_;
};

// The input of a coder, buffered.
struct Pulled {
  std::unique_ptr<ByteStage> stage;
  // 128 KiB per coder input; folder_cost charges four of these per coder.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(128 << 10);
  std::size_t pos = 0, end = 0;
  bool done = false;
  // Refills the buffer when it is used up; false only on a failure (then `error`).
  bool fill(std::string& error) {
    // Nothing is read while unread bytes remain, so a refill never drops input. Once done, the
    // buffer stays empty.
    if (pos < end || done) return true;
    auto got = stage->read(buf.data(), buf.size());
    if (!got) {
      error = std::move(got.error());
      return false;
    }
    pos = 0;
    end = *got;
    // A zero-byte read ends the input: every later fill succeeds with left() at 0.
    if (end == 0) done = true;
    return true;
  }
  std::size_t left() const { return end - pos; }
};

// A coder with one input and an output of a declared size: `step` turns some input into some
// output, and says whether it moved at all; a turn that moves nothing with the input at its end
// is a damaged stream, never a spin.
class OneInput : public ByteStage {
 public:
  OneInput(std::unique_ptr<ByteStage> input, std::uint64_t size) : size_(size) { in_.stage = std::move(input); }
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    // Errors are sticky, so every read after a failure returns the same text.
    if (!error_.empty()) return std::unexpected(error_);
    // Output is capped at the declared size. Once made_ reaches it, read returns 0 without
    // touching input, so trailing input is ignored.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - made_));
    if (n == 0) return 0;
    for (;;) {
      if (!in_.fill(error_)) return std::unexpected(error_);
      std::size_t in_before = in_.left();
      std::size_t k = 0;
      bool ended = false;
      if (!step(out, n, k, ended)) {
        if (error_.empty()) error_ = corrupted;
        return std::unexpected(error_);
      }
      made_ += k;
      // Any output returns at once; a turn with none refills the input and tries again.
      if (k > 0) return k;
      // A coder stream that ends while made_ is still below the declared size is a truncation.
      if (ended) {
        error_ = truncated;  // ended before its declared size
        return std::unexpected(error_);
      }
      // This turn used no input and made no output with the input exhausted, so it is a
      // truncation; without this test the loop would spin forever.
      if (in_.left() == in_before && in_.done) {
        error_ = truncated;
        return std::unexpected(error_);
      }
    }
  }

 protected:
  // Decodes into out[0, n): `k` bytes made; `ended` when the coder's stream is over. False: damaged.
  virtual bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) = 0;
  Pulled in_;
  std::string error_;
  std::uint64_t size_, made_ = 0;
};

class CopyStage : public OneInput {
 public:
  using OneInput::OneInput;
  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) override {
    // Takes whatever the buffer holds. `ended` matters only when nothing was copied, that is, once
    // the input is exhausted short of the declared size.
    k = std::min(n, in_.left());
    std::memcpy(out, in_.buf.data() + in_.pos, k);
    in_.pos += k;
    ended = in_.done;
    return true;
  }
};

// A filter's output, held to its declared size: no more, and an early end is a failure.
class SizedStage : public ByteStage {
 public:
  SizedStage(std::unique_ptr<ByteStage> input, std::uint64_t size) : input_(std::move(input)), size_(size) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    // Unlike OneInput there is no progress loop: any zero from the filter before the declared size
    // is reached counts as truncation.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - made_));
    if (n == 0) return 0;
    auto got = input_->read(out, n);
    if (got && *got == 0) return std::unexpected(truncated);
    if (got) made_ += *got;
    return got;
  }

 private:
  std::unique_ptr<ByteStage> input_;
  std::uint64_t size_, made_ = 0;
};

// LZMA or LZMA2 by our own decoder. The size ends the stream: an LZMA end mark may follow, and an
// LZMA2 stream cut short of its end byte still ends there.
class LzmaStage : public OneInput {
 public:
  LzmaStage(std::unique_ptr<ByteStage> input, std::uint64_t size, const Coder& coder)
      : OneInput(std::move(input), size) {
    // A failed start leaves error_ set, so the first read returns it.
    auto started = start_lzma_coder(decoder_, coder, size);
    if (!started) error_ = std::move(started.error());
  }

  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) override {
    // in_.done tells the decoder that no more input follows. The copy below relies on the decoder
    // yielding at most `n` bytes.
    auto s = decoder_.decode(in_.buf.data() + in_.pos, in_.left(), in_.done, n);
    if (!s) return false;
    in_.pos += s->used;
    k = s->out.size();
    if (k > 0) std::memcpy(out, s->out.data(), k);
    ended = s->ended;
    return true;
  }

 private:
  LzmaDecoder decoder_;
};

// Several streams may follow each other (7-Zip's threads write them so); the decoder reads its
// input from the buffer.
class BZip2Stage : public OneInput {
 public:
  // The decoder pulls its input through pull(), which drains the same Pulled buffer OneInput
  // refills.
  BZip2Stage(std::unique_ptr<ByteStage> input, std::uint64_t size, ThreadShare* share)
      : OneInput(std::move(input), size), decoder_([this](void* out, std::size_t n) { return pull(out, n); }, share) {}
  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) override {
    if (pending_.empty()) {
      // Output comes in blocks. pending_ views the block the decoder returned and is used up
      // across reads before the next block is asked for.
      auto b = decoder_.next();
      if (!b) {
        // Memory failures take the shared out-of-memory text and input failures keep the decoder's
        // text. Other kinds leave error_ empty, so OneInput reports the corrupted text.
        if (b.error().kind == Bzip2Failure::Kind::memory) error_ = out_of_memory_text;
        else if (b.error().kind == Bzip2Failure::Kind::input) error_ = std::move(b.error().text);
        return false;
      }
      // No block means the streams are over; OneInput then reports truncation if the declared size
      // was not reached.
      if (!*b) {
        k = 0;
        ended = true;
        return true;
      }
      pending_ = **b;
    }
    k = std::min(n, pending_.size());
    std::memcpy(out, pending_.data(), k);
    pending_.remove_prefix(k);
    return true;
  }

 private:
  std::expected<std::size_t, std::string> pull(void* out, std::size_t n) {
    std::string error;
    // Returns 0 once the input is exhausted.
    if (!in_.fill(error)) return std::unexpected(std::move(error));
    n = std::min(n, in_.left());
    std::memcpy(out, in_.buf.data() + in_.pos, n);
    in_.pos += n;
    return n;
  }
  Bzip2Decoder decoder_;
  std::string_view pending_;
};

class DeflateStage : public OneInput {
 public:
  DeflateStage(std::unique_ptr<ByteStage> input, std::uint64_t size) : OneInput(std::move(input), size) {
    // Window bits of -15 select raw deflate without a zlib header. If init fails, open_ stays
    // false and every step reports a damaged stream.
    open_ = inflateInit2(&strm_, -15) == Z_OK;
  }
  ~DeflateStage() override {
    if (open_) inflateEnd(&strm_);
  }
  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) override {
    if (!open_) return false;
    strm_.next_in = in_.buf.data() + in_.pos;
    // The z_stream counts are uInt, so both input and output are capped at 1 GiB per call.
    strm_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.left(), 1u << 30));
    strm_.next_out = out;
    strm_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    uInt before = strm_.avail_in;
    int ret = inflate(&strm_, Z_NO_FLUSH);
    in_.pos += before - strm_.avail_in;
    // The output made is the part of the offered space that inflate filled.
    k = std::min<std::size_t>(n, 1u << 30) - strm_.avail_out;
    if (ret == Z_STREAM_END) {
      ended = true;
      return true;
    }
    // Z_BUF_ERROR, meaning no progress was possible, is accepted here. OneInput's progress test
    // then turns a stall at input end into truncation. Any other code counts as damage, and
    // Z_MEM_ERROR first records the out-of-memory text.
    if (ret == Z_MEM_ERROR) error_ = out_of_memory_text;
    return ret == Z_OK || ret == Z_BUF_ERROR;
  }

 private:
  z_stream strm_{};
  bool open_ = false;
};

class Deflate64Stage : public OneInput {
 public:
  Deflate64Stage(std::unique_ptr<ByteStage> input, std::uint64_t size) : OneInput(std::move(input), size) {
    // The decoder's input callback gives fewer than `n` bytes only when the input is exhausted. A
    // read failure returns error_, which stays set for OneInput.
    decoder_.start([this](void* out, std::size_t n) -> std::expected<std::size_t, std::string> {
      std::size_t given = 0;
      while (given < n) {
        if (!in_.fill(error_)) return std::unexpected(error_);
        if (in_.left() == 0) break;
        std::size_t c = std::min(n - given, in_.left());
        std::memcpy(static_cast<std::uint8_t*>(out) + given, in_.buf.data() + in_.pos, c);
        in_.pos += c;
        given += c;
      }
      return given;
    });
  }
  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool& ended) override {
    if (block_.empty()) {
      auto got = decoder_.next();
      if (!got) {
        error_ = std::move(got.error());
        return false;
      }
      if (!*got) {
        ended = true;
        return true;
      }
      block_ = **got;
    }
    k = std::min(n, block_.size());
    std::memcpy(out, block_.data(), k);
    block_.remove_prefix(k);
    return true;
  }

 private:
  Deflate64Decoder decoder_;
  std::string_view block_;
};

class PpmdStage : public OneInput {
 public:
  PpmdStage(std::unique_ptr<ByteStage> input, std::uint64_t size, const SevenZipPpmdProps& props)
      : OneInput(std::move(input), size), props_(props) {}
  // `ended` is never set: output comes in chunks of up to 64 KiB until OneInput's size cap stops
  // the calls.
  bool step(std::uint8_t* out, std::size_t n, std::size_t& k, bool&) override {
    // Returns -1 on a read failure, with the text left in error_.
    auto input = [this](unsigned char* to, std::size_t want) -> std::ptrdiff_t {
      std::size_t given = 0;
      while (given < want) {
        if (!in_.fill(error_)) return -1;
        if (in_.left() == 0) break;
        std::size_t c = std::min(want - given, in_.left());
        std::memcpy(to + given, in_.buf.data() + in_.pos, c);
        in_.pos += c;
        given += c;
      }
      return static_cast<std::ptrdiff_t>(given);
    };
    // Starting on the first step rather than in the constructor lets a failed start reach OneInput
    // as a damaged stream.
    if (!started_) {
      started_ = true;
      if (!ppmd_.start(props_, input)) return false;
    }
    k = std::min<std::size_t>(n, 64 << 10);
    return ppmd_.decode(out, k);
  }

 private:
  SevenZipPpmdProps props_;
  SevenZipPpmd ppmd_;
  bool started_ = false;
};

// BCJ2: the x86 program with its CALL and JMP targets taken out into streams of their own (big-
// endian, absolute), and a range-coded stream of bits that says which E8, E9 and 0F 8x bytes of
// the program were followed by a target.
class Bcj2Stage : public ByteStage {
 public:
  // Input 0 is the program, 1 the CALL targets, 2 the other jump targets and 3 the range-coded
  // bits, as the byte() calls below use them. Every probability starts at 1024, half of 2048.
  Bcj2Stage(std::vector<std::unique_ptr<ByteStage>> inputs, std::uint64_t size) : size_(size) {
    for (std::size_t i = 0; i < 4; ++i) in_[i].stage = std::move(inputs[i]);
    std::fill(std::begin(probs_), std::end(probs_), 1024);
  }

  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    if (!error_.empty()) return std::unexpected(error_);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - made_));
    if (n == 0) return 0;
    if (!started_) {
      started_ = true;
      // The range coder starts with five bytes of input 3.
      for (int i = 0; i < 5; ++i) {
        int b = byte(3);
        if (b < 0) return std::unexpected(error_);
        code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
      }
    }
    std::size_t k = 0;
    while (k < n) {
      // A target still owed from an earlier call goes out first, low byte first: pending_ 4 shifts
      // by 0, and pending_ 1 shifts by 24.
      if (pending_ > 0) {
        out[k++] = static_cast<std::uint8_t>(target_ >> (8 * (4 - pending_)));
        --pending_;
        continue;
      }
      int c = byte(0);
      // byte() always sets error_ when it fails, so a program that runs out before the declared
      // size ends the read as truncated.
      if (c < 0) break;
      auto b = static_cast<std::uint8_t>(c);
      out[k++] = b;
      // E8 (CALL), E9 (JMP), and 0F followed by 80-8F may carry a target; the mask 0xFE covers
      // both E8 and E9.
      bool jump = (b & 0xFE) == 0xE8 || (prev_ == 0x0F && (b & 0xF0) == 0x80);
      // The last byte of the declared output never carries a target, so no bit is decoded for it.
      if (!jump || made_ + k == size_) {
        prev_ = b;
        continue;
      }
      // An E8 uses one of 256 probabilities chosen by the previous byte, an E9 uses slot 256 and
      // the 0F 8x form slot 257.
      std::uint16_t& p = probs_[b == 0xE8 ? prev_ : b == 0xE9 ? 256 : 257];
      int bit = decode_bit(p);
      if (bit < 0) break;
      if (bit == 0) {
        prev_ = b;
        continue;
      }
      // The four target bytes are read big-endian, from input 1 after E8 and input 2 otherwise.
      std::uint32_t src = 0;
      for (int i = 0; i < 4; ++i) {
        int x = byte(b == 0xE8 ? 1 : 2);
        if (x < 0) break;
        src = (src << 8) | static_cast<std::uint32_t>(x);
      }
      if (!error_.empty()) break;
      // The absolute target becomes relative to the end of the 4-byte field. If the opcode sits at
      // offset 0xFF, made_ + k is 0x100, and absolute 0x1000 becomes 0x1000 - 0x104 = 0xEFC.
      target_ = src - static_cast<std::uint32_t>(made_ + k + 4);
      pending_ = 4;
      // prev_ takes the field's last written byte, its top byte, so a 0F test on the next byte
      // sees it.
      prev_ = static_cast<std::uint8_t>(target_ >> 24);
    }
    // On a failure, the bytes of this call are not counted in made_, and the error is returned on
    // every later call.
    if (!error_.empty()) return std::unexpected(error_);
    made_ += k;
    return k;
  }

 private:
  // The next byte of input `i`; -1 with `error_` set when it has none.
  int byte(std::size_t i) {
    Pulled& in = in_[i];
    if (!in.fill(error_)) return -1;
    if (in.left() == 0) {
      error_ = truncated;
      return -1;
    }
    return in.buf[in.pos++];
  }
  int decode_bit(std::uint16_t& p) {
    // `bound` splits the range by p/2048. A 0 raises p by 1/32 of its gap to 2048, and a 1 lowers
    // it by p/32. With p 1024 and the initial range, bound is 0x1FFFFF × 1024 = 0x7FFFFC00.
    std::uint32_t bound = (range_ >> 11) * p;
    int bit;
    if (code_ < bound) {
      range_ = bound;
      p = static_cast<std::uint16_t>(p + ((2048 - p) >> 5));
      bit = 0;
    } else {
      range_ -= bound;
      code_ -= bound;
      p = static_cast<std::uint16_t>(p - (p >> 5));
      bit = 1;
    }
    // Normalizes by one byte of input 3 once the range drops below 2^24.
    if (range_ < (1u << 24)) {
      int b = byte(3);
      if (b < 0) return -1;
      range_ <<= 8;
      code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
    }
    return bit;
  }

  Pulled in_[4];
  std::uint16_t probs_[258];
  std::uint32_t range_ = 0xFFFFFFFF, code_ = 0, target_ = 0;
  int pending_ = 0;
  std::uint8_t prev_ = 0;
  bool started_ = false;
  std::uint64_t size_, made_ = 0;
  std::string error_;
};

// Builds the stage of out stream `out`, the folder's coders below it in turn.
struct Builder {
  const Folder& f;
  // Stages built here keep a reference to this source, so it must outlive the chain.
  const Source& input;
  const std::vector<std::uint64_t>& starts;
  std::uint64_t max_ppmd;
  ThreadShare* share;

  // A coder input is either a pack stream, read over [starts[k], starts[k+1]), or bound to another
  // coder's output, whose stage is built recursively.
  std::expected<std::unique_ptr<ByteStage>, std::string> in_stage(std::uint64_t in, std::size_t depth) {
    if (auto p = std::find(f.packed.begin(), f.packed.end(), in); p != f.packed.end()) {
      auto k = static_cast<std::size_t>(p - f.packed.begin());
      return std::make_unique<PackStage>(input, starts[k], starts[k + 1]);
    }
    auto bind = std::find_if(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.first == in; });
    if (bind == f.binds.end()) return std::unexpected(malformed);
    return out_stage(bind->second, depth + 1);
  }

  std::expected<std::unique_ptr<ByteStage>, std::string> out_stage(std::uint64_t out, std::size_t depth) {
    // Capping depth at the coder count makes a cycle of binds fail as malformed instead of
    // recursing forever.
    if (depth > f.coders.size() || out >= f.unpack_sizes.size()) return std::unexpected(malformed);
    std::size_t c = 0;
    // Finds the coder owning output `out` by summing output counts; with one output per coder,
    // output 2 belongs to coder 2.
    for (std::uint64_t o = 0; c < f.coders.size(); ++c) {
      if (out < o + f.coders[c].outs) break;
      o += f.coders[c].outs;
    }
    // Only coders with exactly one output can be built, since each stage delivers one stream.
    if (c >= f.coders.size() || f.coders[c].outs != 1) return std::unexpected(malformed);
    const Coder& coder = f.coders[c];
    std::uint64_t size = f.unpack_sizes[out];
    std::uint64_t first = f.first_in(c);
    if (coder.id == bcj2_id) {
      if (coder.ins != 4) return std::unexpected(malformed);
      std::vector<std::unique_ptr<ByteStage>> inputs;
      for (std::uint64_t i = 0; i < 4; ++i) {
        auto s = in_stage(first + i, depth);
        if (!s) return s;
        inputs.push_back(std::move(*s));
      }
      return std::make_unique<Bcj2Stage>(std::move(inputs), size);
    }
    if (coder.ins != 1) return std::unexpected(malformed);
    // Filters are tested before the coder ids, and their output is held to the declared size by
    // SizedStage.
    if (auto params = filter_of(coder)) {
      auto source = in_stage(first, depth);
      if (!source) return source;
      return std::make_unique<SizedStage>(filter_stage(*params, std::move(*source)), size);
    }
    auto source = in_stage(first, depth);
    if (!source) return source;
    if (coder.id == copy_id) return std::make_unique<CopyStage>(std::move(*source), size);
    if (coder.id == lzma_id || coder.id == lzma2_id)
      return std::make_unique<LzmaStage>(std::move(*source), size, coder);
    if (coder.id == bzip2_id) return std::make_unique<BZip2Stage>(std::move(*source), size, share);
    if (coder.id == deflate_id) return std::make_unique<DeflateStage>(std::move(*source), size);
    if (coder.id == deflate64_id) return std::make_unique<Deflate64Stage>(std::move(*source), size);
    if (coder.id == ppmd_id) {
      auto props = seven_zip_ppmd_props(coder.props, max_ppmd);
      if (!props) return std::unexpected("Unsupported 7-Zip PPMd model size or order");
      return std::make_unique<PpmdStage>(std::move(*source), size, *props);
    }
    // Any other id ends the build with the unsupported-method text naming the coder.
    return std::unexpected(unsupported_method_text(coder_name(coder.id)));
  }
};

}  // namespace

// LZMA2 props must be one dictionary byte, and LZMA props five bytes. Bad sizes or values give the
// unsupported-properties text. A failed start maps memory to the out-of-memory text and anything
// else to the corrupted text.
std::expected<void, std::string> start_lzma_coder(LzmaDecoder& decoder, const Coder& coder, std::uint64_t size) {
  const auto* props = reinterpret_cast<const unsigned char*>(coder.props.data());
  std::expected<void, LzmaFailure> started;
  if (coder.id == lzma2_id) {
    auto dictionary = coder.props.size() == 1 ? lzma2_dictionary_size(props[0]) : std::nullopt;
    if (!dictionary) return std::unexpected("Unsupported LZMA properties");
    started = decoder.start_lzma2(*dictionary, size);
  } else {
    auto p = coder.props.size() == 5 ? lzma_properties(props) : std::nullopt;
    if (!p) return std::unexpected("Unsupported LZMA properties");
    started = decoder.start_lzma(*p, size);
  }
  if (!started) return std::unexpected(started.error() == LzmaFailure::memory ? out_of_memory_text : corrupted);
  return {};
}

// The hex digits of the id, plus the table's name when listed: "\x04\x01\x61" gives "7z coder
// 0x040161 (WavPack)". An empty id prints as 00.
std::string coder_name(const std::string& id) {
  std::string hex;
  for (unsigned char c : id) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  std::string text = "7z coder 0x" + (hex.empty() ? std::string("00") : hex);
  if (const Known* k = find_coder(id)) text += std::string(" (") + k->name + ")";
  return text;
}

// Ids missing from the table and ids listed with `ours` false both count as unknown.
bool known_coder(const std::string& id) {
  const Known* k = find_coder(id);
  return k && k->ours;
}

std::optional<FilterParams> filter_of(const Coder& coder) {
  const Known* k = find_coder(coder.id);
  if (!k || !k->ours) return std::nullopt;
  // Matched by table name, so both ids of the same filter share a kind.
  static const std::vector<std::pair<std::string_view, BranchKind>> kinds = {
      {"BCJ", BranchKind::x86},     {"PPC", BranchKind::powerpc},   {"IA64", BranchKind::ia64},
      {"ARM", BranchKind::arm},     {"ARMT", BranchKind::armthumb}, {"SPARC", BranchKind::sparc},
      {"ARM64", BranchKind::arm64}, {"RISCV", BranchKind::riscv},   {"Delta", BranchKind::delta},
      {"Swap2", BranchKind::swap2}, {"Swap4", BranchKind::swap4},
  };
  for (const auto& [name, kind] : kinds) {
    if (name != k->name) continue;
    FilterParams params;
    params.kind = kind;
    if (kind == BranchKind::delta) {
      // The delta distance is the props byte plus one (1 to 256), or 1 without props; byte 3 gives
      // 4.
      params.distance = coder.props.empty() ? 1u : static_cast<unsigned char>(coder.props[0]) + 1u;
    } else if (coder.props.size() == 4) {
      // A start offset is taken only from exactly four props bytes; otherwise `start` keeps its
      // default.
      params.start = props_le32(coder.props);
    }
    return params;
  }
  return std::nullopt;
}

std::optional<std::string> unknown_coder(const Folder& f) {
  for (const auto& c : f.coders)
    if (!known_coder(c.id)) return unsupported_method_text(coder_name(c.id));
  return std::nullopt;
}

// Each coder is charged 512 KiB for buffers plus its own state. An LZMA dictionary is charged no
// more than the output size and no less than 4096, plus 64 KiB. LZMA2 byte 20 gives 2 << 21, or 4
// MiB, so a 1 MiB output costs 1 MiB + 64 KiB beyond the buffers. A byte of 40 or more counts as
// 0xFFFFFFFF.
std::uint64_t folder_cost(const Folder& f, std::uint64_t out_size) {
  std::uint64_t cost = 0;
  for (std::size_t c = 0; c < f.coders.size(); ++c) {
    const Coder& coder = f.coders[c];
    std::uint64_t size =
        std::min(out_size, f.unpack_sizes.size() > f.first_out(c) ? f.unpack_sizes[f.first_out(c)] : out_size);
    cost += 4 * (128 << 10);  // its buffers
    if (coder.id == lzma_id || coder.id == lzma2_id) {
      std::uint64_t dictionary = coder.id == lzma2_id
                                     ? (coder.props.empty() || static_cast<unsigned char>(coder.props[0]) >= 40
                                            ? 0xFFFFFFFFull
                                            : std::uint64_t{2u | (static_cast<unsigned char>(coder.props[0]) & 1u)}
                                                  << (static_cast<unsigned char>(coder.props[0]) / 2 + 11))
                                     : props_le32(coder.props.size() >= 5 ? coder.props.substr(1) : std::string());
      cost += std::clamp<std::uint64_t>(size, 4096, std::max<std::uint64_t>(dictionary, 4096)) + (64 << 10);
    } else if (coder.id == ppmd_id) {
      // Priced without a model cap, so the cost is counted even for props the build would refuse.
      if (auto props = seven_zip_ppmd_props(coder.props, UINT64_MAX)) cost += seven_zip_ppmd_memory(*props, size);
    } else if (coder.id == bzip2_id) {
      cost += 4 << 20;
    } else if (coder.id == deflate_id || coder.id == deflate64_id) {
      cost += 128 << 10;
    }
  }
  return cost;
}

std::expected<std::unique_ptr<ByteStage>, std::string> folder_stage(const Folder& f, const Source& input,
                                                                    const std::vector<std::uint64_t>& starts,
                                                                    std::uint64_t max_ppmd, ThreadShare* share) {
  auto main = f.main_out();
  // `starts` must hold each pack stream's start plus one final end, since in_stage reads starts[k
  // + 1].
  if (!main || starts.size() != f.packed.size() + 1) return std::unexpected(malformed);
  Builder b{f, input, starts, max_ppmd, share};
  return b.out_stage(*main, 0);
}

}  // namespace launcher_lib::archive::formats::sevenz
