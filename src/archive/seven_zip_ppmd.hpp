// PPMd streams of 7z folders: the variant H model that RAR uses too (archive/ppmd.hpp), under
// 7-Zip's own range coder (a 32-bit code measured against the range, as in LZMA, not RAR's
// carry-less coder). A stream has no end mark of its own: the folder's size ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace launcher_lib::archive::formats {

struct SevenZipPpmdProps {
  int order = 0;             // 2 to 64
  std::uint32_t memory = 0;  // the model's heap in bytes
};

// The coder's five property bytes: the order, then the memory (little-endian; at least 2 KiB).
// None when they are not such, or the memory is above `max_memory`.
std::optional<SevenZipPpmdProps> seven_zip_ppmd_props(std::string_view props, std::uint64_t max_memory);

// What decoding up to `out_size` bytes with these properties takes at most: the part of the
// model's heap that so many bytes can reach, and the decoder around it.
std::uint64_t seven_zip_ppmd_memory(const SevenZipPpmdProps& props, std::uint64_t out_size);

class SevenZipPpmd {
 public:
  // Puts up to `n` next bytes of the packed stream into `out` and answers how many: 0 at its end,
  // below 0 when it cannot be read.
  using Input = std::function<std::ptrdiff_t(unsigned char* out, std::size_t n)>;

  SevenZipPpmd();
  ~SevenZipPpmd();
  SevenZipPpmd(const SevenZipPpmd&) = delete;
  SevenZipPpmd& operator=(const SevenZipPpmd&) = delete;

  // Starts a stream from its first bytes. A heap of the same size as the last stream's is used
  // again as it is. False when the stream does not start as a PPMd stream of 7z does, its input
  // cannot be read, or the memory cannot be had.
  bool start(const SevenZipPpmdProps& props, Input input);
  // The next `n` bytes of the stream. False when the stream is damaged, its packed bytes end
  // before them or cannot be read; the stream is then done with.
  bool decode(unsigned char* out, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace launcher_lib::archive::formats
