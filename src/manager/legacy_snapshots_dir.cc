#include "src/manager/legacy_snapshots_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vorlan::manager {
namespace {

namespace fs = std::filesystem;

// True when `inner` is `outer` or lies below it, both already resolved.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator's empty component
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

void remove_legacy_snapshots_dir(const std::optional<std::string>& home,
                                 const std::string& storage_root) {
  if (!home || home->empty() || (*home)[0] != '/') return;
  const fs::path legacy = fs::path(*home) / ".quokka" / "snapshots";
  struct stat st;
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

  std::error_code ec;
  const fs::path resolved_legacy = fs::canonical(legacy, ec);
  if (ec) return;
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(storage_root, ec), ec);
  if (ec || is_within(resolved_root, resolved_legacy)) return;

  if (::lstat(legacy.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(legacy.c_str());
    return;
  }
  fs::remove_all(legacy, ec);  // does not follow links inside; a half-done removal is left
}

std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

}  // namespace vorlan::manager
