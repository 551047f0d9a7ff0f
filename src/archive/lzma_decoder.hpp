// Our own decoder of LZMA streams and of LZMA2's chunks around them.
//
// LZMA: a range coder over adaptive bit probabilities decodes literals (by the previous byte's
// high `lc` bits and the position's low `lp` bits, against the byte at the last distance after a
// match), matches and repeats of the last four distances (lengths by the position's low `pb`
// bits); the decoded bytes go straight into the dictionary, one flat circular buffer, and are
// handed out as views into it. A stream ends at its known unpacked size or at its end mark.
// LZMA2: chunks of LZMA data (each with its own range coder, optionally resetting the state, the
// properties or the dictionary) and of stored data, ended by a zero control byte.
//
// Use: `start_lzma` or `start_lzma2`, then `decode` with the packed bytes in pieces of any size.
// Every call consumes input or produces output, or fails; a call that can do neither (no
// input given before the input's end, or no room asked for) answers nothing done, so a caller
// that gives input and asks for room always moves on. Damaged data fails as `damaged`; nothing is
// read or written outside the caller's input and the decoder's own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

namespace launcher_lib::archive::formats {

struct LzmaProperties {
  unsigned lc = 3, lp = 0, pb = 2;
  std::uint32_t dictionary = 1 << 23;
};

// The five property bytes of an LZMA stream (the lc/lp/pb byte, then the dictionary size, little
// endian); none when the first byte is out of range.
std::optional<LzmaProperties> lzma_properties(const unsigned char* bytes);
// The dictionary size of LZMA2's property byte; none above 40.
std::optional<std::uint32_t> lzma2_dictionary_size(unsigned char byte);

enum class LzmaFailure {
  damaged,  // the data is not a valid stream (or ends too early)
  memory,   // the dictionary could not be allocated
};

class LzmaDecoder {
 public:
  struct Step {
    std::size_t used = 0;                // packed bytes consumed from the input given
    std::span<const unsigned char> out;  // bytes decoded, valid until the next call
    bool ended = false;                  // the stream has ended (its size, end mark or end chunk)
  };

  LzmaDecoder();
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // A new LZMA stream. With `size` it ends there (an end mark may follow and is left unread; a
  // mark before it fails as damaged); without, at its end mark. The dictionary is never made
  // larger than the known size.
  std::expected<void, LzmaFailure> start_lzma(const LzmaProperties& props, std::optional<std::uint64_t> size);
  // A new LZMA2 stream with the dictionary size of its property byte, of `size` unpacked bytes
  // when known (its end chunk then may be missing at that size).
  std::expected<void, LzmaFailure> start_lzma2(std::uint32_t dictionary, std::optional<std::uint64_t> size);

  // Decodes from `in[0, n)` (with `input_end`: no further bytes follow) at most `room` bytes.
  std::expected<Step, LzmaFailure> decode(const unsigned char* in, std::size_t n, bool input_end, std::size_t room);

  // Unpacked bytes produced so far in this stream.
  std::uint64_t produced() const;

  // What a decoder started by `start_lzma(props, size)` allocates: its dictionary (never larger
  // than the known size) and its probabilities.
  static std::uint64_t memory(const LzmaProperties& props, std::optional<std::uint64_t> size);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace launcher_lib::archive::formats
