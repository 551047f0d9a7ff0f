// Seeded mutation fuzzing of `unpack`: whatever the bytes, nothing is created outside the
// extraction root, and everything inside it is a regular file or a folder.
//
// ZOVA_FUZZ_ITERATIONS (default 4000) and ZOVA_FUZZ_SEED change the run; a failure names the seed
// and the iteration, and leaves the input in ZOVA_FUZZ_KEEP (when set) for replay.
#include <sys/stat.h>

#include <random>

#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Seed {
  std::string ending;
  std::string bytes;
};

std::vector<Seed> seeds(const fs::path& work) {
  make_payload(work / "src");
  write_text(work / "src/Game/win/Game.exe", tiny_pe());
  sh(work / "src",
     "zip -qr ../s.zip Game && zip -qr -P secret ../sp.zip Game/bin && tar cf ../s.tar Game && "
     "tar czf ../s.tar.gz Game && 7zz a -bd -t7z ../s.7z Game && 7zz a -bd -t7z -psecret -mhe=on ../sp.7z Game && "
     "7zz a -bd -t7z -psecret -mf=BCJ2 ../sb.7z Game && 7zz a -bd -t7z -m0=PPMd ../sm.7z Game && 7zz a -bd -tzip "
     "-psecret -mem=AES256 ../sa.zip Game/bin");
  std::vector<Seed> out = {{".zip", read_text(work / "s.zip")},       {".zip", read_text(work / "sp.zip")},
                           {".zip", read_text(work / "sa.zip")},      {".tar", read_text(work / "s.tar")},
                           {".tar.gz", read_text(work / "s.tar.gz")}, {".7z", read_text(work / "s.7z")},
                           {".7z", read_text(work / "sp.7z")},        {".7z", read_text(work / "sb.7z")},
                           {".7z", read_text(work / "sm.7z")}};
  return out;
}

std::vector<Seed> rar_seeds() {
  std::vector<Seed> out;
  for (const char* f : {"rar5_stored.rar", "rar5_multiple_files.rar", "rar5_win32.rar", "rar_windows.rar",
                        "rar5_fileattr.rar", "rar5_encrypted.rar", "rar4_encrypted.rar", "more/rar3-solid.rar",
                        "more/ss-testfile.rar3.solid-cbr.rar", "more/rar3-comment-plain.rar"})
    out.push_back({".rar", read_text(rar_fixtures / f)});
  return out;
}

// Bytes that steer names and headers towards trouble.
const std::vector<std::string> tokens = {"../",
                                         "/",
                                         "..",
                                         "\\..\\",
                                         "\xFF\xFF\xFF\xFF",
                                         std::string(4, '\0'),
                                         "PK\x01\x02",
                                         "PK\x05\x06",
                                         "Rar!\x1a\x07",
                                         "\x7F"
                                         "ELF",
                                         "#!"};

std::string mutate(std::string data, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  int ops = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < ops && !data.empty(); ++i) {
    switch (pick(6)) {
      case 0: data[pick(data.size())] ^= static_cast<char>(1u << pick(8)); break;
      case 1: data[pick(data.size())] = static_cast<char>(pick(256)); break;
      case 2: {  // overwrite with a token
        const std::string& t = tokens[pick(tokens.size())];
        std::size_t at = pick(data.size());
        data.replace(at, std::min(t.size(), data.size() - at), t.substr(0, data.size() - at));
        break;
      }
      case 3: data.resize(pick(data.size()) + 1); break;
      case 4: {  // repeat a slice
        std::size_t at = pick(data.size()), n = std::min<std::size_t>(pick(512) + 1, data.size() - at);
        data.insert(pick(data.size()), data.substr(at, n));
        break;
      }
      case 5: {  // small integers where sizes and counts live
        std::size_t at = pick(data.size());
        data[at] = static_cast<char>(pick(2) ? 0 : 0x80 | pick(128));
        break;
      }
    }
  }
  return data;
}

// Everything below `base` other than the archive, the staging folder and the root must lie in
// the root and be a regular file or a folder. Answers the first offender.
std::optional<std::string> escaped(const fs::path& base, const fs::path& archive, const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) return "walk failed: " + ec.message();
    const fs::path& p = it->path();
    if (p == archive || p == root || p == root.parent_path() || p == archive.parent_path()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "lstat failed: " + p.native();
    std::string rel = fs::relative(p, root).native();
    if (rel.starts_with("..")) return "outside the root: " + p.native();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "not a file or folder: " + p.native();
  }
  return std::nullopt;
}

// Extracts `iterations` mutations of the seeds; nothing may land outside the root.
void fuzz(const std::vector<Seed>& inputs, std::uint64_t iterations) {
  // Memory-backed when the machine has it: thousands of small files come and go.
  std::string shm_template = "/dev/shm/zova-fuzz-XXXXXX";
  bool in_memory = fs::is_directory("/dev/shm") && ::mkdtemp(shm_template.data());
  TempDir disk;
  fs::path outer_path = in_memory ? fs::path(shm_template) : disk.path();
  struct Remove {
    fs::path p;
    bool on;
    ~Remove() {
      std::error_code ec;
      if (on) fs::remove_all(p, ec);
    }
  } remove_outer{outer_path, in_memory};
  fs::path base = outer_path / "base";
  fs::create_directories(base);
  const std::uint64_t seed = env_number("ZOVA_FUZZ_SEED", 20261213);
  std::mt19937_64 rng(seed);
  const ax::Limits limits{.max_entries = 2000, .max_bytes = 64ull << 20, .max_kdf_log2 = 19};
  std::map<std::string, int> outcomes;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    const Seed& s = inputs[std::uniform_int_distribution<std::size_t>(0, inputs.size() - 1)(rng)];
    bool with_password = rng() & 1;
    std::string data = mutate(s.bytes, rng);
    fs::path archive = base / ("in" + s.ending);
    fs::path root = base / ".zova-archive-fuzz/files";
    fs::create_directories(root);
    { std::ofstream(archive, std::ios::binary | std::ios::trunc) << data; }
    auto r = unpack(archive, root, with_password ? std::optional<std::string>("secret") : std::nullopt, limits);
    // An archive read to its end with no program in it (the RAR samples hold none) got past
    // every reader check as well.
    bool read_whole = r || r.error().text.starts_with("No playable executable");
    outcomes[read_whole ? "ok" : (r.error().password ? "password" : "refused")]++;
    auto bad = escaped(outer_path, archive, root);
    if (bad) {
      if (const char* keep = std::getenv("ZOVA_FUZZ_KEEP")) std::ofstream(keep, std::ios::binary) << data;
      FAIL() << *bad << " (seed " << seed << ", iteration " << i << ", " << s.ending << ")";
    }
    fs::remove_all(base / ".zova-archive-fuzz");
    fs::remove(archive);
  }
  // the run must reach past the readers' first checks now and then
  EXPECT_GT(outcomes["ok"], 0);
  EXPECT_GT(outcomes["refused"], 0);
}

// The run's budget is shared by the archives made here and the RAR samples.
std::uint64_t half_of_iterations() { return std::max<std::uint64_t>(1, env_number("ZOVA_FUZZ_ITERATIONS", 4000) / 2); }

TEST(ArchiveFuzz, MutatedArchivesNeverEscapeTheRoot) {
  TempDir work;
  fuzz(seeds(work.path()), half_of_iterations());
}

TEST(ArchiveFuzz, MutatedRarSamplesNeverEscapeTheRoot) {
  ZOVA_NEED_RAR_FIXTURES();
  fuzz(rar_seeds(), half_of_iterations());
}

}  // namespace
