/*
 * Records each variable's old value before set or unset changes it, and the destructor replays the
 * records newest first.
 */
#include "support/env_guard.hpp"

#include <cstdlib>

namespace trovane::testing {

EnvGuard::~EnvGuard() {
  // FOO unset, then set to a, then to b, saves (FOO, none) then (FOO, a); replaying backwards ends
  // with FOO unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace trovane::testing
