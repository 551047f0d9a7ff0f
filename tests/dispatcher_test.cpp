// The command dispatcher: names, argument reading and its texts, sync and async answering.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace {

using launcher_lib::json::Value;
using zova_core_test::TestApp;

// The command names, from the table itself.
const std::vector<std::string> all_commands = [] {
  // Command names come straight from the dispatcher's table, so adding a row to the table adds it
  // to every test below without editing this file.
  std::vector<std::string> names;
  for (const auto& c : launcher_lib::command_list()) names.emplace_back(c.name);
  return names;
}();

// Whether the JSON layer already writes numbers the way the texts below expect (another part of
// the code base; rows that depend on it wait for it).
bool reader_describes_numbers() {
  // Each number probes how the JSON writer describes a value: negative zero, an exponent form, and
  // a value one past the unsigned 64-bit range, which can only be held as floating point.
  auto v = launcher_lib::json::parse("[-0,1e3,18446744073709551616]");
  // If parsing fails or any description differs, the result is false and rows flagged with
  // `numbers` are skipped rather than failed.
  return v && launcher_lib::json::describe((*v)[0]) == "floating point `-0`" &&
         launcher_lib::json::describe((*v)[1]) == "floating point `1000`" &&
         launcher_lib::json::describe((*v)[2]) == "floating point `18446744073709552000`";
}

TEST(Dispatcher, EveryNameOfTheTableMatchesExactly) {
  ASSERT_FALSE(all_commands.empty());
  // Copying the names into a set and comparing sizes proves the table has no duplicate names.
  EXPECT_EQ(std::set<std::string>(all_commands.begin(), all_commands.end()).size(), all_commands.size());
  for (const auto& name : all_commands) {
    EXPECT_TRUE(launcher_lib::is_command(name)) << name;
    std::string upper = name;
    // Subtracting 32 turns a lowercase ASCII first letter into its uppercase form, for example
    // `list_games` becomes `List_games`.
    upper[0] = static_cast<char>(upper[0] - 32);
    // The four near misses are an uppercased first letter, a trailing space, a leading space and a
    // dropped last character, so lookup must be exact: no case folding, trimming or prefix
    // matching.
    for (const std::string& near : {upper, name + " ", " " + name, name.substr(0, name.size() - 1)})
      EXPECT_FALSE(launcher_lib::is_command(near)) << near;
  }
  TestApp t;
  // An unknown name still gets an answer, an `err` object naming the command as it was sent.
  EXPECT_EQ(t.call_text("List_games"), R"({"err":"Command List_games not found"})");
}

TEST(Dispatcher, ArgumentTextsAcrossCommands) {
  struct Row {
    std::string command, args, expected;  // expected: the text after "invalid args `key` for command `cmd`: "
    std::string key;
    bool numbers = false;  // needs the JSON layer's number texts
  };
  auto missing = [](std::string cmd, std::string key) { return "command " + cmd + " missing required key " + key; };
  // The rows also pin the order of checks: with `{"title":"t","id":5}` the error names `id`, so
  // keys are read in the command's own order and the first failing key wins. `ID` counts as
  // missing `id`, so keys are case-sensitive. `-1` for a u32 is an "invalid value" (right type,
  // out of range), while `1.5` or `2.0` is an "invalid type" (a number written as floating point
  // stays floating point).
  std::vector<Row> rows{
      {"edit_game", "{}", missing("edit_game", "id"), "id"},
      {"edit_game", R"({"id":"x"})", missing("edit_game", "title"), "title"},
      {"edit_game", R"({"title":"t","id":5})", "invalid type: integer `5`, expected a string", "id"},
      {"edit_game", R"({"id":"x","title":"t","catalogId":5})", "invalid type: integer `5`, expected a string",
       "catalogId"},
      {"set_game_favorite", R"({"id":"x"})", missing("set_game_favorite", "favorite"), "favorite"},
      {"set_game_favorite", R"({"id":"x","favorite":"true"})", "invalid type: string \"true\", expected a boolean",
       "favorite"},
      {"set_game_favorite", R"({"id":"x","favorite":1.5})", "invalid type: floating point `1.5`, expected a boolean",
       "favorite"},
      {"set_game_favorite", R"({"id":"x","favorite":-5})", "invalid type: integer `-5`, expected a boolean",
       "favorite"},
      {"set_game_favorite", R"({"id":"x","favorite":null})", "invalid type: null, expected a boolean", "favorite"},
      {"set_game_collections", R"({"id":"x"})", missing("set_game_collections", "collections"), "collections"},
      {"set_game_collections", R"({"id":"x","collections":"a"})", "invalid type: string \"a\", expected a sequence",
       "collections"},
      {"set_game_collections", R"({"id":"x","collections":{}})", "invalid type: map, expected a sequence",
       "collections"},
      {"set_game_collections", R"({"id":"x","collections":["a",1]})", "invalid type: integer `1`, expected a string",
       "collections"},
      {"remove_game", "{}", missing("remove_game", "id"), "id"},
      {"remove_game", R"({"id":null})", "invalid type: null, expected a string", "id"},
      {"remove_game", R"({"id":{}})", "invalid type: map, expected a string", "id"},
      {"remove_game", R"({"id":[]})", "invalid type: sequence, expected a string", "id"},
      {"remove_game", R"({"ID":"x"})", missing("remove_game", "id"), "id"},
      {"launch_game", R"({"steamAppId":1})", missing("launch_game", "id"), "id"},
      {"launch_game", R"({"id":"x","steamAppId":-1})", "invalid value: integer `-1`, expected u32", "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":4294967296})", "invalid value: integer `4294967296`, expected u32",
       "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":1.5})", "invalid type: floating point `1.5`, expected u32",
       "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":2.0})", "invalid type: floating point `2`, expected u32", "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":1e3})", "invalid type: floating point `1000`, expected u32",
       "steamAppId", true},
      {"launch_game", R"({"id":"x","steamAppId":-0})", "invalid type: floating point `-0`, expected u32", "steamAppId",
       true},
      {"launch_game", R"({"id":"x","steamAppId":18446744073709551616})",
       "invalid type: floating point `18446744073709552000`, expected u32", "steamAppId", true},
      {"launch_game", R"({"id":"x","steamAppId":"7"})", "invalid type: string \"7\", expected u32", "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":true})", "invalid type: boolean `true`, expected u32", "steamAppId"},
      {"launch_game", R"({"id":"x","steamAppId":{}})", "invalid type: map, expected u32", "steamAppId"},
      {"launch_game", R"({"id":"x","shareDiscordTitle":"yes"})", "invalid type: string \"yes\", expected a boolean",
       "shareDiscordTitle"},
      {"import_game", R"({"catalogId":"c"})", missing("import_game", "title"), "title"},
      {"import_game", R"({"title":"t","catalogId":1})", "invalid type: integer `1`, expected a string", "catalogId"},
      {"import_game", R"({"title":"t","startDirectory":1})", "invalid type: integer `1`, expected path string",
       "startDirectory"},
      {"import_scanned_games", "{}", missing("import_scanned_games", "paths"), "paths"},
      {"import_scanned_games", R"({"paths":["/a",1]})", "invalid type: integer `1`, expected path string", "paths"},
      {"import_scanned_games", R"({"paths":"/a"})", "invalid type: string \"/a\", expected a sequence", "paths"},
      {"choose_game_folder", "{}", missing("choose_game_folder", "kind"), "kind"},
      {"choose_game_folder", R"({"kind":"Install"})", "unknown variant `Install`, expected `install` or `existing`",
       "kind"},
      {"choose_game_folder", R"({"kind":""})", "unknown variant ``, expected `install` or `existing`", "kind"},
      {"choose_game_folder", R"({"kind":1})", "invalid type: integer `1`, expected string or map", "kind"},
      {"choose_game_folder", R"({"kind":null})", "invalid type: null, expected string or map", "kind"},
      {"choose_game_folder", R"({"kind":[]})", "invalid type: sequence, expected string or map", "kind"},
      {"remove_game_folder", R"({"path":"/a"})", missing("remove_game_folder", "kind"), "kind"},
      {"remove_game_folder", R"({"kind":"existing","path":1})", "invalid type: integer `1`, expected path string",
       "path"},
      {"set_compatibility_runtime", R"({"runtimeId":1})", "invalid type: integer `1`, expected a string", "runtimeId"},
      {"set_discord_presence", "{}", missing("set_discord_presence", "enabled"), "enabled"},
      {"set_discord_presence", R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean", "enabled"},
      {"prepare_game_archive", R"({"path":"/a.zip"})", missing("prepare_game_archive", "title"), "title"},
      {"prepare_game_archive", R"({"path":1,"title":5})", "invalid type: integer `1`, expected path string", "path"},
      {"prepare_game_archive", R"({"title":"t","password":5})", "invalid type: integer `5`, expected a string",
       "password"},
      {"install_game_archive", "{}", missing("install_game_archive", "id"), "id"},
      {"install_game_archive", R"({"id":"a"})", missing("install_game_archive", "executable"), "executable"},
      {"install_game_archive", R"({"id":"a","executable":"/x"})", missing("install_game_archive", "title"), "title"},
      {"install_game_archive", R"({"id":"a","executable":"/x","title":"t","catalogId":[]})",
       "invalid type: sequence, expected a string", "catalogId"},
      {"cancel_game_archive", "{}", missing("cancel_game_archive", "id"), "id"},
      {"load_account_session", "{}", missing("load_account_session", "apiUrl"), "apiUrl"},
      {"save_account_session", R"({"token":"t"})", missing("save_account_session", "apiUrl"), "apiUrl"},
      {"save_account_session", R"({"apiUrl":"u","token":5})", "invalid type: integer `5`, expected a string", "token"},
      {"save_account_session", R"({"apiUrl":"u","previousToken":5})", "invalid type: integer `5`, expected a string",
       "previousToken"},
      {"read_catalog_cache", R"({"key":"k"})", missing("read_catalog_cache", "apiUrl"), "apiUrl"},
      {"read_catalog_cache", R"({"apiUrl":"u"})", missing("read_catalog_cache", "key"), "key"},
      {"write_catalog_cache", R"({"apiUrl":"u","key":"k"})", missing("write_catalog_cache", "payload"), "payload"},
      {"local_steam_progress", R"({"apiUrl":"u"})", missing("local_steam_progress", "token"), "token"},
      {"local_steam_progress", R"({"apiUrl":"u","token":"t"})", missing("local_steam_progress", "appId"), "appId"},
      {"local_steam_progress", R"({"apiUrl":"u","token":"t","appId":-1})", "invalid value: integer `-1`, expected u32",
       "appId"},
      {"read_local_game_unlocks", "{}", missing("read_local_game_unlocks", "id"), "id"},
      {"stop_game", "{}", missing("stop_game", "id"), "id"},
      {"set_discord_browsing", "{}", missing("set_discord_browsing", "activity"), "activity"},
      {"set_discord_browsing", R"({"activity":"Library"})",
       "unknown variant `Library`, expected one of `launcher`, `library`, `profile`, `discover`", "activity"},
      {"set_discord_application", R"({"applicationId":5})", "invalid type: integer `5`, expected a string",
       "applicationId"},
      {"install_launcher_update", R"({"progress":{"$channel":1}})", missing("install_launcher_update", "version"),
       "version"},
      {"install_launcher_update", R"({"version":"1.0.0"})", missing("install_launcher_update", "progress"), "progress"},
      {"install_launcher_update", R"({"version":"1.0.0","progress":5})",
       "invalid type: integer `5`, expected a channel reference", "progress"},
      {"install_launcher_update", R"({"version":"1.0.0","progress":{"$channel":"x"}})",
       "invalid type: map, expected a channel reference", "progress"},
      {"install_launcher_update", R"({"version":"1.0.0","progress":null})",
       "invalid type: null, expected a channel reference", "progress"},
  };
  // The JSON layer is probed once here, not once per row.
  bool numbers = reader_describes_numbers();
  TestApp t;
  for (const auto& r : rows) {
    if (r.numbers && !numbers) continue;
    // The prefix is shared by every row, for example `remove_game` with `{}` gives "invalid args
    // `id` for command `remove_game`: command remove_game missing required key id".
    std::string expected = "invalid args `" + r.key + "` for command `" + r.command + "`: " + r.expected;
    // The expected answer goes through the same JSON writer as the real one, so quotes inside the
    // expected texts are escaped identically on both sides.
    EXPECT_EQ(t.call_text(r.command, r.args), *launcher_lib::json::dump(Value{{"err", expected}})) << r.args;
  }
  // Arguments that are not an object have no members.
  for (Value args : {Value::array({"x"}), Value("x"), Value(nullptr)}) {
    // An array, a string or null has no members, so the first key reads as missing instead of
    // giving a type error about the whole argument value.
    auto a = t.call("remove_game", args);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "invalid args `id` for command `remove_game`: command remove_game missing required key id");
  }
  // Every call above fails before a command body runs, and the absent data directory shows it;
  // this holds only as long as the fixture itself does not create that directory.
  EXPECT_FALSE(std::filesystem::exists(t.data_dir())) << "no body ran";
}

TEST(Dispatcher, ABytesPayloadFailsEveryKeyedArgument) {
  TestApp t;
  auto bytes_call = [&](const std::string& name) {
    // Empty `args` is the bytes-payload case, as the expected texts show. With no `resolve`
    // callback, the answer comes back from `dispatch` directly.
    return t.dispatch(launcher_lib::CommandCall{.name = name, .args = std::nullopt, .window = "main", .resolve = {}});
  };
  // Each pair gives a command and the first key its body reads. That key is the one reported,
  // because reading stops at the first failure.
  for (auto [cmd, key] : std::vector<std::pair<std::string, std::string>>{{"remove_game", "id"},
                                                                          {"prepare_game_archive", "path"},
                                                                          {"set_compatibility_runtime", "runtimeId"},
                                                                          {"set_discord_application", "applicationId"},
                                                                          {"install_launcher_update", "version"}}) {
    auto a = bytes_call(cmd);
    ASSERT_FALSE(a) << cmd;
    EXPECT_EQ(a.error(), "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
                             " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  // A command without arguments does not look at them.
  auto listed = bytes_call("list_games");
  // A command that takes no arguments ignores the bytes payload and answers normally: an empty
  // list on a fresh app.
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Value::array());
  // Unknown keys are ignored, and a fresh app's settings come back with their defaults: no install
  // directory, no game directories, no runtime, presence off.
  EXPECT_EQ(t.call_text("get_settings", R"({"unused":[1,2]})"),
            R"({"ok":{"installDirectory":null,"gameDirectories":[],"runtimeId":null,"discordPresenceEnabled":false}})");
}

// The keys a row lists are the ones its body reads, first one first: a bytes payload fails every
// command with arguments at its first listed key (an unlisted key would fail as unlisted).
TEST(Dispatcher, EachRowListsTheKeyItsBodyReadsFirst) {
  TestApp t;
  for (const auto& c : launcher_lib::command_list()) {
    // Commands with no arguments are skipped because, as the previous test shows, they ignore the
    // payload and succeed.
    if (c.args.empty()) continue;
    std::string cmd(c.name), key(c.args.front());
    // Every other command must fail at `c.args.front()`. A body that first read a key missing from
    // its row's list would fail with a different text and break this test.
    auto a = t.dispatch(launcher_lib::CommandCall{.name = cmd, .args = std::nullopt, .window = "main", .resolve = {}});
    ASSERT_FALSE(a) << cmd;
    EXPECT_EQ(a.error(), "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
                             " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
}

TEST(Dispatcher, SyncCommandsAnswerInTheCallAsyncOnesFromATask) {
  TestApp t;
  // `answered` is atomic because an async command calls `resolve` on another thread. `thread` is
  // read only after the future has returned, which orders it after the write.
  struct Seen {
    std::atomic<bool> answered{false};
    std::thread::id thread;
  };
  // `remove_game` must answer inside the call and `stop_game` from a task. Both fail for the same
  // reason, a missing `id`, so only where the answer came from differs.
  for (auto [name, sync] : std::vector<std::pair<std::string, bool>>{{"remove_game", true}, {"stop_game", false}}) {
    auto seen = std::make_shared<Seen>();
    auto done = std::make_shared<std::promise<launcher_lib::Answer>>();
    // `args` keeps its default, which the expected text shows is read as a value without members
    // rather than as a bytes payload.
    launcher_lib::CommandCall c;
    c.name = name;
    // The promise is shared, so whichever copy of the callback runs sets the one promise whose
    // future this thread waits on.
    c.resolve = [seen, done](launcher_lib::Answer a) {
      seen->thread = std::this_thread::get_id();
      seen->answered = true;
      done->set_value(std::move(a));
    };
    // A true return only means the call was accepted; the answer itself always arrives through
    // `resolve`.
    ASSERT_TRUE(launcher_lib::command_handler(t.app, std::move(c)));
    if (sync) {
      // For a sync command the answer must already be there when `command_handler` returns. For an
      // async one nothing is checked at this point, since its task may or may not have run yet.
      EXPECT_TRUE(seen->answered.load()) << name;
    }
    auto a = done->get_future().get();
    EXPECT_EQ(a.error(), "invalid args `id` for command `" + name + "`: command " + name + " missing required key id");
    // Comparing thread ids shows where the answer came from: the calling thread for sync commands,
    // another thread for async ones.
    EXPECT_EQ(seen->thread == std::this_thread::get_id(), sync) << name;
  }
}

TEST(Dispatcher, ManyAsyncCallsAtOnceEachGetTheirAnswer) {
  TestApp t;
  // All 40 calls are started before any answer is awaited, so their tasks overlap.
  constexpr int calls = 40;
  std::vector<std::future<launcher_lib::Answer>> answers;
  for (int i = 0; i < calls; ++i) {
    auto p = std::make_shared<std::promise<launcher_lib::Answer>>();
    answers.push_back(p->get_future());
    launcher_lib::CommandCall c;
    c.name = "choose_game_folder";
    c.args = Value{{"kind", "existing"}};
    // Each call owns its own promise, so a crossed or lost answer shows up as a wrong value or a
    // timeout on a specific future.
    c.resolve = [p](launcher_lib::Answer a) { p->set_value(std::move(a)); };
    ASSERT_TRUE(launcher_lib::command_handler(t.app, std::move(c)));
  }
  for (auto& f : answers) {
    // The wait is bounded at 20 seconds so a lost answer fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto a = f.get();
    // A cancelled folder picker is a success whose value is null, not an error.
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_null());  // every picker cancelled
  }
}

}  // namespace
