#include "src/git/repository_config.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "src/base/io_error.h"
#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"
#include "src/git/config_file.h"

namespace vorlan::git {
namespace {

// Git's limit on nested includes.
constexpr int kMaxIncludeDepth = 10;

base::CausePtr text(std::string what, base::CausePtr source = nullptr) {
  return base::make_cause(std::move(what), std::move(source), "RepositoryOpenError");
}

// Git's boolean words; a key without a value is true, an unknown word false.
bool config_bool(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v = *value;
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v.empty() || v == "false" || v == "no" || v == "off") return false;
  char* end = nullptr;
  const long long number = std::strtoll(v.c_str(), &end, 10);
  return end != v.c_str() && number != 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A configuration file's bytes; nothing when it is not there (git skips such a file), the errno
// of any other failure. Reading stops past 16 MiB: no repository configuration is that large.
Result<std::optional<std::string>, int> read_file(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  std::string out;
  if (auto read = base::read_to_end(fd.get(), out, 16 << 20); !read) {
    return std::unexpected(read.error().os_code());
  }
  return std::optional<std::string>(std::move(out));
}

// The directory of `path` as text, with its trailing "/" ("" for a bare name).
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Reads one file and, in place, the files it includes; keeps the settings and the first failure.
class Reader final : public ConfigVisitor {
 public:
  RepositoryConfig config;
  std::optional<long> format_version;
  bool worktree_config = false;
  base::CausePtr failure;

  void read(const std::string& path, int depth) {
    if (failure) return;
    if (depth > kMaxIncludeDepth) {
      failure = text(fmt::format("exceeded maximum include depth ({}) while including {}",
                                 kMaxIncludeDepth, path));
      return;
    }
    auto bytes = read_file(path);
    if (!bytes) {
      failure = text(fmt::format("unable to access '{}'", path),
                     base::share_cause(base::IoError::from_errno(bytes.error())));
      return;
    }
    if (!*bytes) return;
    const std::string saved_path = std::move(path_);
    const int saved_depth = depth_;
    const Section saved_section = section_;
    path_ = path;
    depth_ = depth;
    section_ = Section::kOther;
    auto read = read_config(**bytes, *this, NulBytes::kAsGit);
    if (!read && !failure) {
      failure = text(fmt::format("{} in file {}", read.error().message(), path));
    }
    path_ = saved_path;
    depth_ = saved_depth;
    section_ = saved_section;
  }

  void on_section(const ConfigSection& s) override {
    section_ = Section::kOther;
    if (s.subsection) return;
    if (equals_ignoring_case(s.name, "core")) section_ = Section::kCore;
    if (equals_ignoring_case(s.name, "extensions")) section_ = Section::kExtensions;
    if (equals_ignoring_case(s.name, "include")) section_ = Section::kInclude;
  }

  void on_entry(const ConfigEntry& entry) override {
    if (failure) return;
    // Git takes a value as a C string: a NUL byte ends it.
    ConfigEntry e = entry;
    if (e.value) e.value->resize(std::min(e.value->size(), e.value->find('\0')));
    switch (section_) {
      case Section::kCore:
        if (equals_ignoring_case(e.key, "bare")) config.bare = config_bool(e.value);
        if (equals_ignoring_case(e.key, "worktree") && e.value) config.worktree = e.value;
        if (equals_ignoring_case(e.key, "repositoryformatversion") && e.value) {
          format_version = std::strtol(e.value->c_str(), nullptr, 10);
        }
        return;
      case Section::kExtensions:
        if (equals_ignoring_case(e.key, "worktreeconfig")) worktree_config = config_bool(e.value);
        return;
      case Section::kInclude:
        if (!equals_ignoring_case(e.key, "path")) return;
        if (!e.value) {
          failure = text(fmt::format("missing value for 'include.path' in file {}", path_));
          return;
        }
        if (auto target = include_target(*e.value)) {
          read(*target, depth_ + 1);
        } else {
          failure = text(fmt::format("failed to expand user dir in: '{}'", *e.value));
        }
        return;
      case Section::kOther:
        return;
    }
  }

 private:
  enum class Section { kOther, kCore, kExtensions, kInclude };

  // Where an "include.path" value points: "~/" is the home directory, a relative path is taken
  // from the including file's directory. An empty value names that directory itself. Nothing
  // for "~/" without a home directory.
  std::optional<std::string> include_target(const std::string& value) const {
    if (value.starts_with("~/")) {
      const char* home = std::getenv("HOME");
      return home != nullptr ? std::string(home) + value.substr(1) : std::optional<std::string>();
    }
    if (value.starts_with('/')) return value;
    return dir_of(path_) + value;
  }

  std::string path_;
  int depth_ = 0;
  Section section_ = Section::kOther;
};

}  // namespace

Result<RepositoryConfig, base::CausePtr> read_repository_config(
    const std::string& git_dir, const std::optional<std::string>& common_dir) {
  Reader reader;
  reader.read(common_dir.value_or(git_dir) + "/config", 1);
  if (!reader.failure && reader.format_version.value_or(0) >= 1 && reader.worktree_config) {
    reader.read(git_dir + "/config.worktree", 1);
  }
  if (reader.failure) return std::unexpected(reader.failure);
  return reader.config;
}

}  // namespace vorlan::git
