#include "support/env.hpp"

#include <cstring>

extern char** environ;

namespace launcher_lib::support {

Environment Environment::from_process() {
  Environment e;
  for (char** p = environ; p && *p; ++p) {
    const char* eq = std::strchr(*p, '=');
    if (!eq) continue;
    std::string name(*p, static_cast<std::size_t>(eq - *p));
    // the first definition wins, as getenv sees it
    e.vars_.emplace(std::move(name), std::string(eq + 1));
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
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace launcher_lib::support
