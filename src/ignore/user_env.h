// UserEnv holds the parts of the user's environment that ignore rules depend on: the home
// directory and XDG_CONFIG_HOME. It is read once from the process (UserEnv::current) or filled in
// by a test, so that nothing reads the environment while threads run.
//
// Value type; safe to copy and share.
#pragma once

#include <optional>
#include <string>

namespace vorlan::ignore {

struct UserEnv {
  // HOME when set and not empty, else the home directory of the user's password entry.
  std::optional<std::string> home;
  // XDG_CONFIG_HOME when set and not empty.
  std::optional<std::string> xdg_config_home;

  static UserEnv current();

  // XDG_CONFIG_HOME, else ".config" in the home directory; absent without either.
  std::optional<std::string> config_dir() const;
};

}  // namespace vorlan::ignore
