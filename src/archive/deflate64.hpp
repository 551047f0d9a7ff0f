// Our own decoder of Deflate64 streams (ZIP method 9, the 7z coder 04 01 09): Deflate with a
// 64 KiB window, length code 285 taking 16 extra bits over a base of 3, and distance codes 30 and
// 31 (14 extra bits each). It reads plain Deflate streams too (32 KiB window, length 285 meaning
// 258, no distance codes above 29). Huffman codes are decoded through tables (10 bits at once,
// longer codes through a second table).
//
// Use: `start` with a reader of the packed bytes, then `next` until it answers none (the stream's
// last block has ended) or a failure. Every turn of the decoding loop consumes packed bits or
// fails: a stream that runs past its packed bytes fails as damaged, so no input makes it spin.
// Packed bytes after the stream's end are left unread in the decoder's buffer (`trailing`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::archive::formats {

// Reads up to `n` further packed bytes into `out`; 0 at the end of the packed data. (The same
// reader as the RAR 5 decoder's.)
using PackedReader = std::function<std::expected<std::size_t, std::string>(void* out, std::size_t n)>;

class Deflate64Decoder {
 public:
  enum class Variant { deflate, deflate64 };

  explicit Deflate64Decoder(Variant variant = Variant::deflate64);
  ~Deflate64Decoder();
  Deflate64Decoder(const Deflate64Decoder&) = delete;
  Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

  // Starts a new stream read through `input` (any earlier stream is forgotten).
  void start(PackedReader input);
  // The next block of the stream's unpacked data (at most 256 KiB, at least 1 byte), none once
  // the stream's last block has ended; valid until the next call. A failure is a reader text
  // ("The archive is damaged or incomplete." for a damaged or cut stream, else the input's own
  // text); after one, only `start` goes on.
  std::expected<std::optional<std::string_view>, std::string> next();
  // Unpacked bytes handed out so far in this stream.
  std::uint64_t produced() const;
  // Packed bytes read from the input but not used by the stream (known once it has ended).
  std::size_t trailing() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace launcher_lib::archive::formats
