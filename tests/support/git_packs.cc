/*
 * Drives the git command line to store blobs, pack chosen objects and list what a pack holds,
 * passing data through stdin and stdout. A git failure is recorded as a test failure by git(), and
 * these functions then carry on with whatever output there was.
 */
#include "tests/support/git_packs.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::testing {

std::vector<std::string> git_write_blobs(const std::string& repo,
                                         const std::vector<std::string>& contents) {
  std::vector<std::string> ids;
  for (const std::string& body : contents) {
    // Taking 40 characters keeps the SHA-1 id and drops the newline after it.
    ids.push_back(git(repo, {"hash-object", "-w", "--stdin"}, body).out.substr(0, 40));
  }
  return ids;
}

std::string git_pack_objects(const std::string& repo, const std::string& pack_dir,
                             const std::vector<std::string>& ids,
                             const std::vector<std::string>& extra_args) {
  make_dirs(pack_dir);
  std::vector<std::string> args = {"pack-objects", "-q"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(pack_dir + "/pack");
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  const RunResult r = git(repo, args, input);
  // Git prints the pack's hash and names the file from the given base, "-" and that hash.
  return pack_dir + "/pack-" + r.out.substr(0, 40) + ".pack";
}

std::vector<std::string> git_pack_ids(const std::string& pack_path) {
  // Five characters is the length of ".pack".
  const std::string idx = pack_path.substr(0, pack_path.size() - 5) + ".idx";
  const RunResult r = git(".", {"show-index"}, read_file(idx));
  std::vector<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string offset, id, crc; lines >> offset >> id >> crc;) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vorlan::testing
