// Path helpers over the bytes of a path, as the snapshot service compares the editor's paths:
// never through std::filesystem (whose normalisation differs) and never touching the disk. A path
// is split at "/" into components; empty components and "." are skipped, ".." is kept.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::server::byte_path {

std::vector<std::string_view> components(std::string_view path);

bool is_absolute(std::string_view path);

bool has_dot_dot(std::string_view path);

// "/" followed by the components joined by single "/" (for an absolute path): the form a
// desired codebase path must already have.
std::string rebuild(std::string_view path);

// Whether `path` lies at or below `prefix`, comparing whole components: "/a/b" starts with "/a"
// and "/a/", while "/a/bc" does not start with "/a/b". Both must be absolute, or both relative.
bool starts_with(std::string_view path, std::string_view prefix);

// The directory above the last component ("/a" for "/a/b/", "/" for "/a"); none for "/" and "".
std::optional<std::string> parent(std::string_view path);

// The last component ("b" for "/a/b/"); none when there is none or it is "..".
std::optional<std::string_view> file_name(std::string_view path);

}  // namespace vorlan::server::byte_path
