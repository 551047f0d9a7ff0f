// What must hold across processes: no lost update between two processes, no damaged file after
// SIGKILL, a damaged library blocks every library command and is never overwritten.
#include <signal.h>

#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "library.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::library::Games;
using launcher_lib::library::LocalGame;
using zova_core_test::read_text;
using zova_core_test::stat_of;
using zova_core_test::write_text;
using zova_test::Headless;
using zova_test::HeadlessOptions;

// Builds `count` games with distinct ids "game-0" to "game-(count-1)" and executables under
// /games, so favorite_line can address each one by its index.
Games make_games(int count) {
  Games games;
  for (int i = 0; i < count; ++i)
    games.push_back(LocalGame{"game-" + std::to_string(i),
                              "Game " + std::to_string(i),
                              "/games/game-" + std::to_string(i) + "/run.sh",
                              std::nullopt,
                              std::nullopt,
                              false,
                              {}});
  return games;
}

// Writes the list as pretty JSON straight into library.json in the given data folder, replacing
// whatever was there.
void store_library(const fs::path& data_dir, const Games& games) {
  write_text(data_dir / "library.json", *launcher_lib::json::encode_pretty(games));
}

// A file that does not decode records a non-fatal failure with the decoder's message and yields an
// empty list, so the size checks that follow fail instead of the test crashing.
Games load_library(const fs::path& data_dir) {
  auto games = launcher_lib::json::decode<Games>(read_text(data_dir / "library.json"));
  EXPECT_TRUE(games) << games.error();
  return games ? *games : Games{};
}

// For example favorite_line(3, 7, true) gives
// {"id":3,"cmd":"set_game_favorite","args":{"id":"game-7","favorite":true}}.
std::string favorite_line(int id, int game, bool value) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"set_game_favorite","args":{"id":"game-)" + std::to_string(game) +
         R"(","favorite":)" + (value ? "true" : "false") + "}}";
}

// Process a marks game-0 to game-59 and b marks game-60 to game-119; if either process ever wrote
// a library that did not contain the other's latest changes, some game would end up without the
// favorite flag.
TEST(Reliability, TwoProcessesEditingOneLibraryLoseNoUpdate) {
  constexpr int per_process = 60;
  zova_test::TempDir shared;
  HeadlessOptions o;
  o.home = shared.path() / "home";
  // Both processes get the same home, so they edit the one library.json written below.
  Headless a(o), b(o);
  store_library(a.data_dir(), make_games(2 * per_process));
  // Everything is sent before anything is read, so both processes work at the same time.
  for (int i = 0; i < per_process; ++i) {
    a.send(favorite_line(i, i, true));
    b.send(favorite_line(i, per_process + i, true));
  }
  for (int i = 0; i < per_process; ++i) {
    // Each process answers its own requests in id order, and "ok":[ marks a successful answer
    // carrying the list.
    EXPECT_TRUE(a.read_line().starts_with(R"({"id":)" + std::to_string(i) + R"(,"ok":[)"));
    EXPECT_TRUE(b.read_line().starts_with(R"({"id":)" + std::to_string(i) + R"(,"ok":[)"));
  }
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  Games games = load_library(a.data_dir());
  ASSERT_EQ(games.size(), static_cast<std::size_t>(2 * per_process));
  for (const auto& g : games) EXPECT_TRUE(g.favorite) << g.id;
}

// Eight rounds, each killing the process after a random delay of 0 to 20 ms; the fixed seed makes
// the delays repeat from run to run.
TEST(Reliability, SigkillDuringWritesNeverLeavesADamagedFile) {
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    Headless h;
    store_library(h.data_dir(), make_games(400));  // ~70 KB per write
    for (int i = 0; i < 400; ++i) h.send(favorite_line(i, i % 400, i % 2 == 0));
    // Waiting for the first answer makes sure at least one write has finished before the kill, so
    // the kill lands among later writes.
    EXPECT_TRUE(h.read_line().starts_with(R"({"id":0,"ok":[)"));  // one write done, more under way
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    h.kill(SIGKILL);
    // A process ended by a signal is expected to report 128 plus the signal number, 137 for
    // SIGKILL.
    EXPECT_EQ(h.finish(), 128 + SIGKILL);
    Games games = load_library(h.data_dir());
    // A half-written library would fail to decode and give an empty list here, so 400 games means
    // the file is whole.
    EXPECT_EQ(games.size(), 400u) << "round " << round;
  }
}

// Writers killed in the middle leave no temporary file for good: the next write clears what the
// last one left, so at most one is ever seen between two kills, and none after a clean write.
TEST(Reliability, KilledWritersLeaveNoTemporaryFilesBehind) {
  // The home is kept across all 50 rounds, so any temporary file a killed writer leaves stays in
  // the same data folder for the next round to meet.
  std::mt19937 random(54321);
  zova_test::TempDir shared;
  HeadlessOptions o;
  o.home = shared.path() / "home";
  fs::path data;
  int seen = 0;
  for (int round = 0; round < 50; ++round) {
    Headless h(o);
    data = h.data_dir();
    // Only round 0 writes the library; each later round works on the file the previous killed
    // process left.
    if (round == 0) store_library(data, make_games(400));
    // (round + i) % 2 flips the value sent for each game from round to round, so every round
    // really changes the file.
    for (int i = 0; i < 200; ++i) h.send(favorite_line(i, i % 400, (round + i) % 2 == 0));
    EXPECT_TRUE(h.read_line().starts_with(R"({"id":0,"ok":[)"));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(random)));
    h.kill(SIGKILL);
    EXPECT_EQ(h.finish(), 128 + SIGKILL);
    auto left = zova_core_test::temp_files(data).size();
    EXPECT_LE(left, 1u) << "round " << round;
    seen += static_cast<int>(left);
  }
  Headless last(o);
  // A clean write from a fresh process must remove every leftover temporary file and still find
  // all 400 games.
  EXPECT_TRUE(last.call_raw(favorite_line(1, 1, true)).starts_with(R"({"id":1,"ok":[)"));
  EXPECT_TRUE(zova_core_test::temp_files(data).empty());
  EXPECT_EQ(load_library(data).size(), 400u);
  // The count is only printed; the bound checked is the per-round one above.
  std::cout << "temporary files seen after 50 kills: " << seen << "\n";
}

// The five contents are a file cut in half, an object instead of a list, an empty file, a list
// followed by extra text, and an entry without an id; each must fail to decode.
TEST(Reliability, ADamagedLibraryFailsEveryLibraryCommandAndIsKept) {
  const std::string whole = *launcher_lib::json::encode_pretty(make_games(3));
  for (const std::string& damaged : {whole.substr(0, whole.size() / 2), std::string("{}"), std::string(""),
                                     whole + "\n[]", std::string(R"([{"title":"t","executable":"/x"}])")}) {
    zova_test::TempDir games_dir;
    fs::path exe = games_dir.path() / "run.sh";
    write_text(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    Headless h({R"(ZOVA_HEADLESS_PICKS=[")" + exe.native() + R"("])"});
    write_text(h.data_dir() / "library.json", damaged);
    // Replacing the file through a new one would change its inode, so equal text and equal inode
    // together show the damaged file was never rewritten.
    const ino_t inode = stat_of(h.data_dir() / "library.json").st_ino;
    // The expected error text comes from decoding the same bytes here, so every command must
    // report exactly the decoder's message.
    auto text = launcher_lib::json::decode<Games>(damaged);
    ASSERT_FALSE(text) << damaged;
    for (std::string cmd : {R"("list_games")", R"("edit_game","args":{"id":"game-0","title":"New"})",
                            R"("set_game_favorite","args":{"id":"game-0","favorite":true})",
                            R"("set_game_collections","args":{"id":"game-0","collections":["A"]})",
                            R"("remove_game","args":{"id":"game-0"})", R"("import_game","args":{"title":"New"})"}) {
      std::string answer = h.call_raw(R"({"id":1,"cmd":)" + cmd + "}");
      // The whole answer must equal {"id":1,"err":<that message>}, for the read-only list_games as
      // well as for every command that would change the library.
      EXPECT_EQ(answer, *launcher_lib::json::dump(launcher_lib::json::Value{{"id", 1}, {"err", text.error()}})) << cmd;
    }
    EXPECT_EQ(read_text(h.data_dir() / "library.json"), damaged);
    EXPECT_EQ(stat_of(h.data_dir() / "library.json").st_ino, inode);
  }
}

}  // namespace
