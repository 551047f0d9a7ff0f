// libFuzzer target over the block-by-block BZip2 decoder, against libbz2's sequential decoding of
// the same stream. An input is two head bytes, then the packed stream:
//   [0] low 2 bits: 1 to 4 threads; bits 2-4: the input handed over 2^(2k+1) bytes at a time
//   [1] false marks to add (up to 7, bits 0-2), placed by the stream's first bytes
// Properties: no crash, no read or write out of bounds, every input ends (a time limit per input
// makes a spin a finding), and when either decoder gives a whole stream the other gives the same
// bytes. Decoding stops after 64 MiB of output (a small stream of runs can give far more).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bzip2_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  unsigned threads = 1 + (data[0] & 3);
  std::size_t step = std::size_t{1} << (2 * ((data[0] >> 2) & 7) + 1);
  const std::string packed(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::uint64_t> false_marks;
  for (unsigned i = 0; i < (data[1] & 7u) && !packed.empty(); ++i)
    false_marks.push_back(
        (static_cast<std::uint64_t>(static_cast<unsigned char>(packed[i % packed.size()])) * 7919 + i * 104729) %
        (8 * packed.size()));
  namespace f = launcher_lib::archive::formats;
  constexpr std::size_t limit = std::size_t{64} << 20;
  auto many = zova_test::decode_bzip2(packed, threads, step, false_marks, limit);
  if ((threads == 1 && false_marks.empty()) || (!many && many.error() == f::Bzip2Failure::Kind::input)) return 0;
  auto one = zova_test::decode_bzip2(packed, 1, step, {}, limit);
  if (!one && one.error() == f::Bzip2Failure::Kind::input) return 0;
  if (one.has_value() != many.has_value() || (one && *one != *many)) __builtin_trap();
  return 0;
}
