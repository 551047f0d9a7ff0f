/*
 * Builds Environment snapshots from the process's environ and keeps a table of the variables the
 * program set for itself, so that from_user can give child processes the user's own values back.
 * set_own_variable records a variable's original value on its first change; from_user replays that
 * table over a fresh from_process snapshot. get, get_nonempty and envp read the snapshot's map,
 * which keeps names sorted.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace launcher_lib::support {

Environment Environment::from_process() {
  Environment e;
  for (char** p = environ; p && *p; ++p) {
    const char* eq = std::strchr(*p, '=');
    // An entry without '=' has no name/value split and is skipped.
    if (!eq) continue;
    std::string name(*p, static_cast<std::size_t>(eq - *p));
    // the first definition wins, as getenv sees it
    e.vars_.emplace(std::move(name), std::string(eq + 1));
  }
  return e;
}

namespace {

// A function-local static, so the table is built on first use and lasts for the whole process.
std::map<std::string, std::optional<std::string>>& own_table() {
  static std::map<std::string, std::optional<std::string>> table;
  return table;
}

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
  // The first change records the user's value; a later one keeps it.
  if (!own_table().contains(name)) {
    const char* before = std::getenv(name.c_str());
    own_table().emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

const std::map<std::string, std::optional<std::string>>& own_variables() { return own_table(); }

Environment Environment::from_user() {
  Environment e = from_process();
  for (const auto& [name, value] : own_table()) {
    // A variable the user never had is removed rather than left at the program's value.
    if (value) e.set(name, *value);
    else e.remove(name);
  }
  return e;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::get_nonempty(const std::string& name) const {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::vector<std::string> Environment::envp() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  // Since vars_ is a std::map, the strings come out sorted by name.
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace launcher_lib::support
