// The launcher update commands against a local HTTPS release host: in process (the check's
// outcomes, the installation's progress, failures and concurrency) and through zova-headless,
// where a fake AppImage is really replaced and run in place of the launcher.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <future>
#include <ranges>

#include "core_fixture.hpp"
#include "update_fixture.hpp"
#include "updates.hpp"

namespace {

using namespace zova_update_test;
using namespace std::chrono_literals;
using zova_core_test::TestApp;

// Stands for the running build: the tests compare versions against it and expect it back as
// currentVersion. Under semantic-version precedence, 0.1.0-alpha.5 is newer and 0.1.0-alpha.4.0+7
// ranks equal, because build metadata after '+' is ignored.
const std::string nightly_current = "0.1.0-alpha.4.0";
// The fake AppImage's content before any update. Every failure test compares the file with it byte
// for byte.
const std::string old_appimage = "#!/bin/sh\necho old\n";

// Collects what is written to the standard error stream while it lives.
class CaptureStderr {
 public:
  // Until the object is dropped or text() is called, file descriptor 2 points at a file in a
  // private temporary folder, so the test can inspect what the code under test prints.
  CaptureStderr() {
    // Flushes text already buffered for stderr first, so it reaches the real stream and not the
    // capture file.
    std::fflush(stderr);
    // Keeps a copy of the real stderr so restore() can put it back. A value of -1 marks that it is
    // already restored.
    saved_ = ::dup(2);
    // O_CLOEXEC applies only to this descriptor. The copy dup2 makes on 2 does not carry the flag,
    // so children started meanwhile also write into the capture file.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores only when text() has not already done so, since restore() is a no-op once saved_ is
  // -1.
  ~CaptureStderr() { restore(); }
  // Restores before reading, so stdio's buffer is flushed into the file and the text is complete.
  // Calling it again reads the same file, with nothing more added.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  // Safe to call twice: the first call resets saved_, and later calls return at once.
  void restore() {
    if (saved_ < 0) return;
    // Flushes so that text still buffered in stdio lands in the capture file, not on the restored
    // stream.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before file_ on purpose. Members are built in declaration order, and file_'s
  // initializer reads dir_.path().
  TempDir dir_;
  // The capture file lives in dir_, so it is removed with the folder after the destructor has
  // restored stderr.
  fs::path file_ = dir_.path() / "stderr.txt";
  // The saved real stderr, or -1 once restored or never saved.
  int saved_ = -1;
};

// An application set up for the local release host, running from a fake AppImage.
struct UpdateApp {
  // Points the updater at the local host, using its test key and CA, and sets short timeouts. It
  // writes an old AppImage with mode 0750, which a successful install must keep, and names it in
  // APPIMAGE.
  explicit UpdateApp(UpdateServer& server) {
    // The settings are changed on the app itself, so later setup lambdas in the tables can
    // override any of them before check() runs.
    auto& c = t.app.updater;
    c.endpoint = server.base();
    c.pubkey = UpdateKeys::get().pubkey;
    c.ca_file = UpdateKeys::get().ca.native();
    c.current_version = nightly_current;
    c.check_timeout_ms = 5000;
    c.download_timeout_ms = 5000;
    // The AppImage sits alone in its own folder, so counting that folder's entries shows whether a
    // temporary file was left behind.
    appimage = t.root() / "apps" / "ZOVA.AppImage";
    write_file(appimage, old_appimage);
    ::chmod(appimage.c_str(), 0750);
    t.app.env.set("APPIMAGE", appimage.native());
  }
  // An error answer is folded into {"err": text}, so status_of renders both outcomes as one
  // string.
  Value check(const std::string& window = "main") {
    auto a = t.call("check_launcher_update", Value::object(), window);
    return a ? *a : Value::object({{"err", a.error()}});
  }
  // Returns "null" for a successful install (the ok value dumped), else the error message.
  // Progress goes to channel 1, which feeds host.channel_messages.
  std::string install(const std::string& version) {
    auto a = t.call("install_launcher_update", Value::object({{"version", version}, {"progress", {{"$channel", 1u}}}}));
    return a ? a->dump() : a.error().get<std::string>();
  }
  // The lock is needed because progress messages can arrive from the install's own thread while
  // the test reads them.
  std::vector<std::string> phases() {
    std::lock_guard lock(t.host.mutex);
    std::vector<std::string> out;
    for (auto& m : t.host.channel_messages) out.push_back(m["phase"].get<std::string>());
    return out;
  }
  // False both when the pending slot cannot be locked at once and when it holds no checked
  // release. A check that finds a newer release fills the slot, and only that one version may then
  // be installed.
  bool has_pending() {
    auto lock = t.app.update.try_lock_pending();
    return lock && lock->value().has_value();
  }
  TestApp t;
  fs::path appimage;
};

// Example: {"status":"unavailable","reason":"X"} gives "unavailable: X",
// {"status":"available","version":"V"} gives "available: V", and {"err":"E"} gives "err: E".
std::string status_of(const Value& answer) {
  if (answer.contains("err")) return "err: " + answer["err"].get<std::string>();
  std::string s = answer["status"].get<std::string>();
  if (answer.contains("reason")) s += ": " + answer["reason"].get<std::string>();
  if (answer.contains("version")) s += ": " + answer["version"].get<std::string>();
  return s;
}

// Counts entries with no filtering. A temporary file left beside the AppImage raises the count
// above one.
std::size_t names_in_folder(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Waits (bounded) until the host has seen `path` requested `n` times.
bool eventually_requested(const UpdateServer& server, const std::string& path, std::size_t n) {
  // Polls every 10 ms up to 500 times, a bound of about five seconds, before giving up.
  for (int i = 0; i < 500; ++i) {
    if (server.count(path) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// These are reasons as status_of prints them, with the "unavailable: " status in front.
const std::string no_release = "unavailable: No downloadable release was found for this build’s channel and platform.";
const std::string check_failed =
    "unavailable: Couldn’t check for updates. Try again when the update host is reachable.";
const std::string outside = "unavailable: The release points outside its channel’s download directory.";

// Each row gets a fresh app and route. Only the manifest route changes, and the artifact itself
// must never be requested by a check.
TEST(UpdateCheck, OutcomesByWhatTheHostAnswers) {
  UpdateServer server;
  const std::string manifest = UpdateServer::manifest_path;
  // Builds a route whose body is a hand-made manifest. A null platforms value leaves the
  // "platforms" key out entirely.
  auto manifest_with = [&](Value platforms, std::string version = "0.1.0-alpha.5") {
    Value m = Value::object({{"version", version}, {"notes", "n"}, {"pub_date", {1, 2}}});
    if (!platforms.is_null()) m["platforms"] = platforms;
    return Value::object({{"body", m.dump()}});
  };
  // A platform entry for the manifest, with a fixed signature text that the check does not verify.
  auto entry = [&](std::string url) { return Value::object({{"url", url}, {"signature", "c2ln"}}); };
  // An artifact URL in the nightly download folder of this host. The rows that point elsewhere
  // change the port, the channel folder, or add encoded dot segments.
  const std::string artifact = server.base() + "launcher/artifacts/nightly/Z";
  struct Row {
    std::string name;
    // When version is set, a correctly signed release is published and the route stays empty, so
    // the host serves that release's manifest.
    std::string version;  // published with a valid signature; "" when the route says everything
    Value route;          // for the manifest path
    std::string expected;
    std::string diagnostic;  // part of the one stderr line; "" for no line
  };
  std::vector<Row> rows{
      {"a newer nightly", "0.1.0-alpha.5", nullptr, "available: 0.1.0-alpha.5", ""},
      {"a newer beta", "0.1.0-beta.1", nullptr, "upToDate", ""},
      {"a newer public release", "0.1.0", nullptr, "upToDate", ""},
      {"equal precedence", "0.1.0-alpha.4.0+7", nullptr, "upToDate", ""},
      {"204 No Content", "", Value::object({{"status", 204}}), "upToDate", ""},
      {"404", "", Value::object({{"status", 404}}), no_release, ""},
      {"a redirect is not followed", "0.1.0-alpha.5",
       Value::object({{"status", 302}, {"headers", {{"Location", "/launcher/artifacts/nightly/ZOVA.AppImage"}}}}),
       no_release, ""},
      {"500", "", Value::object({{"status", 500}}), no_release, ""},
      {"no platforms", "", manifest_with(nullptr), no_release, ""},
      {"no Linux entry", "", manifest_with({{"windows-x86_64", entry(artifact)}}), no_release, ""},
      {"an older release without a Linux entry", "", manifest_with(Value::object(), "0.0.1"), "upToDate", ""},
      {"the fallback platform name", "", manifest_with({{"windows-x86_64", 5}, {"linux-x86_64", entry(artifact)}}),
       "available: 0.1.0-alpha.5", ""},
      {"a bad entry of the platform not chosen", "",
       manifest_with({{"linux-x86_64-appimage", entry(artifact)}, {"linux-x86_64", 5}}), "available: 0.1.0-alpha.5",
       ""},
      {"a chosen entry without a signature", "", manifest_with({{"linux-x86_64-appimage", {{"url", artifact}}}}),
       check_failed, "ZOVA update check failed: "},
      {"another port", "", manifest_with({{"linux-x86_64", entry("https://127.0.0.1:1/launcher/artifacts/nightly/Z")}}),
       outside, ""},
      {"another channel's folder", "",
       manifest_with({{"linux-x86_64", entry(server.base() + "launcher/artifacts/beta/Z")}}), outside, ""},
      {"encoded dot segments", "",
       manifest_with({{"linux-x86_64", entry(server.base() + "launcher/artifacts/nightly/%2e%2e/beta/Z")}}), outside,
       ""},
      {"not JSON", "", Value::object({{"body", "<html>"}}), check_failed,
       "ZOVA update check failed: the release manifest is unreadable: "},
      {"a version with a v", "", manifest_with(Value::object(), "v0.1.0-alpha.5"), check_failed,
       "ZOVA update check failed: the release version is not a semantic version"},
      {"a manifest over 1 MiB", "", Value::object({{"body", std::string(1100000, ' ')}}), check_failed,
       "ZOVA update check failed: the response is larger than 1048576 bytes"},
  };
  // Rows share one server, but each has its own app, so a pending update never carries over from
  // one row to the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UpdateApp app(server);
    if (!r.version.empty()) server.publish(r.version, "new");
    // A null route becomes an empty object, which leaves the host's answer for the published
    // manifest unchanged.
    server.route(manifest, r.route.is_null() ? Value::object() : r.route);
    CaptureStderr err;
    Value answer = app.check();
    std::string diagnostics = err.text();
    EXPECT_EQ(status_of(answer), r.expected);
    EXPECT_EQ(answer["channel"], "nightly");
    EXPECT_EQ(answer["currentVersion"], nightly_current);
    // The pending update is set only by an "available" answer. Every other outcome, including
    // upToDate, leaves it empty.
    EXPECT_EQ(app.has_pending(), r.expected.starts_with("available"));
    if (r.diagnostic.empty()) {
      EXPECT_EQ(diagnostics, "");
    } else {
      EXPECT_TRUE(diagnostics.starts_with(r.diagnostic)) << diagnostics;
      // Exactly one newline: the failure is reported as a single line.
      EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
      EXPECT_EQ(diagnostics.find("https://"), std::string::npos) << "no URL in diagnostics";
    }
  }
  // The check reads the manifest only; downloading is left to the install.
  EXPECT_EQ(server.count("/launcher/artifacts/nightly/ZOVA.AppImage"), 0u) << "the check never fetches the file";
  // Every request of every row went to the manifest path, including the rows with redirects and
  // other artifact URLs.
  for (auto& path : server.requests()) EXPECT_EQ(path, manifest);
}

TEST(UpdateCheck, AnswerFormAndNotes) {
  UpdateServer server;
  UpdateApp app(server);
  server.publish("0.1.0-alpha.5", "new");
  // The notes "Fixes." come from the manifest that publish writes.
  EXPECT_EQ(
      app.check().dump(),
      R"({"channel":"nightly","currentVersion":"0.1.0-alpha.4.0","status":"available","version":"0.1.0-alpha.5","notes":"Fixes."})");

  // Notes are cut to 2000 characters in the answer (a character of several bytes counts once);
  // none gives null; "" stays "".
  std::string notes;
  // Each "é" is two bytes in UTF-8, so 2500 of them make 5000 bytes. Cut to 2000 characters, that
  // leaves the first 4000 bytes.
  for (int i = 0; i < 2500; ++i) notes += "é";
  // The +1 drops the leading slash of the request path, so the manifest file is found under the
  // served folder.
  auto manifest = *launcher_lib::json::parse(read_file(server.files() / (UpdateServer::manifest_path + 1)));
  // A long string is cut, while null and "" must come back exactly as given.
  for (Value given : {Value(notes), Value(nullptr), Value("")}) {
    manifest["notes"] = given;
    server.put(UpdateServer::manifest_path + 1, manifest.dump());
    Value answer = app.check();
    if (given.is_string() && !given.get<std::string>().empty())
      EXPECT_EQ(answer["notes"].get<std::string>(), notes.substr(0, 4000));
    else EXPECT_EQ(answer["notes"], given);
  }
  // With the key absent, the answer still carries notes, as null.
  manifest.erase("notes");
  server.put(UpdateServer::manifest_path + 1, manifest.dump());
  EXPECT_EQ(app.check()["notes"], nullptr);
}

// One release is published for all rows. Each row breaks a single setting, and the check must
// answer without ever leaving a pending update.
TEST(UpdateCheck, BuildsThatCannotUpdateAndTransportFailures) {
  UpdateServer server;
  server.publish("0.1.0-alpha.5", "new");
  // Accepts connections but never answers, which is how the TLS-handshake timeout row is reached.
  SilentListener silent;
  struct Row {
    std::string name;
    std::function<void(UpdateApp&)> setup;
    std::string expected;
    std::string diagnostic;
  };
  std::vector<Row> rows{
      {"no release channel", [](UpdateApp& a) { a.t.app.updater.current_version = "1.0.0-rc.1"; },
       "unsupported: This build does not use a release channel.", ""},
      {"no key", [](UpdateApp& a) { a.t.app.updater.pubkey = " \u3000\n"; },
       "unsupported: Updates are not configured for this build.", ""},
      {"not an AppImage", [](UpdateApp& a) { a.t.app.env.remove("APPIMAGE"); },
       "unsupported: In-app updates on Linux require the ZOVA AppImage.", ""},
      {"a relative APPIMAGE", [](UpdateApp& a) { a.t.app.env.set("APPIMAGE", "ZOVA.AppImage"); },
       "unsupported: In-app updates on Linux require the ZOVA AppImage.", ""},
      {"an APPIMAGE folder", [](UpdateApp& a) { a.t.app.env.set("APPIMAGE", a.t.root().native()); },
       "unsupported: In-app updates on Linux require the ZOVA AppImage.", ""},
      {"an empty endpoint", [](UpdateApp& a) { a.t.app.updater.endpoint = ""; },
       "unsupported: The update host is not configured correctly.", ""},
      {"an endpoint with an empty query", [&](UpdateApp& a) { a.t.app.updater.endpoint = server.base() + "?"; },
       "unsupported: The update host is not configured correctly.", ""},
      {"a closed port",
       [](UpdateApp& a) { a.t.app.updater.endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
       check_failed, "ZOVA update check failed: Failed to connect to 127.0.0.1 port"},
      {"a host that never speaks TLS",
       [&](UpdateApp& a) {
         // Points at the silent listener, with a 300 ms limit that keeps the row short.
         a.t.app.updater.endpoint = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
         a.t.app.updater.check_timeout_ms = 300;
       },
       // libcurl names the timeout by the phase it struck in: the connection or the TLS handshake.
       check_failed,
       "ZOVA update check failed: Connection timed out after|ZOVA update check failed: SSL connection timeout"},
      {"the system trust store does not know the test CA", [](UpdateApp& a) { a.t.app.updater.ca_file.reset(); },
       check_failed, "ZOVA update check failed: SSL certificate problem: unable to get local issuer certificate"},
  };
  // Each row gets a fresh app, so the setups never combine.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UpdateApp app(server);
    // Applied after the constructor's settings, so it can override them.
    r.setup(app);
    CaptureStderr err;
    Value answer = app.check();
    std::string diagnostics = err.text();
    EXPECT_EQ(status_of(answer), r.expected);
    // The current version is reported even for builds that cannot update.
    EXPECT_EQ(answer["currentVersion"], app.t.app.updater.current_version);
    // A prerelease tag like "rc" names no release channel, so only that row answers with a null
    // channel.
    EXPECT_EQ(answer["channel"], r.name == "no release channel" ? Value(nullptr) : Value("nightly"));
    EXPECT_FALSE(app.has_pending());
    if (r.diagnostic.empty()) EXPECT_EQ(diagnostics, "");
    else {
      // r.diagnostic can hold several accepted prefixes separated by '|'; one match is enough.
      bool known = false;
      for (auto prefix : std::views::split(r.diagnostic, '|'))
        known = known || diagnostics.starts_with(std::string_view(prefix.begin(), prefix.end()));
      EXPECT_TRUE(known) << diagnostics;
    }
  }

  UpdateApp app(server);
  // Checks are accepted from the main window only; any other window gets an error, not a status.
  EXPECT_EQ(status_of(app.check("game-overlay")), "err: Launcher updates are available from the main window.");
}

// Covers the success path: refusals before the download, a pieced download with ordered progress,
// a signature check, the replacement through a symbolic link, and the restart request.
TEST(UpdateInstall, DownloadsWithOrderedProgressVerifiesReplacesAndAsksForTheRestart) {
  UpdateServer server;
  UpdateApp app(server);
  // The launcher runs through a symbolic link: the file it names is replaced, the link is kept.
  fs::path link = app.t.root() / "link.AppImage";
  // Only the target of the link must change; the link itself stays a link.
  fs::create_symlink(app.appimage, link);
  app.t.app.env.set("APPIMAGE", link.native());
  // 10 + 1300000 + 1 = 1300011 bytes, large enough for several progress steps at 65536-byte
  // pieces.
  std::string file = "#!/bin/sh\n" + std::string(1300000, '#') + "\n";
  server.publish("0.1.0-alpha.5", file);
  server.route(UpdateServer::artifact_path, Value::object({{"piece", 65536}}));

  // With no check yet, nothing is pending, so the install is refused.
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "Check for updates again before installing this version.");
  ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");
  // A version other than the one the check offered is refused, even while an update is pending.
  EXPECT_EQ(app.install("0.1.0-alpha.6"), "Check for updates again before installing this version.");
  EXPECT_EQ(app.phases(), std::vector<std::string>{}) << "refusals send nothing";

  // "null" is the dumped ok value of a successful install.
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "null");
  EXPECT_TRUE(read_file(app.appimage) == file) << "the new file is in place";
  // The replacement keeps the old file's mode bits.
  EXPECT_EQ(stat_mode(app.appimage), 0750u);
  EXPECT_TRUE(fs::is_symlink(link));
  // The first entry listed in the AppImage's folder must be the AppImage itself.
  EXPECT_EQ(fs::directory_iterator(app.appimage.parent_path())->path(), app.appimage) << "no temporary file left";
  // The restart is asked for once the answer is out.
  auto restarts = [&] {
    std::lock_guard lock(app.t.host.mutex);
    return app.t.host.restarts;
  };
  // The restart is requested after the answer, possibly on another thread, so this polls for up to
  // about five seconds.
  for (int i = 0; i < 500 && restarts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarts(), std::vector<fs::path>{app.appimage});
  // Once the restart is requested, launches are refused, and the pending update has been used.
  EXPECT_EQ(app.t.app.update.try_enter_launch().error(), "Wait for ZOVA to restart before starting a game.");
  EXPECT_FALSE(app.has_pending());

  auto& messages = app.t.host.channel_messages;
  // At least five messages: the first, one or more downloading updates with a total, verifying,
  // and installing.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages.front().dump(), R"({"phase":"downloading","received":0,"total":null})");
  EXPECT_EQ(messages[messages.size() - 2].dump(), R"({"phase":"verifying"})");
  EXPECT_EQ(messages.back().dump(), R"({"phase":"installing"})");
  std::uint64_t last = 0;
  // Checks only the messages between the first and the last two. Their received counts rise
  // strictly, and from the third message on each step is at least report_step.
  for (std::size_t i = 1; i + 2 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["phase"], "downloading");
    EXPECT_EQ(messages[i]["total"], file.size());
    auto received = messages[i]["received"].get<std::uint64_t>();
    EXPECT_GT(received, last);
    if (i > 1) {
      EXPECT_GE(received - last, launcher_lib::updates::report_step);
    }
    last = received;
  }
  // Worked bound: 1300011 / 524288 = 2 in integer division, so at most 3 + 2 + 1 = 6 messages.
  EXPECT_LE(messages.size(), 3 + file.size() / 524288 + 1) << "about one message per 512 KiB";
}

// The install's error answer for any download or verification failure.
const std::string download_failed = "Couldn’t download or verify the update. The installed version is still available.";
// The install's error answer once the file is verified but cannot be put in place.
const std::string install_failed = "Couldn’t install the update. Check that the launcher’s location is writable.";

// Every row fails before the old file is touched. The pending update survives, launches are
// allowed again, and a second install can run without a new check.
TEST(UpdateInstall, FailuresKeepTheOldFileAndThePendingUpdate) {
  UpdateServer server;
  const std::string file = "#!/bin/sh\necho new\n" + std::string(300000, '#');
  const std::string version = "0.1.0-alpha.5";
  const auto& keys = UpdateKeys::get();
  struct Row {
    std::string name;
    // An unset value publishes a correct signature; a set one replaces it.
    std::optional<std::string> signature;  // none: a good one
    Value route;                           // for the file
    std::function<void(UpdateApp&)> setup;
    std::vector<std::string> phases;
    std::string diagnostic;  // the one stderr line starts with it
  };
  // For a truncated body the number of progress messages varies, so this marker means two or more,
  // all downloading.
  const std::vector<std::string> downloading_only{"downloading", "downloading"};
  const std::vector<std::string> verified{"downloading", "downloading", "verifying"};
  const std::string prefix = "ZOVA update download or verification failed: ";
  std::vector<Row> rows{
      {"404",
       {},
       Value::object({{"status", 404}}),
       {},
       {"downloading"},
       prefix + "Download request failed with status: 404 Not Found\n"},
      {"500",
       {},
       Value::object({{"status", 500}}),
       {},
       {"downloading"},
       prefix + "Download request failed with status: 500 Internal Server Error\n"},
      {"a redirect",
       {},
       Value::object({{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}),
       {},
       {"downloading"},
       prefix + "Download request failed with status: 302 Found\n"},
      {"a truncated body", {}, Value::object({{"truncate", 100000}}), {}, downloading_only, prefix + "transfer closed"},
      {"a non-numeric Content-Length",
       {},
       Value::object({{"content_length", "abc"}}),
       {},
       {"downloading"},
       prefix + "Invalid Content-Length"},
      {"a file over the size limit",
       {},
       Value::object(),
       [](UpdateApp& a) { a.t.app.updater.max_artifact_bytes = 1000; },
       {"downloading"},
       prefix + "the response is larger than 1000 bytes\n"},
      {"another file's signature",
       keys.sign("other", release_comment(version)),
       Value::object(),
       {},
       verified,
       prefix + "the release signature does not match the file\n"},
      {"another key",
       keys.sign(file, release_comment(version), false, true),
       Value::object(),
       {},
       verified,
       prefix + "the release was signed with another key\n"},
      {"a signature for another version",
       keys.sign(file, release_comment("0.1.0-alpha.6")),
       Value::object(),
       {},
       verified,
       prefix + "the release signature was not made for version 0.1.0-alpha.5\n"},
      {"a signature without a version",
       keys.sign(file, "timestamp:1\tfile:ZOVA.AppImage"),
       Value::object(),
       {},
       verified,
       prefix + "the release signature was not made for version 0.1.0-alpha.5\n"},
      {"a build key that is not a key",
       {},
       Value::object(),
       [](UpdateApp& a) { a.t.app.updater.pubkey = "bm90IGEga2V5"; },
       verified,
       prefix + "the configured public key is not a minisign public key\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UpdateApp app(server);
    if (r.setup) r.setup(app);
    // Published again for every row, so a bad signature from one row does not reach the next.
    server.publish(version, file, r.signature);
    server.route(UpdateServer::artifact_path, r.route);
    // The check must still offer the release, since the route only affects the artifact path.
    ASSERT_EQ(status_of(app.check()), "available: " + version);
    // Download requests before this row's installs, counted so that the retry below can be proven.
    std::size_t before = server.count(UpdateServer::artifact_path);
    CaptureStderr err;
    EXPECT_EQ(app.install(version), download_failed);
    std::string diagnostics = err.text();
    EXPECT_TRUE(diagnostics.starts_with(r.diagnostic)) << diagnostics;
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
    auto phases = app.phases();
    // For the truncated row it checks only the message count and that every message is
    // downloading; the others must match exactly.
    if (r.phases == downloading_only) {
      EXPECT_GE(phases.size(), 2u);
      EXPECT_EQ(std::count(phases.begin(), phases.end(), "downloading"), static_cast<long>(phases.size()));
    } else {
      EXPECT_EQ(phases, r.phases);
    }
    EXPECT_EQ(read_file(app.appimage), old_appimage);
    // The failed download leaves no temporary file beside the AppImage.
    EXPECT_EQ(names_in_folder(app.appimage.parent_path()), 1u);
    EXPECT_TRUE(app.has_pending());
    EXPECT_TRUE(app.t.app.update.try_enter_launch()) << "launches work again";
    EXPECT_TRUE(app.t.host.restarts.empty());
    // The same version can be installed again without a new check: the download starts again.
    CaptureStderr again;
    EXPECT_EQ(app.install(version), download_failed);
    // Both installs requested the artifact, so the second one downloaded again instead of reusing
    // anything.
    EXPECT_GE(server.count(UpdateServer::artifact_path), before + 2);
  }
}

// Without Content-Length, each downloading message reports a null total.
TEST(UpdateInstall, ChunkedBodyHasNoTotal) {
  UpdateServer server;
  UpdateApp app(server);
  std::string file(700000, 'x');
  server.publish("0.1.0-alpha.5", file);
  server.route(UpdateServer::artifact_path, Value::object({{"chunked", true}}));
  ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "null");
  for (auto& m : app.t.host.channel_messages)
    if (m["phase"] == "downloading") {
      EXPECT_EQ(m["total"], nullptr) << m.dump();
    }
  EXPECT_TRUE(read_file(app.appimage) == file) << "the new file is in place";
}

// Refusals that happen before any download: from the overlay window, while a check holds the
// update lock, and while a game runs.
TEST(UpdateInstall, RefusedFromTheOverlayWhileBusyOrWhileGamesRun) {
  UpdateServer server;
  UpdateApp app(server);
  server.publish("0.1.0-alpha.5", "new");
  ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");

  auto install_from = [&](const std::string& window) {
    auto a = app.t.call("install_launcher_update",
                        Value::object({{"version", "0.1.0-alpha.5"}, {"progress", {{"$channel", 1u}}}}), window);
    return a ? a->dump() : a.error().get<std::string>();
  };
  EXPECT_EQ(install_from("game-overlay"), "Launcher updates are available from the main window.");

  // A check that waits for the host holds the lock: an installation is refused at once.
  server.route(UpdateServer::manifest_path, Value::object({{"sleep", 1}}));
  // The answer is collected with get() below, after the install has been refused.
  auto check = std::async(std::launch::async, [&] { return app.check(); });
  // The check at the start made the first manifest request, so a second request means the async
  // check has reached the host and holds the lock.
  ASSERT_TRUE(eventually_requested(server, UpdateServer::manifest_path, 2));
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "An update check or installation is already in progress.");
  EXPECT_EQ(status_of(check.get()), "available: 0.1.0-alpha.5");

  // A running game refuses before any progress message.
  {
    // Adds an entry to the running games, as a launch would. The install checks this list before
    // sending any progress.
    std::lock_guard lock(app.t.app.overlay.running_mutex);
    app.t.app.overlay.running.push_back({});
  }
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "Close running games before updating ZOVA.");
  EXPECT_TRUE(app.phases().empty());
  EXPECT_TRUE(app.has_pending());
  EXPECT_EQ(read_file(app.appimage), old_appimage);
}

// The second install waits for the first request to the artifact, so it arrives mid-download.
TEST(UpdateInstall, HoldsTheLockAcrossItsDownload) {
  // While an installation downloads, a second one is refused at once and a check waits for its end.
  UpdateServer server;
  UpdateApp app(server);
  server.publish("0.1.0-alpha.5", std::string(200000, 'x'));
  ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");
  server.route(UpdateServer::artifact_path, Value::object({{"sleep", 1}}));
  auto install = std::async(std::launch::async, [&] { return app.install("0.1.0-alpha.5"); });
  ASSERT_TRUE(eventually_requested(server, UpdateServer::artifact_path, 1));
  EXPECT_EQ(app.install("0.1.0-alpha.5"), "An update check or installation is already in progress.");
  auto check = std::async(std::launch::async, [&] { return app.check(); });
  // Still blocked after 300 ms: the check waits on the lock instead of being refused like an
  // install.
  EXPECT_EQ(check.wait_for(300ms), std::future_status::timeout) << "the check waits for the installation";
  EXPECT_EQ(install.get(), "null");
  EXPECT_EQ(status_of(check.get()), "available: 0.1.0-alpha.5") << "then runs: the host still offers the release";
  // Two manifest requests: the first check, and the one that ran after the installation.
  EXPECT_EQ(server.count(UpdateServer::manifest_path), 2u);
}

// A game that starts while the file downloads stops the install after verifying, before the file
// is replaced.
TEST(UpdateInstall, AGameStartedDuringTheDownloadStopsItBeforeInstalling) {
  UpdateServer server;
  UpdateApp app(server);
  server.publish("0.1.0-alpha.5", std::string(200000, 'x'));
  ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");
  server.route(UpdateServer::artifact_path, Value::object({{"sleep", 1}}));
  auto install = std::async(std::launch::async, [&] { return app.install("0.1.0-alpha.5"); });
  ASSERT_TRUE(eventually_requested(server, UpdateServer::artifact_path, 1));
  {
    // Entering a launch must succeed during the download; the game is then listed as running.
    auto ticket = app.t.app.update.try_enter_launch();
    ASSERT_TRUE(ticket) << "launches stay possible while the file downloads";
    std::lock_guard lock(app.t.app.overlay.running_mutex);
    app.t.app.overlay.running.push_back({});
  }
  EXPECT_EQ(install.get(), "Close running games before updating ZOVA.");
  // The last progress sent is verifying, so installing never began.
  EXPECT_EQ(app.phases().back(), "verifying");
  EXPECT_EQ(read_file(app.appimage), old_appimage);
  EXPECT_TRUE(app.has_pending());
}

TEST(UpdateInstall, ReadOnlyAndFullLocationsFailAfterInstalling) {
  // The whole test process gets a private mount namespace, before any worker thread exists (a
  // thread started earlier would stay outside it).
  if (names_in_folder("/proc/self/task") != 1) GTEST_SKIP() << "run this test in a process of its own";
  // Mounts are made private recursively, so the bind and tmpfs mounts below stay inside this
  // namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here";
  UpdateServer server;
  server.publish("0.1.0-alpha.5", std::string(200000, 'n'));
  for (std::string kind : {"read-only", "full"}) {
    SCOPED_TRACE(kind);
    UpdateApp app(server);
    fs::path folder = app.appimage.parent_path();
    if (kind == "read-only") {
      // A bind mount onto itself, then a remount that makes only this folder read-only. Linux
      // ignores MS_RDONLY on the first bind call.
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    } else {
      // The 64 KiB tmpfs hides the folder's old contents, so the AppImage is written again below.
      // The 200000-byte release cannot fit.
      ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
      write_file(app.appimage, old_appimage);
      ::chmod(app.appimage.c_str(), 0750);
    }
    ASSERT_EQ(status_of(app.check()), "available: 0.1.0-alpha.5");
    CaptureStderr err;
    EXPECT_EQ(app.install("0.1.0-alpha.5"), install_failed);
    std::string diagnostics = err.text();
    EXPECT_TRUE(diagnostics.starts_with("ZOVA update installation failed: " +
                                        std::string(kind == "read-only" ? "Read-only file system (os error 30)"
                                                                        : "No space left on device (os error 28)")))
        << diagnostics;
    // The failure came after installing was announced: download and verification passed.
    EXPECT_EQ(app.phases().back(), "installing");
    EXPECT_EQ(read_file(app.appimage), old_appimage);
    // The failed write leaves no partial file on the tmpfs or the read-only folder.
    EXPECT_EQ(names_in_folder(folder), 1u);
    EXPECT_TRUE(app.t.app.update.try_enter_launch()) << "launches work again";
    EXPECT_TRUE(app.has_pending());
    ::umount2(folder.c_str(), MNT_DETACH);
  }
}

// ---- the real thing: zova-headless updates a fake AppImage and runs it in its place -------------

// A fake AppImage: a script that tells, on the launcher's own standard output, that it runs.
std::string fake_appimage(const std::string& name) { return "#!/bin/sh\necho '{\"running\":\"" + name + "\"}'\n"; }

struct HeadlessUpdate {
  // With no folder given, the old fake AppImage is written with mode 0751 in dir. With a folder,
  // the prefix command must create the file itself.
  HeadlessUpdate(UpdateServer& server, std::vector<std::string> extra = {}, std::vector<std::string> prefix = {},
                 fs::path folder = {}) {
    appimage = (folder.empty() ? dir.path() : folder) / "ZOVA.AppImage";
    if (folder.empty()) {
      write_file(appimage, fake_appimage("old"));
      ::chmod(appimage.c_str(), 0751);
    }
    zova_test::HeadlessOptions o;
    o.env = {"APPIMAGE=" + appimage.native(),
             "ZOVA_HEADLESS_UPDATE_ENDPOINT=" + server.base(),
             "ZOVA_HEADLESS_UPDATE_PUBKEY=" + UpdateKeys::get().pubkey,
             "ZOVA_HEADLESS_UPDATE_CA_FILE=" + UpdateKeys::get().ca.native(),
             "ZOVA_HEADLESS_UPDATE_VERSION=" + nightly_current,
             "ZOVA_HEADLESS_UPDATE_CHECK_TIMEOUT_MS=5000",
             "ZOVA_HEADLESS_UPDATE_DOWNLOAD_TIMEOUT_MS=5000"};
    // Each extra entry must contain '='. With none, find gives npos, npos + 1 is 0, and the empty
    // name then matches and removes every setting.
    for (auto& e : extra) {  // replaces the setting of the same name
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(o.env, [&](const std::string& v) { return v.starts_with(name); });
      o.env.push_back(e);
    }
    o.prefix = std::move(prefix);
    // Built last, so the launcher starts with the finished environment and prefix.
    headless.emplace(o);
  }
  TempDir dir;
  fs::path appimage;
  std::optional<zova_test::Headless> headless;
};

const std::string check_request = R"({"id":1,"cmd":"check_launcher_update"})";
// Progress for this install is reported on channel 7; each line carries its index.
const std::string install_request =
    R"({"id":2,"cmd":"install_launcher_update","args":{"version":"0.1.0-alpha.5","progress":{"$channel":7}}})";

TEST(HeadlessUpdate, AFakeAppImageIsUpdatedAndRunsInPlaceOfTheLauncher) {
  UpdateServer server;
  std::string file = fake_appimage("new") + "#" + std::string(600000, '-') + "\n";
  server.publish("0.1.0-alpha.5", file);
  HeadlessUpdate h(server);
  auto& z = *h.headless;
  EXPECT_EQ(
      z.call_raw(check_request),
      R"({"id":1,"ok":{"channel":"nightly","currentVersion":"0.1.0-alpha.4.0","status":"available","version":"0.1.0-alpha.5","notes":"Fixes."}})");
  EXPECT_EQ(z.call_raw(install_request), R"({"id":2,"ok":null})");
  // After the install, the launcher runs the new file in its own place, and the script writes to
  // the same standard output.
  EXPECT_EQ(z.read_line(), R"({"running":"new"})") << "the new file runs in place of the launcher";
  EXPECT_EQ(z.read_line(), "") << "and nothing else";
  EXPECT_EQ(z.finish(), 0);

  std::vector<std::string> expected{
      R"({"channel":7,"index":0,"payload":{"phase":"downloading","received":0,"total":null}})"};
  auto& progress = z.others();
  // At least the initial downloading message, one sized downloading message, verifying, and
  // installing.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), expected.front());
  EXPECT_TRUE(progress[1].starts_with(R"({"channel":7,"index":1,"payload":{"phase":"downloading","received":)"));
  // Each message's index is its position, so the last two are numbered size - 2 and size - 1.
  EXPECT_EQ(progress[progress.size() - 2],
            R"({"channel":7,"index":)" + std::to_string(progress.size() - 2) + R"(,"payload":{"phase":"verifying"}})");
  EXPECT_EQ(progress.back(),
            R"({"channel":7,"index":)" + std::to_string(progress.size() - 1) + R"(,"payload":{"phase":"installing"}})");
  EXPECT_TRUE(read_file(h.appimage) == file) << "the new file is in place";
  // The mode 0751 of the replaced file is kept.
  EXPECT_EQ(stat_mode(h.appimage), 0751u);
  EXPECT_EQ(z.error_output(), "");
}

TEST(HeadlessUpdate, EveryFailureLeavesTheOldAppImageByteIdentical) {
  UpdateServer server;
  const std::string file = fake_appimage("new") + std::string(200000, '#') + "\n";
  const std::string version = "0.1.0-alpha.5";
  const auto& keys = UpdateKeys::get();
  const std::string download_prefix = "ZOVA update download or verification failed: ";
  struct Row {
    std::string name;
    std::optional<std::string> signature;
    Value route;
    std::vector<std::string> env;
    std::string answer;
    std::string diagnostic;
  };
  std::vector<Row> rows{
      {"a bad signature",
       keys.sign("other", release_comment(version)),
       Value::object(),
       {},
       download_failed,
       download_prefix + "the release signature does not match the file"},
      {"the wrong key",
       {},
       Value::object(),
       {"ZOVA_HEADLESS_UPDATE_PUBKEY=" + keys.other_pubkey},
       download_failed,
       download_prefix + "the release was signed with another key"},
      {"the wrong version in the trusted comment",
       keys.sign(file, release_comment("0.1.0-alpha.4.1")),
       Value::object(),
       {},
       download_failed,
       download_prefix + "the release signature was not made for version"},
      {"a truncated download",
       {},
       Value::object({{"truncate", 1000}}),
       {},
       download_failed,
       download_prefix + "transfer closed with"},
      {"a server error",
       {},
       Value::object({{"status", 503}}),
       {},
       download_failed,
       download_prefix + "Download request failed with status: 503 Service Unavailable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The release and route change per row while the server stays. Each row starts a fresh
    // launcher in its own folder.
    server.publish(version, file, r.signature);
    server.route(UpdateServer::artifact_path, r.route);
    HeadlessUpdate h(server, r.env);
    auto& z = *h.headless;
    ASSERT_TRUE(z.call_raw(check_request).find("\"status\":\"available\"") != std::string::npos);
    EXPECT_EQ(z.call_raw(install_request), R"({"id":2,"err":")" + r.answer + R"("})");
    EXPECT_EQ(z.finish(), 0);
    EXPECT_EQ(read_file(h.appimage), fake_appimage("old"));
    EXPECT_EQ(stat_mode(h.appimage), 0751u);
    // Only the old AppImage is left in the launcher's folder.
    EXPECT_EQ(names_in_folder(h.dir.path()), 1u) << "no temporary file is left";
    std::string err = z.error_output();
    EXPECT_TRUE(err.starts_with(r.diagnostic)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(HeadlessUpdate, AFullDiskLeavesTheOldAppImage) {
  // The launcher runs in a private mount namespace whose AppImage folder is a 64 KiB tmpfs.
  UpdateServer server;
  server.publish("0.1.0-alpha.5", fake_appimage("new") + std::string(200000, '#'));
  TempDir folder;
  // The script mounts the 64 KiB tmpfs, writes the old AppImage into it, then execs "$0", the word
  // after the script, so the launcher starts inside that namespace.
  std::string script = "mount -t tmpfs -o size=64k tmpfs '" + folder.path().native() + "' && printf '" +
                       "#!/bin/sh\\necho old\\n' > '" + folder.path().native() + "/ZOVA.AppImage' && exec \"$0\"";
  // Skips when the trial unshare prints anything.
  if (run_tool({"unshare", "-m", "--propagation", "private", "true"}).size() != 0) GTEST_SKIP();
  // The folder is passed so HeadlessUpdate points APPIMAGE into the tmpfs without writing a file
  // there itself.
  HeadlessUpdate h(server, {}, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                   folder.path());
  auto& z = *h.headless;
  ASSERT_TRUE(z.call_raw(check_request).find("\"status\":\"available\"") != std::string::npos) << z.error_output();
  EXPECT_EQ(z.call_raw(install_request), R"({"id":2,"err":")" + install_failed + R"("})");
  // Another command follows the failure, and finish then expects a clean exit.
  z.send(R"({"id":3,"cmd":"list_games"})");
  EXPECT_EQ(z.finish(), 0);
  EXPECT_EQ(z.error_output(), "ZOVA update installation failed: No space left on device (os error 28)\n");
  // Index 3 means four messages in all: the last is installing, after download and verification
  // passed.
  EXPECT_EQ(z.others().back(), R"({"channel":7,"index":3,"payload":{"phase":"installing"}})");
}

TEST(HeadlessUpdate, AHostThatNeverAnswersEndsTheCheckAfterTwelveSeconds) {
  UpdateServer server;
  SilentListener silent;
  HeadlessUpdate h(server, {"ZOVA_HEADLESS_UPDATE_ENDPOINT=https://127.0.0.1:" + std::to_string(silent.port) + "/",
                            "ZOVA_HEADLESS_UPDATE_CHECK_TIMEOUT_MS="});
  auto& z = *h.headless;
  auto start = std::chrono::steady_clock::now();
  z.send(check_request);
  // Waits up to 30 seconds, well past the expected twelve.
  std::string answer = z.read_line(30000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(
      answer,
      R"({"id":1,"ok":{"channel":"nightly","currentVersion":"0.1.0-alpha.4.0","status":"unavailable","reason":")" +
          check_failed.substr(std::string("unavailable: ").size()) + R"("}})");
  // Allows the answer to come at most 100 ms before twelve seconds.
  EXPECT_GE(took, 11900ms);
  z.finish();
  // The transfer's own clock: twelve seconds and whatever a busy machine adds to them.
  const std::string prefix = "ZOVA update check failed: Connection timed out after ";
  const std::string said = z.error_output();
  ASSERT_TRUE(said.starts_with(prefix)) << said;
  // Reads the milliseconds libcurl reports after the prefix. At least 12000 shows the limit was
  // twelve seconds, and under 30000 leaves room for a slow machine.
  long ms = std::strtol(said.c_str() + prefix.size(), nullptr, 10);
  EXPECT_GE(ms, 12000) << said;
  EXPECT_LT(ms, 30000) << said;
}

}  // namespace
