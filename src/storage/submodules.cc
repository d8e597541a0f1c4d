#include "src/storage/submodules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "src/base/regular_file.h"
#include "src/base/utf8.h"
#include "src/git/repository.h"

namespace vorlan::storage {
namespace {

constexpr std::string_view kSectionPrefix = "[submodule ";

// The code point that ends at `end` (exclusive) in valid UTF-8, with its length in bytes. In
// other text, a run of continuation bytes is taken at most four bytes at a time.
std::pair<char32_t, size_t> last_code_point(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  char32_t cp = static_cast<unsigned char>(s[start]);
  const size_t len = end - start;
  if (len > 1) {
    cp &= 0xFF >> (len + 1);
    for (size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  }
  return {cp, len};
}

std::pair<char32_t, size_t> first_code_point(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return last_code_point(s, std::min(len, s.size()));
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` (valid UTF-8) without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = first_code_point(s);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [cp, len] = last_code_point(s, s.size());
    if (!is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool starts_with_lowered(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Whether every directory on the way from `root` to `root`/`raw` (the submodule directory
// included) is a real directory, not a symbolic link: a submodule must lie inside the tree.
bool lies_inside(const std::string& root, std::string_view raw) {
  std::string path = root;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t slash = raw.find('/', pos);
    if (slash == std::string_view::npos) slash = raw.size();
    if (slash > pos) {
      path += '/';
      path.append(raw.substr(pos, slash - pos));
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    pos = slash + 1;
  }
  return true;
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The repository at exactly `dir`, whoever owns it (or its Git directory): its files are only
// read, and only for blob ids and object contents.
std::optional<git::RepositoryLocation> open_at(const std::string& dir) {
  auto loc = git::open_repository(dir, git::kAnyOwner);
  if (!loc) return std::nullopt;
  return *std::move(loc);
}

}  // namespace

std::vector<std::string> parse_gitmodules_paths(std::string_view text) {
  std::vector<std::string> paths;
  bool in_submodule = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_submodule = starts_with_lowered(line, kSectionPrefix);
      continue;
    }
    if (!in_submodule) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "path") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) continue;
    paths.emplace_back(value);
  }
  return paths;
}

namespace {

// Appends the populated submodules that `.gitmodules` of the tree at `prefix` declares, in file
// order, and the directory of each relative to `root` as written in the files (which may differ
// from its path: a backslash is a byte of a file name on disk). `prefix` is empty for the root;
// `disk_prefix` is its directory.
void discover_in(const std::string& root, const std::string& prefix, const std::string& disk_prefix,
                 std::vector<SubmoduleInfo>& found, std::vector<std::string>& found_dirs) {
  const std::string base = disk_prefix.empty() ? root : root + "/" + disk_prefix;
  // An unreadable or oversized file hides the submodules of this tree only.
  auto text = read_gitmodules(base);
  if (!text || !*text) return;
  for (const std::string& raw : parse_gitmodules_paths(**text)) {
    // The path in the tree: backslashes become "/", trailing "/" go. It is checked before the disk
    // is touched; the directory itself is looked up as written.
    std::string normal = raw;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    if (!RelPathBuf::validate(normal)) continue;
    auto path = RelPathBuf::try_from_bstr(prefix.empty() ? normal : prefix + "/" + normal);
    if (!path) continue;

    const std::string rel_raw = disk_prefix.empty() ? raw : disk_prefix + "/" + raw;
    if (!lies_inside(root, rel_raw)) continue;
    const std::string dir = root + "/" + rel_raw;
    struct stat st;
    if (::stat((dir + "/.git").c_str(), &st) != 0) continue;
    auto loc = open_at(dir);
    if (!loc) continue;
    const std::string git_dir = canonical(loc->git_dir);
    const std::string common_dir = loc->common_dir ? canonical(*loc->common_dir) : git_dir;
    found.push_back(SubmoduleInfo{.path = *std::move(path),
                                  .index_path = git_dir + "/index",
                                  .objects_dir = common_dir + "/objects"});
    found_dirs.push_back(rel_raw);
  }
}

}  // namespace

Result<std::optional<std::string>, base::IoError> read_gitmodules(const std::string& dir) {
  auto file = base::RegularFile::open(dir + "/.gitmodules", O_NOFOLLOW);
  if (!file) {
    if (file.error().kind() == base::IoErrorKind::kNotFound) return std::nullopt;
    return Err(std::move(file).error());
  }
  std::string text =
      VORLAN_TRY(file->read_to_end(kMaxGitmodulesBytes, ".gitmodules larger than 16 MiB"));
  if (base::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

std::vector<SubmoduleInfo> discover_submodules(const std::string& root) {
  std::vector<SubmoduleInfo> found;
  std::vector<std::string> found_dirs;
  discover_in(root, "", "", found, found_dirs);
  // Submodules of submodules, level by level: a nested one's files are in its own index.
  // A submodule listed twice, however spelt ("sub", "sub/"), is searched once: searching every
  // spelling would multiply the entries at each level of nesting.
  std::set<std::string> searched;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!searched.insert(std::string(found[i].path.bytes())).second) continue;
    const std::string prefix(found[i].path.bytes());
    const std::string disk_prefix = found_dirs[i];
    discover_in(root, prefix, disk_prefix, found, found_dirs);
  }
  std::stable_sort(found.begin(), found.end(), [](const SubmoduleInfo& a, const SubmoduleInfo& b) {
    return a.path.size() > b.path.size();
  });
  return found;
}

}  // namespace vorlan::storage
