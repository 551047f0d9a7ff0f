// BZip2 streams decoded block by block on several threads. A stream is a header ("BZh" and the
// block size), blocks that each start with a 48-bit mark at any bit offset followed by the block's
// CRC, and an end mark followed by the combined CRC of its blocks; streams may follow each other.
// The packed bytes are read ahead in bounded steps and scanned for the marks at every bit offset;
// each stretch between two marks is decoded by libbz2 as a one-block stream of its own, on a
// spare thread of the extraction or on the calling thread, and handed out in order. A mark may
// occur by chance inside a block's bits: a stretch that fails to decode (or to match its CRC)
// once its bits ran out is joined with the next one and decoded again (up to 64 times a block:
// marks occur by chance about once in 2^48 bits). Only a failure in a block's own bits ends the
// stream, as it ends libbz2's sequential decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extraction.hpp"

namespace launcher_lib::archive::formats {

using PackedReader = std::function<std::expected<std::size_t, std::string>(void* out, std::size_t n)>;

// Why a BZip2 stream could not be decoded: its data, the memory, or the packed input (its text).
struct Bzip2Failure {
  enum class Kind { damaged, memory, input } kind = Kind::damaged;
  std::string text;  // the input's text
};

// Where one BZip2 stream may be cut: the bit offsets of the marks found in `bytes` (block marks and
// end marks), in order. Exposed for the tests.
struct Bzip2Mark {
  std::uint64_t bit = 0;
  bool end = false;  // the end mark rather than a block's
};
std::vector<Bzip2Mark> bzip2_marks(std::string_view bytes);

class Bzip2Decoder {
 public:
  struct State;
  // Sequential (libbz2 over the whole stream, on the calling thread) without `share` or with one
  // thread; else block by block, borrowing the share's spare threads, each with its memory per
  // thread charged to the share, and holding no more decoded blocks ahead than those charges.
  explicit Bzip2Decoder(PackedReader input, ThreadShare* share = nullptr);
  // What the decoder takes on the calling thread (its helpers charge their own).
  static std::uint64_t memory(const ThreadShare* share);
  ~Bzip2Decoder();
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  // The next decoded bytes (valid until the next call), none once the last stream has ended and
  // its CRCs hold. Bytes after a stream that are not another stream's header are not read.
  std::expected<std::optional<std::string_view>, Bzip2Failure> next();

  // For the tests: a mark that is none, taken as one wherever the scan finds it (a false cut).
  void add_false_mark(std::uint64_t bit);

 private:
  std::unique_ptr<State> s_;
};

}  // namespace launcher_lib::archive::formats
