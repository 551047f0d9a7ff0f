// The process environment as the launcher saw it at start-up. Code that reads environment
// variables takes it from here (the running application holds one), so tests can inject their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher_lib::support {

class Environment {
 public:
  Environment() = default;
  static Environment from_process();
  // The process environment as the user gave it: every variable set with `set_own_variable` back
  // at the value it had before, or absent when it had none. What child processes get.
  static Environment from_user();

  std::optional<std::string> get(const std::string& name) const;
  // Set and non-empty.
  std::optional<std::string> get_nonempty(const std::string& name) const;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void remove(const std::string& name) { vars_.erase(name); }
  const std::map<std::string, std::string>& vars() const { return vars_; }
  // "NAME=value" strings for execve.
  std::vector<std::string> envp() const;

 private:
  std::map<std::string, std::string> vars_;
};

// Sets `name` in this process's environment for the program's own use (the toolkit, the web
// engine), remembering the user's value (or its absence) for `Environment::from_user`. Only
// before any other thread exists: the environment is not safe to change later.
void set_own_variable(const std::string& name, const std::string& value);

// The variables the program set for itself, each with the user's value (none when it was absent).
const std::map<std::string, std::optional<std::string>>& own_variables();

}  // namespace launcher_lib::support
