// zova-headless as other tests and tools use it: the line protocol, pickers, the end of input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "prerequisites.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using zova_test::Headless;
using zova_test::HeadlessOptions;

// Holds a file's flock through util-linux flock until release().
class ShellLock {
 public:
  // Returns only once the lock is held. flock runs "echo held" after it takes the lock, so reading
  // the five bytes "held\n" from the child's output proves it. A short read, as when flock exits
  // without the lock, throws.
  explicit ShellLock(const fs::path& file) {
    int in[2], out[2];
    // O_CLOEXEC keeps all four pipe ends out of the spawned program. The dup2 copies made on
    // descriptors 0 and 1 do not carry the flag, so only those two reach the child.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = file.native();
    // "exec cat" replaces the shell with cat. cat keeps running, and flock keeps the lock, until
    // cat's standard input reaches its end.
    std::vector<char*> argv{const_cast<char*>("/usr/bin/flock"), path.data(), const_cast<char*>("-c"),
                            const_cast<char*>("echo held; exec cat"), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The write end of the child's input is the only descriptor kept. Closing it is the signal
    // that ends cat and frees the lock.
    in_ = in[1];
    char buf[5];
    if (::read(out[0], buf, 5) != 5) throw std::runtime_error("flock did not take the lock");
    ::close(out[0]);
  }
  // Closing the child's input ends cat, and waitpid blocks until the child is gone, so the lock is
  // free by the time release returns. A second call, including the one from the destructor, does
  // nothing because in_ is then -1.
  void release() {
    if (in_ < 0) return;
    ::close(in_);
    in_ = -1;
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Frees the lock and reaps the child when the test leaves scope early, for example after a fatal
  // assertion.
  ~ShellLock() { release(); }

 private:
  // Child process id, used by waitpid in release.
  pid_t pid_ = -1;
  // Write end of the child's standard input. It is -1 before the constructor finishes and after
  // release.
  int in_ = -1;
};

// Command names match byte for byte: a capital letter or a trailing space misses. The refusal
// quotes the name as sent, so "list_games " shows two spaces before "not found". The id comes back
// in the form it was sent, number or text.
TEST(Headless, UnknownNamesAreNotFound) {
  Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"List_games"})"), R"({"id":1,"err":"Command List_games not found"})");
  EXPECT_EQ(h.call_raw(R"({"id":"two","cmd":"list_games "})"), R"({"id":"two","err":"Command list_games  not found"})");
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"list_games"})"), R"({"id":3,"ok":[]})");
  // Listing an empty library takes the library's lock file but writes no library file.
  EXPECT_TRUE(fs::exists(h.data_dir() / "library.lock"));
  EXPECT_FALSE(fs::exists(h.data_dir() / "library.json"));
}

// Each bad line gets exactly one answer, and the process keeps reading after it. The answer
// carries the id when one could be read, and null when the line was not JSON or not an object.
TEST(Headless, MalformedLinesAreAnsweredAndReadingGoesOn) {
  Headless h;
  std::string not_json = R"({"id":1,"cmd":)";
  // The message for the cut-off line is taken from json::parse itself, so this test does not spell
  // out the reader's wording.
  std::string reader_text = launcher_lib::json::parse(not_json).error();
  struct Row {
    std::string line, answer;
  };
  std::vector<Row> rows{
      {not_json, *launcher_lib::json::dump(launcher_lib::json::Value{{"id", nullptr}, {"err", reader_text}})},
      {"[1,2]", R"({"id":null,"err":"A request line must be a JSON object."})"},
      {R"({"id":7})", R"({"id":7,"err":"A request needs a \"cmd\" text."})"},
      {R"({"id":8,"cmd":5})", R"({"id":8,"err":"A request needs a \"cmd\" text."})"},
      {R"({"id":9,"cmd":"list_games","window":"popup"})", R"({"id":9,"err":"Window popup not found"})"},
      {R"({"id":10,"cmd":"list_games","window":5})",
       R"({"id":10,"err":"The \"window\" of a request must be a text."})"},
      {R"({"id":11,"wait":"soon"})", R"({"id":11,"err":"A \"wait\" line needs a number of milliseconds."})"},
      {R"({"id":12,"cmd":"remove_game","bytes":"AAEC"})",
       R"({"id":12,"err":"invalid args `id` for command `remove_game`: command remove_game expected a value for key id but the IPC call used a bytes payload"})"},
      {R"({"id":13,"cmd":"game_sessions","window":"game-overlay"})", R"({"id":13,"ok":[]})"},
      {R"({"id":{"nested":[1]},"cmd":"discord_activity_accepted"})", R"({"id":{"nested":[1]},"ok":false})"},
  };
  // Sent all at once: answers of sync requests and refusals keep the order of the lines.
  for (const auto& r : rows) h.send(r.line);
  // Neither the wait line nor the blank line is expected to produce an answer: after the ten rows,
  // the next answer read is the one for request 14.
  h.send(R"({"wait":20})");
  h.send("   ");
  for (const auto& r : rows) EXPECT_EQ(h.read_line(), r.answer) << r.line;
  // A normal request after all the refusals shows that reading went on.
  EXPECT_EQ(h.call_raw(R"({"id":14,"cmd":"list_games"})"), R"({"id":14,"ok":[]})");
  // Once input ends and every line has been answered, the process is expected to exit with status
  // 0.
  EXPECT_EQ(h.finish(), 0);
}

// A repeated argument key keeps its last value. In request 1 "x" wins: it is a valid text id that
// removes nothing, so the list stays empty. In request 2 the integer 5 wins and fails conversion.
TEST(Headless, ADuplicateArgumentKeyTakesTheLastValue) {
  Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"remove_game","args":{"id":5,"id":"x"}})"), R"({"id":1,"ok":[]})");
  EXPECT_EQ(
      h.call_raw(R"({"id":2,"cmd":"remove_game","args":{"id":"x","id":5}})"),
      R"({"id":2,"err":"invalid args `id` for command `remove_game`: invalid type: integer `5`, expected a string"})");
}

TEST(Headless, ArgumentNestingCountsFromTheArgumentsObject) {
  Headless h;
  const std::string head = R"({"id":1,"cmd":"remove_game_folder","args":{"kind":"existing","path":)";
  // line(n) puts n nested empty arrays in the path argument, then closes the arguments object and
  // the request.
  auto line = [&](int arrays) { return head + std::string(arrays, '[') + std::string(arrays, ']') + "}}"; };
  // 127 levels (the arguments object and 126 arrays) are read; the argument then has the wrong type.
  EXPECT_EQ(
      h.call_raw(line(126)),
      R"({"id":1,"err":"invalid args `path` for command `remove_game_folder`: invalid type: sequence, expected path string"})");
  // The 128th opening bracket is refused with the reader's text before any body runs.
  const std::string refused = "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127);
  // With 127 arrays, the arguments object makes 128 levels. The 127th '[' is the first past the
  // limit; it sits at column head.size() + 127, with columns counting from 1. The id is null
  // because the refusal comes from reading the line, not from the command.
  EXPECT_EQ(h.call_raw(line(127)), R"({"id":null,"err":")" + refused + R"("})");
  // 5000 arrays fail at that same column, so reading stops at the first bracket past the limit
  // instead of going deeper.
  EXPECT_EQ(h.call_raw(line(5000)), R"({"id":null,"err":")" + refused + R"("})");
  // The process still answers normally after the refused lines.
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"game_sessions"})"), R"({"id":2,"ok":[]})");
  // Neither the failed conversion nor the refused lines reached the settings, so no settings file
  // exists.
  EXPECT_FALSE(fs::exists(h.data_dir() / "settings.json"));
}

// ZOVA_HEADLESS_PICKS is a JSON list taken one entry per picker, in order. The entries are a plain
// path, null, a URI that is not a file URI, and a file URI whose space is written as %20.
TEST(Headless, PickersAnswerInOrderFromTheList) {
  zova_test::TempDir dir;
  fs::create_directories(dir.path() / "first");
  fs::create_directories(dir.path() / "with space");
  std::string picks = R"(ZOVA_HEADLESS_PICKS=[")" + (dir.path() / "first").native() +
                      R"(",null,{"uri":"sftp://host/games"},{"uri":"file://)" + dir.path().native() +
                      R"(/with%20space"}])";
  Headless h({picks});
  const std::string picker =
      R"({"picker":{"kind":"folder","title":"Choose a folder containing installed games","startDirectory":null,"filters":[]}})";
  auto choose = [&](int id) {
    // others() gathers output lines that are not answers. Clearing it lets each call check that
    // exactly its own picker line came out.
    h.others().clear();
    std::string answer =
        h.call_raw(R"({"id":)" + std::to_string(id) + R"(,"cmd":"choose_game_folder","args":{"kind":"existing"}})");
    EXPECT_EQ(h.others(), std::vector<std::string>{picker}) << "the picker line comes before the answer";
    return answer;
  };
  std::string first = (dir.path() / "first").native(), spaced = (dir.path() / "with space").native();
  // The picked folder is added to gameDirectories, and the whole settings record is the answer.
  EXPECT_EQ(choose(1), R"({"id":1,"ok":{"installDirectory":null,"gameDirectories":[")" + first +
                           R"("],"runtimeId":null,"discordPresenceEnabled":false}})");
  // A null entry answers as a cancelled picker.
  EXPECT_EQ(choose(2), R"({"id":2,"ok":null})");
  // A URI that names no local path is refused, and nothing is added to the settings.
  EXPECT_EQ(choose(3), R"({"id":3,"err":"URL is not a valid path"})");
  // The %20 is decoded to a space, and the folder is appended after the first one.
  EXPECT_EQ(choose(4), R"({"id":4,"ok":{"installDirectory":null,"gameDirectories":[")" + first + R"(",")" + spaced +
                           R"("],"runtimeId":null,"discordPresenceEnabled":false}})");
  EXPECT_EQ(choose(5), R"({"id":5,"ok":null})") << "an exhausted list cancels";
}

TEST(Headless, EndOfInputWaitsForRequestsInFlight) {
  zova_test::TempDir games;
  Headless h({R"(ZOVA_HEADLESS_PICKS=[")" + games.path().native() + R"("])"});
  // Only the first twelve characters, the id and "ok", are compared; the settings body is not
  // under test here.
  EXPECT_EQ(h.call_raw(R"({"id":0,"cmd":"get_settings"})").substr(0, 12), R"({"id":0,"ok")");
  // The locks are held by other processes, so the headless process's own locking of these files
  // has to wait.
  ShellLock settings(h.data_dir() / "settings.lock");
  ShellLock library(h.data_dir() / "library.lock");
  // An async request (its task waits for the settings lock) and sync ones (the main thread waits
  // for the library lock), then the end of input.
  h.send(R"({"id":1,"cmd":"choose_game_folder","args":{"kind":"install"}})");
  h.send(R"({"id":2,"cmd":"list_games"})");
  h.send(R"({"id":3,"cmd":"remove_game_folder","args":{"kind":"existing"}})");
  // Input ends while all three requests are still waiting for locks.
  h.close_input();
  // The async request shows its picker line before its task blocks on the settings lock.
  EXPECT_EQ(
      h.read_line(),
      R"({"picker":{"kind":"folder","title":"Choose the default game install folder","startDirectory":null,"filters":[]}})");
  // An empty result means no line came within the 300 passed to read_line.
  EXPECT_EQ(h.read_line(300), "") << "nothing can be answered while the locks are held";
  // Freeing only the library lock lets the list answer through. Request 3 still waits for the
  // settings lock.
  library.release();
  EXPECT_EQ(h.read_line(), R"({"id":2,"ok":[]})");
  EXPECT_EQ(h.read_line(300), "");
  settings.release();
  // Requests 1 and 3 both need the settings lock, so the order of their answers is not fixed.
  // Their 14-character prefixes are compared as a set.
  std::set<std::string> answers{h.read_line().substr(0, 14), h.read_line().substr(0, 14)};
  EXPECT_EQ(answers, (std::set<std::string>{R"({"id":1,"ok":{)", R"({"id":3,"ok":{)"})) << "either may save first";
  // The exit comes only after all three answers, not at the end of input.
  EXPECT_EQ(h.finish(), 0);
}

TEST(Headless, ExitsAfterEndOfInputOnceAnswered) {
  Headless h;
  h.send(R"({"id":1,"cmd":"choose_game_folder","args":{"kind":"install"}})");
  // Input is ended before anything is read, and the answers still follow. With no picks list
  // given, the picker answers null.
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(
      h.read_line(),
      R"({"picker":{"kind":"folder","title":"Choose the default game install folder","startDirectory":null,"filters":[]}})");
  EXPECT_EQ(h.read_line(), R"({"id":1,"ok":null})");
}

TEST(Headless, ALaunchEventComesBeforeItsAnswerAndRunningGamesAreAwaited) {
  Headless h;
  // A script that only sleeps 0.4 s stands in as the game. library.json is written by hand so that
  // launch_game finds the game under its fixed id.
  fs::path game = h.home() / "game.sh";
  {
    std::ofstream f(game);
    f << "#!/bin/sh\nsleep 0.4\n";
  }
  fs::permissions(game, fs::perms::owner_all);
  fs::create_directories(h.data_dir());
  std::ofstream(h.data_dir() / "library.json")
      << R"([{"id":"8d9f1c4e-2b7a-4c3e-9f10-5a6b7c8d9e0f","title":"Game","executable":")" << game.native() << R"("}])";
  h.send(R"({"id":1,"cmd":"launch_game","args":{"id":"8d9f1c4e-2b7a-4c3e-9f10-5a6b7c8d9e0f"}})");
  std::string first = h.read_line();
  // The test is skipped, not failed, while launch_game still answers "Not implemented yet".
  if (first == R"({"id":1,"err":"Not implemented yet: launch_game"})") GTEST_SKIP() << "the launch is not built yet";
  // The sessions event for the new game arrives before the launch answer.
  EXPECT_TRUE(first.starts_with(R"({"event":"game-sessions-changed","payload":[{"id":"8d9f1c4e)")) << first;
  EXPECT_TRUE(h.read_line().starts_with(R"({"id":1,"ok":)"));
  // Timing starts just before the end of input.
  auto start = std::chrono::steady_clock::now();
  h.close_input();
  EXPECT_TRUE(h.read_line().find(R"("phase":"saving")") != std::string::npos) << "the session's end is announced";
  EXPECT_EQ(h.read_line(), R"({"event":"game-sessions-changed","payload":[]})") << "the game's end is awaited";
  EXPECT_EQ(h.finish(), 0);
  // At least 200 ms pass between the end of input and the exit, so the exit waited for the 400 ms
  // game instead of leaving at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(Headless, NoHomeFolderAnywhere) {
  // A user id without a password entry and no HOME: the data folder cannot be located.
  ZOVA_NEED_ROOT("to act as a user without a password entry");
  // private_home false gives the process no home of its own. setpriv runs it as uid and gid 54321
  // with no supplementary groups.
  HeadlessOptions o;
  o.private_home = false;
  o.prefix = {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"};
  Headless h(o);
  // The library and settings commands fail the same way when the data folder cannot be located.
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"list_games"})"),
            R"({"id":1,"err":"Could not locate ZOVA's data folder: unknown path"})");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"get_settings"})"),
            R"({"id":2,"err":"Could not locate ZOVA's data folder: unknown path"})");
}

// A failure whose text names a path that is not UTF-8 is answered with its cause, the bad bytes
// written as U+FFFD, and the requests after it are answered too. The data folder's name holds
// such bytes and the unprivileged user may not create files in it.
TEST(Headless, AFailureNamingANonUtf8PathIsAnswered) {
  ZOVA_NEED_ROOT("to act as another user");
  zova_test::PlacedTempDir t({.other_user = true});
  ZOVA_NEED_PLACE(t);
  // The folder name ends in the bytes 0xFF 0xFE, which are not UTF-8.
  const fs::path share = t.path() / "share\xff\xfe";
  const fs::path data = share / "com.kemro.zova";
  fs::create_directories(data);
  // Each folder from data up to t.path() is set to 0755: readable and searchable by the
  // unprivileged user, but not writable by it.
  for (fs::path p = data; p != t.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  // The account-session lock file exists beforehand and anyone may write it. Opening it therefore
  // succeeds, and the failure comes later, at the ".tmp" entry in the data folder.
  std::ofstream(data / "account-session.lock").close();
  ::chmod((data / "account-session.lock").c_str(), 0666);
  HeadlessOptions o;
  o.private_home = false;
  o.env = {"HOME=/nonexistent", "XDG_DATA_HOME=" + share.native()};
  // The process runs as uid and gid 65534 with no groups. HOME points nowhere, so only
  // XDG_DATA_HOME can locate the data folder.
  o.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  Headless h(o);
  const std::string token(43, 'a');
  std::string answer = h.call_raw(
      R"({"id":1,"cmd":"save_account_session","args":{"apiUrl":"https://a.example","token":")" + token + "\"}}");
  // Each of the two bad bytes is expected as EF BF BD, the UTF-8 form of U+FFFD.
  const std::string shown = (t.path() / "share\xEF\xBF\xBD\xEF\xBF\xBD/com.kemro.zova/.tmp").native();
  EXPECT_TRUE(answer.starts_with(R"({"id":1,"err":"Permission denied (os error 13) at path \")" + shown)) << answer;
  // The next request is still answered, and its failure names no path.
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"get_settings"})"), R"x({"id":2,"err":"Permission denied (os error 13)"})x");
  // Nothing may reach standard error.
  EXPECT_EQ(h.error_output(), "");
}

TEST(Headless, ArgumentValuesReachNoLog) {
  Headless h({"ZOVA_HEADLESS_PICKS=[]"});
  const std::string secret = "S3CRET-token-value";
  // Every "S" value in these lines is replaced by the secret. The lines include a command that
  // does not exist and a line cut off mid-object.
  for (std::string line : {
           R"({"id":1,"cmd":"save_account_session","args":{"apiUrl":"u","token":"S","previousToken":"S"}})",
           R"({"id":2,"cmd":"prepare_game_archive","args":{"title":"t","password":"S"}})",
           R"({"id":3,"cmd":"local_steam_progress","args":{"apiUrl":"u","token":"S","appId":-1}})",
           R"({"id":4,"cmd":"load_account_session","args":{"apiUrl":"S"}})",
           R"({"id":5,"cmd":"nope","args":{"token":"S"}})",
           R"({"id":6,"cmd":"save_account_session","args":{"apiUrl":"u","token":"S",)",
       }) {
    // Replaces each three-byte "\"S\"" with the quoted secret. Searching again from the start
    // ends, because "\"S3CRET-token-value\"" contains no "\"S\"".
    for (std::size_t at; (at = line.find("\"S\"")) != std::string::npos;) line.replace(at, 3, "\"" + secret + "\"");
    h.send(line);
  }
  // Input ends before reading; every answer and event is gathered afterwards.
  h.finish();
  std::string all;
  // Reads until read_line gives an empty line, passing 60000 for each wait.
  for (std::string l; !(l = h.read_line(60000)).empty();) all += l + "\n";
  // The secret appears in neither the output lines nor standard error.
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_EQ(h.error_output().find(secret), std::string::npos) << h.error_output();
}

}  // namespace
