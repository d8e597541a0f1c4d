#include "src/manager/upload_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/base/file_lock.h"
#include "src/base/io_error.h"
#include "src/base/utf8.h"
#include "src/engine/snapshotter.h"
#include "src/git/commit.h"
#include "src/manager/upload_staging_tree_cache.h"
#include "src/storage/shadow_repo_proxy.h"

namespace vorlan::manager {
namespace {

using git::ObjectId;

// The commits met walking first parents down from a head.
struct ChainWalk {
  std::deque<ObjectId> kept;  // the last commits met (the oldest), newest first
  bool reached_stop = false;
};

// Walks from `head` down the first parents until `stop` (not kept) or the chain's end (a root
// or an unreadable commit, which is kept), keeping the last `keep` commits met. More than `cap`
// commits is ChainWalkDepthExceeded.
Result<ChainWalk, types::Error> walk_chain(storage::ShadowRepo& repo, const ObjectId& head,
                                           const std::optional<ObjectId>& stop, size_t keep,
                                           size_t cap) {
  ChainWalk walk;
  size_t walked = 0;
  for (std::optional<ObjectId> current = head; current; current = repo.first_parent(*current)) {
    if (stop && *current == *stop) {
      walk.reached_stop = true;
      break;
    }
    if (++walked > cap) {
      return Err(types::Error(types::ChainWalkDepthExceeded{.walked = walked, .limit = cap}));
    }
    if (keep == 0) continue;
    walk.kept.push_back(*current);
    if (walk.kept.size() > keep) walk.kept.pop_front();
  }
  return walk;
}

// A set of object ids with open addressing: a registered snapshot's closure is built on every
// job, and one allocation per id would cost more than reading its trees.
class IdSet {
 public:
  // True when the id was not in the set yet.
  bool insert(const ObjectId& id) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t at = slot_of(id);
    if (used_[at]) return false;
    used_[at] = 1;
    slots_[at] = id;
    ++size_;
    return true;
  }
  bool contains(const ObjectId& id) const { return !slots_.empty() && used_[slot_of(id)]; }
  template <typename F>
  void for_each(F f) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) f(slots_[i]);
    }
  }

 private:
  // Object ids are uniformly distributed: their first bytes make the hash.
  size_t slot_of(const ObjectId& id) const {
    uint64_t h;
    std::memcpy(&h, id.data(), sizeof h);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (!used_[i] || slots_[i] == id) return i;
    }
  }
  void grow() {
    std::vector<ObjectId> old_slots = std::move(slots_);
    std::vector<uint8_t> old_used = std::move(used_);
    slots_.assign(std::max<size_t>(64, old_slots.size() * 2), ObjectId());
    used_.assign(slots_.size(), 0);
    size_ = 0;
    for (size_t i = 0; i < old_slots.size(); ++i) {
      if (old_used[i]) insert(old_slots[i]);
    }
  }

  std::vector<ObjectId> slots_;  // a power of two in size, at most three quarters used
  std::vector<uint8_t> used_;
  size_t size_ = 0;
};

StagingTreeCache& tree_cache() {
  thread_local StagingTreeCache cache;
  return cache;
}

// One staging's use of the engine thread's tree cache.
class TreePass {
 public:
  TreePass() { tree_cache().start_pass(); }
  ~TreePass() { tree_cache().end_pass(); }
  TreePass(const TreePass&) = delete;
  TreePass& operator=(const TreePass&) = delete;
};

// Adds to `out` the roots, every tree reachable from them and the ids of their entries (gitlinks
// aside); a tree that cannot be read contributes its own id. The trees of `closed` (a set that
// holds the closure of each of its trees) are not read: they contribute their own id.
void add_closure(storage::ShadowRepo& repo, std::span<const ObjectId> roots, const IdSet* closed,
                 IdSet& out) {
  StagingTreeCache& cache = tree_cache();
  std::vector<ObjectId> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const ObjectId id = stack.back();
    stack.pop_back();
    if (!out.insert(id) || (closed != nullptr && closed->contains(id))) continue;
    const StagingTreeCache::Tree* tree = cache.find(repo, id);
    if (tree == nullptr) continue;
    stack.insert(stack.end(), tree->subtrees.begin(), tree->subtrees.end());
    for (const ObjectId& other : tree->others) out.insert(other);
  }
}

types::Error engine_error(base::Error e) { return types::Error(std::move(e)); }

types::Error io_error(base::IoErrorKind kind, std::string text) {
  return types::Error(base::IoError::custom(kind, std::move(text)));
}

// A commit whose tree is readable: its tree id and message.
struct ReadCommit {
  ObjectId tree;
  std::string message;
};

std::optional<ReadCommit> read_commit(storage::ShadowRepo& repo, const ObjectId& commit) {
  auto found = repo.objects().find(commit);
  if (!found || !*found || (*found)->kind != git::ObjectKind::kCommit) return std::nullopt;
  auto parsed = git::parse_commit((*found)->bytes);
  if (!parsed) return std::nullopt;
  return ReadCommit{parsed->tree, std::move(parsed->message)};
}

std::optional<SnapshotMetadata> metadata_of(std::string_view message) {
  if (base::utf8_lossy(message) != message) return std::nullopt;
  return parse_metadata_from_message(message);
}

// The path's components as the file system reads them: empty ones and "." after the first
// dropped, so "a//b/." is "a", "b".
struct SplitPath {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

SplitPath split_path(std::string_view path) {
  SplitPath out;
  out.absolute = path.starts_with('/');
  size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    const bool leading_dot = first && !out.absolute && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) out.parts.push_back(part);
    first = false;
    pos = end + 1;
  }
  return out;
}

// The canonical absolute form of `path`, or the errno of the failure.
Result<std::string, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Err(errno);
  return std::string(resolved.get());
}

bool same_dir(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const SplitPath x = split_path(a), y = split_path(b);
  return x.absolute == y.absolute && x.parts == y.parts;
}

// Deletes `path`; a file that is not there counts as deleted.
Result<void, types::Error> unlink_staged(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Err(types::Error(base::IoError::last()));
}

}  // namespace

std::string staging_dir(std::string_view shadow_dir) {
  return std::string(shadow_dir) + "/staging";
}

Result<std::optional<PackfileResult>, types::Error> generate_packfile(storage::ShadowRepo& repo,
                                                                      const StagingLimits& limits) {
  auto head = repo.get_ref_target(kHeadRef);
  if (!head) return Err(engine_error(std::move(head).error()));
  if (!*head) return std::optional<PackfileResult>();
  auto base = repo.get_ref_target(kRegisteredRef);
  if (!base) return Err(engine_error(std::move(base).error()));

  // The oldest commits above the mark: a backlog longer than one pack goes up batch by batch.
  auto walk = walk_chain(repo, **head, *base, limits.max_pack_commits, limits.chain_walk_cap);
  if (!walk) return Err(std::move(walk).error());
  if (*base && !walk->reached_stop) {
    return Err(types::Error(types::CorruptState{fmt::format(
        "base commit {} not found on first-parent chain of {}", (*base)->hex(), (*head)->hex())}));
  }
  if (walk->kept.empty()) return std::optional<PackfileResult>();
  const std::vector<ObjectId> chain(walk->kept.rbegin(), walk->kept.rend());

  // The commit list comes before the pack: a commit that cannot be read stages nothing.
  auto commits = build_packfile(repo, chain);
  if (!commits) return Err(std::move(commits).error());

  storage::ShadowRepoProxy proxy(repo);
  const TreePass pass;
  IdSet registered;
  if (*base) {
    if (auto tree = proxy.commit_tree(**base)) add_closure(repo, {&*tree, 1}, nullptr, registered);
  }
  std::unordered_set<ObjectId> objects;
  std::vector<ObjectId> trees;
  for (const CommitInfo& c : *commits) {
    objects.insert(c.commit_id);
    trees.push_back(c.tree_id);
  }
  // A tree the registered snapshot holds brings nothing new: it is not even read.
  IdSet reached;
  add_closure(repo, trees, &registered, reached);
  reached.for_each([&](const ObjectId& id) {
    if (!registered.contains(id)) objects.insert(id);
  });
  // The ignore-configuration blob is named only by the message, never by a tree.
  for (const CommitInfo& c : *commits) {
    if (!c.metadata) continue;
    const auto* v1 = std::get_if<SnapshotMetadataV1>(&*c.metadata);
    if (v1 && v1->ignore_blob_id && !registered.contains(*v1->ignore_blob_id)) {
      objects.insert(*v1->ignore_blob_id);
    }
  }

  auto pack = proxy.write_upload_pack(staging_dir(repo.shadow_dir()), std::move(objects));
  if (!pack) return Err(types::Error(std::move(pack).error()));
  if (!*pack) return std::optional<PackfileResult>();
  PackfileResult out;
  out.path = std::move((*pack)->path);
  out.pack_id = (*pack)->pack_id;
  out.sha256 = (*pack)->sha256;
  out.size = (*pack)->size;
  out.head = chain.back();
  out.base = *base;
  out.commits = std::move(*commits);
  return std::optional<PackfileResult>(std::move(out));
}

Result<std::vector<CommitInfo>, types::Error> build_packfile(
    storage::ShadowRepo& repo, std::span<const git::ObjectId> commits) {
  std::vector<CommitInfo> out;
  out.reserve(commits.size());
  for (const ObjectId& id : commits) {
    auto commit = read_commit(repo, id);
    // A tree that is nowhere cannot go up either: the backend would hold a snapshot it cannot
    // read. Its presence is checked here, before anything is staged.
    if (!commit || !repo.objects().contains(commit->tree)) {
      return Err(types::Error(
          types::CorruptState{fmt::format("Cannot read tree hash for commit {}", id.hex())}));
    }
    out.push_back(CommitInfo{id, commit->tree, metadata_of(commit->message)});
  }
  return out;
}

std::optional<SnapshotMetadata> commit_metadata(storage::ShadowRepo& repo,
                                                const git::ObjectId& commit) {
  auto found = repo.objects().find(commit);
  if (!found || !*found || (*found)->kind != git::ObjectKind::kCommit) return std::nullopt;
  auto parsed = git::parse_commit((*found)->bytes);
  if (!parsed) return std::nullopt;
  return metadata_of(parsed->message);
}

Result<AdvanceResult, types::Error> mark_registered(storage::ShadowRepo& repo,
                                                    std::string_view commit_hex,
                                                    const StagingLimits& limits) {
  const auto commit = ObjectId::from_hex(commit_hex);
  if (!commit) {
    return Err(types::Error(types::InvalidObjectId{ObjectId::hex_problem(commit_hex)}));
  }
  auto head = repo.get_ref_target(kHeadRef);
  if (!head) return Err(engine_error(std::move(head).error()));
  if (!*head) return AdvanceResult::kNotOnHead;
  if (**head != *commit) {
    auto walk = walk_chain(repo, **head, *commit, 0, limits.chain_walk_cap);
    if (!walk) return Err(std::move(walk).error());
    if (!walk->reached_stop) return AdvanceResult::kNotOnHead;
  }

  auto mark = repo.get_ref_target(kRegisteredRef);
  if (!mark) return Err(engine_error(std::move(mark).error()));
  storage::ShadowRepoProxy proxy(repo);
  if (*mark) {
    if (**mark == *commit || proxy.is_ancestor(*commit, **mark)) {
      return AdvanceResult::kAlreadyRegistered;
    }
    if (!proxy.is_ancestor(**mark, *commit)) return AdvanceResult::kNotOnHead;
  }
  if (auto set = proxy.set_ref(kRegisteredRef, *commit); !set) {
    return Err(engine_error(std::move(set).error()));
  }
  return AdvanceResult::kAdvanced;
}

Result<void, types::Error> remove_packfile(const std::string& upload_dir, const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  std::string root = upload_dir;
  if (auto resolved = canonical(upload_dir)) root = std::move(*resolved);

  const SplitPath split = split_path(path);
  if (split.parts.empty() || split.parts.back() == "." || split.parts.back() == "..") {
    return Err(io_error(base::IoErrorKind::kInvalidInput, "Path has no filename: " + shown));
  }
  const std::string name(split.parts.back());
  std::string parent = split.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < split.parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += split.parts[i];
  }
  if (parent.empty()) {
    return Err(
        io_error(base::IoErrorKind::kInvalidInput, "Path has no parent directory: " + shown));
  }
  auto resolved_parent = canonical(parent);
  if (!resolved_parent) {
    const base::IoError cause = base::IoError::from_errno(resolved_parent.error());
    return Err(io_error(cause.kind(),
                        fmt::format("Cannot resolve parent of {}: {}", shown, cause.message())));
  }
  if (!same_dir(*resolved_parent, root)) {
    return Err(io_error(base::IoErrorKind::kPermissionDenied,
                        "Cannot cleanup file outside upload directory root: " + shown));
  }

  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  const std::string_view extension =
      has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
  if (extension != "pack" && extension != "idx") {
    return Err(io_error(base::IoErrorKind::kInvalidInput,
                        "Path must have .pack or .idx extension: " + shown));
  }
  const std::string stem =
      *resolved_parent + (resolved_parent->ends_with('/') ? "" : "/") + name.substr(0, dot);
  if (auto gone = unlink_staged(stem + ".pack"); !gone) return gone;
  return unlink_staged(stem + ".idx");
}

Result<void, types::Error> cleanup_packfile(storage::ShadowRepo& repo, const std::string& path) {
  return remove_packfile(staging_dir(repo.shadow_dir()), path);
}

void clear_staging(const std::string& dir) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* stream = ::fdopendir(dir_fd);
  if (stream == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(stream)) {
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      files.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  // Another program on this codebase (a second editor window on the folder) may be writing a
  // pack here: its temporary files are held under flock, and stay. A finished pack it staged is
  // not held, and goes; its upload, which opens the pack once, stages again when it finds none.
  for (const std::string& name : files) (void)base::remove_unless_held(dir + "/" + name);
}

CodebaseEngine::Job staging_sweep_job(base::OneShotSender<std::monostate> done) {
  return [done = std::move(done)](engine::Snapshotter& s) mutable {
    clear_staging(staging_dir(s.shadow.shadow_dir()));
    (void)done.send(std::monostate{});
  };
}

}  // namespace vorlan::manager
