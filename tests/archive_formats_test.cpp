#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include "archive/formats.hpp"
#include "archive/zip.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

const std::set<std::string> payload_candidates = {"Game/SuperGame", "Game/bin/start.sh"};

TEST(ArchiveFormats, EveryFormatExtractsThePayload) {
  Work w;
  struct Case {
    std::string file, command;
    std::optional<std::string> password = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"plain.zip", "zip -qr ../out/plain.zip Game"},
      {"stored.ZIP", "zip -qr0 ../out/stored.ZIP Game"},
      {"zipcrypto.zip", "zip -qr -P secret ../out/zipcrypto.zip Game", "secret"},
      {"zipcrypto-stored.zip", "zip -qr0 -P secret ../out/zipcrypto-stored.zip Game", "secret"},
      {"aes.zip", "7zz a -bd -tzip -psecret -mem=AES256 ../out/aes.zip Game", "secret"},
      {"plain.tar", "tar cf ../out/plain.tar Game"},
      {"plain.tar.gz", "tar czf ../out/plain.tar.gz Game"},
      {"plain.tgz", "tar czf ../out/plain.tgz Game"},
      {"plain.7z", "7zz a -bd -t7z ../out/plain.7z Game"},
      {"ultra.7z", "7zz a -bd -t7z -mx=9 ../out/ultra.7z Game"},
      {"password-ignored.tar", "tar cf ../out/password-ignored.tar Game", "unused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    w.make(c.command);
    Staging s;
    auto r = s.unpack(w.out(c.file), c.password);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(as_set(*r), payload_candidates);
    auto tree = s.tree();
    EXPECT_EQ(tree["Game/SuperGame"], 0755u);
    EXPECT_EQ(tree["Game/bin/start.sh"], 0755u);
    EXPECT_EQ(read_text(s.root / "Game/data.txt"), "level data\n");
  }
}

TEST(ArchiveFormats, PasswordAnswers) {
  Work w;
  w.make("zip -qr -P secret ../out/zc.zip Game && zip -qr0 -P secret ../out/zc0.zip Game");
  w.make("7zz a -bd -tzip -psecret -mem=AES256 ../out/aes.zip Game");
  w.make("7zz a -bd -t7z -psecret ../out/data.7z Game && 7zz a -bd -t7z -psecret -mhe=on ../out/headers.7z Game");
  // a plain entry before an encrypted one is written before the password is asked for
  w.make("zip -q ../out/mixed.zip Game/data.txt && zip -q -P secret ../out/mixed.zip Game/SuperGame");
  struct Case {
    std::string file;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"zc.zip", std::nullopt, "passwordRequired"},
      {"zc.zip", "", "passwordRequired"},
      {"zc.zip", "wrong", "badPassword"},
      {"zc0.zip", "wrong", "badPassword"},
      {"aes.zip", std::nullopt, "passwordRequired"},
      {"aes.zip", "wrong", "badPassword"},
      {"data.7z", std::nullopt, "passwordRequired"},
      {"data.7z", "secret", "ok"},
      {"headers.7z", std::nullopt, "passwordRequired"},
      {"headers.7z", "secret", "ok"},
      {"mixed.zip", std::nullopt, "passwordRequired"},
  };
  for (const auto& c : cases) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out(c.file), c.password)), c.expect) << c.file << " " << c.password.value_or("-");
    if (c.file == "mixed.zip") {
      EXPECT_TRUE(fs::exists(s.root / "Game/data.txt"));
    }
  }
}

// ZipCrypto checks a single byte of the password, so about one wrong password in 256 passes that
// check and then fails in decompression or in the CRC: that too is a wrong password.
TEST(ArchiveFormats, WrongZipCryptoPasswordsAreAlwaysBadPasswords) {
  Work w;
  w.make("zip -q -P secret ../out/deflated.zip Game/SuperGame && zip -q0 -P secret ../out/stored.zip Game/SuperGame");
  std::map<std::string, int> seen;
  Staging s;
  for (const char* file : {"deflated.zip", "stored.zip"})
    for (int i = 0; i < 400; ++i) {
      // a password that passes the check byte may leave a partial file (the staging folder goes)
      fs::remove_all(s.root);
      fs::create_directory(s.root);
      seen[outcome(s.unpack(w.out(file), "wrong" + std::to_string(i)))]++;
    }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"badPassword", 800}}));
}

// Data one byte shorter or longer than the sizes the headers declare, stored or deflated, on one
// thread and on several: the writer's size text, not the system library's.
TEST(ArchiveFormats, ZipDataOfTheWrongSize) {
  Work w;
  w.python(R"(
import struct, zipfile
for name, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
    for declared in (9, 11):
        path = "../out/%s-%d.zip" % (name, declared)
        with zipfile.ZipFile(path, "w", method) as z:
            z.writestr("data.txt", b"0123456789")
        b = bytearray(open(path, "rb").read())
        struct.pack_into("<I", b, 22, declared)
        c = b.find(b"PK\x01\x02")
        struct.pack_into("<I", b, c + 24, declared)
        open(path, "wb").write(b)
)");
  for (const char* file : {"stored-9.zip", "stored-11.zip", "deflated-9.zip", "deflated-11.zip"})
    for (unsigned threads : {1u, 4u}) {
      Staging s;
      EXPECT_EQ(outcome(s.unpack(w.out(file), std::nullopt, ax::Limits{.threads = threads})),
                "An archive entry does not match its declared size.")
          << file << " on " << threads;
    }
}

TEST(ArchiveFormats, SystemLibraryPasswordTexts) {
  Work w;
  w.make("zip -q -P secret ../out/zc.zip Game/data.txt");
  for (const char* pass : {static_cast<const char*>(nullptr), "wrong"}) {
    ::archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    if (pass) archive_read_add_passphrase(a, pass);
    ASSERT_EQ(archive_read_open_filename(a, w.out("zc.zip").c_str(), 65536), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_is_data_encrypted(e), 1);
    char buf[64];
    EXPECT_LT(archive_read_data(a, buf, sizeof buf), 0);
    EXPECT_STREQ(archive_error_string(a), pass ? "Incorrect passphrase" : "Passphrase required for this entry");
    archive_read_free(a);
  }
}

TEST(ArchiveFormats, LinksAndSpecialFilesAreRefused) {
  Work w;
  w.make("ln -s SuperGame Game/link");
  w.make("zip -qry ../out/link.zip Game");
  w.make("tar cf ../out/link.tar Game/SuperGame Game/link");
  w.make("7zz a -bd -t7z -snl ../out/link.7z Game");
  w.make("truncate -s 1M sparse.bin && tar --sparse -cf ../out/sparse.tar Game/SuperGame sparse.bin");
  w.python(R"(
import tarfile, sys
kind, out = sys.argv[1], sys.argv[2]
with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT) as t:
    t.add('Game/SuperGame')
    i = tarfile.TarInfo('Game/special')
    i.type = {'hard': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE, 'char': tarfile.CHRTYPE}[kind]
    i.linkname = 'Game/SuperGame'
    t.addfile(i)
)",
           "hard ../out/hard.tar && " + zova_test::archives::python + " ../script.py fifo ../out/fifo.tar && " +
               zova_test::archives::python + " ../script.py char ../out/char.tar");
  for (const char* file : {"link.zip", "link.tar", "link.7z", "sparse.tar", "hard.tar", "fifo.tar", "char.tar"}) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out(file))), links_text) << file;
  }
}

TEST(ArchiveFormats, TarNamesAndHeaders) {
  Work w;
  w.python(R"(
import io, tarfile, sys
out = sys.argv[1]
def elf(t, name, pax=None):
    data = open('Game/SuperGame', 'rb').read()
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o755
    if pax: i.pax_headers = pax
    t.addfile(i, io.BytesIO(data))
with tarfile.open(out + '/latin1.tar', 'w', format=tarfile.USTAR_FORMAT, encoding='latin-1') as t:
    elf(t, 'caf\xe9')
with tarfile.open(out + '/global.tar', 'w', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'}) as t:
    elf(t, 'Game/run')
with tarfile.open(out + '/global.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'}) as t:
    elf(t, 'Game/run')
def contiguous(t):
    data = open('Game/SuperGame', 'rb').read()
    i = tarfile.TarInfo('Game/run'); i.size = len(data); i.mode = 0o755; i.type = tarfile.CONTTYPE
    t.addfile(i, io.BytesIO(data))
# Each after entries whose long-name or pax records the watch must step over.
with tarfile.open(out + '/cont.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    elf(t, 'Game/' + 'long' * 40)
    contiguous(t)
with tarfile.open(out + '/cont.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT) as t:
    elf(t, 'Game/\u00e9' * 30, {'size': str(len(open('Game/SuperGame', 'rb').read())), 'comment': 'y' * 5000})
    contiguous(t)
# The second header's checksum damaged.
with tarfile.open(out + '/damaged.tar', 'w', format=tarfile.USTAR_FORMAT) as t:
    elf(t, 'Game/one')
    elf(t, 'Game/two')
raw = bytearray(open(out + '/damaged.tar', 'rb').read())
second = 512 + (len(open('Game/SuperGame', 'rb').read()) + 511) // 512 * 512
raw[second + 148:second + 156] = b'0000001\0'
open(out + '/damaged.tar', 'wb').write(bytes(raw))
with tarfile.open(out + '/bigsize.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('Game/huge'); i.size = 1; i.pax_headers = {'size': str(256 * 2**30 + 1)}
    t.addfile(i, io.BytesIO(b'x'))
with tarfile.open(out + '/utf8.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    elf(t, 'J\u00e9u/\u00e9p\u00e9e')
)",
           "../out");
  w.make("tar cf ../out/plain-as-gz.tar.gz Game && tar czf ../out/gz-as-tar.tar Game");
  struct Case {
    std::string file, expect;
    std::set<std::string> candidates = {};
  };
  const std::vector<Case> cases = {
      {"latin1.tar", "An archive filename is invalid."},
      {"utf8.tar",
       "ok",
       {"J\xC3\xA9u/\xC3\xA9p\xC3\xA9"
        "e"}},
      // libarchive swallows global headers and reads contiguous files as regular ones: both are
      // special entries here, also behind gzip.
      {"global.tar", "Archive links and special files are unsupported."},
      {"global.tar.gz", "Archive links and special files are unsupported."},
      {"cont.tar", "Archive links and special files are unsupported."},
      {"cont.tar.gz", "Archive links and special files are unsupported."},
      {"damaged.tar", "Damaged tar archive"},
      {"bigsize.tar", "The archive exceeds the extraction limits."},
      {"plain-as-gz.tar.gz", "The archive is not a gzip-compressed TAR file."},
      {"gz-as-tar.tar", "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    Staging s;
    auto r = s.unpack(w.out(c.file));
    EXPECT_EQ(outcome(r), c.expect) << c.file;
    if (r) {
      EXPECT_EQ(as_set(*r), c.candidates) << c.file;
    }
  }
}

// Hand-written ZIPs: names, modes and central directories that tools do not make on their own.
const char* zip_script = R"(
import struct, sys, zipfile
out, kind = sys.argv[1], sys.argv[2]
elf = open('Game/SuperGame', 'rb').read()
def entry(z, name, data=b'', system=3, attr=None, mode=0o100755):
    i = zipfile.ZipInfo(name); i.create_system = system
    i.external_attr = (mode << 16) if attr is None else attr
    z.writestr(i, data)
if kind in ('cp437', 'flagged', 'reversed', 'dupe'):
    with zipfile.ZipFile(out, 'w') as z:
        entry(z, 'GXme/run', elf)
        entry(z, 'GXme/two', elf)
    data = open(out, 'rb').read()
    if kind in ('cp437', 'flagged'):
        data = data.replace(b'GXme', b'G\x80me')
    e = data.rfind(b'PK\x05\x06')
    cd_size, cd_off = struct.unpack('<II', data[e+12:e+20])
    recs, p = [], cd_off
    while p < cd_off + cd_size:
        n, x, c = struct.unpack('<HHH', data[p+28:p+34])
        recs.append(bytearray(data[p:p+46+n+x+c])); p += 46+n+x+c
    if kind == 'reversed':
        recs.reverse()
    if kind == 'dupe':
        recs[1][42:46] = recs[0][42:46]
    data = bytearray(data)
    if kind == 'flagged':  # names flagged as UTF-8 that are not
        for r in recs:
            r[9] |= 0x08
            local = struct.unpack('<I', r[42:46])[0]
            data[local + 7] |= 0x08
    data = data[:cd_off] + b''.join(recs) + data[cd_off+cd_size:]
    open(out, 'wb').write(data)
elif kind == 'modes':
    with zipfile.ZipFile(out, 'w') as z:
        entry(z, 'dos/run', elf, system=0, attr=0x20)       # MS-DOS file: 0100664
        entry(z, 'dos/ro.txt', b'x', system=0, attr=0x01)  # read-only file: 0444 -> 0644
        entry(z, 'dir\\', b'', system=0, attr=0x20)         # folder by its backslash
        entry(z, 'sub\\game', elf, system=3)
        entry(z, 'other/run', elf, system=11, attr=0o100755 << 16)  # other hosts: no mode
elif kind == 'fifo':
    with zipfile.ZipFile(out, 'w') as z:
        entry(z, 'Game/run', elf)
        entry(z, 'Game/pipe', b'', mode=0o010644)
elif kind == 'unicode':
    with zipfile.ZipFile(out, 'w') as z:
        entry(z, 'J\u00e9u/\u00e9p\u00e9e', elf)
elif kind == 'longname':
    with zipfile.ZipFile(out, 'w') as z:
        entry(z, 'Game/run', elf)
        entry(z, 'n/' * 2500 + 'run', elf)
elif kind == 'empty':
    open(out, 'wb').write(b'PK\x05\x06' + b'\0' * 18)
elif kind in ('many', 'limit'):
    n = 100001 if kind == 'many' else 100000
    name = b'd/'
    buf, cd = bytearray(), []
    for i in range(n):
        off = len(buf)
        buf += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
        cd.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0,
                              (0o40755 << 16) | 0x10, off) + name)
    cdo = len(buf); cdb = b''.join(cd); buf += cdb
    z64 = len(buf)
    buf += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, len(cdb), cdo)
    buf += struct.pack('<IIQI', 0x07064b50, 0, z64, 1)
    buf += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
    open(out, 'wb').write(buf)
)";

TEST(ArchiveFormats, ZipCentralDirectory) {
  Work w;
  for (const char* kind :
       {"cp437", "flagged", "reversed", "dupe", "modes", "fifo", "unicode", "longname", "empty", "many", "limit"})
    w.python(zip_script, std::string("../out/") + kind + ".zip " + kind);
  w.make(
      "zip -qr ../out/plain.zip Game && head -c 5000 /bin/true > ../out/sfx.zip && cat ../out/plain.zip >> "
      "../out/sfx.zip");
  struct Case {
    std::string file, expect;
    std::map<std::string, unsigned> must = {};  // paths (with permission bits) that must exist
  };
  const std::vector<Case> cases = {
      {"cp437.zip", "ok", {{"G\xC3\x87me/run", 0755}, {"G\xC3\x87me/two", 0755}}},
      {"flagged.zip", "ok", {{"G\xC3\x87me/run", 0755}, {"G\xC3\x87me/two", 0755}}},
      {"reversed.zip", "ok", {{"GXme/run", 0755}, {"GXme/two", 0755}}},
      {"dupe.zip", "The ZIP central directory does not match its entries."},
      {"modes.zip",
       "ok",
       {{"dos/run", 0644}, {"dos/ro.txt", 0644}, {"dir/", 0755}, {"sub/game", 0755}, {"other/run", 0600}}},
      {"fifo.zip", links_text},
      {"unicode.zip",
       "ok",
       {{"J\xC3\xA9u/\xC3\xA9p\xC3\xA9"
         "e",
         0755}}},
      {"longname.zip", "The archive contains an unsafe path.", {{"Game/run", 0755}}},
      {"empty.zip", no_executable},
      {"many.zip", "The archive contains too many entries."},
      {"limit.zip", no_executable, {{"d/", 0755}}},
      {"sfx.zip", "ok", {{"Game/SuperGame", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out(c.file))), c.expect);
    auto tree = s.tree();
    for (const auto& [path, perms] : c.must) {
      ASSERT_TRUE(tree.contains(path)) << path;
      EXPECT_EQ(tree[path], perms) << path;
    }
    if (c.file == "many.zip") {
      EXPECT_TRUE(tree.empty());
    }
  }
}

TEST(ArchiveFormats, ZipModes) {
  namespace f = launcher_lib::archive::formats;
  EXPECT_EQ(f::zip_mode(3, 0100755u << 16), 0100755u);
  EXPECT_EQ(f::zip_mode(3, 0), 0u);
  EXPECT_EQ(f::zip_mode(0, 0x20), 0100664u);
  EXPECT_EQ(f::zip_mode(0, 0x10), 040775u);
  EXPECT_EQ(f::zip_mode(0, 0x11), 0555u);
  EXPECT_EQ(f::zip_mode(0, 0x21), 0444u);
  EXPECT_EQ(f::zip_mode(11, 0100755u << 16), 0u);
  EXPECT_EQ(f::cp437_to_utf8("a\x80\xE6\xFF"), "a\xC3\x87\xC2\xB5\xC2\xA0");
}

// The front end's list of archive endings is written from the format table: this test renders it
// again and fails while the file differs. ZOVA_WRITE_GENERATED=1 rewrites the file.
TEST(ArchiveFormats, TheFrontEndReadsTheFormatTable) {
  namespace ax = launcher_lib::archive;
  std::string endings;
  for (const ax::ArchiveFormat& format : ax::archive_formats())
    for (std::string_view ending : format.endings)
      if (!ending.empty()) endings += (endings.empty() ? "\"" : ", \"") + std::string(ending) + "\"";
  const std::string module =
      "// Generated from the archive engine's table of formats (src/archive/formats.cpp) by the test\n"
      "// ArchiveFormats.TheFrontEndReadsTheFormatTable; ZOVA_WRITE_GENERATED=1 rewrites it. Do not edit.\n"
      "\n"
      "/** The lower-case name endings of the game archives the native side extracts. */\n"
      "export const archiveEndings: readonly string[] = [" +
      endings +
      "];\n"
      "\n"
      "/** The formats' names for a sentence. */\n"
      "export const archiveFormatNames = \"" +
      ax::format_names() + "\";\n";
  const fs::path file = fs::path(ZOVA_SOURCE_DIR) / "frontend/src/shared/archiveFormats.ts";
  if (const char* write = std::getenv("ZOVA_WRITE_GENERATED"); write && std::string_view(write) == "1") {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << module;
  }
  EXPECT_EQ(read_text(file), module) << "run this test with ZOVA_WRITE_GENERATED=1";
  EXPECT_EQ(ax::picker_extensions(), (std::vector<std::string>{"rar", "zip", "7z", "tar", "gz", "tgz"}));
}

TEST(ArchiveFormats, NamesAndEndings) {
  Work w;
  w.make("zip -qr ../out/GAME.ZIP Game && cp ../out/GAME.ZIP ../out/game.zip.part && cp ../out/GAME.ZIP ../out/blob");
  w.make("ln -s blob ../out/link.zip && mkdir ../out/folder.zip && cp ../out/GAME.ZIP ../out/zip-as.rar");
  w.make("cp ../out/GAME.ZIP ../out/.7z && cp ../out/GAME.ZIP ../out/game.gz");
  struct Case {
    fs::path path;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {w.out("GAME.ZIP"), "ok"},
      {w.out("link.zip"), "ok"},
      {w.out("game.zip.part"), "Choose a RAR, ZIP, 7z, TAR, or TAR.GZ game archive."},
      {w.out("game.gz"), "Choose a RAR, ZIP, 7z, TAR, or TAR.GZ game archive."},
      {w.out("folder.zip"), "Choose a local archive file."},
      {"out/GAME.ZIP", "Could not open the archive: No such file or directory (os error 2)"},
      {w.out("missing.zip"), "Could not open the archive: No such file or directory (os error 2)"},
      {w.out("zip-as.rar"), "Unrecognized archive format"},
      {w.out(".7z"), "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(c.path)), c.expect) << c.path;
  }
  // a relative path naming an existing file
  fs::path cwd = fs::current_path();
  fs::current_path(w.dir);
  Staging s;
  EXPECT_EQ(outcome(s.unpack("out/GAME.ZIP")), "Choose a local archive file.");
  fs::current_path(cwd);
}

TEST(ArchiveFormats, RarSelfExtractors) {
  ZOVA_NEED_RAR_FIXTURES();
  TempDir t;
  fs::create_symlink(rar_fixtures / "rar_sfx.exe", t.path() / "sfx4.rar");
  fs::create_symlink(rar_fixtures / "rar5_sfx.exe", t.path() / "sfx5.rar");
  std::string stored = read_text(rar_fixtures / "rar5_stored.rar");
  write_text(t.path() / "far.rar", "MZ" + std::string(1 << 20, '\0') + stored);
  write_text(t.path() / "too-far.rar", "MZ" + std::string(8 << 20, '\0') + stored);
  for (const char* file : {"sfx4.rar", "sfx5.rar", "far.rar"}) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / file)), no_executable) << file;
    EXPECT_FALSE(fs::is_empty(s.root)) << file;
  }
  Staging s;
  EXPECT_EQ(outcome(s.unpack(t.path() / "too-far.rar")), "Unrecognized archive format");
  EXPECT_EQ(outcome(unpack(t.path() / "far.rar", "/", std::nullopt)), "Missing staging folder.");
}

// libarchive converts names through LC_CTYPE: the extraction must read them as UTF-8 even when the
// process runs in the "C" locale.
TEST(ArchiveFormats, NonAsciiNamesUnderTheCLocale) {
  Work w;
  w.python(zip_script, "../out/unicode.zip unicode");
  std::string old = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out("unicode.zip"))), "ok");
    EXPECT_TRUE(fs::exists(s.root / "J\xC3\xA9u/\xC3\xA9p\xC3\xA9"
                                    "e"));
  }
  setlocale(LC_ALL, old.c_str());
}

TEST(ArchiveFormats, RarUnicodeNamesUnderTheCLocale) {
  ZOVA_NEED_RAR_FIXTURES();
  std::string old = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  {
    Staging s;
    // the symbolic link comes last; the Unicode-named files before it are written
    EXPECT_EQ(outcome(s.unpack(rar_fixtures / "rar_unicode.rar")), links_text);
    EXPECT_TRUE(fs::exists(s.root / "表だよ/漢字長いファイル名long-filename-in-漢字.txt"));
  }
  setlocale(LC_ALL, old.c_str());
}

}  // namespace
