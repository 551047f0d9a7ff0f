// A plain driver for a fuzz target: runs the target once per file named on the command line
// (folders: every regular file below them), and per file once for each reader byte (0 to 15)
// put in front of its bytes. Built with any compiler, without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  for (int selector = 0; selector < 16; ++selector) {
    std::string input(1, static_cast<char>(selector));
    input += bytes;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

std::size_t replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  run(std::string(std::istreambuf_iterator<char>(in), {}));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  run({});
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path given(argv[i]);
    if (std::filesystem::is_directory(given, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(given, ec))
        if (entry.is_regular_file(ec)) count += replay(entry.path());
    } else if (std::filesystem::is_regular_file(given, ec)) {
      count += replay(given);
    }
  }
  std::printf("replayed %zu files\n", count);
  return 0;
}
