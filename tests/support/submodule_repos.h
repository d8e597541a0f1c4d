// A Git working tree with submodules, built with real `git` for tests: a clone of a superproject
// whose submodule "lib" holds a nested submodule "deep/leaf", a second submodule "ext", and a
// third, "unpop", that is declared but never populated. The submodules' Git directories live under
// the clone's own ".git/modules", as `git clone` puts them.
//
// Thread-safety: build one per test.
#pragma once

#include <string>

#include "tests/support/testing.h"

namespace vorlan::testing {

// Makes a repository at `dir` with one committed file `name` holding `body`.
void make_repo_with_file(const std::string& dir, const std::string& name, const std::string& body);

// Builds the repositories under `scratch` and returns the path of the clone. Files: "top.txt",
// "lib/mid.txt", "lib/deep/leaf/leaf.txt", "ext/x.txt".
std::string make_nested_submodule_clone(const TempDir& scratch);

}  // namespace vorlan::testing
