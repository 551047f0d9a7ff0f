// The decoding memory one extraction shares among its decoders: ZIP entries whose streams ask for
// large dictionaries and windows (LZMA's dictionary field, an XZ block's, a Zstandard frame's,
// a PPMd model) wait for one another within the budget, however many threads decode, and an
// entry that could never have its memory is refused before its file is made. Peaks are measured
// in a fresh process of this program (its VmHWM), which extracts and reports.
#include <fcntl.h>
#include <lzma.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

#include "archive_fixtures.hpp"
#include "zip_writer.hpp"

extern char** environ;

namespace archive_budget_test {

using namespace zova_test;
using namespace zova_test::archives;

constexpr std::uint64_t mib = 1 << 20;
const char* const job_variable = "ZOVA_TEST_DECODE_BUDGET_JOB";

// The process's peak resident set, in bytes.
std::uint64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// In the fresh process: the archive, the root, the budget, the most for one decoder, the threads
// and the result file, a line each, in the job variable; the extraction's outcome and the peak go
// to the result file, and the process ends before any test.
class ExtractionJob : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* job = std::getenv(job_variable);
    if (!job) return;
    std::istringstream in(job);
    std::string archive, root, budget, most, threads, result;
    for (std::string* line : {&archive, &root, &budget, &most, &threads, &result}) std::getline(in, *line);
    const ax::Limits limits{.threads = static_cast<unsigned>(std::stoul(threads)),
                            .max_decode_memory = std::stoull(budget),
                            .max_entry_decode_memory = std::stoull(most)};
    auto r = ax::extract(archive, root, std::nullopt, limits, [](const fs::path&) { return false; });
    std::ofstream(result) << (r ? std::string("ok") : r.error().text) << '\n' << peak_resident() << '\n';
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const job = ::testing::AddGlobalTestEnvironment(new ExtractionJob);

struct Measured {
  std::string outcome;
  std::uint64_t peak = 0;
};

// Extracts in a fresh process of this program with that budget.
Measured extract_apart(const fs::path& archive, std::uint64_t budget, std::uint64_t most, unsigned threads) {
  Staging s;
  const fs::path result = s.staging / "result";
  std::string assignment = std::string(job_variable) + "=" + archive.native() + "\n" + s.root.native() + "\n" +
                           std::to_string(budget) + "\n" + std::to_string(most) + "\n" + std::to_string(threads) +
                           "\n" + result.native();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(assignment.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe"), filter = "--gtest_filter=DecodeBudget.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet);
  Measured m;
  if (spawned != 0) return m;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream in(read_text(result));
  std::getline(in, m.outcome);
  in >> m.peak;
  return m;
}

// ---- entries of zeros, in streams that ask for more memory than they use ----

const std::string zeros_mib(mib, '\0');

// `size` zero bytes through a liblzma encoder already set up, ended by `end` (the stream's end,
// or a block's); its output appended to `out`.
void encode_zeros(lzma_stream& z, std::uint64_t size, lzma_action end, std::string& out) {
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t left = size;
  for (lzma_ret r = LZMA_OK; r != LZMA_STREAM_END;) {
    if (z.avail_in == 0 && left > 0) {
      z.next_in = reinterpret_cast<const std::uint8_t*>(zeros_mib.data());
      z.avail_in = std::min<std::uint64_t>(left, zeros_mib.size());
      left -= z.avail_in;
    }
    z.next_out = buffer.data();
    z.avail_out = buffer.size();
    r = lzma_code(&z, left == 0 && z.avail_in == 0 ? end : LZMA_RUN);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
      ADD_FAILURE() << "lzma_code: " << r;
      break;
    }
  }
}

lzma_options_lzma with_dictionary(std::uint32_t size) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  options.dict_size = size;
  return options;
}

// ZIP's LZMA: its own header (the encoder's version, the properties' size, the properties) and
// a raw stream, whose dictionary field says `dictionary` though 64 KiB were used.
std::string lzma_entry(std::uint64_t size, std::uint32_t dictionary) {
  lzma_options_lzma options = with_dictionary(1 << 16);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
  std::string out = {9, 20, 5, 0, static_cast<char>(options.lc + 9 * (options.lp + 5 * options.pb))};
  ZipWriter::le(out, dictionary, 4);
  encode_zeros(z, size, LZMA_FINISH, out);
  lzma_end(&z);
  return out;
}

// An XZ stream of blocks of `sizes` zeros, each encoded with its dictionary of `dictionaries`.
std::string xz_blocks(const std::vector<std::uint64_t>& sizes, const std::vector<std::uint32_t>& dictionaries) {
  lzma_stream z = LZMA_STREAM_INIT;
  std::string xz;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    lzma_options_lzma options = with_dictionary(dictionaries[i]);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(i == 0 ? lzma_stream_encoder(&z, filters, LZMA_CHECK_CRC32) : lzma_filters_update(&z, filters), LZMA_OK);
    encode_zeros(z, sizes[i], i + 1 == sizes.size() ? LZMA_FINISH : LZMA_FULL_BARRIER, xz);
  }
  lzma_end(&z);
  return xz;
}

// An XZ stream whose block header says `dictionary_byte` (LZMA2's code of its dictionary size)
// though 64 KiB were used.
std::string xz_entry(std::uint64_t size, unsigned char dictionary_byte) {
  std::string xz = xz_blocks({size}, {1 << 16});
  // The block header after the stream header: its size, its flags (the sizes it holds), then the
  // filter's id, property size and property; its CRC-32 ends it.
  const std::size_t block = LZMA_STREAM_HEADER_SIZE, header_size = (static_cast<unsigned char>(xz[block]) + 1) * 4;
  std::size_t at = block + 2;
  auto skip_number = [&] {
    while (static_cast<unsigned char>(xz[at++]) & 0x80) {}
  };
  const auto flags = static_cast<unsigned char>(xz[block + 1]);
  if (flags & 0x40) skip_number();
  if (flags & 0x80) skip_number();
  EXPECT_EQ(xz.substr(at, 2), std::string("\x21\x01"));
  xz[at + 2] = static_cast<char>(dictionary_byte);
  std::string crc;
  ZipWriter::le(crc, ::crc32(0, reinterpret_cast<const Bytef*>(xz.data() + block), header_size - 4), 4);
  xz.replace(block + header_size - 4, 4, crc);
  return xz;
}

// A Zstandard frame of one segment: its window is its content's size (at most 2^`window_log`).
std::string zstd_entry(std::uint64_t size, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setPledgedSrcSize(c, size);
  std::string out, buffer(ZSTD_CStreamOutSize(), '\0');
  for (std::uint64_t left = size;;) {
    std::size_t n = std::min<std::uint64_t>(left, zeros_mib.size());
    left -= n;
    ZSTD_inBuffer in{zeros_mib.data(), n, 0};
    ZSTD_EndDirective end = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t pending = 1;
    while (in.pos < in.size || (end == ZSTD_e_end && pending != 0)) {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      pending = ZSTD_compressStream2(c, &o, &in, end);
      EXPECT_FALSE(ZSTD_isError(pending));
      if (ZSTD_isError(pending)) break;
      out.append(buffer.data(), o.pos);
    }
    if (end == ZSTD_e_end) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

// `count` entries of `size` zeros, each the `packed` stream of `method`, and a small stored file
// before and after them.
fs::path zip_of(const fs::path& dir, const std::string& name, unsigned method, const std::string& packed,
                std::uint64_t size, int count) {
  ZipWriter z;
  z.add("first.txt", "first\n", 0, "first\n");
  const std::string plain(size, '\0');
  for (int i = 0; i < count; ++i) z.add("data" + std::to_string(i) + ".bin", plain, method, packed);
  z.add("last.txt", "last\n", 0, "last\n");
  fs::path archive = dir / name;
  write_text(archive, z.finish());
  return archive;
}

// LZMA entries of 40 MiB whose dictionary field says 4 GiB, on four threads: each decoder takes
// no more than its entry (zeros touch no more of its dictionary), two never fit in a budget of
// 64 MiB, and entries larger than a budget of 32 MiB run alone. (Without the budget, two or
// three decode side by side: 110 to 135 MiB.)
TEST(DecodeBudget, LargeDictionariesWaitForTheirMemory) {
  TempDir temp;
  const std::uint64_t size = 40 * mib;
  const fs::path archive = zip_of(temp.path(), "lzma.zip", 14, lzma_entry(size, 0xFFFFFFFFu), size, 3);
  struct Case {
    std::uint64_t budget, most;
  };
  for (const Case& c : {Case{64 * mib, 64 * mib}, Case{32 * mib, 64 * mib}}) {
    SCOPED_TRACE(c.budget / mib);
    Measured m = extract_apart(archive, c.budget, c.most, 4);
    EXPECT_EQ(m.outcome, "ok");
    // One dictionary at a time, and at least one, beside the program itself (about 13 MiB).
    EXPECT_LE(m.peak, std::max(c.budget, size + 2 * mib) + 32 * mib) << m.peak / mib << " MiB";
    EXPECT_GE(m.peak, size) << m.peak / mib << " MiB";
  }
}

// An entry whose stream asks for more than one decoder may ever have answers the memory text
// before its file is made, on the reader's thread and on the workers'; the entry before it is
// written. A PPMd model is held whole, whatever the entry's size.
TEST(DecodeBudget, AnEntryThatCanNeverFitIsRefusedBeforeItIsWritten) {
  TempDir temp;
  const std::uint64_t size = 24 * mib;
  // 7zz's PPMd stream of a small file, its model raised to 200 MiB (the first two bytes: the
  // order and the model's size in MiB less one).
  std::string ppmd, ppmd_plain = read_text("/usr/bin/ls").substr(0, 100000);
  if (std::system("command -v 7zz >/dev/null 2>&1") == 0 || under_ci()) {
    write_text(temp.path() / "plain.bin", ppmd_plain);
    sh(temp.path(), "7zz a -bd -tzip -mm=PPMd:o=8 ppmd.zip plain.bin");
    const std::string zip = read_text(temp.path() / "ppmd.zip");
    auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(zip[i])); };
    std::size_t packed = at(18) | at(19) << 8 | at(20) << 16 | at(21) << 24;
    ppmd = zip.substr(30 + (at(26) | at(27) << 8) + (at(28) | at(29) << 8), packed);
    unsigned props = (static_cast<unsigned char>(ppmd[0]) | static_cast<unsigned char>(ppmd[1]) << 8) & 0xF00F;
    props |= 199u << 4;
    ppmd[0] = static_cast<char>(props & 0xFF);
    ppmd[1] = static_cast<char>(props >> 8);
  }
  struct Case {
    std::string name;
    unsigned method;
    std::string packed;
    std::uint64_t size;
  };
  std::vector<Case> cases = {{"lzma.zip", 14, lzma_entry(size, 0xFFFFFFFFu), size},
                             {"xz.zip", 95, xz_entry(size, 26), size},  // 32 MiB
                             {"zstd.zip", 93, zstd_entry(size, 25), size}};
  if (!ppmd.empty()) cases.push_back({"ppmd.zip", 98, ppmd, ppmd_plain.size()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipWriter z;
    z.add("first.txt", "first\n", 0, "first\n");
    z.add("data.bin", c.method == 98 ? ppmd_plain : std::string(c.size, '\0'), c.method, c.packed);
    z.add("last.txt", "last\n", 0, "last\n");
    fs::path archive = temp.path() / c.name;
    write_text(archive, z.finish());
    for (unsigned threads : {1u, 4u}) {
      Staging s;
      auto r = ax::extract(archive, s.root, std::nullopt,
                           {.threads = threads, .max_decode_memory = 16 * mib, .max_entry_decode_memory = 16 * mib},
                           playable);
      EXPECT_EQ(r ? "ok" : r.error().text, ax::decode_memory_text) << threads;
      EXPECT_EQ(s.tree(), (std::map<std::string, unsigned>{{"first.txt", 0755}})) << threads;
    }
    // Where one decoder may have more, the same archive installs (alone, beyond the budget).
    Staging roomy;
    auto fine =
        ax::extract(archive, roomy.root, std::nullopt,
                    {.threads = 4, .max_decode_memory = 16 * mib, .max_entry_decode_memory = 512 * mib}, playable);
    EXPECT_TRUE(fine) << fine.error().text;
    EXPECT_EQ(roomy.tree().size(), 3u);
  }
}

// Streams whose later block or frame asks for more than the first: the charge grows before the
// decoder allocates it, and decoding goes on; where one decoder may not have that much, the memory
// text.
TEST(DecodeBudget, ALaterBlockOrFrameAskingForMoreGrowsTheCharge) {
  TempDir temp;
  struct Case {
    std::string name;
    unsigned method;
    std::string packed;
    std::uint64_t size, too_little;
  };
  const Case cases[] = {{"xz.zip", 95, xz_blocks({mib, 8 * mib}, {4096, 4 * mib}), 9 * mib, 4 * mib},
                        {"zstd.zip", 93, zstd_entry(mib, 20) + zstd_entry(24 * mib, 25), 25 * mib, 16 * mib}};
  for (const Case& c : cases)
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.name + " on " + std::to_string(threads));
      fs::path archive = zip_of(temp.path(), c.name, c.method, c.packed, c.size, 1);
      Staging s;
      auto r = ax::extract(archive, s.root, std::nullopt,
                           {.threads = threads, .max_decode_memory = 64 * mib, .max_entry_decode_memory = 64 * mib},
                           playable);
      EXPECT_TRUE(r) << r.error().text;
      EXPECT_EQ(fs::file_size(s.root / "data0.bin"), c.size);
      Staging tight;
      r = ax::extract(archive, tight.root, std::nullopt,
                      {.threads = threads, .max_decode_memory = c.too_little, .max_entry_decode_memory = c.too_little},
                      playable);
      EXPECT_EQ(r ? "ok" : r.error().text, ax::decode_memory_text);
    }
}

}  // namespace archive_budget_test
