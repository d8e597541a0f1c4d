// Joining a file-system path and a name below it. Pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::base {

// `dir` + "/" + `name`, without doubling a "/" that already ends `dir`; an empty `dir` (the
// current directory) gives `name` alone.
inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace vorlan::base
