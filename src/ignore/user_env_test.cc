#include "src/ignore/user_env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::ignore {
namespace {

using testing::ScopedEnv;

std::optional<std::string> passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  return std::string(pw->pw_dir);
}

// An empty HOME or XDG_CONFIG_HOME counts as unset: HOME then comes from the password database,
// and the configuration directory is ".config" in the home directory.
TEST(UserEnvTest, EmptyVariablesCountAsUnset) {
  const struct {
    std::string name;
    std::optional<std::string> home, xdg;
    std::optional<std::string> want_home, want_config;
  } cases[] = {
      {"both set", "/h", "/x", "/h", "/x"},
      {"XDG unset", "/h", std::nullopt, "/h", "/h/.config"},
      {"XDG empty", "/h", "", "/h", "/h/.config"},
      {"HOME empty", "", "/x", passwd_home(), "/x"},
      {"HOME unset, XDG empty", std::nullopt, "", passwd_home(),
       passwd_home() ? std::optional(*passwd_home() + "/.config") : std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home), xdg("XDG_CONFIG_HOME", c.xdg);
    UserEnv env = UserEnv::current();
    EXPECT_EQ(env.home, c.want_home);
    EXPECT_EQ(env.config_dir(), c.want_config);
  }
}

}  // namespace
}  // namespace vorlan::ignore
