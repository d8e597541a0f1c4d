// The open's check of the snapshot references. Nothing the engine writes is synced to disk, so a
// power loss can leave a reference file empty or half written, or naming a commit whose pack
// never reached the disk. Left in place, an unreadable reference fails every snapshot of the
// codebase, and one naming a missing commit becomes the next snapshot's parent: a history that
// git can never read whole. The open therefore sets each damaged one aside before the first
// snapshot: moved whole and unchanged into "broken-refs" of the shadow repository, where git reads
// no references (a garbage file below "refs" would fail `git fsck`), kept there for inspection.
// The next snapshot then starts a new history, and the next upload sends all of it.
//
// Free functions; the storage open runs them on the codebase's engine thread, before any snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/shadow_repo.h"

namespace vorlan::storage {

// The directory of the shadow repository that keeps what the open set aside.
inline constexpr std::string_view kBrokenRefsDir = "broken-refs";

// How much of a sound head's history the check judges.
enum class HistoryCheck : uint8_t {
  // The head's own commit (and, when there is a mark, the commits down to it: see below).
  kHead,
  // Each commit of its first-parent history with its root tree, down to the commit that
  // "last-registered" names (the whole history when that names none): what the next upload sends.
  // A few lookups per snapshot not uploaded yet.
  kToMark,
  // Each commit of the whole first-parent history with its root tree: after packs of the shadow
  // repository were deleted.
  kCommits,
  // Every commit, tree and blob of the whole first-parent history, and the ignore-configuration
  // blob each commit message names: after objects that the history may name were lost (the blob
  // store's among them). Each tree and blob is judged once, however many commits name it.
  kEveryObject,
};

// One file (or directory) the check found damaged.
struct SetAsideRef {
  std::string what;  // the full reference name, or "packed-refs"
  std::string why;
  // Where it now is: "<shadow_dir>/broken-refs/<what>.broken-<unix seconds>", with "-<n>" added
  // when that name is taken. Empty when the move failed, `move_error` then saying why.
  std::string moved_to;
  std::string move_error;
};

// A reference the check could not judge: its status, or the commit it names, could not be
// looked up (an unreadable pack, say). It may well be sound.
struct UncheckedRef {
  std::string name;  // the full reference name
  std::string why;   // names the file and the reason
};

// Checks "packed-refs", then the references `<ref_prefix>head` and `<ref_prefix>last-registered`,
// and sets aside each that cannot be read, is no regular file, is symbolic, or does not name a
// commit stored in the shadow repository; a damaged reference that lives in "packed-refs" takes
// the whole file aside, its sound references of the two written as loose files first. The mark
// "last-registered" goes aside too when no head remains: it marks a history that has ended, and
// would fail every upload of the next one; and when it is not on the sound head's first-parent
// history (the head went back to an older commit: a backup put back, say), for it then tells
// nothing of what the backend holds of that history. Whatever `history` asks, the head's commits
// are followed down to the mark for that; a walk that meets a commit it cannot read there leaves
// the mark alone unless `history` judges the head. Every other readable reference naming a
// commit that exists is left alone. When either of the two cannot be judged (an I/O error, a pack
// that cannot be loaded), neither is moved: the check stops there and says which in `unchecked`
// (when given). `now_secs`: the time that names the set-aside copies. `history` says how far a
// sound head's first-parent history is judged too: a head is damaged also when an object that this
// part of its history names is known to be absent (still missing after a fresh look at every
// object directory, ShadowRepo::look_again), for a history that git cannot read whole, or
// that an upload can never send, must not be built on; a lookup that fails there leaves it unjudged
// as above.
std::vector<SetAsideRef> set_aside_damaged_refs(ShadowRepo& shadow, std::string_view ref_prefix,
                                                int64_t now_secs,
                                                std::optional<UncheckedRef>* unchecked = nullptr,
                                                HistoryCheck history = HistoryCheck::kHead);

// The standard error line of one set-aside file, "vorlan: codebase <uuid>: ..." and a newline.
std::string set_aside_line(std::string_view codebase_uuid, const SetAsideRef& ref);

// Writes set_aside_line() of each to standard error, each line with one write.
void report_set_aside(std::string_view codebase_uuid, const std::vector<SetAsideRef>& refs);

// The standard error line of a reference the check could not judge, "vorlan: codebase <uuid>:
// reference <name> cannot be checked, ..." and a newline; report_unchecked() writes it.
std::string unchecked_line(std::string_view codebase_uuid, const UncheckedRef& ref);
void report_unchecked(std::string_view codebase_uuid, const UncheckedRef& ref);

// set_aside_damaged_refs() now, its lines on standard error: report_set_aside() of what went
// aside, and report_unchecked() of the reference it could not judge, which it returns.
std::optional<UncheckedRef> set_aside_and_report(ShadowRepo& shadow, std::string_view codebase_uuid,
                                                 std::string_view ref_prefix,
                                                 HistoryCheck history = HistoryCheck::kHead);

}  // namespace vorlan::storage
