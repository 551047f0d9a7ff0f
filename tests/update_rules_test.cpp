// Launcher update rules: channel and comparator, base URL and download-location rule, progress
// bookkeeping, response parsing, signatures (made by the real minisign) and the file replacement.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <limits>

#include "update_fixture.hpp"
#include "update_http.hpp"
#include "update_signature.hpp"
#include "updates.hpp"

namespace {

namespace u = launcher_lib::updates;
using launcher_lib::support::parse_version;
using namespace zova_update_test;

// Checks the launcher's update rules table by table: each test lists inputs with their expected
// results, runs one library function per row, and streams the input into the failure message so a
// broken row names itself. Channels and the comparator, base URLs and artifact locations, progress
// reports, Content-Length and status texts, and minisign verification are pure calls. The
// replacement tests act on real files instead. One replaces a running executable; the other runs
// in a forked child with a private mount namespace, so it can mount a read-only bind and a tiny
// tmpfs without touching the host.
TEST(ReleaseChannel, FromVersionAndComparator) {
  struct ChannelRow {
    const char* version;
    const char* channel;  // "" for none
  };
  // The channel comes from the pre-release tag: alpha and nightly give nightly, beta with or
  // without a number gives beta, and no tag gives public. Build metadata after '+' is ignored. The
  // tag must match exactly, so Beta, betas and rc give no channel.
  for (const ChannelRow& r : std::vector<ChannelRow>{{"1.2.0", "public"},
                                                     {"1.2.0-beta.3", "beta"},
                                                     {"1.2.0-beta", "beta"},
                                                     {"0.1.0-alpha.4.0", "nightly"},
                                                     {"2.0.0-nightly.20250101", "nightly"},
                                                     {"1.0.0-rc.1", ""},
                                                     {"1.0.0-Beta.1", ""},
                                                     {"1.0.0-betas", ""},
                                                     {"1.0.0+build.5", "public"}}) {
    // parse_version is dereferenced unchecked, so every row must hold a version it can parse.
    auto c = u::ReleaseChannel::from_version(*parse_version(r.version));
    EXPECT_EQ(c ? std::string(c->text()) : std::string(), r.channel) << r.version;
  }

  auto nightly = u::ReleaseChannel::from_version(*parse_version("0.1.0-alpha.4.0"));
  auto running = *parse_version("0.1.0-alpha.4.0");
  struct Row {
    const char* remote;
    bool accepted;
  };
  // A remote version is accepted when it ranks strictly above the running one and falls in the
  // same channel. 0.1.0 ranks higher but is public, and 0.1.0-rc.1 ranks higher but has no
  // channel. 0.1.0-alpha.4.0+7 differs only in build metadata, which carries no precedence. All
  // three are refused.
  for (const Row& r : std::vector<Row>{{"0.1.0-alpha.5", true},
                                       {"0.1.0-alpha.4.1", true},
                                       {"0.1.0-nightly.1", true},  // "nightly" sorts above "alpha"
                                       {"0.1.0-beta.1", false},    // newer, another channel
                                       {"0.1.0", false},
                                       {"0.1.0-alpha.4.0+7", false},  // equal precedence
                                       {"0.1.0-alpha.3", false},
                                       {"0.1.0-rc.1", false}}) {
    EXPECT_EQ(u::release_comparator(nightly, running, *parse_version(r.remote)), r.accepted) << r.remote;
  }
}

// base_url refuses plain http, ftp and scheme-less text, any user part, a query or fragment (even
// an empty '?' or '#'), a non-ASCII host, backslashes and percent-encoded dots. An accepted path
// always ends in '/', so "/releases" becomes "/releases/", and a port such as 8443 stays in the
// manifest URL.
TEST(UpdateUrls, BaseUrlAcceptanceAndTheLocationsItDefines) {
  struct Row {
    const char* text;
    const char* path;      // nullptr: refused
    const char* manifest;  // for the nightly channel
  };
  for (const Row& r : std::vector<Row>{
           {"https://up.example.com/", "/", "https://up.example.com/launcher/nightly/latest.json"},
           {"https://up.example.com", "/", "https://up.example.com/launcher/nightly/latest.json"},
           {"https://up.example.com/releases", "/releases/",
            "https://up.example.com/releases/launcher/nightly/latest.json"},
           {"https://up.example.com:8443/releases/", "/releases/",
            "https://up.example.com:8443/releases/launcher/nightly/latest.json"},
           {"http://up.example.com/", nullptr, nullptr},
           {"ftp://up.example.com/", nullptr, nullptr},
           {"https://user@up.example.com/", nullptr, nullptr},
           {"https://user:pw@up.example.com/", nullptr, nullptr},
           {"https://@up.example.com/", nullptr, nullptr},
           {"https://up.example.com/?", nullptr, nullptr},
           {"https://up.example.com/#", nullptr, nullptr},
           {"https://up.example.com/?channel=1", nullptr, nullptr},
           {"https://up.example.com/#top", nullptr, nullptr},
           {"https://bücher.example/", nullptr, nullptr},
           {"https://up.example.com/a\\b/", nullptr, nullptr},
           {"https://up.example.com/%2e%2e/", nullptr, nullptr},
           {"up.example.com/", nullptr, nullptr},
           {"", nullptr, nullptr},
       }) {
    auto base = u::base_url(r.text);
    if (!r.path) {
      EXPECT_FALSE(base) << r.text;
      continue;
    }
    ASSERT_TRUE(base) << r.text;
    EXPECT_EQ(base->path, r.path) << r.text;
    EXPECT_EQ(u::manifest_url(*base, "nightly"), r.manifest) << r.text;
    // download_directory gives only a path, the base path followed by
    // launcher/artifacts/<channel>/. manifest_url gives a full URL ending in
    // launcher/<channel>/latest.json.
    EXPECT_EQ(u::download_directory(*base, "nightly"), std::string(r.path) + "launcher/artifacts/nightly/");
  }
}

// trusted_artifact returns the URL to fetch when the artifact shares the base's origin and its
// resolved path lies inside the channel's download folder. The origin check ignores host case and
// treats an explicit :443 as the default port.
TEST(UpdateUrls, DownloadLocationRule) {
  auto root = *u::base_url("https://up.example.com/");
  auto releases = *u::base_url("https://Up.Example.com/releases");
  struct Row {
    const u::BaseUrl* base;
    const char* url;
    const char* fetched;  // nullptr: not trusted
  };
  const std::string d = "https://up.example.com/launcher/artifacts/nightly/";
  // The returned text keeps the host's case, an explicit port and a query as given. Dot segments
  // come back resolved, so beta/../nightly/Z is fetched as nightly/Z, and the %2e in the host
  // comes back decoded.
  for (const Row& r : std::vector<Row>{
           {&root, "https://up.example.com/launcher/artifacts/nightly/Z.AppImage",
            "https://up.example.com/launcher/artifacts/nightly/Z.AppImage"},
           {&root, "https://UP.Example.COM/launcher/artifacts/nightly/Z",
            "https://UP.Example.COM/launcher/artifacts/nightly/Z"},
           {&root, "https://up.example.com:443/launcher/artifacts/nightly/Z",
            "https://up.example.com:443/launcher/artifacts/nightly/Z"},
           {&root, "https://up.example.com/launcher/artifacts/nightly/Z?token=1",
            "https://up.example.com/launcher/artifacts/nightly/Z?token=1"},
           {&root, "https://up.example.com/launcher/artifacts/beta/../nightly/Z",
            "https://up.example.com/launcher/artifacts/nightly/Z"},
           {&releases, "https://up.example.com/releases/launcher/artifacts/nightly/Z",
            "https://up.example.com/releases/launcher/artifacts/nightly/Z"},
           // another origin, credentials
           {&root, "https://down.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://up.example.com:8443/launcher/artifacts/nightly/Z", nullptr},
           {&root, "http://up.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://user@up.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://user:pw@up.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://:@up.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://bücher.example/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://up%2eexample.com/launcher/artifacts/nightly/Z",  // decoded, as a browser does
            "https://up.example.com/launcher/artifacts/nightly/Z"},
           // outside the channel's folder, plainly or through what a WHATWG parser resolves
           {&root, "https://up.example.com/launcher/artifacts/beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/../beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightlyX/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly", nullptr},
           {&releases, "https://up.example.com/launcher/artifacts/nightly/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/%2e%2e/beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/%2E./beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/.%2E/beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/%2e/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/..\\beta\\Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/..%2fbeta%2fZ", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/..%5Cbeta%5CZ", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/.\t./beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/.\n./beta/Z", nullptr},
           {&root, "https://up.example.com/launcher/artifacts/nightly/a b", nullptr},
           {&root, "/launcher/artifacts/nightly/Z", nullptr},
           {&root, "not a url", nullptr},
       }) {
    // Paths are judged after the resolution a WHATWG parser applies: backslashes count as slashes,
    // tabs and newlines are dropped, and %2e counts as a dot, so each of those forms is refused.
    // Encoded slashes, a space, and relative or unparsable URLs are refused too. The folder must
    // match whole segments, so nightlyX/Z fails, and so does the bare folder without its '/'.
    auto trusted = u::trusted_artifact(*r.base, "nightly", r.url);
    if (r.fetched) {
      ASSERT_TRUE(trusted) << r.url;
      EXPECT_EQ(*trusted, r.fetched) << r.url;
    } else {
      EXPECT_FALSE(trusted) << r.url << " -> " << trusted.value_or("");
    }
  }
}

// count_piece adds each piece to the total and returns the total only when it reports. It reports
// on the first piece, then whenever the total has grown by at least 524288 bytes since the last
// report. With 64 KiB pieces that happens after pieces 1, 9 and 17. In the last row, 100 + 524287
// = 524387 is one byte short, so only the first report appears.
TEST(UpdateProgress, ReportingPoints) {
  struct Row {
    std::string name;
    std::vector<std::uint64_t> pieces;
    std::vector<std::uint64_t> reported;
  };
  std::vector<Row> rows{
      {"64 KiB pieces", std::vector<std::uint64_t>(20, 65536), {65536, 589824, 1114112}},
      {"16 KiB pieces", std::vector<std::uint64_t>(40, 16384), {16384, 540672}},
      {"one large piece, then small ones", {2000000, 1, 524287, 1}, {2000000, 2524288}},
      {"a last piece that completes no step", {100, 524287}, {100}},
  };
  for (const Row& r : rows) {
    u::DownloadCount count;
    std::vector<std::uint64_t> reported;
    for (auto p : r.pieces)
      if (auto v = u::count_piece(count, p)) reported.push_back(*v);
    EXPECT_EQ(reported, r.reported) << r.name;
  }
  // A total 10 below the maximum plus 100 clamps to UINT64_MAX and is reported. A second 100
  // leaves the clamped total unchanged, and no report follows.
  u::DownloadCount near_end{std::numeric_limits<std::uint64_t>::max() - 10, 1};
  EXPECT_EQ(u::count_piece(near_end, 100), std::numeric_limits<std::uint64_t>::max()) << "additions saturate";
  EXPECT_EQ(u::count_piece(near_end, 100), std::nullopt);
}

// parse_content_length accepts a bare run of decimal digits, leading zeros included, up to
// 18446744073709551615. One more overflows and is refused, as are an empty value, a sign, a list,
// leading space and hex.
TEST(UpdateResponses, ContentLengthAndStatusTexts) {
  struct LengthRow {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const LengthRow& r : std::vector<LengthRow>{{"0", 0},
                                                   {"5", 5},
                                                   {"007", 7},
                                                   {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                                                   {"18446744073709551616", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"+5", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"5, 5", std::nullopt},
                                                   {" 5", std::nullopt},
                                                   {"0x10", std::nullopt},
                                                   {"abc", std::nullopt}})
    EXPECT_EQ(u::parse_content_length(r.text), r.value) << r.text;

  // status_text puts the code before its reason phrase. Codes without a phrase, such as 306 and
  // 599, get "<unknown status code>" in its place.
  for (auto [code, text] : std::vector<std::pair<long, std::string>>{{404, "404 Not Found"},
                                                                     {302, "302 Found"},
                                                                     {418, "418 I'm a teapot"},
                                                                     {425, "425 Too Early"},
                                                                     {203, "203 Non Authoritative Information"},
                                                                     {511, "511 Network Authentication Required"},
                                                                     {306, "306 <unknown status code>"},
                                                                     {599, "599 <unknown status code>"}})
    EXPECT_EQ(u::status_text(code), text);
}

// verify_release checks a signature file against the public key, the file bytes and the expected
// version, and returns an error text on failure. Each row changes one thing from the good
// signature.
TEST(UpdateSignature, MinisignFilesAreCheckedCompletely) {
  const auto& keys = UpdateKeys::get();
  const std::string file = "#!/bin/sh\necho new\n";
  const std::string version = "0.1.0-alpha.5";
  auto pub = *u::decode_base64(keys.pubkey);
  auto decoded = [](const std::string& b64) { return *u::decode_base64(b64); };
  // keys.sign yields base64 text, which decoded turns into the signature file itself;
  // release_comment puts the version into its trusted comment.
  std::string good = decoded(keys.sign(file, release_comment(version)));

  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Inserting "x" before "version:" changes the trusted comment without re-signing it. find relies
  // on the comment containing "version:".
  auto edit_comment = [](std::string s) {
    auto at = s.find("version:");
    s.insert(at, "x");
    return s;
  };
  std::string flipped_file = file;
  // Flipping the low bit of byte 3 turns "#!/bin" into "#!/cin".
  flipped_file[3] ^= 1;

  struct Row {
    std::string name;
    std::string signature;
    std::string file;
    std::string error;  // "" for verified
  };
  // The version must equal the trusted comment's version field exactly. It may sit among
  // tab-separated fields, but 0.1.0-alpha.5x fails, and so does minisign's default comment, which
  // has no version. "three lines" cuts at the newline before the last line and drops that line.
  std::vector<Row> rows{
      {"prehashed (minisign's default)", good, file, ""},
      {"legacy form", decoded(keys.sign(file, release_comment(version), true)), file, ""},
      {"CRLF line ends", crlf(good), file, ""},
      {"version among other fields", decoded(keys.sign(file, "version:" + version + "\tfile:Z")), file, ""},
      {"a flipped bit in the file", good, flipped_file, "the release signature does not match the file"},
      {"an edited trusted comment", edit_comment(good), file,
       "the trusted comment of the release signature is not authentic"},
      {"another key", decoded(keys.sign(file, release_comment(version), false, true)), file,
       "the release was signed with another key"},
      {"another version", decoded(keys.sign(file, release_comment("0.1.0-alpha.6"))), file,
       "the release signature was not made for version 0.1.0-alpha.5"},
      {"a version with a suffix", decoded(keys.sign(file, release_comment(version + "x"))), file,
       "the release signature was not made for version 0.1.0-alpha.5"},
      {"minisign's default comment", decoded(keys.sign(file, "timestamp:1700000000\tfile:Z\thashed")), file,
       "the release signature was not made for version 0.1.0-alpha.5"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), file,
       "the release signature is not a minisign signature"},
      {"not a signature", "hello", file, "the release signature is not a minisign signature"},
  };
  for (const Row& r : rows) {
    auto v = u::verify_release(pub, r.signature, r.file, version);
    EXPECT_EQ(v ? std::string() : v.error(), r.error) << r.name;
  }
  // Text that is not decoded key bytes, here a key-file header over invalid base64, is refused as
  // the public key.
  EXPECT_FALSE(u::verify_release("untrusted comment: x\nnot base64\n", good, file, version));
  EXPECT_FALSE(u::decode_base64(keys.pubkey + "\n")) << "nothing may follow the base64 text";
}

// ---- replacing the AppImage ------------------------------------------------------------------------

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// The target starts as a copy of /bin/sleep, so the spawned process keeps the file busy for 30
// seconds while replace_file runs. The mode 0751 must carry over to the new file.
TEST(UpdateReplacement, KeepsTheModeAndReplacesARunningProgram) {
  TempDir dir;
  fs::path target = dir.path() / "ZOVA.AppImage";
  fs::copy_file("/bin/sleep", target);
  ::chmod(target.c_str(), 0751);
  // The old program keeps running from the path: an in-place write would fail ("Text file busy").
  pid_t pid = 0;
  std::string t = target.native();
  char* argv[] = {t.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, t.c_str(), nullptr, nullptr, argv, environ), 0);

  ASSERT_TRUE(u::replace_file(target, "#!/bin/sh\necho new\n"));
  EXPECT_EQ(read_file(target), "#!/bin/sh\necho new\n");
  EXPECT_EQ(stat_mode(target), 0751u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ZOVA.AppImage"}) << "no temporary file is left";
  // Signal 0 only checks that the process still exists. It is then killed and reaped so no child
  // outlives the test.
  EXPECT_EQ(::kill(pid, 0), 0) << "the running program runs on";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs `body` in a child process with a private mount namespace; skips when that is refused.
template <class F>
void in_private_mounts(F body) {
  // The child makes / recursively private in its own mount namespace, so its mounts never reach
  // the host; exit code 77 reports that this setup was refused. _exit skips exit handlers in the
  // child, and body's return value becomes the exit status.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Code 77, whether from setup or from body, marks the test skipped. Any other non-zero code
  // fails it and prints the raw status.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST(UpdateReplacement, ReadOnlyOrFullLocationsLeaveTheOldFile) {
  // Exit codes of the child: 0 all as expected, 1.. a failed expectation.
  TempDir dir;
  fs::path ro = dir.path() / "ro", full = dir.path() / "full";
  fs::create_directories(ro);
  fs::create_directories(full);
  write_file(ro / "ZOVA.AppImage", "old");
  in_private_mounts([&]() -> int {
    // MS_RDONLY is not applied when a bind is created, so the directory is bound onto itself and
    // then remounted read-only. full becomes a 64 KiB tmpfs.
    if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 77;
    // The file is written after mounting, since the tmpfs hides what was there before.
    write_file(full / "ZOVA.AppImage", "old");
    auto r1 = u::replace_file(ro / "ZOVA.AppImage", "new");
    if (r1 || !r1.error().starts_with("Read-only file system (os error 30)")) return 1;
    if (read_file(ro / "ZOVA.AppImage") != "old") return 2;
    // 200000 bytes cannot fit in 64 KiB, so the write fails with errno 28. The old content must
    // remain, and a single name shows that no temporary file was left.
    auto r2 = u::replace_file(full / "ZOVA.AppImage", std::string(200000, 'n'));
    if (r2 || r2.error() != "No space left on device (os error 28)") return 3;
    if (read_file(full / "ZOVA.AppImage") != "old" || names_in(full).size() != 1) return 4;
    return 0;
  });
}

}  // namespace
