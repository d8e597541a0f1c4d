/*
 * Resolves the user's home and configuration directories, asking the password database only when
 * HOME gives nothing; config_dir() then works from the stored fields alone.
 */
#include "src/ignore/user_env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorlan::ignore {
namespace {

std::optional<std::string> non_empty_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; 16384 bytes then serve.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  // Copied, since pw_dir points into buf, which dies on return.
  return std::string(result->pw_dir);
}

}  // namespace

UserEnv UserEnv::current() {
  UserEnv env;
  env.home = non_empty_var("HOME");
  if (!env.home) env.home = passwd_home();
  env.xdg_config_home = non_empty_var("XDG_CONFIG_HOME");
  return env;
}

std::optional<std::string> UserEnv::config_dir() const {
  if (xdg_config_home) return xdg_config_home;
  if (home) return *home + "/.config";
  return std::nullopt;
}

}  // namespace vorlan::ignore
