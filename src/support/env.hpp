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

}  // namespace launcher_lib::support
