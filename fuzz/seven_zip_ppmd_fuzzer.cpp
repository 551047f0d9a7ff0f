// libFuzzer target over the 7z PPMd decoder alone. An input is five property bytes as a 7z coder
// stores them (order, memory; the memory is kept within 2 KiB-16 MiB), two bytes of output size in
// 2-byte steps, one byte of step size, then the packed stream. Property: no crash, no read or
// write outside the decoder's memory, and a damaged stream ends in a refusal.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/seven_zip_ppmd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = launcher_lib::archive::formats;
  if (size < 8) return 0;
  std::string props(reinterpret_cast<const char*>(data), 5);
  // Memory within 2 KiB-16 MiB keeps runs fast; the heap's bounds are the same for every size.
  // (Kept, not cut to its low bits: 7-Zip's usual 16 MiB would become a model that starts afresh
  // every few bytes.)
  std::uint32_t memory = std::uint32_t(data[1]) | (std::uint32_t(data[2]) << 8) | (std::uint32_t(data[3]) << 16) |
                         (std::uint32_t(data[4]) << 24);
  memory = std::clamp<std::uint32_t>(memory, 1u << 11, 1u << 24);
  for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<char>((memory >> (8 * i)) & 0xFF);
  const std::size_t out_size = (std::size_t(data[5]) | (std::size_t(data[6]) << 8)) * 2;
  const std::size_t step = 1 + data[7] * 257u;
  const std::uint8_t* packed = data + 8;
  const std::size_t packed_size = size - 8;

  auto p = f::seven_zip_ppmd_props(props, std::uint64_t{1} << 24);
  if (!p) return 0;
  static f::SevenZipPpmd decoder;  // kept between inputs, as a worker keeps it between pieces
  std::size_t at = 0;
  // The input comes in short, uneven reads.
  auto input = [&](unsigned char* out, std::size_t n) -> std::ptrdiff_t {
    n = std::min({n, packed_size - at, std::size_t{1} + at % 4099});
    std::memcpy(out, packed + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  if (!decoder.start(*p, input)) return 0;
  std::vector<unsigned char> out(step);
  for (std::size_t done = 0; done < out_size; done += step)
    if (!decoder.decode(out.data(), std::min(step, out_size - done))) break;
  return 0;
}
