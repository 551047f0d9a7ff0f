#include <gtest/gtest.h>

#include "archive_install.hpp"

namespace {

namespace ai = launcher_lib::archive_install;
using List = std::vector<std::string>;

TEST(ArchiveRank, Keys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Super Game", "supergame"},
      {"Super-Game: 2 ½", "supergame2½"},       // other numbers count
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ lowers to i + combining dot, one code point at a time
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final sigma
      {"Ⅻ", "ⅻ"},                                                // letter numbers are kept and lowered
      {"__--..", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(ai::key(text), key) << text;
}

TEST(ArchiveRank, Orders) {
  struct Case {
    std::string title;
    List in, out;
  };
  const std::vector<Case> cases = {
      {"Super Game",
       {"Game.x86_64", "SuperGameLauncher.x86_64", "bin/supergame.sh", "SuperGame.x86_64"},
       {"SuperGame.x86_64", "bin/supergame.sh", "SuperGameLauncher.x86_64", "Game.x86_64"}},
      // a prefix needs 4 bytes on the shorter side
      {"Abc", {"x/abcdef", "abcdef", "zzz"}, {"abcdef", "zzz", "x/abcdef"}},
      {"Doom", {"b/Doo", "a/DoomEternal"}, {"a/DoomEternal", "b/Doo"}},
      {"Doom Eternal", {"b/zz", "a/Doom"}, {"a/Doom", "b/zz"}},
      // stems: the last extension goes, a leading dot keeps the name
      {"a.tar", {"z/other", "a/a.tar.gz"}, {"a/a.tar.gz", "z/other"}},
      {"run", {"x/zz", "y/run."}, {"y/run.", "x/zz"}},
      {".hidden", {"x/zz", "y/.hidden"}, {"y/.hidden", "x/zz"}},
      // equal rank and depth: component-wise path order, not byte order
      {"zzz", {"a-b/c/run.sh", "a/b/run.sh"}, {"a/b/run.sh", "a-b/c/run.sh"}},
      {"zzz", {"b", "a"}, {"a", "b"}},
      {"x", {"only/one"}, {"only/one"}},
  };
  for (const auto& c : cases) {
    List l = c.in;
    ai::sort_candidates(l, c.title);
    EXPECT_EQ(l, c.out) << c.title;
  }
}

TEST(ArchiveRank, Slugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Super Game: Deluxe", "Super-Game--Deluxe"},
      {"Épée Deluxe Édition 2 — Remastered Collection Ultimate", "Épée-Deluxe-Édition-2---Remastered-Colle"},
      {"a/b\\c..", "a-b-c--"},
      {std::string(45, 'x'), std::string(40, 'x')},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(ai::slug(title), slug) << title;
}

}  // namespace
