// Entry names are installed as the archive stores them, byte for byte: Latin letters with
// combining marks in decomposed form (what an archiver on a Mac writes), Hangul as jamo, marks out
// of their canonical order, and composed/decomposed twins side by side in one folder. Every
// writer's archive installs as that format's own extractor installs it; the path rules hold for
// the bytes written.
#include <map>

#include "archive_fixtures.hpp"
#include "rar5_writer.hpp"
#include "support/text.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

// Relative path (as bytes) -> content, "/" appended to folders and standing for their content.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).native();
    if (it->is_directory()) out[rel + "/"] = "/";
    else out[rel] = read_text(it->path());
  }
  return out;
}

// The bytes of a name with each byte outside ASCII as \xNN, for the failure messages.
std::string shown(const Tree& tree) {
  std::string out;
  for (const auto& [name, content] : tree) {
    for (unsigned char c : name) {
      static const char hex[] = "0123456789abcdef";
      if (c < 0x80) out += static_cast<char>(c);
      else out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    out += "\n";
  }
  return out;
}

const std::string start = "#!/bin/sh\nexit 0\n";

// The payload: file -> content (folders follow from the paths).
const std::map<std::string, std::string> payload = {
    {"Cafe\u0301/start.sh", start},                                                   // the playable file
    {"Cafe\u0301/Ce\u0301line.txt", "latin, decomposed"},                             // é as e + U+0301
    {"A\u030Angstro\u0308m.txt", "ring and diaeresis, decomposed"},                   // Å, ö
    {"marks/q\u0307\u0323.txt", "dot above before dot below (not canonical order)"},  // NFC reorders
    {"\u1112\u1161\u11AB\u1100\u1173\u11AF/\u1100\u1161\u11B7.txt", "hangul jamo"},   // 한글/감
    {"twins/\u00E9.txt", "composed twin"},
    {"twins/e\u0301.txt", "decomposed twin"},
    {"twins/\uAC00/a.txt", "composed folder"},
    {"twins/\u1100\u1161/a.txt", "decomposed folder"},
    // Longer than a TAR header's name field: a GNU long name or a pax path of its own.
    {std::string(60, 'x') + "/Ve\u0301ritablement-tre\u0300s-long-nom-de-fichier-de\u0301compose\u0301.txt",
     "long decomposed name"},
};

void make_source(const fs::path& src) {
  for (const auto& [name, content] : payload) write_text(src / name, content);
  fs::permissions(src / "Cafe\u0301/start.sh", fs::perms(0755));
}

// The payload as written by a writer of ours: folders first, then files, in name order.
std::string rar5_archive() {
  std::vector<rar5::Member> members;
  std::set<std::string> folders;
  for (const auto& [name, content] : payload)
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders.insert(name.substr(0, slash));
  for (const auto& folder : folders) {
    rar5::Member m;
    m.name = folder;
    m.folder = true;
    m.mode = 040755;
    members.push_back(m);
  }
  for (const auto& [name, content] : payload) {
    rar5::Member m;
    m.name = name;
    m.data = content;
    if (content == start) m.mode = 0100755;
    members.push_back(m);
  }
  return rar5::archive(members);
}

// Each writer's archive of the payload, extracted by us and by every extractor of its format:
// the same tree, and the payload's own names.
TEST(ArchiveNames, InstalledAsStoredByEveryWriter) {
  ZOVA_NEED(fs::exists("/usr/bin/7zz") && fs::exists("/usr/bin/zip") && fs::exists("/usr/bin/unzip") &&
                fs::exists("/usr/bin/unar"),
            "needs 7zz, zip, unzip and unar");
  TempDir t;
  const fs::path src = t.path() / "src";
  make_source(src);
  write_text(t.path() / "rar5.rar", rar5_archive());
  write_text(t.path() / "make_zip.py",
             "import os, sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    for top, folders, files in sorted(os.walk('.')):\n"
             "        for n in sorted(folders + files):\n"
             "            z.write(os.path.relpath(os.path.join(top, n)))\n");
  struct Case {
    std::string archive, make;            // made in src/
    std::vector<std::string> extractors;  // each run in an empty folder, the archive as ARCHIVE
  };
  const std::string sevenzip = "7zz x -bd -y \"$ARCHIVE\"", unzip = "unzip -q \"$ARCHIVE\"",
                    tar = "tar -xf \"$ARCHIVE\"";
  const std::vector<Case> cases = {
      {"zipfile.zip", python + " ../make_zip.py ../zipfile.zip", {sevenzip, unzip}},
      {"7zz.zip", "7zz a -bd -tzip ../7zz.zip .", {sevenzip, unzip}},
      {"info-zip.zip", "zip -qr ../info-zip.zip .", {sevenzip, unzip}},
      {"pax.tar", "tar --format=pax -cf ../pax.tar .", {tar}},
      {"gnu.tar", "tar --format=gnu -cf ../gnu.tar .", {tar}},
      {"pax.tar.gz", "tar --format=pax -czf ../pax.tar.gz .", {tar}},
      {"7zz.7z", "7zz a -bd -t7z ../7zz.7z .", {sevenzip}},
      {"rar5.rar", "true", {"unar -q -f -D \"$ARCHIVE\""}},
  };
  Tree expected;
  for (const auto& [name, content] : payload) {
    expected[name] = content;
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      expected[name.substr(0, slash) + "/"] = "/";
  }
  ASSERT_EQ(tree_of(src), expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path archive = t.path() / c.archive;
    sh(src, c.make);
    for (std::size_t i = 0; i < c.extractors.size(); ++i) {
      fs::path theirs = t.path() / (c.archive + ".by-" + std::to_string(i));
      fs::create_directories(theirs);
      sh(theirs, "ARCHIVE='" + archive.native() + "' && " + c.extractors[i]);
      EXPECT_EQ(tree_of(theirs), expected) << c.extractors[i] << " extracted:\n" << shown(tree_of(theirs));
    }
    for (unsigned threads : {1u, 0u}) {
      Staging s;
      auto r = s.unpack(archive, std::nullopt, ax::Limits{.threads = threads});
      EXPECT_EQ(r.value_or(std::vector<std::string>{outcome(r)}), std::vector<std::string>{"Cafe\u0301/start.sh"})
          << "threads " << threads;
      Tree ours = tree_of(s.root);
      EXPECT_EQ(ours, expected) << "threads " << threads << ", we installed:\n" << shown(ours);
    }
  }
}

// The readers' composed names pair with the stored ones by canonical equivalence alone.
TEST(ArchiveNames, StoredAndReadNamesPairWhenCanonicallyEquivalent) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Caf\u00E9/a.txt", "Cafe\u0301/a.txt", true},
      {"\uD55C\uAE00", "\u1112\u1161\u11AB\u1100\u1173\u11AF", true},  // Hangul syllables and their jamo
      {"q\u0307\u0323", "q\u0323\u0307", true},                        // marks in either order
      {"\u212B", "\u00C5", true},                                      // ANGSTROM SIGN is Å
      {"\u212A", "K", true},                                           // KELVIN SIGN is K
      {"e", "\u00E9", false},
      {"\u00E9", "\u00E8", false},
      {"\u00FF", "\u0178", false},  // ÿ and Ÿ: no case folding
      {"name", "Name", false},
      {"Caf\xC3", "Caf\xC3", false},  // not UTF-8, even equal
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher_lib::support::canonically_equivalent(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(launcher_lib::support::canonically_equivalent(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// A decomposed name that climbs out of the extraction root, however it is stored, is refused
// before anything of it is written.
TEST(ArchiveNames, ClimbingDecomposedNamesAreRefused) {
  TempDir t;
  write_text(t.path() / "make.py",
             "import io, sys, tarfile, zipfile\n"
             "name = 'Cafe\\u0301/../../e\\u0301vil.txt'\n"
             "with zipfile.ZipFile('climb.zip', 'w') as z:\n"
             "    z.writestr(name, 'x')\n"
             "with tarfile.open('climb.tar', 'w', format=tarfile.PAX_FORMAT) as tf:\n"
             "    info = tarfile.TarInfo(name)\n"
             "    info.size = 1\n"
             "    tf.addfile(info, io.BytesIO(b'x'))\n");
  sh(t.path(), python + " make.py");
  for (const std::string archive : {"climb.zip", "climb.tar"}) {
    SCOPED_TRACE(archive);
    Staging s;
    auto r = s.unpack(t.path() / archive);
    EXPECT_EQ(outcome(r), "The archive contains an unsafe path.");
    EXPECT_TRUE(tree_of(s.root).empty()) << shown(tree_of(s.root));
  }
}

}  // namespace
