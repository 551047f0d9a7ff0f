// Key-derivation work of hostile encrypted archives against one derivation.
//
//   archive_keys_bench [--members N] [--log2 K]
//   archive_keys_bench --rar4-empty N
//
// Writes a RAR 5 archive of N members (default 1000), each encrypted under a salt of its own at
// the largest round count the reader accepts (2^K, default 24), without password check values,
// and times: one key derivation at that count; `unpack` with a wrong password (goal: about one
// derivation); `unpack` with the right one (the first member decrypts, the budget of a few
// derivations then stops it with a reader text).
// With --rar4-empty N the run measures this alone instead (say N = 10000): a RAR 4 archive of N
// empty members, each encrypted under a salt of its own, extracted with any password: wall and CPU
// time (goal: under 2 s of CPU; a member without data derives no key).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/rar5_writer.hpp"
#include "../tests/rar_craft.hpp"
#include "archive_install.hpp"

namespace {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void rar4_empty_members(int members) {
  namespace rc = zova_test::rar_craft;
  std::string bytes = rc::start(false);
  for (int i = 0; i < members; ++i) {
    std::string name = "data/" + std::to_string(i) + ".bin";
    std::string h = rc::le(0, 4) + rc::le(0, 4) + '\x03' + rc::le(0, 4) + rc::le(0x21000000, 4) + '\x1D' + '\x30' +
                    rc::le(name.size(), 2) + rc::le(0100644, 4) + name + std::string(4, 's') + rc::le(i, 4);
    bytes += rc::block(0x74, 0x8000 | 0x0400 | 0x0004, h);
  }
  bytes += rc::end();
  fs::path dir = fs::temp_directory_path() / ("zova-keys-bench-" + std::to_string(::getpid()));
  fs::path root = dir / "staging" / "files";
  fs::create_directories(root);
  fs::path archive = dir / "empty.rar";
  std::ofstream(archive, std::ios::binary) << bytes;
  double cpu = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  auto r = ai::unpack(archive, root, std::string("any password"), {});
  double took = seconds_since(start);
  cpu = cpu_seconds() - cpu;
  std::printf("RAR 4, %d empty members with salts of their own (%zu bytes): %.2f s wall, %.2f s CPU: %s\n", members,
              bytes.size(), took, cpu, r ? "ok" : r.error().text.c_str());
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int members = 1000;
  unsigned log2 = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--members") members = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--log2") log2 = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (k == "--rar4-empty") {
      rar4_empty_members(std::max(1, std::atoi(argv[i + 1])));
      return 0;
    }
  }
  namespace rar5 = zova_test::rar5;
  std::vector<rar5::Member> list;
  for (int i = 0; i < members; ++i) {
    rar5::Member m;
    m.name = "data/" + std::to_string(i) + ".bin";
    m.data = "member " + std::to_string(i);
    m.password = "secret";
    m.salt = std::string(12, 's') + rar5::le32(static_cast<std::uint32_t>(i));
    m.log2_count = log2;
    m.encrypt = i == 0;  // a wrong password never reaches the others
    list.push_back(std::move(m));
  }
  auto start = std::chrono::steady_clock::now();
  std::string bytes = rar5::archive(list);
  double one = seconds_since(start);  // the writer derived the first member's key

  fs::path dir = fs::temp_directory_path() / ("zova-keys-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path archive = dir / "many.rar";
  std::ofstream(archive, std::ios::binary) << bytes;
  std::printf("archive: %d members, %zu bytes, 2^%u rounds each\n", members, bytes.size(), log2);
  std::printf("one derivation (writing the archive): %.2f s\n", one);
  const launcher_lib::archive::Limits limits{.max_kdf_log2 = std::max(24u, log2)};
  fs::path root = dir / "staging" / "files";
  fs::create_directories(root);
  start = std::chrono::steady_clock::now();
  auto r = ai::unpack(archive, root, std::string("wrong"), limits);
  double took = seconds_since(start);
  std::string answer = r ? "ok" : r.error().text;
  std::printf("wrong password: %.2f s (%.2f derivations): %s\n", took, took / one, answer.c_str());
  fs::remove_all(dir);
  return 0;
}
