#include <gtest/gtest.h>

#include "headless_driver.hpp"

namespace {

using zova_test::Headless;

TEST(Dispatcher, UnknownNamesAreNotFound) {
  Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"List_games"})"), R"({"id":1,"err":"Command List_games not found"})");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"list_games "})"), R"({"id":2,"err":"Command list_games  not found"})");
}

TEST(Dispatcher, ListGamesWithoutLibraryIsEmpty) {
  Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"list_games"})"), R"({"id":1,"ok":[]})");
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "library.lock"));
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "library.json"));
}

TEST(Dispatcher, ArgumentTexts) {
  Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"remove_game","args":{}})"),
            R"({"id":1,"err":"invalid args `id` for command `remove_game`: command remove_game missing required key id"})");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"remove_game","args":{"id":null}})"),
            R"({"id":2,"err":"invalid args `id` for command `remove_game`: invalid type: null, expected a string"})");
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"launch_game","args":{"id":"x","steamAppId":-1}})"),
            R"({"id":3,"err":"invalid args `steamAppId` for command `launch_game`: invalid value: integer `-1`, expected u32"})");
}

}  // namespace
