// A whole BZip2 stream decoded in memory by the block decoder, for the tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "archive/bzip2_blocks.hpp"

namespace zova_test {

// The decoded stream on `threads` threads (1: sequential), its input handed over `step` bytes at
// a time, with `false_marks` taken as marks; a failure is its kind, `input` once more than `limit`
// bytes came out.
inline std::expected<std::string, launcher_lib::archive::formats::Bzip2Failure::Kind> decode_bzip2(
    const std::string& packed, unsigned threads, std::size_t step, const std::vector<std::uint64_t>& false_marks = {},
    std::size_t limit = std::size_t{1} << 30) {
  launcher_lib::archive::ThreadShare share(threads, std::uint64_t{64} << 20);
  std::size_t at = 0;
  launcher_lib::archive::formats::Bzip2Decoder d(
      [&](void* out, std::size_t n) -> std::expected<std::size_t, std::string> {
        n = std::min({n, step, packed.size() - at});
        std::memcpy(out, packed.data() + at, n);
        at += n;
        return n;
      },
      &share);
  for (auto bit : false_marks) d.add_false_mark(bit);
  std::string out;
  for (;;) {
    auto b = d.next();
    if (!b) return std::unexpected(b.error().kind);
    if (!*b) return out;
    out += **b;
    if (out.size() > limit) return std::unexpected(launcher_lib::archive::formats::Bzip2Failure::Kind::input);
  }
}

}  // namespace zova_test
