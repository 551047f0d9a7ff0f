// Our own decoder of RAR 5 compressed member data: the LZ stream (Huffman tables per block, four
// repeated distances, the last length), its filters (E8, E8E9, ARM, DELTA) and solid streams,
// where a member goes on with the window, tables and distances of the one before.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::archive::formats {

// The largest dictionary we decode; larger ones are refused with `rar5_dictionary_text`.
inline constexpr std::uint64_t rar5_max_dictionary = 256ULL * 1024 * 1024;
inline constexpr const char* rar5_dictionary_text = "Declared dictionary size is not supported.";
inline constexpr const char* rar5_version_text = "Unsupported RAR 5 compression version.";

// A file header's compression information field.
struct Rar5Method {
  unsigned version = 0;  // 0: RAR 5.0; later versions are not read
  bool solid = false;    // goes on with the previous member's stream
  unsigned method = 0;   // 0: stored, 1..5: compressed
  std::uint64_t dictionary = 0;
};
Rar5Method rar5_method(std::uint64_t compression_info);

// The most unpacked bytes a compressed stream of `packed` bytes can give (a match of the longest
// length for every bit).
std::uint64_t rar5_reach(std::uint64_t packed);

// Reads up to `n` further packed bytes of the member into `out`; 0 at the end of its data.
using PackedReader = std::function<std::expected<std::size_t, std::string>(void* out, std::size_t n)>;

class Rar5Unpacker {
 public:
  Rar5Unpacker();
  ~Rar5Unpacker();
  Rar5Unpacker(const Rar5Unpacker&) = delete;
  Rar5Unpacker& operator=(const Rar5Unpacker&) = delete;

  // Starts a member's compressed data. `reach` is what the stream can give from its last
  // non-solid start up to the end of this member (the declared sizes); the window is made as
  // large as the smaller of that and `dictionary`, never larger. A solid member keeps the
  // window (grown when its reach asks for more), the tables and the distances; any other starts
  // afresh. A dictionary above `rar5_max_dictionary` is refused.
  std::expected<void, std::string> start(PackedReader input, bool solid, std::uint64_t dictionary, std::uint64_t reach);
  // The next block of the member's unpacked data, none at its end; valid until the next call.
  // Failures are reader texts; after one, only `start` of a non-solid member goes on.
  std::expected<std::optional<std::string_view>, std::string> next();

  // Bytes held for the window now.
  std::uint64_t window_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace launcher_lib::archive::formats
