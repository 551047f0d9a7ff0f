// A fixed-seed game folder for the archive benchmarks: program code (the system's own programs
// and libraries), text, repetitive binary records and a tenth of random data, in eight files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace bench {

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// About `target` bytes of game-like files in `root`/Game; answers how many.
inline std::uint64_t generate_game(const std::filesystem::path& root, std::uint64_t target, int files = 8) {
  namespace fs = std::filesystem;
  std::mt19937_64 rng(42);
  std::string code;
  for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (code.size() > target) break;
      std::error_code ec;
      if (!e.is_regular_file(ec) || e.file_size(ec) > (8u << 20)) continue;
      code += read_file(e.path());
    }
  }
  const char* words[] = {"sprite", "texture", "level", "shader", "sound", "the", "player", "enemy", "0.5", "\n"};
  std::uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t size = target / 8;
    std::string data;
    data.reserve(size);
    switch (i % 4) {
      case 0:
      case 1: {  // program code
        std::size_t from = (rng() % std::max<std::size_t>(1, code.size() - size));
        data = code.substr(from, size);
        break;
      }
      case 2:  // text
        while (data.size() < size) {
          data += words[rng() % 10];
          data += ' ';
        }
        break;
      case 3:  // records of a few random fields among fixed ones; a quarter random
        while (data.size() < size) {
          if (data.size() < size / 4) {
            std::uint64_t v = rng();
            data.append(reinterpret_cast<const char*>(&v), 8);
          } else {
            data += "ENTITY";
            std::uint32_t v = static_cast<std::uint32_t>(rng() % 1000);
            data.append(reinterpret_cast<const char*>(&v), 4);
            data.append(22, '\0');
          }
        }
        break;
    }
    data.resize(std::min<std::size_t>(data.size(), size));
    if (files == 1) {
      std::filesystem::create_directories(root / "Game");
      std::ofstream(root / "Game" / "data.pak", std::ios::binary | (i == 0 ? std::ios::trunc : std::ios::app)) << data;
    } else {
      write_file(root / "Game" / ("data" + std::to_string(i) + ".pak"), data);
    }
    total += data.size();
  }
  return total;
}

}  // namespace bench
