// IgnoreConfig is a codebase's ignore settings: the gitignore lines added after the built-in
// defaults, and whether Git's own ignore sources (`.gitignore` files, the Git directory's
// "info/exclude" and the global excludes file) are honoured. The matchers and the fingerprint
// built from it live with the ignore code; this is only the value.
//
// Value type, copied into each holder (engine settings, scan contexts); immutable once built,
// safe to share between threads.
#pragma once

#include <string>
#include <vector>

namespace vorlan::base {

struct IgnoreConfig {
  // Gitignore lines, one per entry, applied in this order after the built-in defaults.
  std::vector<std::string> extra_patterns;
  // True: honour `.gitignore`, "info/exclude" and the global excludes file; false: read none.
  bool respect_git = true;

  friend bool operator==(const IgnoreConfig&, const IgnoreConfig&) = default;
};

}  // namespace vorlan::base

namespace vorlan {
using base::IgnoreConfig;
}  // namespace vorlan
