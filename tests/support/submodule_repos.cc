/*
 * Builds small repositories with real git and links them from the innermost outwards, then clones
 * the outermost and fills in only some of its submodules.
 */
#include "tests/support/submodule_repos.h"

namespace vorlan::testing {
namespace {

// Git refuses by default to clone submodules from local paths. The option belongs to git itself,
// so it must come before the subcommand.
const std::vector<std::string> kAllowFile = {"-c", "protocol.file.allow=always"};

void submodule_add(const std::string& repo, const std::string& url, const std::string& path) {
  std::vector<std::string> args = kAllowFile;
  args.insert(args.end(), {"submodule", "add", "-q", url, path});
  git(repo, args);
}

}  // namespace

void make_repo_with_file(const std::string& dir, const std::string& name, const std::string& body) {
  make_dirs(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir + "/" + name, body);
  git(dir, {"add", name});
  git(dir, {"commit", "-q", "-m", "init"});
}

std::string make_nested_submodule_clone(const TempDir& scratch) {
  make_repo_with_file(scratch / "leaf", "leaf.txt", "leaf\n");
  make_repo_with_file(scratch / "mid", "mid.txt", "mid\n");
  // The submodule has to be committed in "mid" before "super" adds "mid", because the superproject
  // records the commit that "mid" is at.
  submodule_add(scratch / "mid", scratch / "leaf", "deep/leaf");
  git(scratch / "mid", {"commit", "-q", "-m", "leaf"});
  make_repo_with_file(scratch / "extra", "x.txt", "x\n");
  make_repo_with_file(scratch / "super", "top.txt", "top\n");
  submodule_add(scratch / "super", scratch / "mid", "lib");
  submodule_add(scratch / "super", scratch / "extra", "ext");
  submodule_add(scratch / "super", scratch / "extra", "unpop");
  git(scratch / "super", {"commit", "-q", "-m", "submodules"});

  const std::string clone = scratch / "clone";
  git(scratch.path(), {"clone", "-q", scratch / "super", clone});
  std::vector<std::string> args = kAllowFile;
  // Naming the two paths is what leaves "unpop" without a checkout; --recursive brings in
  // "deep/leaf" inside "lib".
  args.insert(args.end(),
              {"submodule", "update", "-q", "--init", "--recursive", "--", "lib", "ext"});
  git(clone, args);
  return clone;
}

}  // namespace vorlan::testing
