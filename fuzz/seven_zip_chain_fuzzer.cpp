// libFuzzer target over our own 7z folder decoding: a folder of up to four coders in a line (the
// first may be BCJ2, its call, jump and range streams then packed apart), decoded through the
// chain of stages, read in uneven steps. An input is: the coder count, one byte per coder
// choosing it from the table below (with its property bytes where it has them), three bytes of
// declared size, then the packed streams (BCJ2's three extra streams first, each after two bytes
// of length). Property: no crash, no read or write outside memory, every read gives bytes, ends
// or fails, and no more than the declared size comes out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/seven_zip_chain.hpp"

namespace {

namespace f = launcher_lib::archive::formats;
namespace sz = launcher_lib::archive::formats::sevenz;

struct Choice {
  std::string id;
  int props;  // property bytes taken from the input (-1: LZMA's five, the dictionary cut)
};

const std::vector<Choice>& choices() {
  static const std::vector<Choice> table = {
      {sz::copy_id, 0},
      {sz::lzma_id, -1},
      {sz::lzma2_id, 1},
      {sz::bzip2_id, 0},
      {sz::deflate_id, 0},
      {sz::deflate64_id, 0},
      {sz::ppmd_id, -2},
      {sz::bcj_id, 0},
      {std::string("\x03\x03\x02\x05", 4), 0},  // PPC
      {std::string("\x03\x03\x04\x01", 4), 0},  // IA64
      {std::string("\x03\x03\x05\x01", 4), 0},  // ARM
      {std::string("\x03\x03\x07\x01", 4), 0},  // ARMT
      {std::string("\x03\x03\x08\x05", 4), 0},  // SPARC
      {std::string("\x0A", 1), 0},              // ARM64
      {std::string("\x0B", 1), 4},              // RISCV, with a start
      {std::string("\x03", 1), 1},              // Delta
      {std::string("\x02\x03\x02", 3), 0},      // Swap2
      {std::string("\x02\x03\x04", 3), 0},      // Swap4
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> const std::uint8_t* {
    if (size - at < n) return nullptr;
    const std::uint8_t* p = data + at;
    at += n;
    return p;
  };
  const std::uint8_t* head = take(1);
  if (!head) return 0;
  std::size_t count = 1 + head[0] % 4;
  bool bcj2 = head[0] & 0x80;
  sz::Folder folder;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* pick = take(1);
    if (!pick) return 0;
    if (i == 0 && bcj2) {
      folder.coders.push_back({sz::bcj2_id, 4, 1, {}});
      continue;
    }
    const Choice& c = choices()[pick[0] % choices().size()];
    sz::Coder coder{c.id, 1, 1, {}};
    if (c.props == -1) {
      const std::uint8_t* p = take(5);
      if (!p) return 0;
      coder.props.assign(reinterpret_cast<const char*>(p), 5);
      coder.props[3] = static_cast<char>(p[3] & 0x0F);  // at most 1 MiB of dictionary
      coder.props[4] = 0;
    } else if (c.props == -2) {
      const std::uint8_t* p = take(2);
      if (!p) return 0;
      // PPMd: the order, and 64 KiB to 1 MiB of model.
      std::uint32_t memory = (1u << 16) << (p[1] % 5);
      coder.props = std::string(1, static_cast<char>(p[0])) + std::string(4, '\0');
      for (int k = 0; k < 4; ++k) coder.props[1 + k] = static_cast<char>((memory >> (8 * k)) & 0xFF);
    } else if (c.props > 0) {
      const std::uint8_t* p = take(static_cast<std::size_t>(c.props));
      if (!p) return 0;
      coder.props.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(c.props));
      if (c.id == sz::lzma2_id) coder.props[0] = static_cast<char>(p[0] % 24);
    }
    folder.coders.push_back(std::move(coder));
  }
  const std::uint8_t* declared = take(3);
  if (!declared) return 0;
  std::uint64_t out_size = declared[0] | (declared[1] << 8) | ((declared[2] & 0x0F) << 16);
  // In indexes: coder i's first is i (BCJ2's four are 0-3, the others follow).
  std::uint64_t in = 0;
  std::vector<std::uint64_t> first_in;
  for (const auto& c : folder.coders) {
    first_in.push_back(in);
    in += c.ins;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) folder.binds.push_back({first_in[i], i + 1});
  // The packed streams, in the order of `folder.packed`, one after the other.
  std::vector<std::uint64_t> starts{0};
  std::string bytes;
  if (bcj2) {
    for (std::uint64_t k = 1; k < 4; ++k) {
      const std::uint8_t* len = take(2);
      if (!len) return 0;
      std::size_t n = std::min<std::size_t>(len[0] | (len[1] << 8), size - at);
      bytes.append(reinterpret_cast<const char*>(data + at), n);
      at += n;
      folder.packed.push_back(k);
      starts.push_back(bytes.size());
    }
  }
  folder.packed.push_back(count == 1 && bcj2 ? 0 : first_in.back());
  bytes.append(reinterpret_cast<const char*>(data + at), size - at);
  starts.push_back(bytes.size());
  folder.unpack_sizes.assign(count, out_size);
  f::Source source = f::memory_source(bytes);
  auto stage = sz::folder_stage(folder, source, starts, std::uint64_t{1} << 20);
  if (!stage) return 0;
  std::vector<std::uint8_t> out(70000);
  std::uint64_t total = 0;
  for (std::size_t turn = 0;; ++turn) {
    std::size_t want = 1 + (turn * 7919 + total) % out.size();
    auto got = (*stage)->read(out.data(), want);
    if (!got || *got == 0) break;
    if (*got > want) std::abort();
    total += *got;
    if (total > out_size) std::abort();
  }
  return 0;
}
