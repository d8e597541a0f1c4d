/*
 * Edits a tree in memory and stores the result, or builds one straight from a sorted list. An edit
 * walks its path from the root, loading each directory on the way through enter(), and marks every
 * directory it passed as touched. write() then descends through touched directories only, storing
 * children first because a parent's bytes contain their ids. build_full_tree() needs no loaded
 * tree: it keeps a stack of open directories and stores each one when the sorted paths leave it.
 */
#include "src/engine/tree_editor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "src/base/error.h"

namespace vorlan::engine {
namespace {

using base::ObjectError;

Error tree_edit_error(std::string text) {
  return ObjectError{.kind = ObjectError::Kind::kTreeEdit, .source = base::make_cause(text)};
}

// Splits off the next component of `rest`.
std::string_view next_component(std::string_view& rest) {
  // "a/b/c" gives "a" and leaves "b/c". An empty `rest` afterwards tells the callers that the
  // returned component is the last one.
  const size_t slash = rest.find('/');
  std::string_view head = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return head;
}

// Encodes and stores one directory. Entries with an all-zero id are left out; nothing when none
// is left. Equal names keep the later entry.
Result<std::optional<git::ObjectId>> store_dir(storage::ShadowObjects& objects,
                                               std::vector<git::TreeEntry> entries) {
  // Null ids go before duplicates are resolved, so a later null entry does not displace an earlier
  // real one of the same name.
  std::erase_if(entries, [](const git::TreeEntry& e) { return e.id.is_null(); });
  if (entries.empty()) return std::optional<git::ObjectId>();
  // Stability keeps equal names in arrival order: a(1), b, a(2) becomes a(1), a(2), b, and the
  // loop below keeps a(2) and b.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const git::TreeEntry& a, const git::TreeEntry& b) { return a.name < b.name; });
  // Keep the last of each run of equal names.
  std::vector<git::TreeEntry> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    kept.push_back(std::move(entries[i]));
  }
  std::string bytes;
  try {
    bytes = git::encode_tree(std::move(kept));
  } catch (const std::invalid_argument&) {
    return Err(ObjectError{.kind = ObjectError::Kind::kSerialize,
                           .source = base::make_cause("invalid tree entry")});
  }
  return std::optional<git::ObjectId>(
      VORLAN_TRY(objects.write_deduped(git::ObjectKind::kTree, bytes)));
}

// Encodes and stores one directory whose entries have distinct names (borrowed from the caller).
// Entries with an all-zero id are left out; nothing when none is left.
Result<std::optional<git::ObjectId>> store_distinct(storage::ShadowObjects& objects,
                                                    TreeCache* cache,
                                                    std::vector<git::TreeEntryView>& entries) {
  std::erase_if(entries, [](const git::TreeEntryView& e) { return e.id.is_null(); });
  if (entries.empty()) return std::optional<git::ObjectId>();
  const std::string bytes = git::encode_tree_views(entries);
  const git::ObjectId id = VORLAN_TRY(objects.write_deduped(git::ObjectKind::kTree, bytes));
  // Offered only after the store accepted the tree, so a failed write leaves nothing new in the
  // cache.
  if (cache) cache->put(id, bytes);
  return std::optional<git::ObjectId>(id);
}

}  // namespace

bool is_tree_entry_mode(uint32_t mode) {
  // The match is exact: 0100664 is refused although it also describes a regular file.
  switch (mode) {
    case git::kModeTree:
    case git::kModeBlob:
    case git::kModeExecutable:
    case git::kModeSymlink:
    case git::kModeGitlink:
      return true;
    default:
      return false;
  }
}

struct TreeEditor::Dir {
  struct Child {
    uint32_t mode = 0;
    // Out of date while `dir` has unwritten edits, and null for a directory upsert() has just
    // created; write_dir() fills it in.
    git::ObjectId id;
    std::unique_ptr<Dir> dir;  // a subtree, once read or created
  };
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, Child, std::less<>> entries;
  // Set on an edited directory and on all its ancestors. write_dir() relies on this: it does not
  // look below an untouched child.
  bool touched = false;

  static std::unique_ptr<Dir> from(std::vector<git::TreeEntry> list) {
    auto dir = std::make_unique<Dir>();
    for (git::TreeEntry& e : list) {
      // Assignment through operator[] makes the last of two equal names win.
      dir->entries[std::move(e.name)] = Child{.mode = e.mode, .id = e.id};
    }
    return dir;
  }
};

TreeEditor::TreeEditor(storage::ShadowObjects& objects, std::vector<git::TreeEntry> root_entries,
                       TreeCache* cache)
    : objects_(objects), cache_(cache), root_(Dir::from(std::move(root_entries))) {}
// The move constructor and destructor are defined here because unique_ptr<Dir> needs the complete
// Dir, which the header only declares.
TreeEditor::TreeEditor(TreeEditor&&) noexcept = default;
TreeEditor::~TreeEditor() = default;

namespace {

// The subtree of `child` (a tree entry), read from the cache or the store the first time.
template <typename Child, typename DirT>
Result<DirT*> enter(storage::ShadowObjects& objects, TreeCache* cache, Child& child) {
  // A subtree already in memory wins over cache and store: it may hold unwritten edits, or be new
  // and have no id to look up.
  if (!child.dir && cache) {
    if (const std::string* bytes = cache->find(child.id)) {
      auto parsed = git::parse_tree(*bytes);
      // Cached bytes that do not parse fail the edit; the store is not tried instead.
      if (!parsed) {
        return Err(ObjectError{.kind = ObjectError::Kind::kTreeEdit, .source = parsed.error()});
      }
      child.dir = DirT::from(std::move(*parsed));
    }
  }
  if (!child.dir) {
    auto found = objects.find(child.id);
    if (!found) {
      return Err(ObjectError{.kind = ObjectError::Kind::kTreeEdit,
                             .source = std::make_shared<const Error>(found.error())});
    }
    // The lookup itself worked but found no object, unlike the failure above, which carries the
    // store's own error as its cause.
    if (!*found) return Err(tree_edit_error("tree " + child.id.hex() + " not found"));
    if ((*found)->kind != git::ObjectKind::kTree) {
      return Err(tree_edit_error("object " + child.id.hex() + " is not a tree"));
    }
    auto parsed = git::parse_tree((*found)->bytes);
    if (!parsed) {
      return Err(ObjectError{.kind = ObjectError::Kind::kTreeEdit, .source = parsed.error()});
    }
    if (cache) cache->put(child.id, (*found)->bytes);
    child.dir = DirT::from(std::move(*parsed));
  }
  return child.dir.get();
}

}  // namespace

Result<void> TreeEditor::remove(std::string_view path) { return remove_path(path, true); }

Result<void> TreeEditor::remove_file(std::string_view path) { return remove_path(path, false); }

Result<void> TreeEditor::remove_path(std::string_view path, bool directories) {
  // Remembers the directories from the root down, so they can be marked once the removal is
  // certain. The pointers stay valid because each Dir is owned through a unique_ptr.
  std::vector<Dir*> chain{root_.get()};
  std::string_view rest = path;
  std::string_view name = next_component(rest);
  while (!rest.empty()) {
    auto it = chain.back()->entries.find(name);
    // A missing component, or one that is a file, link or gitlink, means nothing lies at the path.
    if (it == chain.back()->entries.end() || it->second.mode != git::kModeTree) return {};
    chain.push_back(VORLAN_TRY((enter<Dir::Child, Dir>(objects_, cache_, it->second))));
    name = next_component(rest);
  }
  auto it = chain.back()->entries.find(name);
  if (it == chain.back()->entries.end()) return {};
  if (!directories && it->second.mode == git::kModeTree) return {};
  chain.back()->entries.erase(it);
  // Reached only after an entry was erased, so a removal that finds nothing causes no directory to
  // be rewritten.
  for (Dir* d : chain) d->touched = true;
  return {};
}

Result<void> TreeEditor::upsert(const TreeUpsert& upsert) {
  Dir* cur = root_.get();
  cur->touched = true;
  std::string_view rest = upsert.path;
  std::string_view name = next_component(rest);
  while (!rest.empty()) {
    auto it = cur->entries.find(name);
    // With README a blob, upserting "README/inner" replaces it by an empty directory, which then
    // receives "inner".
    if (it == cur->entries.end() || it->second.mode != git::kModeTree) {
      Dir::Child fresh{.mode = git::kModeTree, .dir = std::make_unique<Dir>()};
      if (it == cur->entries.end()) {
        it = cur->entries.emplace(std::string(name), std::move(fresh)).first;
      } else {
        it->second = std::move(fresh);
      }
    }
    // For a directory created just above, this returns the one in memory without any lookup.
    cur = VORLAN_TRY((enter<Dir::Child, Dir>(objects_, cache_, it->second)));
    cur->touched = true;
    name = next_component(rest);
  }
  // The leaf has no `dir`, so replacing a directory also discards its loaded subtree and any
  // unwritten edits in it.
  Dir::Child leaf{.mode = upsert.mode, .id = upsert.id};
  auto it = cur->entries.find(name);
  if (it == cur->entries.end()) {
    cur->entries.emplace(std::string(name), std::move(leaf));
  } else {
    it->second = std::move(leaf);
  }
  return {};
}

namespace {

// Works depth first and returns nothing for a directory left without entries. It is a template
// because Dir is private to TreeEditor and cannot be named here.
template <typename DirT>
Result<std::optional<git::ObjectId>> write_dir(storage::ShadowObjects& objects, TreeCache* cache,
                                               DirT& dir) {
  for (auto it = dir.entries.begin(); it != dir.entries.end();) {
    auto& child = it->second;
    if (child.dir && child.dir->touched) {
      std::optional<git::ObjectId> id = VORLAN_TRY(write_dir(objects, cache, *child.dir));
      // The emptied directory leaves its parent, which may become empty in turn and vanish the
      // same way one level up.
      if (!id) {
        it = dir.entries.erase(it);
        continue;
      }
      child.id = *id;
      // Cleared once the id is current, so another write() skips this subtree unless it is edited
      // again.
      child.dir->touched = false;
    }
    ++it;
  }
  // The names stay in the map while the tree is encoded.
  std::vector<git::TreeEntryView> list;
  list.reserve(dir.entries.size());
  for (const auto& [name, child] : dir.entries) {
    list.push_back(git::TreeEntryView{.mode = child.mode, .name = name, .id = child.id});
  }
  return store_distinct(objects, cache, list);
}

}  // namespace

Result<git::ObjectId> TreeEditor::write() {
  std::optional<git::ObjectId> id = VORLAN_TRY(write_dir(objects_, cache_, *root_));
  root_->touched = false;
  // No id means the root ended up empty. A root has no parent to drop it from, so the empty tree
  // is stored.
  if (id) return *id;
  return VORLAN_TRY(objects_.write_deduped(git::ObjectKind::kTree, git::encode_tree({})));
}

Result<git::ObjectId> build_full_tree(storage::ShadowObjects& objects,
                                      std::span<const TreeUpsert> entries) {
  struct Level {
    std::string_view name;
    std::vector<git::TreeEntry> entries;
  };
  // Each further level is a directory inside the one before it. Their names view the paths in
  // `entries`.
  std::vector<Level> open{Level{}};  // open[0] is the root
  std::vector<std::string_view> comps;

  // Closes the innermost open directory into its parent.
  auto close_top = [&]() -> Result<void> {
    // Taken out before the pop, since the parent then becomes the back and receives this
    // directory's entry. The root must not be closed this way.
    Level top = std::move(open.back());
    open.pop_back();
    std::optional<git::ObjectId> id = VORLAN_TRY(store_dir(objects, std::move(top.entries)));
    if (id) {
      open.back().entries.push_back(
          git::TreeEntry{.mode = git::kModeTree, .name = std::string(top.name), .id = *id});
    }
    return {};
  };

  for (const TreeUpsert& e : entries) {
    comps.clear();
    std::string_view rest = e.path;
    while (true) {
      std::string_view c = next_component(rest);
      if (rest.empty()) {
        // `c` is the entry's own name; `comps` its directories.
        size_t common = 0;
        // open[0] is the unnamed root, so comps[i] is compared with open[i + 1]. After
        // "a/b/c.txt", the path "a/e" shares only "a": common is 1, "b" is closed, and "e" goes
        // into "a".
        while (common < comps.size() && common + 1 < open.size() &&
               open[common + 1].name == comps[common]) {
          ++common;
        }
        while (open.size() > common + 1) VORLAN_TRY(close_top());
        // Sorted input keeps all paths below a directory together, so a closed one is not needed
        // again. Unsorted input could open it twice, and store_dir() would keep just the later
        // half.
        for (size_t i = common; i < comps.size(); ++i) open.push_back(Level{.name = comps[i]});
        open.back().entries.push_back(
            git::TreeEntry{.mode = e.mode, .name = std::string(c), .id = e.id});
        break;
      }
      comps.push_back(c);
    }
  }
  while (open.size() > 1) VORLAN_TRY(close_top());
  // The root is stored last, when all directories below it have added their entries.
  std::optional<git::ObjectId> root = VORLAN_TRY(store_dir(objects, std::move(open[0].entries)));
  if (root) return *root;
  return VORLAN_TRY(objects.write_deduped(git::ObjectKind::kTree, git::encode_tree({})));
}

}  // namespace vorlan::engine
