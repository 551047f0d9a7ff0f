// libFuzzer target over the RAR 5 LZ decoder, in memory. Byte 0: bits 0-1 pick the dictionary
// (128 KiB, 256 KiB, 1 MiB, 256 MiB); the window is
// kept small (what 512 KiB of output can reach), so that the sanitizers' allocator stays quick; with bit 2, bytes 1-2
// give the packed length of a first member and the rest is a second, solid member going on with its stream. Output is
// read up to 4 MiB, so a member past its reach fails as it would in the driver.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "archive/rar5_unpack.hpp"

namespace {

namespace f = launcher_lib::archive::formats;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::uint64_t dictionaries[] = {1 << 17, 1 << 18, 1 << 20, f::rar5_max_dictionary};
  std::uint64_t dictionary = dictionaries[data[0] & 3];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::uint64_t budget = 4ULL << 20;
  f::Rar5Unpacker u;
  if (data[0] & 4) {
    std::size_t first = std::min<std::size_t>(data[1] | (data[2] << 8), rest.size());
    std::string_view a = rest.substr(0, first), b = rest.substr(first);
    std::uint64_t reach_a = std::min<std::uint64_t>(f::rar5_reach(a.size()), 256 << 10);
    std::uint64_t reach_b = reach_a + std::min<std::uint64_t>(f::rar5_reach(b.size()), 512 << 10);
    if (member(u, a, false, dictionary, reach_a, budget)) member(u, b, true, dictionary, reach_b, budget);
  } else {
    member(u, rest, false, dictionary, std::min<std::uint64_t>(f::rar5_reach(rest.size()), 512 << 10), budget);
  }
  return 0;
}
