/*
 * Runs git's debug listing of an index and turns its text into entries that tests can compare and
 * print. The parser keeps one position in the output: it takes the NUL-terminated head of an
 * entry, then five lines of stat data, and starts again at the next head. Malformed output records
 * a test failure and ends the loop, so the entries read before it are still returned.
 */
#include "tests/support/ls_files.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace vorlan::testing {
namespace {

// Reads the line at `pos` (up to "\n") and advances past it.
std::string_view take_line(std::string_view out, size_t& pos) {
  const size_t nl = out.find('\n', pos);
  const size_t end = nl == std::string_view::npos ? out.size() : nl;
  std::string_view line = out.substr(pos, end - pos);
  pos = end + 1;
  return line;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LsFilesEntry& e) {
  // The mode is printed in octal as git shows it, and {:?} quotes and escapes the path so that odd
  // characters stay visible in a failure message.
  return os << fmt::format(
             "{:06o} {} {} {:?} ctime {}:{} mtime {}:{} dev {} ino {} uid {} gid {} size {} "
             "flags {:x}",
             e.mode, e.id, e.stage, e.path, e.ctime_secs, e.ctime_nsecs, e.mtime_secs,
             e.mtime_nsecs, e.dev, e.ino, e.uid, e.gid, e.size, e.flags);
}

std::vector<LsFilesEntry> git_ls_files(const std::string& repo, const std::string& index_file,
                                       bool sparse) {
  std::vector<std::string> args = {"ls-files", "--stage", "--debug", "-z"};
  if (sparse) args.push_back("--sparse");
  std::vector<std::string> env;
  if (!index_file.empty()) env.push_back("GIT_INDEX_FILE=" + index_file);
  const std::string out = git(repo, args, {}, env).out;
  // Each entry: "<mode> <id> <stage>\t<path>\0" and five lines of stat data.
  std::vector<LsFilesEntry> entries;
  size_t pos = 0;
  while (pos < out.size()) {
    LsFilesEntry e;
    // With -z git leaves paths unquoted, so a path may hold a newline and only the NUL marks its
    // end.
    const size_t nul = out.find('\0', pos);
    if (nul == std::string::npos) {
      ADD_FAILURE() << "unterminated ls-files entry";
      break;
    }
    const std::string head = out.substr(pos, nul - pos);
    // Mode, id and stage hold no tab, so the first one ends them; any later tab belongs to the
    // path.
    const size_t tab = head.find('\t');
    // Room for the 40 digits that %40s admits, plus the terminating NUL. The mode is read as
    // octal, so "100644" becomes 33188.
    char id[41] = {};
    if (tab == std::string::npos ||
        std::sscanf(head.c_str(), "%o %40s %u", &e.mode, id, &e.stage) != 3) {
      ADD_FAILURE() << "bad ls-files entry " << head;
      break;
    }
    e.id = id;
    e.path = head.substr(tab + 1);
    pos = nul + 1;
    // A braced list is evaluated from left to right, so the five calls take the lines in their
    // order in the output.
    const std::string lines[5] = {
        std::string(take_line(out, pos)), std::string(take_line(out, pos)),
        std::string(take_line(out, pos)), std::string(take_line(out, pos)),
        std::string(take_line(out, pos))};
    if (std::sscanf(lines[0].c_str(), "  ctime: %u:%u", &e.ctime_secs, &e.ctime_nsecs) != 2 ||
        std::sscanf(lines[1].c_str(), "  mtime: %u:%u", &e.mtime_secs, &e.mtime_nsecs) != 2 ||
        std::sscanf(lines[2].c_str(), "  dev: %u\tino: %u", &e.dev, &e.ino) != 2 ||
        std::sscanf(lines[3].c_str(), "  uid: %u\tgid: %u", &e.uid, &e.gid) != 2 ||
        std::sscanf(lines[4].c_str(), "  size: %u\tflags: %x", &e.size, &e.flags) != 2) {
      ADD_FAILURE() << "bad ls-files stat lines for " << e.path;
      break;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace vorlan::testing
