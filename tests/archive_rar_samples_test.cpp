// Every RAR sample against two independent readers, Debian's unar and bsdtar: where either
// extracts an archive whole (every declared file, at its declared size), our decoding of it holds
// the same names and contents; where neither does, ours answers a failure and writes nothing.
// The header dumps of more/ (sizes and CRC32s) and the known texts of the encrypted samples are
// further references, so that a fault of one reader is not taken for the truth.
#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include "archive/formats.hpp"
#include "archive/rar.hpp"
#include "archive/rar4.hpp"
#include "archive_fixtures.hpp"
#include "rar_craft.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;
namespace f = launcher_lib::archive::formats;

using Files = std::map<std::string, std::string>;  // name -> content (a link: its target)

#define NEED(cond, what) ZOVA_NEED(cond, what << " missing")

Files files_below(const fs::path& root) {
  Files out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).native();  // a link's own name
    if (it->is_symlink()) out[rel] = fs::read_symlink(it->path()).native();
    else if (it->is_regular_file()) out[rel] = read_text(it->path());
  }
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// What a reader did with an archive, extracting into an empty folder.
struct Tool {
  std::string name;
  std::optional<Files> files;  // what it extracted; none when it refused the archive
  bool ran_out = false;        // stopped for its time: neither a refusal nor an extraction
};

// A reader gets its own CPU time, whatever the machine's load (one sample takes bsdtar seconds),
// and a wall-clock limit only for one that waits instead of working.
constexpr const char* tool_limits = "120 s of CPU, 15 min in all";

// Runs `command` (its first word names the reader) in an empty folder.
Tool run_tool(const std::string& command) {
  Tool tool;
  tool.name = command.substr(0, command.find(' '));
  TempDir t;
  std::string full =
      "cd " + quoted(t.path()) + " && ulimit -c 0 && ulimit -t 120 && exec timeout 900 " + command + " >/dev/null 2>&1";
  const int status = std::system(full.c_str());
  const bool killed = WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGXCPU);
  tool.ran_out = killed || (WIFEXITED(status) && WEXITSTATUS(status) == 124);
  if (status == 0) tool.files = files_below(t.path());
  return tool;
}

struct Declared {
  std::string name;
  std::uint64_t size = 0;
  bool link = false;
};

struct Ours {
  std::optional<f::RarFamily> family;
  bool volume = false;
  std::vector<Declared> declared;  // the files the headers list
  std::optional<Files> files;      // our decoding of every member (RAR 1.3 to 4.x), none on failure
  std::string failure;
  bool password_problem = false;  // the headers are encrypted and the password does not open them
};

// Our reader and decoders on their own, links and all, for RAR 1.3 to 4.x; the headers for 5.0.
Ours decode(const std::string& bytes, const std::optional<std::string>& password) {
  Ours out;
  f::Source src = f::memory_source(bytes);
  auto info = f::rar_scan(src);
  if (!info) {
    out.failure = info.error();
    return out;
  }
  out.family = info->family;
  out.volume = info->volume;
  if (info->family == f::RarFamily::v5) {
    for (const auto& m : info->members)
      if (!m.folder) out.declared.push_back({m.raw_name, m.size, m.link});
    return out;
  }
  auto archive = f::rar4_open(src, info->offset, password, {});
  if (!archive) {
    out.password_problem = archive.error().password.has_value();
    out.failure = archive.error().text;
    return out;
  }
  out.volume = archive->volume;
  f::Rar4Decoder decoder(src, *archive, password);
  Files files;
  for (std::size_t i = 0; i < archive->members.size(); ++i) {
    const auto& m = archive->members[i];
    if (m.facts.folder) continue;
    out.declared.push_back({m.facts.raw_name, m.facts.size, m.facts.link});
    if (!out.failure.empty()) continue;
    std::string data;
    auto started = decoder.start(i);
    if (!started) out.failure = started.error().text;
    while (out.failure.empty()) {
      auto block = decoder.next();
      if (!block) out.failure = block.error();
      else if (!*block) break;
      else data.append(**block);
    }
    files[m.facts.raw_name] = std::move(data);
  }
  if (out.failure.empty()) out.files = std::move(files);
  return out;
}

// A tool's result counts when it holds every declared file at its declared size; an empty
// result only when both tools agree on it.
bool whole(const std::optional<Files>& tool, const std::vector<Declared>& declared) {
  if (!tool || tool->empty()) return false;
  for (const auto& d : declared) {
    auto it = tool->find(d.name);
    if (it == tool->end() || (!d.link && it->second.size() != d.size)) return false;
  }
  return true;
}

std::optional<std::string> password_for(const std::string& file) {
  if (file.starts_with("rar_encryption")) return "12345678";
  if (file.starts_with("more/") || file.find("encrypted") != std::string::npos) return "password";
  return std::nullopt;
}

// Every sample (its path below the samples' folder), sorted; none when the folder is missing.
std::vector<std::string> rar_samples() {
  std::vector<std::string> samples;
  std::error_code ec;
  for (const char* dir : {"", "more/"})
    for (const auto& e : fs::directory_iterator(rar_fixtures / dir, ec)) {
      std::string name = e.path().filename().native();
      if (e.is_regular_file() && (name.ends_with(".rar") || name.ends_with(".exe"))) samples.push_back(dir + name);
    }
  std::sort(samples.begin(), samples.end());
  return samples;
}

TEST(RarSamples, AllSamplesAreThere) {
  NEED(fs::is_directory(rar_fixtures), "the RAR samples at " + rar_fixtures.native());
  EXPECT_GE(rar_samples().size(), 70u);
}

// One case per sample (a test entry each: together they take minutes on a loaded machine).
class RarSample : public ::testing::TestWithParam<std::string> {};

std::string sample_case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Each, RarSample, ::testing::ValuesIn(rar_samples()), sample_case_name);
// Without the samples there are no cases: AllSamplesAreThere says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RarSample);

TEST_P(RarSample, MatchesTheIndependentReaders) {
  NEED(std::system("command -v unar >/dev/null 2>&1 && command -v bsdtar >/dev/null 2>&1") == 0,
       std::string("unar or bsdtar"));
  const std::string split = "Split RAR archives are unsupported. Choose a single RAR file.";
  // RAR 2.0's own cipher, which the product does not read yet.
  const std::set<std::string> not_decrypted = {"more/rar202-comment-psw.rar"};
  {
    const std::string& sample = GetParam();
    const fs::path archive = rar_fixtures / sample;
    const auto password = password_for(sample);
    const Ours ours = decode(read_text(archive), password);

    // The product's own path (which takes RAR archives by their name): its answer and what it wrote.
    TempDir named;
    fs::path as_rar = archive;
    if (sample.ends_with(".exe")) fs::copy_file(archive, as_rar = named.path() / "sfx.rar");
    Staging s;
    const std::string answer = outcome(s.unpack(as_rar, password));
    const Files written = files_below(s.root);
    if (ours.volume) {
      EXPECT_EQ(answer, split);
      EXPECT_TRUE(written.empty());
      return;
    }

    std::string pw = password ? " -p " + *password : "";
    const Tool unar = run_tool("unar -q -D -o ." + pw + " " + quoted(archive));
    const Tool bsdtar = run_tool("bsdtar -xf " + quoted(archive));
    std::optional<Files> reference;
    if (whole(unar.files, ours.declared)) reference = unar.files;
    else if (whole(bsdtar.files, ours.declared)) reference = bsdtar.files;
    const bool both_empty = unar.files && bsdtar.files && unar.files->empty() && bsdtar.files->empty();

    std::map<std::string, Listed> listed;
    if (sample.starts_with("more/") && fs::exists(archive.native() + ".exp")) {
      listed = read_exp(archive);
      std::erase_if(listed, [](const auto& entry) { return !entry.second.file || entry.first.empty(); });
    }
    const bool known_texts = !sample.starts_with("more/") && sample.find("encrypted") != std::string::npos;

    // Our decoders on their own, for RAR 1.3 to 4.x (RAR 5: what the product wrote, below).
    if (ours.family && *ours.family != f::RarFamily::v5 && !not_decrypted.contains(sample)) {
      if (reference) {
        ASSERT_TRUE(ours.files) << ours.failure;
        EXPECT_EQ(*ours.files, *reference);
      }
      if (!listed.empty() && !ours.password_problem) {
        ASSERT_TRUE(ours.files) << ours.failure;
        for (const auto& [name, l] : listed) {
          ASSERT_TRUE(ours.files->contains(name)) << name;
          const std::string& data = ours.files->at(name);
          EXPECT_EQ(data.size(), l.size) << name;
          if (l.crc) {
            EXPECT_EQ(launcher_lib::archive::crc32(data.data(), data.size()), *l.crc) << name;
          }
        }
      }
      if (known_texts && ours.files) {
        for (const auto& [name, data] : *ours.files) EXPECT_EQ(data, "This is from " + name);
      }
    }

    // What the product wrote is what the references hold; a failure may leave the file it was
    // writing incomplete.
    const bool accepted = answer == "ok" || answer == no_executable;
    std::size_t differing = 0;
    for (const auto& [name, data] : written) {
      std::optional<std::string> want;
      if (reference && reference->contains(name)) want = reference->at(name);
      else if (ours.files && ours.files->contains(name)) want = ours.files->at(name);
      else if (known_texts) want = "This is from " + fs::path(name).filename().native();
      if (want && data != *want) ++differing;
    }
    EXPECT_LE(differing, accepted ? 0u : 1u);
    if (reference && !not_decrypted.contains(sample)) {
      // Everything, unless a link (which the product refuses) or a password problem came first.
      if (accepted) EXPECT_EQ(written.size(), reference->size());
      else EXPECT_TRUE(answer == links_text || answer == "passwordRequired" || answer == "badPassword") << answer;
    } else if (!both_empty) {
      // Neither reader extracts it whole. The header dumps, the known texts, or (for an encrypted
      // sample with its password) the members' CRC32s that our decoder checks may still vouch
      // for it; otherwise: a failure, and nothing of the members' data written (a file opened
      // before the failure stays empty; the staging folder goes with the failure).
      const bool vouched = !listed.empty() || known_texts || (password && ours.files);
      if (!vouched) {
        // A reader stopped for its time has not refused the archive: there is no verdict.
        for (const Tool* tool : {&unar, &bsdtar})
          ZOVA_NEED(!tool->ran_out, tool->name << " ran out of its time (" << tool_limits
                                               << ") on this sample and gave no verdict on it");
        EXPECT_FALSE(ours.files && !ours.declared.empty()) << "decoded what no reader extracts";
        EXPECT_NE(answer, "ok");
        for (const auto& [name, data] : written) EXPECT_TRUE(data.empty()) << name;
      }
    }
  }
}

// A solid archive of many empty members, each resetting the PPM model at its largest size: the
// model's memory is kept from member to member, and every member extracts (empty).
TEST(RarSamples, SolidPpmdResetsPerMember) {
  TempDir t;
  const fs::path archive = t.path() / "resets.rar";
  write_text(archive, rar_craft::solid_ppmd_resets(300));
  Staging s;
  EXPECT_EQ(outcome(s.unpack(archive)), no_executable);
  auto tree = s.tree();
  EXPECT_EQ(tree.size(), 300u);
  EXPECT_EQ(fs::file_size(s.root / "f299"), 0u);
}

// RAR 2.0's audio mode (no sample holds it): a crafted two-channel block whose deltas are 0 or 1,
// long enough for the predictor to adapt its weights several times; unar decodes it the same.
TEST(RarSamples, Rar20AudioBlockMatchesUnar) {
  NEED(std::system("command -v unar >/dev/null 2>&1") == 0, std::string("unar"));
  rar_craft::BitWriter w;
  w.put(0b10, 2);  // audio, no earlier table
  w.put(1, 2);     // two channels
  // The table of lengths: symbols 1 (a length of 1) and 18 (a run of zeros), one bit each.
  for (unsigned i = 0; i < 19; ++i) w.put(i == 1 || i == 18 ? 1 : 0, 4);
  for (int channel = 0; channel < 2; ++channel) {
    w.put(0, 1);                 // delta 0: length 1
    w.put(0, 1);                 // delta 1: length 1
    w.put(1, 1), w.put(127, 7);  // 138 zeros
    w.put(1, 1), w.put(106, 7);  // 117 zeros
  }
  const std::size_t size = 1000;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    w.put((seed >> 16) & 1, 1);
  }
  auto craft = [&](std::uint32_t crc) {
    return rar_craft::start(false) + rar_craft::member("audio.wav", w.bytes, size, crc, false, 20, 0x33) +
           rar_craft::end();
  };
  // Ours first, then the archive with our checksum: unar accepts it only when it decodes the same.
  std::string bytes = craft(0);
  f::Source src = f::memory_source(bytes);
  auto archive = f::rar4_open(src, 0, std::nullopt, {});
  ASSERT_TRUE(archive);
  f::Rar4Decoder decoder(src, *archive, std::nullopt);
  ASSERT_TRUE(decoder.start(0));
  std::string ours;
  for (auto b = decoder.next(); b && *b; b = decoder.next()) ours.append(**b);
  ASSERT_EQ(ours.size(), size);
  TempDir t;
  write_text(t.path() / "audio.rar", craft(launcher_lib::archive::crc32(ours.data(), ours.size())));
  const Tool unar = run_tool("unar -q -D -o . " + quoted(t.path() / "audio.rar"));
  ASSERT_FALSE(unar.ran_out) << "unar ran out of its time (" << tool_limits << ")";
  ASSERT_TRUE(unar.files && unar.files->contains("audio.wav")) << "unar refused the archive";
  EXPECT_EQ(unar.files->at("audio.wav"), ours);
}

}  // namespace

// The ciphers before AES, on stored members written here (RAR 1.3, 1.5 and 2.0 keep no check
// value): the right password extracts, another one is a wrong password, and unar reads the same
// bytes with the same password.
TEST(RarSamples, OldCiphersDecryptWhatUnarDecrypts) {
  namespace c = launcher_lib::archive::crypto;
  using Kind = c::OldRarCipher::Kind;
  const std::string password = "s3cret pass";
  // Long enough for several of RAR 2.0's blocks, and not a whole number of them.
  std::string text;
  for (int i = 0; i < 9; ++i) text += "level " + std::to_string(i) + " of the game\n";
  auto sealed = [&](Kind kind, std::string plain) {
    if (kind == Kind::rar20) plain.resize((plain.size() + 15) / 16 * 16, '\0');
    c::OldRarCipher cipher(kind, password);
    cipher.encrypt(reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    return plain;
  };
  const std::uint32_t crc = launcher_lib::archive::crc32(text.data(), text.size());
  auto rar15_format = [&](unsigned version, Kind kind) {
    return rar_craft::start(false) +
           rar_craft::member("level.txt", sealed(kind, text), text.size(), crc, false, version, 0x30, 0x0004) +
           rar_craft::end();
  };
  const std::uint16_t sum = f::rar13_checksum(text.data(), text.size());
  auto le = [](std::uint64_t v, int n) { return rar_craft::le(v, n); };
  const std::string name13 = "GAME\\LEVEL.TXT", data13 = sealed(Kind::rar13, text);
  const std::string rar13 = std::string("RE~^") + '\x07' + '\0' + '\0' + le(data13.size(), 4) + le(text.size(), 4) +
                            le(sum, 2) + le(21 + name13.size(), 2) + le(0, 4) + '\x20' + '\x04' + '\x02' +
                            static_cast<char>(name13.size()) + '\0' + name13 + data13;
  struct Case {
    std::string name, bytes;
    bool unar;  // whether unar reads this cipher (not for RAR 1.3 archives)
  };
  const std::vector<Case> cases = {
      {"v15.rar", rar15_format(15, Kind::rar15), true},
      {"v20.rar", rar15_format(20, Kind::rar20), true},
      {"v26.rar", rar15_format(26, Kind::rar20), false},  // unar refuses 2.6 members with this cipher
      {"v13.rar", rar13, false},
  };
  TempDir t;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path archive = t.path() / k.name;
    write_text(archive, k.bytes);
    const std::string inside = k.name == "v13.rar" ? "GAME/LEVEL.TXT" : "level.txt";
    {
      Staging s;
      EXPECT_EQ(outcome(s.unpack(archive, password)), no_executable);
      EXPECT_EQ(read_text(s.root / inside), text);
    }
    for (const std::optional<std::string>& other :
         {std::optional<std::string>("s3cret pasS"), std::optional<std::string>()}) {
      Staging s;
      EXPECT_EQ(outcome(s.unpack(archive, other)), other ? "badPassword" : "passwordRequired");
    }
    if (k.unar && std::system("command -v unar >/dev/null 2>&1") == 0) {
      const Tool unar = run_tool("unar -q -D -o . -p '" + password + "' " + quoted(archive));
      EXPECT_FALSE(unar.ran_out) << "unar ran out of its time (" << tool_limits << ")";
      EXPECT_TRUE(unar.files && unar.files->count(inside) && unar.files->at(inside) == text);
    }
  }
}
