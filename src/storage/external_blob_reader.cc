/*
 * Looks objects up across an ordered list of object directories, trying indexed packs first, then
 * loose files, then packs once more if a cool-down has passed and the directories could be read
 * again. Every re-read goes through Source::refresh(), which stamps the pack directory before
 * listing it; the callers then set next_rescan, which rations the re-reads that misses cause.
 * Sources are searched in the order they were added, so the first one to hold an object answers
 * for it.
 */
#include "src/storage/external_blob_reader.h"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "src/storage/loose_object.h"

namespace vorlan::storage {
namespace {

// The components of a path, without empty or "." ones: "a//b/./c/" is {"a", "b", "c"}.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The leading slash is compared apart because components() drops it: "/a/b" and "a/b" both give
// {"a", "b"}. The comparison is purely textual, so ".." and symbolic links are not resolved.
bool same_directory(std::string_view a, std::string_view b) {
  return a == b || (a.starts_with('/') == b.starts_with('/') && components(a) == components(b));
}

}  // namespace

void ExternalBlobReader::Source::refresh() {
  // A status that cannot be taken is not kept: the next refresh_changed() reads the directory.
  (void)stamp.take(objects_dir + "/pack");
  reader.refresh();
}

ExternalBlobReader::ExternalBlobReader(std::function<Clock::time_point()> now)
    : now_(std::move(now)) {}

void ExternalBlobReader::add_source(std::string objects_dir, uint64_t cooldown_secs) {
  // Built before `objects_dir` is moved into the source below, while the string still holds the
  // path.
  PackReader reader(objects_dir + "/pack");
  sources_.push_back(Source{.objects_dir = std::move(objects_dir),
                            .reader = std::move(reader),
                            .cooldown = std::chrono::seconds(cooldown_secs),
                            .next_rescan = now_()});
  sources_.back().refresh();
}

void ExternalBlobReader::expire_rescan_cooldown(const std::string& objects_dir) {
  for (Source& s : sources_) {
    if (same_directory(s.objects_dir, objects_dir)) {
      s.next_rescan = now_();
      return;
    }
  }
}

const PackReader* ExternalBlobReader::packs_of(const std::string& objects_dir) const {
  for (const Source& s : sources_) {
    if (same_directory(s.objects_dir, objects_dir)) return &s.reader;
  }
  return nullptr;
}

PackReader* ExternalBlobReader::packs_of(const std::string& objects_dir) {
  // The cast is sound because this overload runs only on a non-const object, whose sources are
  // therefore not const either.
  return const_cast<PackReader*>(std::as_const(*this).packs_of(objects_dir));
}

void ExternalBlobReader::refresh_source(const std::string& objects_dir) {
  for (Source& s : sources_) {
    if (same_directory(s.objects_dir, objects_dir)) {
      s.refresh();
      s.next_rescan = now_() + s.cooldown;
      return;
    }
  }
}

bool ExternalBlobReader::rescan_due_sources() {
  const Clock::time_point now = now_();
  bool refreshed = false;
  for (Source& s : sources_) {
    // A source is due at the exact end of its cool-down: refreshed at 0 s with 5 s to wait, it is
    // passed over at 4.999 s and read again at 5 s.
    if (s.next_rescan > now) continue;
    s.refresh();
    s.next_rescan = now + s.cooldown;
    refreshed = true;
  }
  return refreshed;
}

void ExternalBlobReader::refresh_changed() {
  for (Source& s : sources_) {
    auto changed = s.stamp.changed(s.objects_dir + "/pack");
    // Only a definite "unchanged" skips the source; a status that could not be taken counts as a
    // change.
    if (changed && !*changed) continue;
    s.refresh();
    s.next_rescan = now_() + s.cooldown;
  }
}

void ExternalBlobReader::refresh_all() {
  for (Source& s : sources_) {
    s.refresh();
    s.next_rescan = now_() + s.cooldown;
  }
}

bool ExternalBlobReader::objects_lost() const {
  for (const Source& s : sources_) {
    if (s.reader.objects_lost()) return true;
  }
  return false;
}

bool ExternalBlobReader::take_objects_lost() {
  bool lost = false;
  // The call stands left of `||` so that it runs for every source; the other way round, the first
  // loss would leave later sources' flags set.
  for (Source& s : sources_) lost = s.reader.take_objects_lost() || lost;
  return lost;
}

bool ExternalBlobReader::let_go_damaged(const git::ObjectId& id, std::string why,
                                        PackDataCache& cache) {
  for (Source& s : sources_) {
    if (s.reader.locate(id)) return s.reader.let_go_as_damaged(id, std::move(why), cache);
  }
  return false;
}

bool ExternalBlobReader::in_packs(const git::ObjectId& id) const {
  for (const Source& s : sources_) {
    if (s.reader.locate(id)) return true;
  }
  return false;
}

bool ExternalBlobReader::contains(const git::ObjectId& id) {
  if (in_packs(id)) return true;
  for (const Source& s : sources_) {
    if (loose_object_exists(s.objects_dir, id)) return true;
  }
  // Only the packs are searched again, since a refresh does not affect how loose objects are
  // found.
  return rescan_due_sources() && in_packs(id);
}

std::vector<bool> ExternalBlobReader::contains_each(std::span<const git::ObjectId> ids) {
  std::vector<bool> found(ids.size(), false);
  // Indexes into `ids`, not the ids themselves, so that each answer lands in its caller's
  // position.
  std::vector<size_t> missing;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (in_packs(ids[i])) {
      found[i] = true;
    } else {
      missing.push_back(i);
    }
  }
  for (const Source& s : sources_) {
    if (missing.empty()) break;
    // Many ids: one listing of the directory instead of one status call each.
    std::optional<std::unordered_set<git::ObjectId>> listed;
    // Decided afresh for each source as `missing` shrinks: of 1500 ids, if the first source holds
    // 600 loose, the 900 left are checked one by one in the second.
    if (missing.size() >= kLooseListingThreshold) listed = loose_object_ids(s.objects_dir);
    std::erase_if(missing, [&](size_t i) {
      found[i] = listed ? listed->contains(ids[i]) : loose_object_exists(s.objects_dir, ids[i]);
      return found[i];
    });
  }
  if (!missing.empty() && rescan_due_sources()) {
    for (size_t i : missing) found[i] = in_packs(ids[i]);
  }
  return found;
}

std::optional<git::ObjectKind> ExternalBlobReader::find_in_packs(const git::ObjectId& id,
                                                                 std::string& out,
                                                                 PackDataCache& cache,
                                                                 std::optional<Error>& failure) {
  for (Source& s : sources_) {
    auto found = s.reader.find_object(id, out, cache);
    if (!found) {
      // The search goes on after a failure, since a later source may still hold the object.
      if (!failure) failure = std::move(found).error();
      continue;
    }
    if (*found) return *found;
  }
  return std::nullopt;
}

Result<std::optional<git::ObjectKind>> ExternalBlobReader::read_object(const git::ObjectId& id,
                                                                       std::string& out,
                                                                       PackDataCache& cache) {
  std::optional<Error> failure;
  if (auto kind = find_in_packs(id, out, cache, failure)) return kind;
  for (const Source& s : sources_) {
    if (loose_object_exists(s.objects_dir, id)) {
      // A file that vanished since the check reads as not found.
      return read_loose_object(s.objects_dir, id, out, inflater_);
    }
  }
  // A failure from the first pass is returned without a rescan, so `failure` is empty when the
  // second pass starts.
  if (failure) return Err(std::move(*failure));
  if (rescan_due_sources()) {
    if (auto kind = find_in_packs(id, out, cache, failure)) return kind;
    if (failure) return Err(std::move(*failure));
  }
  return std::nullopt;
}

}  // namespace vorlan::storage
