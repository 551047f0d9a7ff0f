// Seeds of the RAR 5 LZ fuzz target: streams of the tests' own encoder, with repeats, several
// blocks, each filter (short ones, and ones of 1 MiB + 1, 2 MiB and 4 MiB over long runs, which
// pack to a few KiB), and a solid pair (see rar5_unpack_fuzzer.cpp for the first three bytes).
#include <fstream>
#include <string>

#include "../tests/rar5_writer.hpp"

namespace rar5 = zova_test::rar5;

namespace {

// Dictionary choices of the target's byte 0, and its solid bit.
enum Head : unsigned char { kib256 = 1, mib1 = 2, mib4 = 3, mib8 = 4, mib256 = 7, solid = 8 };

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto save = [&](const std::string& name, unsigned char head, const std::string& first, const std::string& second) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << static_cast<char>(head) << static_cast<char>(first.size() & 0xFF) << static_cast<char>(first.size() >> 8)
        << first << second;
  };
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "level " + std::to_string(i % 97) + " of the game\n";
  std::string code;
  for (int i = 0; i < 8000; ++i) code += static_cast<char>(i % 5 == 0 ? 0xE8 : i % 7 == 3 ? 0xEB : i * 31);
  rar5::CompressOptions blocks;
  blocks.block_bytes = 3000;
  save("text", kib256, rar5::compress(text, 0, text.size(), blocks), "");
  for (unsigned type : {rar5::delta, rar5::e8, rar5::e8e9, rar5::arm}) {
    rar5::CompressOptions o;
    o.filters = {{type, 16, 6000, 2}};
    save("filter" + std::to_string(type), mib1, rar5::compress(code, 0, code.size(), o), "");
  }
  std::string both = text + text.substr(0, 5000) + code;
  save("solid", kib256 | solid, rar5::compress(both, 0, text.size()), rar5::compress(both, text.size(), both.size()));
  // A short first member under a large dictionary: the second one grows the window it made.
  save("solid-grow", mib8 | solid, rar5::compress(both, 0, 2000), rar5::compress(both, 2000, both.size()));

  // Long filters: code, a long run of text, code again, under one filter that starts a little in.
  constexpr std::uint32_t mib = 1 << 20;
  const unsigned char long_heads[] = {mib8, mib1, mib4, mib256};
  unsigned round = 0;
  for (std::uint32_t length : {mib + 1, 2 * mib, 4 * mib}) {
    ++round;  // each filter under another dictionary at each length
    std::string data = code;
    while (data.size() < length + 3000) data += text;
    data.resize(length + 3000 - code.size());
    data += code;
    for (unsigned type : {rar5::delta, rar5::e8, rar5::e8e9, rar5::arm}) {
      rar5::CompressOptions o;
      o.filters = {{type, 1000, length, type == rar5::delta ? 4u : 1u}};
      save("long-filter" + std::to_string(type) + "-" + std::to_string(length), long_heads[(round + type) % 4],
           rar5::compress(data, 0, data.size(), o), "");
    }
  }
  return 0;
}
