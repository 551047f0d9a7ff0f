/*
 * Exercises the save_account_session and load_account_session commands through the headless
 * driver, sending JSON request lines and comparing the exact answers. The tests cover the URL and
 * token rules and the file a save writes: its text, its 0600 mode, and no leftover .tmp files.
 * They also cover exact URL matching on load, sign-out by previous token, error texts for damaged
 * files, waiting for another process's lock, and file system failures as an unprivileged user. The
 * helpers below build requests by joining strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "account_session.hpp"
#include "headless_driver.hpp"
#include "prerequisites.hpp"
#include "store_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;
using zova_test::Headless;
using zova_test::read_text;
using zova_test::shell;
using zova_test::write_text;

using zova_test::stores::url;
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";  // 43 bytes
const std::string token2 = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm_-1";

// Builds one command line with id 1. For example, request("x", "{}") gives
// {"id":1,"cmd":"x","args":{}}.
std::string request(const std::string& cmd, const std::string& args) {
  return R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}";
}
// extra is appended inside args after apiUrl; that is where the pieces from with_token and
// with_previous go. Without extra, the save carries neither a token nor a previous token.
std::string save(const std::string& u, const std::string& extra = "") {
  return request("save_account_session", R"({"apiUrl":")" + u + "\"" + extra + "}");
}
std::string load(const std::string& u) { return request("load_account_session", R"({"apiUrl":")" + u + "\"}"); }
std::string with_token(const std::string& t) { return R"(,"token":")" + t + "\""; }
std::string with_previous(const std::string& t) { return R"(,"previousToken":")" + t + "\""; }

const std::string ok_null = R"({"id":1,"ok":null})";

// Lists leftover files starting with ".tmp", the prefix that the failing save shows in its error
// path further down.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with(".tmp")) out.push_back(e.path().filename());
  return out;
}

TEST(AccountSession, ValueRules) {
  struct Case {
    std::string text;
    bool valid;
  } urls[] = {{"http://", true},
              {"https://", true},
              {url, true},
              {"HTTPS://x", false},
              {"http:/x", false},
              {" https://x", false},
              {"", false},
              {"https://" + std::string(2040, 'u'), true},
              {"https://" + std::string(2041, 'u'), false}},
    tokens[] = {{token, true},
                {std::string(43, '-'), true},
                {token.substr(1), false},
                {token + "a", false},
                {token.substr(1) + ".", false},
                {token.substr(1) + "=", false},
                {token.substr(2) + "\xc3\xa9", false},  // 43 bytes, not ASCII
                {"", false}};
  for (const auto& c : urls) EXPECT_EQ(account_session::valid_api_url(c.text), c.valid) << c.text.substr(0, 30);
  // Strings of 43 bytes of the kinds shown pass. A 42- or 44-byte string fails, and so does a
  // 43-byte one that holds '.', '=' or non-ASCII bytes.
  for (const auto& c : tokens) EXPECT_EQ(account_session::valid_token(c.text), c.valid) << c.text;

  // Through the command, both checks come before anything is touched, sign-outs included.
  Headless h;
  EXPECT_EQ(h.call_raw(save("HTTPS://x", with_token(token))), R"({"id":1,"err":"Invalid ZOVA account API URL."})");
  EXPECT_EQ(h.call_raw(save("ftp://x")), R"({"id":1,"err":"Invalid ZOVA account API URL."})");
  EXPECT_EQ(h.call_raw(save(url, with_token(token + "x"))), R"({"id":1,"err":"Invalid ZOVA account session."})");
  // The data folder was never created, so rejected commands did not even take the store lock.
  EXPECT_FALSE(fs::exists(h.data_dir()));
  // Loading applies no rule.
  EXPECT_EQ(h.call_raw(load("not a url")), ok_null);
}

TEST(AccountSession, SaveWritesThePrivateFileAndLoadMatchesTheUrlExactly) {
  Headless h;
  fs::path file = h.data_dir() / "account-session.json";
  EXPECT_EQ(h.call_raw(load(url)), ok_null);  // no file
  EXPECT_FALSE(fs::exists(file));
  // A load with no session file still creates the lock file in the data folder.
  EXPECT_TRUE(fs::exists(h.data_dir() / "account-session.lock"));

  // An older file with a looser mode is replaced by a 0600 one.
  write_text(file, "null");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(h.call_raw(load(url)), ok_null);  // null file
  // previousToken is ignored when a token is given. The file holds only api_url and token,
  // indented by two spaces, with no final line feed.
  EXPECT_EQ(h.call_raw(save(url, with_token(token) + with_previous("ignored"))), ok_null);
  EXPECT_EQ(read_text(file), "{\n  \"api_url\": \"" + url + "\",\n  \"token\": \"" + token + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_files(h.data_dir()).empty());

  EXPECT_EQ(h.call_raw(load(url)), R"({"id":1,"ok":")" + token + "\"}");
  // Loading matches the URL string exactly, so a trailing slash already gives null.
  EXPECT_EQ(h.call_raw(load(url + "/")), ok_null);
  EXPECT_EQ(h.call_raw(load("https://API.example.test/api/v1")), ok_null);

  // A save replaces a session of another API URL.
  EXPECT_EQ(h.call_raw(save("http://other", with_token(token2))), ok_null);
  EXPECT_EQ(h.call_raw(load(url)), ok_null);
  EXPECT_EQ(h.call_raw(load("http://other")), R"({"id":1,"ok":")" + token2 + "\"}");

  // Other forms the reader accepts: the array form, unknown keys, a trailing line feed.
  write_text(file, "[\"" + url + "\",\"" + token + "\"]");
  // The reader also accepts a two-element array holding the URL and the token.
  EXPECT_EQ(h.call_raw(load(url)), R"({"id":1,"ok":")" + token + "\"}");
  write_text(file, "{\"extra\":[1],\"token\":\"" + token + "\",\"api_url\":\"" + url + "\"}\n");
  EXPECT_EQ(h.call_raw(load(url)), R"({"id":1,"ok":")" + token + "\"}");
}

TEST(AccountSession, SignOutRemovesOnlyTheMatchingSession) {
  Headless h;
  fs::path file = h.data_dir() / "account-session.json";
  struct Case {
    std::string name, request;
    bool removed;
  } cases[] = {
      {"no previous token", save(url), false},
      {"null previous token", save(url, R"(,"token":null,"previousToken":null)"), false},
      {"another previous token", save(url, with_previous(token2)), false},
      {"another API URL", save(url + "/", with_previous(token)), false},
      {"matching", save(url, R"(,"token":null)" + with_previous(token)), true},
  };
  fs::create_directories(h.data_dir());
  for (const auto& c : cases) {
    // Each case starts from the same saved session. Only the case with the same API URL, a null
    // token and a previousToken equal to the stored token removes the file.
    write_text(file, "{\n  \"api_url\": \"" + url + "\",\n  \"token\": \"" + token + "\"\n}");
    EXPECT_EQ(h.call_raw(c.request), ok_null) << c.name;
    EXPECT_EQ(fs::exists(file), !c.removed) << c.name;
  }
  // Already gone, twice in a row; and a file holding null stays.
  EXPECT_EQ(h.call_raw(save(url, with_previous(token))), ok_null);
  // Signing out when the file is already gone still answers null, so repeated sign-outs succeed.
  EXPECT_EQ(h.call_raw(save(url, with_previous(token))), ok_null);
  write_text(file, "null");
  // A file holding null has no token to match, so it stays in place.
  EXPECT_EQ(h.call_raw(save(url, with_previous(token))), ok_null);
  EXPECT_EQ(read_text(file), "null");
}

TEST(AccountSession, DamagedFileFailsBothCommandsAndStaysAsItIs) {
  Headless h;
  fs::create_directories(h.data_dir());
  fs::path file = h.data_dir() / "account-session.json";
  struct Case {
    std::string content, error_start;
  } cases[] = {
      {"{\"api_url\":\"" + url + "\"}", "missing field `token` at line 1 column "},
      {"{}", "missing field `api_url` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct SavedSession at line 1 column 1"},
      // A string where the record belongs is named, never quoted.
      {"\"" + token + "\"", "invalid type: string, expected struct SavedSession at line 1 column 45\"}"},
      {"[\"" + token + "\", \"" + token + "\", \"" + token + "\"]", "trailing characters at line 1 column "},
      {"[5, \"" + token + "\"]", "invalid type: integer `5`, expected a string at line 1 column 2\"}"},
      {"[\"" + url + "\"]", "invalid length 1, expected struct SavedSession with 2 elements at line 1 column "},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"api_url\":\"" + url + "\",\"token\":\"" + token + "\"} x", "trailing characters at line 1 column "},
  };
  for (const auto& c : cases) {
    write_text(file, c.content);
    // Load, save with a token, and sign-out must all fail with the reader's message. Only the
    // start of the answer is compared, because some texts end in column numbers; for example, a
    // bare quoted 43-byte token ends at column 45.
    for (const auto& req : {load(url), save(url, with_token(token2)), save(url, with_previous(token))}) {
      std::string answer = h.call_raw(req);
      EXPECT_TRUE(answer.starts_with(R"({"id":1,"err":")" + c.error_start)) << c.content << " -> " << answer;
      // The reader's texts never quote the stored token.
      EXPECT_EQ(answer.find(token), std::string::npos) << answer;
      EXPECT_EQ(answer.find(token2), std::string::npos);
    }
    // The damaged file stays as it was, byte for byte, and the refused saves leave no temporary
    // file.
    EXPECT_EQ(read_text(file), c.content);
    EXPECT_TRUE(temp_files(h.data_dir()).empty());
  }
}

TEST(AccountSession, AccessesWaitForTheStoreLockOfAnotherProcess) {
  Headless h;
  ASSERT_EQ(h.call_raw(save(url, with_token(token))), ok_null);
  fs::path lock = h.data_dir() / "account-session.lock";
  // Starts flock in the background holding the lock file for 1.5 seconds, and keeps its process id
  // for the wait at the end.
  std::string pid = shell("flock " + zova_test::quoted(lock.native()) + " sleep 1.5 >/dev/null 2>&1 & echo $!");
  // Wait until the other process holds the lock.
  for (int i = 0; i < 100; ++i) {
    // flock -n exits with 1 while the other process holds the lock. The loop tries up to 100
    // times, 10 ms apart, so about one second in all.
    if (shell("flock -n " + zova_test::quoted(lock.native()) + " true; echo $?") == "1\n") break;
    ::usleep(10000);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call_raw(save(url, with_token(token2))), ok_null);
  // The save has to wait for the lock; 800 ms leaves slack below the 1.5 seconds the lock is held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(h.call_raw(load(url)), R"({"id":1,"ok":")" + token2 + "\"}");
  // Reaps the background flock so it does not outlive the test.
  shell("wait " + pid);
}

// Failures of the file system, as an unprivileged user in a folder it may read but not change
// (root would pass any permission check). The token never shows in answers or diagnostics.
TEST(AccountSession, FileSystemFailuresNeverShowTheToken) {
  // setpriv below runs the headless program as uid and gid 65534, which needs root.
  ZOVA_NEED_ROOT("to switch to an unprivileged user");
  zova_test::PlacedTempDir t({.other_user = true});
  ZOVA_NEED_PLACE(t);
  fs::path data = t.path() / "share" / "com.kemro.zova";
  fs::create_directories(data);
  // Every folder from the data folder up to the temporary folder becomes 0755, so the other user
  // can read and enter it but not write to it.
  for (fs::path p = data; p != t.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  fs::path file = data / "account-session.json";
  write_text(file, "{\"api_url\":\"" + url + "\",\"token\":\"" + token + "\"}");
  ::chmod(file.c_str(), 0644);
  // The lock file is writable by everyone, so the commands can still take the lock and reach the
  // file operations.
  write_text(data / "account-session.lock", "");
  ::chmod((data / "account-session.lock").c_str(), 0666);

  // Three commands in one input: save a new token, sign out with the stored token, then load.
  std::string input = save(url, with_token(token2)) + "\n" + save(url, with_previous(token)) + "\n" + load(url) + "\n";
  std::string out =
      shell("printf '%s' " + zova_test::quoted(input) +
            " | setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME=/nonexistent XDG_DATA_HOME=" +
            zova_test::quoted((t.path() / "share").native()) + " " + ZOVA_HEADLESS_PATH + " 2>&1");
  // The save fails while creating its temporary file, and its error names the .tmp path inside the
  // data folder.
  std::string tmp_prefix = R"({"id":1,"err":"Permission denied (os error 13) at path \")" + data.native() + "/.tmp";
  EXPECT_TRUE(out.starts_with(tmp_prefix)) << out.substr(0, 300);
  // Another answer carries the permission error with no path at all.
  EXPECT_NE(out.find("\n{\"id\":1,\"err\":\"Permission denied (os error 13)\"}\n"), std::string::npos)
      << out.substr(0, 300);
  EXPECT_EQ(out.find(token2), std::string::npos);
  // The file is untouched; only the load (which answers the token by design) shows it.
  EXPECT_EQ(read_text(file), "{\"api_url\":\"" + url + "\",\"token\":\"" + token + "\"}");
  // The first and last occurrence of the token are the same, so it shows exactly once, in the
  // load's answer.
  EXPECT_EQ(out.find(token), out.rfind(token));
}

}  // namespace
