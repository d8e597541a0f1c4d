// open_beneath opens a path relative to a directory without following a symbolic link in any of
// its components, and without leaving that directory: a link anywhere on the way fails with
// ELOOP. It uses openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) and, where the kernel or a
// sandbox does not offer it, walks the path one component at a time with O_NOFOLLOW.
//
// Safe to call from any thread.
#pragma once

#include <string_view>

namespace vorlan::storage {

enum class BeneathMethod { kAuto, kComponents };

// `rel`: "/"-separated, no empty, "." or ".." component (or exactly "."); a ".." that would leave
// `dir` fails with EXDEV. `flags`: open(2) flags; O_NOFOLLOW and O_CLOEXEC are added. Returns the
// descriptor, or -1 with errno set.
int open_beneath(int dir, std::string_view rel, int flags,
                 BeneathMethod method = BeneathMethod::kAuto);

}  // namespace vorlan::storage
