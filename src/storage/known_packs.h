// The known-packs record: a small file, "known-packs" in the shadow repository's directory, that
// names every pack of the repository's own pack directory and of its working tree's blob store
// that the history may need, kept true while the program runs. A cleaner that deletes packs while
// the program is stopped (or while it idles, before a kill) leaves no trace in what is still
// there: at the next open, a pack the record names that is no longer there whole says that
// objects the history names may be gone with it, and the history is then judged whole before
// anything builds on it.
//
// One line per pack: "shadow <name> <index size> <data size>", or "blobs ..." for the blob store,
// the name without its extension, the sizes of its two files when the line was written (a line
// without them, as an older record has it, is read too). A pack new in either directory gets its
// line appended (one write) as soon as the engine's readers have it: before a snapshot's
// reference names its objects, and after each pass. Lines of packs gone are dropped only by a
// rewrite (a temporary file renamed over the record) once the history is known whole; the packs a
// repack of this program merged are dropped so before it deletes them, the merged pack named. A
// loss found and not judged yet appends the line "check": the lost packs stay named and the mark
// stays until a judged history writes the record anew, so that a close, a kill or a power loss in
// between does not forget it.
//
// A pack counts as there only when both its files are and they agree (pack_check.h): at the open,
// a named pack whose files have the sizes its line keeps is as the program wrote it (a file cut
// short or emptied has another size), and every other pack is checked whole, on several threads.
// One that cannot be read for another reason (a permission) is there, for nothing says it is gone.
// A damaged pack that lies there is named too, with the sizes its files have: the loss it was
// found as is marked first. Once the history was judged without it, the engine removes its files
// (PackReader::remove_damaged) before the record is written anew without it, so that no later
// open finds it damaged again; one whose files could not be removed stays named as it lies.
// A record that is missing, empty, cut short, too large or not in its format, where either
// directory holds a pack, is a loss to judge once too. The record is a hint that errs on the side
// of a judgement: a pack merged by another program's repack reads as gone, which costs one whole
// check of the history. Nothing is synced; a line torn by a power loss reads as a record that tells
// nothing.
//
// KnownPacks: one owner, the codebase's engine thread. The free functions: any thread. Other
// processes may add and remove packs at any time.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorlan::storage {

inline constexpr std::string_view kKnownPacksFile = "known-packs";

class PackReader;

class KnownPacks {
 public:
  // The engine's readers of the two pack directories, in the order shadow, blob store; a null
  // one has nothing loaded.
  using Readers = std::array<const PackReader*, 2>;

  // Reads the record of `shadow_dir` and judges what it names against both pack directories
  // (the repository's "objects/pack" and `blob_objects_dir`'s "pack"), listing each once and
  // checking each pack there; writes nothing.
  static KnownPacks open(std::string shadow_dir, std::string blob_objects_dir);

  // Whether the open found a loss to judge: a named pack not there whole, a pack of either
  // directory whose files disagree, the "check" mark, or no readable record (an empty one among
  // them) beside packs.
  bool loss_found() const { return loss_found_; }

  // Appends a line for each pack that `readers` have loaded (or found unreadable) and the record
  // does not name yet: no listing, one pass over the names. Best effort, as every write here.
  void note_packs(const Readers& readers);
  // Records that a loss waits to be judged: the "check" line, once.
  void mark_due();
  // note_packs(), then: when the history is known whole (`judged`, from what the same readers
  // saw), a record that is marked or names packs the readers no longer have is written anew with
  // what they have; when it is not, the record is marked.
  void settle(const Readers& readers, bool judged);
  // A repack of this program merged the packs `merged` (names without extension) of directory
  // `dir` (0: shadow, 1: blob store, as in Readers) into a pack that `readers` now have, and is
  // about to delete them. note_packs(), then, when the history is known whole (`judged`), their
  // lines are dropped by a rewrite, and none is appended again while the readers still list
  // them, so that the record is true before, between and after the deletions without a later
  // write (a close may never come to one). Each of their objects is in the merged pack, named
  // now. When the history is not known whole, the record is marked and keeps them.
  void note_merge(const Readers& readers, size_t dir, std::span<const std::string> merged,
                  bool judged);

 private:
  struct Dir {
    std::string tag;                        // "shadow " or "blobs "
    std::string pack_dir;                   // where the packs are
    std::unordered_set<std::string> named;  // the packs the record names
    // Packs merged by a repack of this program and dropped from the record while the readers
    // may still list them: not named again.
    std::unordered_set<std::string> merged;
  };

  KnownPacks(std::string shadow_dir, std::string blob_objects_dir);
  // Appends `lines` with one write; false when that failed (`rewrite_due_` set when the record
  // is gone).
  bool append(std::string_view lines);
  // Writes the record anew: the mark when set, and what `named` holds.
  bool rewrite();

  std::string record_path_;
  std::string shadow_dir_;
  Dir dirs_[2];
  bool marked_ = false;
  // The record must be written whole before anything is appended: it was missing or unreadable.
  bool rewrite_due_ = false;
  bool loss_found_ = false;
  // A named pack's files no longer have the sizes its line keeps (cut short, or written anew):
  // the judged record is written anew with the sizes they have now.
  bool resized_ = false;
};

// Writes the record of `shadow_dir` anew with the packs whose two files are now both listed in its
// "objects/pack" and in `blob_objects_dir`'s "pack". A failure leaves the record as it was.
void write_known_packs(const std::string& shadow_dir, const std::string& blob_objects_dir);

// KnownPacks::open(...).loss_found().
bool known_packs_gone(const std::string& shadow_dir, const std::string& blob_objects_dir);

}  // namespace vorlan::storage
