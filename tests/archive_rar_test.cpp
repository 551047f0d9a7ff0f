// Every RAR sample archive: its answer with and without its password, and what it extracted,
// checked against the sizes and CRC32s its header dump (`.exp`) lists, or the text each file of
// the encrypted samples holds.
#include <sstream>

#include "archive/bytes.hpp"
#include "archive/formats.hpp"
#include "archive/rar.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

struct Listed {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;  // none when converted with the password, or not a CRC32
  bool file = false;
};

// name -> facts, from the header dump beside the archive.
std::map<std::string, Listed> read_exp(const fs::path& archive) {
  struct Entry {
    std::string name;
    Listed facts;
    bool tweaked = false;
  };
  std::vector<Entry> entries;
  std::istringstream in(read_text(archive.native() + ".exp"));
  std::string line;
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("FILE:") || line.starts_with("R5_FILE:")) {
      entries.emplace_back();
      entries.back().facts.file = line.find("is=F") != std::string::npos;
      continue;
    }
    if (entries.empty()) continue;
    Entry& e = entries.back();
    if (line.starts_with("  name=")) e.name = line.substr(7);
    // Checksums converted with the password are no CRC32 of the data.
    if (line.find("TWEAKED") != std::string::npos) e.tweaked = true;
    if (auto v = value("dec")) e.facts.size = std::stoull(*v);
    if (auto v = value("crc")) e.facts.crc = static_cast<std::uint32_t>(std::stoul(*v, nullptr, 16));
  }
  std::map<std::string, Listed> out;
  for (auto& e : entries) {
    if (e.tweaked) e.facts.crc.reset();
    out[e.name] = e.facts;
  }
  return out;
}


// dump: the `.exp` file; readme: "This is from <name>"; source: the ss-source-<name> file beside.
enum class Check { dump, readme, source, none };

TEST(RarSamples, EveryArchiveAnswersAndExtractsExactly) {
  ZOVA_NEED_RAR_FIXTURES();
  const std::string split = "Split RAR archives are unsupported. Choose a single RAR file.";
  const std::string damaged = "The archive is damaged or incomplete.";
  const std::string pw = "password";
  struct Case {
    std::string file;
    std::optional<std::string> password;
    std::string expect;
    Check check = Check::dump;
  };
  const std::vector<Case> cases = {
      // RAR 1.5 to 4.x
      {"rar.rar", std::nullopt, links_text, Check::none},
      {"rar_unicode.rar", std::nullopt, links_text, Check::none},
      {"rar_windows.rar", std::nullopt, no_executable, Check::none},
      {"rar4_encrypted.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar4_encrypted.rar", pw, "badPassword", Check::readme},           // d.txt has another password
      {"rar4_encrypted.rar", "password2", "badPassword", Check::readme},  // b.txt comes first
      {"rar4_encrypted_filenames.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar4_encrypted_filenames.rar", pw, no_executable, Check::readme},
      {"rar4_encrypted_filenames.rar", "wrong", "badPassword", Check::readme},
      {"rar4_solid_encrypted.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar4_solid_encrypted.rar", pw, no_executable, Check::readme},
      {"rar4_solid_encrypted.rar", "wrong", "badPassword", Check::readme},
      {"rar_encryption_data.rar", std::nullopt, "passwordRequired", Check::none},
      {"rar_encryption_data.rar", "12345678", no_executable, Check::none},
      {"rar_encryption_data.rar", "wrong", "badPassword", Check::none},
      {"rar_encryption_header.rar", std::nullopt, "passwordRequired", Check::none},
      {"rar_encryption_header.rar", "12345678", no_executable, Check::none},
      {"rar_encryption_header.rar", "wrong", "badPassword", Check::none},
      {"rar_encryption_partially.rar", "12345678", no_executable, Check::none},
      {"rar_multivolume.part0001.rar", std::nullopt, split, Check::none},
      {"more/rar15-comment.rar", std::nullopt, no_executable},
      {"more/rar202-comment-nopsw.rar", std::nullopt, no_executable},
      // RAR 2.0's own cipher: no password can help
      {"more/rar202-comment-psw.rar", std::nullopt, "RAR encryption support unavailable."},
      {"more/rar202-comment-psw.rar", pw, "RAR encryption support unavailable."},
      {"more/rar3-comment-plain.rar", std::nullopt, no_executable},
      {"more/rar3-comment-psw.rar", std::nullopt, "passwordRequired"},
      {"more/rar3-comment-psw.rar", pw, no_executable},
      {"more/rar3-comment-psw.rar", "wrong", no_executable},  // empty members: nothing to test a password on
      {"more/rar3-comment-hpsw.rar", std::nullopt, "passwordRequired"},
      {"more/rar3-comment-hpsw.rar", pw, no_executable},
      {"more/rar3-comment-hpsw.rar", "wrong", "badPassword"},
      {"more/rar3-old.rar", std::nullopt, split},
      {"more/rar3-vols.part1.rar", std::nullopt, split},
      {"more/rar3-vols.part2.rar", std::nullopt, split},
      {"more/rar3-readonly-unix.rar", std::nullopt, no_executable},
      {"more/rar3-readonly-win.rar", std::nullopt, no_executable},
      {"more/rar3-solid.rar", std::nullopt, no_executable},
      {"more/rar3-subdirs.rar", std::nullopt, no_executable},
      {"more/rar3-symlink-unix.rar", std::nullopt, links_text},
      {"more/seektest.rar", std::nullopt, no_executable},
      {"more/ss-testfile.rar3.av.rar", std::nullopt, no_executable, Check::source},
      {"more/ss-testfile.rar3.locked.rar", std::nullopt, no_executable, Check::source},
      {"more/ss-testfile.rar3.rr.rar", std::nullopt, no_executable, Check::source},
      {"more/ss-testfile.rar3.solid-cbr.rar", std::nullopt, no_executable, Check::source},
      {"more/unicode.rar", std::nullopt, no_executable},
      // RAR 5
      {"rar5_stored.rar", std::nullopt, no_executable, Check::none},
      {"rar5_compressed.rar", std::nullopt, no_executable, Check::none},
      {"rar5_solid.rar", std::nullopt, no_executable, Check::none},
      {"rar5_multiple_files.rar", std::nullopt, no_executable, Check::none},
      {"rar5_fileattr.rar", std::nullopt, no_executable, Check::none},
      {"rar5_win32.rar", std::nullopt, no_executable, Check::none},
      {"rar5_encrypted.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar5_encrypted.rar", pw, "badPassword", Check::readme},       // d.txt has another password
      {"rar5_encrypted.rar", "password2", "badPassword", Check::readme},  // b.txt comes first
      {"rar5_solid_encrypted.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar5_solid_encrypted.rar", pw, no_executable, Check::readme},
      {"rar5_solid_encrypted.rar", "wrong", "badPassword", Check::readme},
      {"rar5_encrypted_filenames.rar", std::nullopt, "passwordRequired", Check::readme},
      {"rar5_encrypted_filenames.rar", pw, no_executable, Check::readme},
      {"rar5_encrypted_filenames.rar", "wrong", "badPassword", Check::readme},
      {"rar5_symlink.rar", std::nullopt, links_text, Check::none},
      {"rar5_hardlink.rar", std::nullopt, links_text, Check::none},
      {"rar5_unicode.rar", std::nullopt, links_text, Check::none},
      {"rar5_multiarchive.part01.rar", std::nullopt, split, Check::none},
      {"more/rar5-blake.rar", std::nullopt, no_executable},
      {"more/rar5-psw.rar", std::nullopt, "passwordRequired"},
      {"more/rar5-psw.rar", pw, no_executable},
      {"more/rar5-psw.rar", "wrong", "badPassword"},
      {"more/rar5-hpsw.rar", std::nullopt, "passwordRequired"},
      {"more/rar5-hpsw.rar", pw, no_executable},
      {"more/rar5-hpsw.rar", "wrong", "badPassword"},
      {"more/rar5-psw-blake.rar", pw, no_executable},
      {"more/rar5-psw-blake.rar", "wrong", "badPassword"},
      {"more/rar5-dups.rar", std::nullopt, links_text},
      {"more/rar5-evil-symlink-traversal.rar", std::nullopt, links_text},
      {"more/rar5-hlink.rar", std::nullopt, links_text},
      {"more/rar5-readonly-win.rar", std::nullopt, no_executable},
      {"more/rar5-subdirs.rar", std::nullopt, no_executable},
      {"more/rar5-symlink-unix.rar", std::nullopt, links_text},
      {"more/rar5-vols.part1.rar", std::nullopt, split},
      {"more/ss-testfile.rar5.rr.rar", std::nullopt, no_executable, Check::source},
      {"more/ss-testfile.rar5.solid.rar", std::nullopt, no_executable, Check::source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.password.value_or("-"));
    Staging s;
    fs::path archive = rar_fixtures / c.file;
    std::string got = outcome(s.unpack(archive, c.password));
    EXPECT_EQ(got, c.expect);
    // Whatever was written holds exactly the listed data; a complete run wrote every file.
    std::map<std::string, Listed> listed;
    if (c.check == Check::dump) listed = read_exp(archive);
    // A failure may leave the file it was writing incomplete: only that one may differ.
    bool complete = got == "ok" || got == no_executable;
    std::size_t files = 0, differing = 0;
    for (const auto& entry : fs::recursive_directory_iterator(s.root)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      std::string rel = fs::relative(entry.path(), s.root).native();
      std::string data = read_text(entry.path());
      bool same = true;
      if (c.check == Check::readme) {
        same = data == "This is from " + entry.path().filename().native();
      } else if (c.check == Check::source) {
        same = data == read_text(rar_fixtures / "more" / ("ss-source-" + entry.path().filename().native()));
      } else if (c.check == Check::dump) {
        ASSERT_TRUE(listed.contains(rel)) << rel;
        same = data.size() == listed[rel].size &&
               (!listed[rel].crc || launcher_lib::archive::crc32(data.data(), data.size()) == *listed[rel].crc);
      }
      if (!same) {
        ++differing;
        EXPECT_FALSE(complete) << rel << " differs";
      }
    }
    EXPECT_LE(differing, 1u);
    if (c.check == Check::source && complete) {
      EXPECT_GT(files, 0u);
    }
    if (c.check == Check::dump && complete) {
      std::size_t want = 0;
      for (const auto& [name, l] : listed) want += l.file;
      EXPECT_EQ(files, want);
    }
  }
}

TEST(RarSamples, Rar5KeysAndConvertedChecksums) {
  ZOVA_NEED_RAR_FIXTURES();
  // Key derivation counts above the cap: no password could be tried.
  const ax::Limits capped{.max_kdf_log2 = 14};
  for (const char* file : {"more/rar5-psw.rar", "more/rar5-hpsw.rar"})
    for (auto password : {std::optional<std::string>(), std::optional<std::string>("password")}) {
      Staging s;
      EXPECT_EQ(outcome(s.unpack(rar_fixtures / file, password, capped)), "RAR encryption support unavailable.")
          << file;
    }
  // Damage in a member whose checksum is converted with the password: the folded CRC catches it.
  TempDir t;
  std::string bytes = read_text(rar_fixtures / "more/rar5-psw.rar");
  bytes[bytes.size() - 200] ^= 0x55;  // inside the last member's stored data
  write_text(t.path() / "damaged.rar", bytes);
  Staging s;
  EXPECT_EQ(outcome(s.unpack(t.path() / "damaged.rar", "password")), "badPassword");
}

// RAR 1.3, written here byte by byte: no sample archive of it may be shared.
std::string rar13_member(const std::string& name, const std::string& data, unsigned attributes, unsigned flags,
                         unsigned method, std::uint16_t checksum) {
  auto le = [](std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  return le(data.size(), 4) + le(data.size(), 4) + le(checksum, 2) + le(21 + name.size(), 2) + le(0, 4) +
         static_cast<char>(attributes) + static_cast<char>(flags) + static_cast<char>(2) +
         static_cast<char>(name.size()) + static_cast<char>(method) + name + data;
}

TEST(RarSamples, Rar13HeadersAndStoredMembers) {
  namespace f = launcher_lib::archive::formats;
  const std::string text = "level data\n";
  const std::uint16_t sum = f::rar13_checksum(text.data(), text.size());
  const std::string main = std::string("RE~^") + '\x07' + '\0' + '\0';
  struct Case {
    std::string name, bytes, expect;
  };
  const std::vector<Case> cases = {
      {"stored.rar", main + rar13_member("GAME", "", 0x10, 0, 0, 0) + rar13_member("GAME\\DATA.TXT", text, 0x20, 0, 0, sum),
       no_executable},
      {"bad-sum.rar", main + rar13_member("DATA.TXT", text, 0x20, 0, 0, sum ^ 1), "The archive is damaged or incomplete."},
      // compressed data that does not decode to its checksum
      {"packed.rar", main + rar13_member("DATA.TXT", text, 0x20, 0, 3, sum), "The archive is damaged or incomplete."},
      {"encrypted.rar", main + rar13_member("DATA.TXT", text, 0x20, 0x04, 0, sum), "RAR encryption support unavailable."},
      {"volume.rar", std::string("RE~^") + '\x07' + '\0' + '\x01' + rar13_member("DATA.TXT", text, 0x20, 0, 0, sum),
       "Split RAR archives are unsupported. Choose a single RAR file."},
      {"short.rar", main + rar13_member("DATA.TXT", text, 0x20, 0, 0, sum).substr(0, 30),
       "The archive is damaged or incomplete."},
  };
  TempDir t;
  for (const auto& c : cases) {
    write_text(t.path() / c.name, c.bytes);
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / c.name)), c.expect) << c.name;
    if (c.name == "stored.rar") {
      EXPECT_EQ(read_text(s.root / "GAME/DATA.TXT"), text);
      EXPECT_EQ(s.tree()["GAME/DATA.TXT"], 0600u);  // a DOS host keeps no mode
    }
  }
}

// Windows hosts store no mode: files get the writer's default, folders theirs.
TEST(RarSamples, WindowsHostModes) {
  ZOVA_NEED_RAR_FIXTURES();
  Staging s;
  ASSERT_EQ(outcome(s.unpack(rar_fixtures / "rar5_win32.rar")), no_executable);
  auto tree = s.tree();
  EXPECT_EQ(tree["testdir/"], 0755u);
  EXPECT_EQ(tree["test.bin"], 0600u);
  EXPECT_EQ(fs::file_size(s.root / "test.bin"), 1200u);
}

}  // namespace
