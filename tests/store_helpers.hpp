// Small helpers of the local-store tests: shell commands and the sqlite3 command-line tool.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_files.hpp"

namespace zova_test {

// Runs `command` with sh and answers what it printed on stdout (stderr too when `with_stderr`).
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Single-quotes a text for sh.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs SQL with the sqlite3 tool on a database file (output and errors).
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return shell("sqlite3 " + quoted(db.native()) + " " + quoted(sql) + " 2>&1");
}

}  // namespace zova_test

namespace zova_test::stores {
// The API address the stores' tests key their records by.
inline const std::string url = "https://api.example.test/api/v1";
}  // namespace zova_test::stores
