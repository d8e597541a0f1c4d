#include "src/storage/damaged_refs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "src/base/io.h"
#include "src/base/io_error.h"
#include "src/git/commit.h"
#include "src/git/ref_name.h"
#include "src/git/refs.h"
#include "src/git/tree.h"

namespace vorlan::storage {
namespace {

constexpr std::string_view kPackedRefs = "packed-refs";
// How many copies of one file may be set aside within one second.
constexpr unsigned kMaxSameSecond = 1000;

// What the check learns of one reference.
struct RefState {
  enum class Kind : uint8_t {
    kAbsent,
    kSound,    // names a commit of the repository
    kDamaged,  // see `why`
    kUnknown,  // could not be told (an I/O error): left alone
  };
  std::string name;
  Kind kind = Kind::kAbsent;
  bool loose = false;  // a file (or something else) stands at the reference's path
  std::optional<git::ObjectId> id;
  std::string why;
  // A sound head only: its first-parent history was walked to its root without meeting the
  // commit it was walked towards (the mark's).
  bool misses_stop = false;
};

std::string what_is(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "it is a directory, not a reference file";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, not a reference file";
  return "it is not a regular file";
}

// The ignore-configuration blob that a snapshot commit's message names: the value of
// "ignoreBlobId" in its metadata, which the engine writes as compact JSON. An upload sends it
// with the commit, so it must be there as much as the commit's tree.
std::optional<git::ObjectId> ignore_blob_of(std::string_view message) {
  static constexpr std::string_view kKey = R"("ignoreBlobId":")";
  const size_t at = message.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  return git::ObjectId::from_hex(message.substr(at + kKey.size(), 40));
}

// The object from the shadow repository, for a judge: a miss is looked up once more after a fresh
// look at every object directory (ShadowRepo::look_again), for another program on this codebase
// may have added the pack that holds it since this one last listed them. A hit costs nothing more.
Result<std::optional<StoredObject>> find_judged(ShadowRepo& shadow, const git::ObjectId& id) {
  auto found = shadow.objects().find(id);
  if (!found || found->has_value()) return found;
  VORLAN_TRY(shadow.look_again());
  return shadow.objects().find(id);
}

// Judges the first-parent history of the sound head `head`, whose commit is `bytes`, as far as
// `history` asks (for kToMark, down to `stop`): damaged at the first object known to be absent;
// unknown where a lookup fails. With kHead nothing is judged: the commits alone are followed
// down to `stop`, and the walk ends quietly where one cannot be read. In every mode, a walk that
// reaches a root without meeting `stop` sets `misses_stop`. A history is a chain of commits named
// by their ids, so the walk ends.
void inspect_history(ShadowRepo& shadow, RefState& head, std::string bytes, HistoryCheck history,
                     const std::optional<git::ObjectId>& stop) {
  ShadowObjects& objects = shadow.objects();
  git::ObjectId at = *head.id;
  auto unknown = [&](const git::ObjectId& id, const std::string& why) {
    head.kind = RefState::Kind::kUnknown;
    head.why = fmt::format("cannot look up {}: {}", id.hex(), why);
  };
  auto absent = [&](const git::ObjectId& id, git::ObjectKind kind) {
    head.kind = RefState::Kind::kDamaged;
    head.why = fmt::format(
        "its history cannot be read: the commit {} names the {} {}, which is not in the "
        "repository",
        at.hex(), git::kind_name(kind), id.hex());
  };
  // The object `id` of `kind` that the commit `at` names; nothing, with `head` judged, when it
  // cannot be read.
  auto look_up = [&](const git::ObjectId& id, git::ObjectKind kind) -> std::optional<StoredObject> {
    auto found = find_judged(shadow, id);
    if (!found) {
      unknown(id, found.error().message());
      return std::nullopt;
    }
    if (!found->has_value() || (*found)->kind != kind) {
      absent(id, kind);
      return std::nullopt;
    }
    return std::move(**found);
  };
  // Whether the blob `id` is anywhere, the outside object directories included; false, with
  // `head` judged, when it is known to be nowhere or a pack that may hold it cannot be read.
  // A miss is looked for once more after a fresh look at every object directory (find_judged).
  auto blob_there = [&](const git::ObjectId& id) {
    for (bool looked_again = false;; looked_again = true) {
      if (shadow.exists(id)) return true;
      auto found = objects.find(id);
      if (!found) {
        unknown(id, found.error().message());
        return false;
      }
      if (found->has_value()) return true;
      {
        ShadowRepo::ExternalBorrow external(shadow);
        for (size_t i = 0; i < external->source_count(); ++i) {
          const auto& unreadable = external->source_packs(i).unreadable();
          if (unreadable.empty()) continue;
          unknown(id, unreadable.front().error.message());
          return false;
        }
      }
      if (looked_again) break;
      if (auto again = shadow.look_again(); !again) {
        unknown(id, again.error().message());
        return false;
      }
    }
    absent(id, git::ObjectKind::kBlob);
    return false;
  };
  // Trees and blobs judged already: a snapshot shares most of them with the one before.
  std::unordered_set<git::ObjectId> judged;
  // Every tree below `root` and every blob they name; false once `head` is judged.
  auto closure_there = [&](const git::ObjectId& root) {
    if (!judged.insert(root).second) return true;
    std::vector<git::ObjectId> trees{root};
    while (!trees.empty()) {
      const git::ObjectId id = trees.back();
      trees.pop_back();
      std::optional<StoredObject> tree = look_up(id, git::ObjectKind::kTree);
      if (!tree) return false;
      auto entries = git::parse_tree(tree->bytes);
      if (!entries) {
        head.kind = RefState::Kind::kDamaged;
        head.why = fmt::format("its history cannot be read: the tree {} does not parse", id.hex());
        return false;
      }
      for (const git::TreeEntry& e : *entries) {
        // A submodule's commit lives in the submodule's repository, not in ours.
        if (e.mode == git::kModeGitlink || !judged.insert(e.id).second) continue;
        if (e.is_tree()) {
          trees.push_back(e.id);
        } else if (!blob_there(e.id)) {
          return false;
        }
      }
    }
    return true;
  };
  // The walks that end at the mark: the marked commit and its history went up already.
  const bool to_stop = history == HistoryCheck::kHead || history == HistoryCheck::kToMark;
  bool met_stop = false;
  for (;;) {
    if (stop == at) {
      met_stop = true;
      if (to_stop) return;
    }
    auto commit = git::parse_commit(bytes);
    if (!commit) {
      if (history == HistoryCheck::kHead) return;
      head.kind = RefState::Kind::kDamaged;
      head.why = fmt::format("its history cannot be read: the commit {} does not parse", at.hex());
      return;
    }
    if (history == HistoryCheck::kHead) {
      // Commits only: their trees are not this walk's concern.
    } else if (history == HistoryCheck::kEveryObject) {
      if (!closure_there(commit->tree)) return;
      const std::optional<git::ObjectId> ignore_blob = ignore_blob_of(commit->message);
      if (ignore_blob && judged.insert(*ignore_blob).second && !blob_there(*ignore_blob)) return;
    } else if (!look_up(commit->tree, git::ObjectKind::kTree)) {
      return;
    }
    if (commit->parents.empty()) {
      head.misses_stop = stop.has_value() && !met_stop;
      return;
    }
    const git::ObjectId parent = commit->parents.front();
    if (to_stop && stop == parent) return;
    std::optional<StoredObject> next;
    if (history == HistoryCheck::kHead) {
      auto found = objects.find(parent);
      if (!found || !found->has_value() || (*found)->kind != git::ObjectKind::kCommit) return;
      next = std::move(**found);
    } else {
      next = look_up(parent, git::ObjectKind::kCommit);
    }
    if (!next) return;
    bytes = std::move(next->bytes);
    at = parent;
  }
}

// With a `history` beyond kHead, a sound reference's first-parent history is judged too, down to
// `stop` for kToMark; with kHead and a `stop`, its commits are only followed down to it.
RefState inspect(git::RefStore& refs, ShadowRepo& shadow, std::string name, HistoryCheck history,
                 const std::optional<git::ObjectId>& stop) {
  RefState state{.name = std::move(name)};
  auto damaged = [&](std::string why) {
    state.kind = RefState::Kind::kDamaged;
    state.why = std::move(why);
    return state;
  };
  const std::string path = refs.git_dir() + "/" + state.name;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    state.loose = true;
    // A directory reads as no reference, yet no reference can ever be written there.
    if (!S_ISREG(st.st_mode)) return damaged(what_is(st));
  } else if (errno != ENOENT && errno != ENOTDIR) {
    state.kind = RefState::Kind::kUnknown;
    state.why =
        fmt::format("cannot read the status of {}: {}", path, base::IoError::last().message());
    return state;
  }
  auto value = refs.read(state.name);
  if (!value) return damaged(value.error()->message());
  if (!value->has_value()) return state;
  if (!(*value)->id) {
    return damaged(fmt::format("it is a symbolic reference to {}", (*value)->symbolic_target));
  }
  const git::ObjectId id = *(*value)->id;
  auto found = find_judged(shadow, id);
  if (!found) {
    state.kind = RefState::Kind::kUnknown;
    state.why = fmt::format("cannot look up {}: {}", id.hex(), found.error().message());
    return state;
  }
  if (!found->has_value()) {
    return damaged(fmt::format("it names {}, which is not in the repository", id.hex()));
  }
  if ((*found)->kind != git::ObjectKind::kCommit) {
    return damaged(
        fmt::format("it names the {} {}, not a commit", git::kind_name((*found)->kind), id.hex()));
  }
  state.kind = RefState::Kind::kSound;
  state.id = id;
  if (history != HistoryCheck::kHead || stop) {
    inspect_history(shadow, state, std::move((*found)->bytes), history, stop);
  }
  return state;
}

// Moves `<shadow_dir>/<what>` to a free name below "broken-refs"; the new path, or why not.
Result<std::string, std::string> move_aside(const std::string& shadow_dir, std::string_view what,
                                            int64_t now_secs) {
  const std::string stem =
      fmt::format("{}/{}/{}.broken-{}", shadow_dir, kBrokenRefsDir, what, now_secs);
  if (auto made = io::create_dir_all(stem.substr(0, stem.rfind('/'))); !made) {
    return Err(made.error().message());
  }
  const std::string from = shadow_dir + "/" + std::string(what);
  for (unsigned n = 0; n < kMaxSameSecond; ++n) {
    const std::string to = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(base::IoError::last().message());
    return to;
  }
  return Err(fmt::format("{} copies of it were set aside in that second already", kMaxSameSecond));
}

// One write call, so that lines of several threads do not interleave.
void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::vector<SetAsideRef> set_aside_damaged_refs(ShadowRepo& shadow, std::string_view ref_prefix,
                                                int64_t now_secs,
                                                std::optional<UncheckedRef>* unchecked,
                                                HistoryCheck history) {
  std::vector<SetAsideRef> out;
  const std::string& dir = shadow.shadow_dir();
  git::RefStore refs(dir);
  // False when the move failed: what is left cannot be told apart from it, the check stops.
  auto set_aside = [&](std::string what, std::string why) {
    SetAsideRef r{.what = std::move(what), .why = std::move(why)};
    auto moved = move_aside(dir, r.what, now_secs);
    if (moved) {
      r.moved_to = std::move(*moved);
    } else {
      r.move_error = std::move(moved.error());
    }
    out.push_back(std::move(r));
    return moved.has_value();
  };

  // "packed-refs" first: while it does not parse, no reference can be read.
  {
    std::optional<std::string> why;
    struct stat st;
    if (::lstat((dir + "/" + std::string(kPackedRefs)).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      why = what_is(st);
    } else if (auto parsed = refs.check_packed(); !parsed) {
      why = parsed.error()->message();
    }
    if (why && !set_aside(std::string(kPackedRefs), std::move(*why))) return out;
  }

  const std::string head_name = std::string(ref_prefix) + "head";
  const std::string mark_name = std::string(ref_prefix) + "last-registered";
  if (!git::check_ref_name(head_name) || !git::check_ref_name(mark_name)) return out;
  // Each round takes at least one file aside; a loose reference taken aside may uncover an
  // older value of it in "packed-refs", which the next round judges. Three files at most.
  for (int round = 0; round < 4; ++round) {
    RefState mark = inspect(refs, shadow, mark_name, HistoryCheck::kHead, std::nullopt);
    RefState head = inspect(refs, shadow, head_name, history,
                            mark.kind == RefState::Kind::kSound ? mark.id : std::nullopt);
    // What cannot be told may be sound: nothing of this round is moved.
    for (RefState* r : {&head, &mark}) {
      if (r->kind != RefState::Kind::kUnknown) continue;
      if (unchecked != nullptr) *unchecked = UncheckedRef{.name = r->name, .why = r->why};
      return out;
    }
    if (head.kind == RefState::Kind::kAbsent && mark.kind == RefState::Kind::kSound) {
      mark.kind = RefState::Kind::kDamaged;
      mark.why = "no snapshot head remains, so it marks a history that has ended";
    } else if (head.kind == RefState::Kind::kSound && head.misses_stop) {
      // The head went back to an older commit (a backup put back, a power loss that kept a
      // later rename of the mark): nothing tells what the backend holds of this history.
      mark.kind = RefState::Kind::kDamaged;
      mark.why =
          "it is not on the first-parent history of the head, so it tells nothing of what the "
          "backend holds";
    }
    bool changed = false;
    std::optional<std::string> packed_why;
    for (RefState* r : {&head, &mark}) {
      if (r->kind != RefState::Kind::kDamaged) continue;
      if (!r->loose) {
        if (!packed_why) packed_why = fmt::format("reference {}: {}", r->name, r->why);
        continue;
      }
      if (!set_aside(r->name, r->why)) return out;
      changed = true;
    }
    if (packed_why) {
      // The file goes whole; a sound reference that lives only there is written loose first.
      for (RefState* r : {&head, &mark}) {
        if (r->kind != RefState::Kind::kSound || r->loose) continue;
        if (auto kept = refs.update(r->name, *r->id, ShadowRepo::kRefLogMessage); !kept) {
          out.push_back(SetAsideRef{.what = std::string(kPackedRefs),
                                    .why = std::move(*packed_why),
                                    .move_error = fmt::format("cannot keep {} first: {}", r->name,
                                                              kept.error()->message())});
          return out;
        }
      }
      if (!set_aside(std::string(kPackedRefs), std::move(*packed_why))) return out;
      changed = true;
    }
    if (!changed) break;
  }
  return out;
}

std::string set_aside_line(std::string_view codebase_uuid, const SetAsideRef& ref) {
  const std::string what =
      ref.what == kPackedRefs ? std::string(kPackedRefs) : "reference " + ref.what;
  if (!ref.move_error.empty()) {
    return fmt::format("vorlan: codebase {}: damaged {} cannot be set aside ({}): {}\n",
                       codebase_uuid, what, ref.move_error, ref.why);
  }
  return fmt::format("vorlan: codebase {}: damaged {} set aside as {}: {}\n", codebase_uuid, what,
                     ref.moved_to, ref.why);
}

void report_set_aside(std::string_view codebase_uuid, const std::vector<SetAsideRef>& refs) {
  for (const SetAsideRef& ref : refs) write_line(set_aside_line(codebase_uuid, ref));
}

std::string unchecked_line(std::string_view codebase_uuid, const UncheckedRef& ref) {
  return fmt::format(
      "vorlan: codebase {}: reference {} cannot be checked, it is left as it is: {}\n",
      codebase_uuid, ref.name, ref.why);
}

void report_unchecked(std::string_view codebase_uuid, const UncheckedRef& ref) {
  write_line(unchecked_line(codebase_uuid, ref));
}

std::optional<UncheckedRef> set_aside_and_report(ShadowRepo& shadow, std::string_view codebase_uuid,
                                                 std::string_view ref_prefix,
                                                 HistoryCheck history) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  std::optional<UncheckedRef> unchecked;
  report_set_aside(codebase_uuid,
                   set_aside_damaged_refs(shadow, ref_prefix, now, &unchecked, history));
  if (unchecked) report_unchecked(codebase_uuid, *unchecked);
  return unchecked;
}

}  // namespace vorlan::storage
