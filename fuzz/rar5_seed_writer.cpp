// Seeds of the RAR 5 LZ fuzz target: streams of the tests' own encoder, with repeats, several
// blocks, each filter, and a solid pair (see rar5_unpack_fuzzer.cpp for the first three bytes).
#include <fstream>
#include <string>

#include "../tests/rar5_writer.hpp"

namespace rar5 = zova_test::rar5;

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
  save("text", 1, rar5::compress(text, 0, text.size(), blocks), "");
  for (unsigned type : {rar5::delta, rar5::e8, rar5::e8e9, rar5::arm}) {
    rar5::CompressOptions o;
    o.filters = {{type, 16, 6000, 2}};
    save("filter" + std::to_string(type), 2, rar5::compress(code, 0, code.size(), o), "");
  }
  std::string both = text + text.substr(0, 5000) + code;
  save("solid", 5, rar5::compress(both, 0, text.size()), rar5::compress(both, text.size(), both.size()));
  return 0;
}
