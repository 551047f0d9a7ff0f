// libFuzzer target over the RAR 5 LZ decoder, in memory. Byte 0: bits 0-2 pick the dictionary
// (128 KiB, 256 KiB, 1 MiB, 4 MiB, 8 MiB, 16 MiB, 64 MiB, 256 MiB); with bit 3, bytes 1-2 give the
// packed length of a first member and the rest is a second, solid member going on with its
// stream (without it, bytes 1-2 are unused). What a member's packed bytes can reach is cut to
// 12 MiB in all, so that windows of 8 MiB hold a pending filter of the largest length (4 MiB)
// past them; the output is read up to 16 MiB, so a member past that fails as it would in the
// driver. One unpacker serves every single member, as the driver keeps one per stream, so that
// the sanitizers' allocator does not map a new window each time; a solid pair gets one of its
// own, sized by its first member, so that the second one grows the window as in the driver.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "archive/rar5_unpack.hpp"

namespace {

namespace f = launcher_lib::archive::formats;

constexpr std::uint64_t max_reach = 12ULL << 20;
constexpr std::uint64_t max_output = 16ULL << 20;

f::PackedReader reader_of(std::string_view packed) {
  return [packed](void* out, std::size_t n) mutable -> std::expected<std::size_t, std::string> {
    n = std::min(n, packed.size());
    std::memcpy(out, packed.data(), n);
    packed.remove_prefix(n);
    return n;
  };
}

// Decodes one member; false once it failed.
bool member(f::Rar5Unpacker& u, std::string_view packed, bool solid, std::uint64_t dictionary, std::uint64_t reach,
            std::uint64_t& budget) {
  if (!u.start(reader_of(packed), solid, dictionary, reach)) return false;
  for (;;) {
    auto b = u.next();
    if (!b) return false;
    if (!*b) return true;
    if ((*b)->size() > budget) return false;
    budget -= (*b)->size();
    if (!(*b)->empty()) {
      volatile char sink = (*b)->front() ^ (*b)->back();
      (void)sink;
    }
  }
}

std::uint64_t reach_of(std::string_view packed, std::uint64_t cut) {
  return std::min(f::rar5_reach(packed.size()), cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::uint64_t dictionaries[] = {1 << 17, 1 << 18,  1 << 20,  4 << 20,
                                               8 << 20, 16 << 20, 64 << 20, f::rar5_max_dictionary};
  std::uint64_t dictionary = dictionaries[data[0] & 7];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::uint64_t budget = max_output;
  if (data[0] & 8) {
    f::Rar5Unpacker u;
    std::size_t first = std::min<std::size_t>(data[1] | (data[2] << 8), rest.size());
    std::string_view a = rest.substr(0, first), b = rest.substr(first);
    std::uint64_t reach_a = reach_of(a, max_reach / 3);
    std::uint64_t reach_b = reach_a + reach_of(b, max_reach - reach_a);
    if (member(u, a, false, dictionary, reach_a, budget)) member(u, b, true, dictionary, reach_b, budget);
  } else {
    static f::Rar5Unpacker u;
    member(u, rest, false, dictionary, reach_of(rest, max_reach), budget);
  }
  return 0;
}
