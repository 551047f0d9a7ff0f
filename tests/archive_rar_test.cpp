// Every RAR sample archive: its answer with and without its password, and what it extracted,
// checked against the sizes and CRC32s its header dump (`.exp`) lists, or the text each file of
// the encrypted samples holds.
#include <sstream>

#include "archive/bytes.hpp"
#include "archive/crypto.hpp"
#include "archive/formats.hpp"
#include "archive/rar.hpp"
#include "archive/rar4.hpp"
#include "archive_fixtures.hpp"
#include "rar5_writer.hpp"
#include "rar_craft.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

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
      // RAR 2.0's own cipher: no check value, so a wrong password shows in the checksums
      {"more/rar202-comment-psw.rar", std::nullopt, "passwordRequired"},
      {"more/rar202-comment-psw.rar", pw, no_executable},
      {"more/rar202-comment-psw.rar", "wrong", "badPassword"},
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
      {"rar5_encrypted.rar", pw, "badPassword", Check::readme},           // d.txt has another password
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

std::string hex(const std::array<unsigned char, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(RarChecksums, Blake2spKnownAnswers) {
  namespace c = launcher_lib::archive::crypto;
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i % 251);
  c::Blake2sp empty;
  EXPECT_EQ(hex(empty.final()), "dd0e891776933f43c7d032b08a917e25741f8aa9a12c12e1cac8801500f2ca4f");
  // Fed in uneven pieces: the leaves take interleaved 64-byte blocks whatever the pieces.
  c::Blake2sp whole;
  for (std::size_t at = 0; at < data.size(); at += 37)
    whole.update(data.data() + at, std::min<std::size_t>(37, data.size() - at));
  EXPECT_EQ(hex(whole.final()), "611f1af6610cdaf674ec2c9178f6376ebe234ef50998a3be3f1fa698fb779274");
}

// A byte of a member's data changed: its CRC32 or BLAKE2sp hash tells, also where the system
// library checks nothing (stored RAR 5 members).
TEST(RarChecksums, DamagedMembersAreRefused) {
  ZOVA_NEED_RAR_FIXTURES();
  namespace f = launcher_lib::archive::formats;
  TempDir t;
  struct Case {
    std::string file;
    std::function<std::size_t(const std::string&)> where;  // the byte to change
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"rar5_stored.rar", [](const std::string& b) { return b.find("hello libarchive"); }, std::nullopt,
       f::checksum_text},
      // BLAKE2sp only, stored: the last member's data ends 8 bytes before the end
      {"more/rar5-blake.rar", [](const std::string& b) { return b.size() - 8 - 100; }, std::nullopt, f::checksum_text},
      {"more/rar5-psw-blake.rar", [](const std::string& b) { return b.size() - 8 - 100; }, "password", "badPassword"},
      // RAR 4, compressed and stored
      {"more/rar3-solid.rar", [](const std::string& b) { return b.size() - 40; }, std::nullopt,
       "The archive is damaged or incomplete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = read_text(rar_fixtures / c.file);
    std::size_t at = c.where(bytes);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_text(t.path() / "damaged.rar", bytes);
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / "damaged.rar", c.password)), c.expect);
  }
}

// A RAR 2.9 member that announces a DELTA filter over 8 MiB, more than a filter's memory, then
// repeats a 258-byte match for every bit of 16 MiB of data: the filter can never run, and the
// member is refused at once, not after 35 GB of copies (minutes) that go round a window whose
// held-back bytes no longer count towards the member's size (64 MiB).
TEST(RarChecksums, Rar29FilterLargerThanItsMemoryIsRefused) {
  namespace rc = zova_test::rar_craft;
  rc::BitWriter w;
  w.put(0, 2);  // LZ block, fresh tables
  // Bit-length code: symbol 19 (a run of zeros) "0", lengths 1 "10" and 2 "11".
  for (unsigned len : {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) w.put(len, 4);
  auto zeros = [&](unsigned n) {
    for (; n > 0; n -= std::min(n, 138u)) w.put(std::min(n, 138u) - 11, 1 + 7);  // "0" then n - 11
  };
  zeros(257);
  w.put(3, 2), w.put(2, 2);  // main symbols 257 (filter): 2 bits, 258 (the last match again): 1 bit
  zeros(298 - 259);
  w.put(3, 2), w.put(2, 2);  // main symbol 298 (a match of 227 + 5 bits): 2 bits; distance symbol 0: 1 bit
  zeros(404 - 300);
  // Main code: 258 "0", 257 "10", 298 "11"; distance 0 "0".
  w.put(3, 2), w.put(31, 5), w.put(0, 1);  // 258 bytes at distance 1
  // The filter: new, starting here, 8 MiB long, with the standard DELTA program.
  const unsigned char delta_program[] = {0x2f, 0x01, 0x9a, 0x41, 0x80, 0xec, 0x27, 0x48, 0x2f, 0x09,
                                         0x76, 0x6d, 0xd3, 0xea, 0x41, 0x5b, 0x59, 0x44, 0xe8, 0x17,
                                         0x5c, 0xe1, 0x6c, 0x91, 0x4c, 0x4e, 0x3f, 0x77, 0x00};
  w.put(2, 2), w.put(0xA6, 8), w.put(37 - 7, 8);  // symbol 257; new, with a length; 37 bytes of fields
  w.put(0, 6), w.put(0, 6);                       // filter 0, starting at once
  w.put(3, 2), w.put(8u << 20, 32);               // its length
  w.put(2, 2), w.put(sizeof delta_program, 16);   // its program
  for (unsigned char b : delta_program) w.put(b, 8);
  std::string packed = w.bytes + std::string(16 << 20, '\0');  // symbol 258 for every bit
  TempDir t;
  write_text(t.path() / "filter.rar",
             rc::start(false) + rc::member("data.bin", packed, 64 << 20, 0, false) + rc::end());
  Staging s;
  EXPECT_EQ(outcome(s.unpack(t.path() / "filter.rar")), "The archive is damaged or incomplete.");
}

// Encrypted members without a password check value: a wrong password is told by the member's
// CRC32, at the first encrypted member, before any later key is derived.
TEST(RarKeys, Rar5KeysAreDerivedWhenReachedWithinABudget) {
  namespace rar5 = zova_test::rar5;
  // Small counts keep the test quick; the budget is four derivations at the largest count.
  const ax::Limits limits{.max_kdf_log2 = 10};
  auto member = [](int i, bool encrypt, bool check) {
    rar5::Member m;
    m.name = "data/" + std::to_string(i) + ".txt";
    m.data = "This is member " + std::to_string(i) + "\n";
    m.password = "secret";
    m.salt = std::string(12, 's') + rar5::le32(static_cast<std::uint32_t>(i));
    m.log2_count = 10;
    m.encrypt = encrypt;
    m.check_value = check;
    return m;
  };
  TempDir t;
  auto write = [&](const std::string& name, const std::vector<rar5::Member>& members) {
    write_text(t.path() / name, rar5::archive(members));
    return t.path() / name;
  };
  // 1,000 members with salts of their own: only the first is ever reached with a wrong password.
  std::vector<rar5::Member> many;
  for (int i = 0; i < 1000; ++i) many.push_back(member(i, i < 4, false));
  fs::path hostile = write("many.rar", many);
  EXPECT_LT(fs::file_size(hostile), 100u * 1024);
  std::vector<rar5::Member> checked;
  for (int i = 0; i < 1000; ++i) checked.push_back(member(i, i < 4, i < 4));
  fs::path with_check = write("checked.rar", checked);
  fs::path three = write("three.rar", {member(0, true, false), member(1, true, false), member(2, true, false)});
  std::vector<rar5::Member> plain_first = {member(0, true, false)};
  plain_first[0].password.reset();
  plain_first.push_back(member(1, true, false));
  fs::path mixed = write("mixed.rar", plain_first);

  struct Case {
    fs::path archive;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {hostile, "wrong", "badPassword"},
      {with_check, "wrong", "badPassword"},
      {hostile, std::nullopt, "passwordRequired"},
      // the right password: the fifth salt is past the budget
      {hostile, "secret", launcher_lib::archive::crypto::key_work_text},
      {three, "secret", no_executable},
      {three, "wrong", "badPassword"},
      {mixed, "wrong", "badPassword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().native() + " " + c.password.value_or("-"));
    Staging s;
    EXPECT_EQ(outcome(s.unpack(c.archive, c.password, limits)), c.expect);
    if (c.expect == no_executable) {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_text(s.root / ("data/" + std::to_string(i) + ".txt")),
                  "This is member " + std::to_string(i) + "\n");
    }
    if (c.archive == mixed) {
      EXPECT_EQ(read_text(s.root / "data/0.txt"), "This is member 0\n");
    }
  }
}

// RAR 3.x AES-128 under the key of `password` and `salt`, zero padded to whole blocks.
std::string rar3_sealed(const std::string& password, const std::string& salt, std::string plain) {
  namespace c = launcher_lib::archive::crypto;
  c::Rar3Key key = c::rar3_key(c::utf16le(password), salt);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  std::string out(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key.data(), key.iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// RAR 4 with encrypted headers (-hp), written here: every header block behind its own salt.
std::string rar4_hp_archive(const std::string& password, const std::vector<std::string>& salts) {
  auto le = [](std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  auto block = [&](const std::string& body) {  // type onwards, the size filled in
    std::string b = body.substr(0, 3) + le(body.size() + 4, 2) + body.substr(3);
    return le(launcher_lib::archive::crc32(b.data(), b.size()) & 0xFFFF, 2) + b;
  };
  auto sealed = [&](const std::string& salt, const std::string& header) {
    return salt + rar3_sealed(password, salt, header);
  };
  std::string out("Rar!\x1A\x07\x00", 7);
  out += block(std::string("\x73") + le(0x0080, 2) + le(0, 6));
  const std::string data = "level data\n";
  for (std::size_t i = 0; i + 1 < salts.size(); ++i) {
    std::string name = "data" + std::to_string(i) + ".txt";
    std::string h = std::string("\x74") + le(0x8000, 2) + le(data.size(), 4) + le(data.size(), 4) + '\x03' +
                    le(launcher_lib::archive::crc32(data.data(), data.size()), 4) + le(0, 4) + '\x1D' + '\x30' +
                    le(name.size(), 2) + le(0100644, 4) + name;
    out += sealed(salts[i], block(h)) + data;
  }
  out += sealed(salts.back(), block(std::string("\x7B") + le(0, 2)));
  return out;
}

TEST(RarKeys, Rar4HeaderSaltsWithinABudget) {
  TempDir t;
  const std::string same(8, 'a');
  auto salts = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::string(7, 's') + static_cast<char>('0' + i));
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> salts;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"shared.rar", std::vector<std::string>(8, same), "pw", no_executable},
      {"four.rar", salts(4), "pw", no_executable},
      {"five.rar", salts(5), "pw", launcher_lib::archive::crypto::key_work_text},
      {"five.rar", salts(5), "wrong", "badPassword"},
      {"five.rar", salts(5), std::nullopt, "passwordRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.password.value_or("-"));
    write_text(t.path() / c.name, rar4_hp_archive("pw", c.salts));
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / c.name, c.password)), c.expect);
    if (c.expect == no_executable) {
      EXPECT_EQ(read_text(s.root / "data0.txt"), "level data\n");
    }
  }
}

// Members' data salts share the archive's key budget with RAR 5 and 7z keys; a member with no
// data derives no key at all (its checksum holds whatever the password).
TEST(RarKeys, Rar4DataSaltsShareTheKeyBudget) {
  namespace rc = zova_test::rar_craft;
  const std::string password = "pw", data = "level data\n";
  const std::uint32_t crc = launcher_lib::archive::crc32(data.data(), data.size());
  auto archive = [&](int members, bool empty) {
    std::string out = rc::start(false);
    for (int i = 0; i < members; ++i) {
      std::string salt = std::string(6, 's') + rc::le(i, 2);
      std::string name = "data" + std::to_string(i) + ".txt";
      std::string packed = empty ? "" : rar3_sealed(password, salt, data);
      // The salt follows the name: the header is written with the salt flag and the salt appended.
      std::string h = rc::le(packed.size(), 4) + rc::le(empty ? 0 : data.size(), 4) + '\x03' +
                      rc::le(empty ? 0 : crc, 4) + rc::le(0x21000000, 4) + '\x1D' + '\x30' + rc::le(name.size(), 2) +
                      rc::le(0100644, 4) + name + salt;
      out += rc::block(0x74, 0x8000 | 0x0400 | 0x0004, h) + packed;
    }
    return out + rc::end();
  };
  // 4 × 2^16 rounds: about fourteen keys of a two-letter password.
  launcher_lib::archive::Limits limits;
  limits.max_kdf_log2 = 16;
  struct Case {
    std::string name;
    int members;
    bool empty;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"ten.rar", 10, false, password, no_executable},
      {"forty.rar", 40, false, password, launcher_lib::archive::crypto::key_work_text},
      {"empty.rar", 2000, true, "any other", no_executable},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(t.path() / c.name, archive(c.members, c.empty));
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / c.name, c.password, limits)), c.expect);
    if (c.name == "ten.rar") {
      EXPECT_EQ(read_text(s.root / "data9.txt"), data);
    }
  }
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
      {"stored.rar",
       main + rar13_member("GAME", "", 0x10, 0, 0, 0) + rar13_member("GAME\\DATA.TXT", text, 0x20, 0, 0, sum),
       no_executable},
      {"bad-sum.rar", main + rar13_member("DATA.TXT", text, 0x20, 0, 0, sum ^ 1),
       "The archive is damaged or incomplete."},
      // compressed data that does not decode to its checksum
      {"packed.rar", main + rar13_member("DATA.TXT", text, 0x20, 0, 3, sum), "The archive is damaged or incomplete."},
      {"encrypted.rar", main + rar13_member("DATA.TXT", text, 0x20, 0x04, 0, sum), "passwordRequired"},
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

namespace rar5_dictionaries {

namespace rar5 = zova_test::rar5;

rar5::Member packed_member(const std::string& name, const std::string& data, unsigned dict_log, bool solid = false,
                           std::string history = {}) {
  rar5::Member m;
  m.name = name;
  m.data = data;
  std::string all = history + data;
  m.packed = rar5::compress(all, history.size(), all.size());
  m.compression = rar5::compression_info(dict_log, solid);
  return m;
}

// Members declaring dictionaries up to 256 MiB extract through our decoder, encrypted and solid
// ones too; a larger declared dictionary is refused before anything of that member is written.
TEST(RarSamples, Rar5DictionariesUpTo256MiB) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "level " + std::to_string(i % 300) + " of the game\n";
  const std::string more = text.substr(5000, 20000) + "the end\n";
  auto encrypted = [](rar5::Member m) {
    m.password = "secret";
    m.log2_count = 10;
    m.check_value = true;
    return m;
  };
  // A match reaching back past 64 MiB under a declared 256 MiB dictionary.
  const std::string head = text.substr(0, 50000);
  const std::uint64_t gap = 70ULL << 20;
  rar5::Member far;
  far.name = "far.bin";
  far.data = head + std::string(gap, '\0') + head;
  far.packed = rar5::far_stream(head, gap);
  far.compression = rar5::compression_info(11);

  struct Case {
    std::string name;
    std::vector<rar5::Member> members;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"128m.rar", {packed_member("a.txt", text, 10)}, std::nullopt, no_executable},
      {"256m.rar", {packed_member("a.txt", text, 11)}, std::nullopt, no_executable},
      {"solid.rar",
       {packed_member("a.txt", text, 11), packed_member("b.txt", more, 11, true, text)},
       std::nullopt,
       no_executable},
      {"encrypted-solid.rar",
       {encrypted(packed_member("a.txt", text, 11)), encrypted(packed_member("b.txt", more, 11, true, text))},
       "secret",
       no_executable},
      {"encrypted-wrong.rar", {encrypted(packed_member("a.txt", text, 11))}, "wrong", "badPassword"},
      {"512m.rar",
       {packed_member("a.txt", text, 10), packed_member("b.txt", more, 12)},
       std::nullopt,
       "Declared dictionary size is not supported."},
      {"far.rar", {far}, std::nullopt, no_executable},
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(t.path() / c.name, rar5::archive(c.members));
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / c.name, c.password)), c.expect);
    bool whole = c.expect == no_executable;
    for (const rar5::Member& m : c.members) {
      bool refused = !whole && (m.compression >> 10) > 11;
      EXPECT_EQ(fs::exists(s.root / m.name), whole || (c.name == "512m.rar" && !refused)) << m.name;
      if (whole) {
        EXPECT_TRUE(read_text(s.root / m.name) == m.data) << m.name;
      }
    }
  }
}

}  // namespace rar5_dictionaries

namespace rar5_entry_count {

using namespace zova_test;
using namespace zova_test::archives;

// Folder entries count as ZIP and 7z entries do, before anything is written: 100001 folders are
// refused with no folder made.
TEST(RarSamples, Rar5FoldersCountBeforeAnythingIsWritten) {
  TempDir t;
  std::vector<rar5::Member> members(100001);
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].name = "d" + std::to_string(i);
    members[i].folder = true;
  }
  write_text(t.path() / "many.rar", rar5::archive(members));
  Staging s;
  EXPECT_EQ(outcome(s.unpack(t.path() / "many.rar")), "The archive contains too many entries.");
  EXPECT_TRUE(!fs::exists(s.root) || fs::is_empty(s.root));
  // A few folders are made as before.
  members.resize(3);
  write_text(t.path() / "few.rar", rar5::archive(members));
  Staging few;
  EXPECT_EQ(outcome(few.unpack(t.path() / "few.rar")), no_executable);
  EXPECT_TRUE(fs::is_directory(few.root / "d2"));
}

}  // namespace rar5_entry_count
