#include "src/storage/known_packs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/dir_names.h"
#include "src/base/posix_io.h"
#include "src/base/regular_file.h"
#include "src/base/temp_file.h"
#include "src/base/thread.h"
#include "src/base/unique_fd.h"
#include "src/storage/pack_check.h"
#include "src/storage/pack_reader.h"

namespace vorlan::storage {
namespace {

// Each line of the record: a tag for the directory, a space, a pack's name without its
// extension, a newline; or the mark alone.
constexpr std::string_view kShadowTag = "shadow ";
constexpr std::string_view kBlobsTag = "blobs ";
constexpr std::string_view kCheckLine = "check";
// Some 60 bytes a pack: room for a quarter of a million packs.
constexpr uint64_t kMaxRecordBytes = 16u << 20;

// What a listing of a pack directory found: the packs with both files, and whether any file of a
// pack (either extension) is there at all.
struct Listing {
  std::unordered_set<std::string> whole;
  bool any = false;
};

// Lists `pack_dir`; an empty listing when the directory is gone, nothing when it cannot be listed.
std::optional<Listing> list_packs(const std::string& pack_dir) {
  std::unordered_map<std::string, uint8_t> seen;  // bit 1: ".idx", bit 2: ".pack"
  Listing listing;
  const bool listed = base::for_each_dir_name(pack_dir.c_str(), [&](std::string_view name) {
    if (name.starts_with(".")) return;
    if (name.size() > 4 && name.ends_with(".idx")) {
      seen[std::string(name.substr(0, name.size() - 4))] |= 1;
    } else if (name.size() > 5 && name.ends_with(".pack")) {
      seen[std::string(name.substr(0, name.size() - 5))] |= 2;
    }
  });
  if (!listed && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  listing.any = !seen.empty();
  for (auto& [name, bits] : seen) {
    if (bits == 3) listing.whole.insert(name);
  }
  return listing;
}

// Whether the pack `name` of `pack_dir`, whose two files were listed, is there whole: its files
// agree, or cannot be read for a reason other than absence (which says nothing of a loss).
bool pack_is_there(const std::string& pack_dir, const std::string& name) {
  const std::string stem = pack_dir + "/" + name;
  auto checked = check_pack_files(stem + ".idx", stem + ".pack");
  if (checked) return true;
  if (pack_is_damaged(checked.error())) return false;
  struct stat st;
  for (const char* ext : {".idx", ".pack"}) {
    if (::stat((stem + ext).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return false;
    }
  }
  return true;
}

// The sizes of a pack's index and data files, as the record keeps them.
struct PackSizes {
  uint64_t index = 0, data = 0;
  bool operator==(const PackSizes&) const = default;
};

std::optional<PackSizes> sizes_of(const std::string& pack_dir, std::string_view name) {
  struct stat index_st, data_st;
  const std::string stem = pack_dir + "/" + std::string(name);
  if (::stat((stem + ".idx").c_str(), &index_st) != 0 ||
      ::stat((stem + ".pack").c_str(), &data_st) != 0) {
    return std::nullopt;
  }
  return PackSizes{.index = uint64_t(index_st.st_size), .data = uint64_t(data_st.st_size)};
}

// The sizes of a line, "<index size> <data size>"; nothing when it is not in that form.
std::optional<PackSizes> parse_sizes(std::string_view numbers) {
  const size_t gap = numbers.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  PackSizes sizes;
  const char* end = numbers.data() + numbers.size();
  const auto a = std::from_chars(numbers.data(), numbers.data() + gap, sizes.index);
  const auto b = std::from_chars(numbers.data() + gap + 1, end, sizes.data);
  if (a.ec != std::errc() || b.ec != std::errc() || b.ptr != end) return std::nullopt;
  return sizes;
}

// Appends the record's line of pack `name`: the tag, the name and, when they can be taken, the
// sizes of its two files.
void append_line(std::string& text, std::string_view tag, const std::string& pack_dir,
                 const std::string& name) {
  text.append(tag).append(name);
  if (auto sizes = sizes_of(pack_dir, name)) {
    text.append(fmt::format(" {} {}", sizes->index, sizes->data));
  }
  text.push_back('\n');
}

// pack_is_there() of each of `names` (in the set's order). Opening and checking some thousands of
// packs one after the other would cost the open several hundred milliseconds: from
// kPacksPerCheckThread packs on, they are shared among up to kMaxCheckThreads threads, the caller
// doing the share of any thread that cannot be started.
constexpr size_t kPacksPerCheckThread = 256;
constexpr size_t kMaxCheckThreads = 8;

std::vector<bool> packs_there(const std::string& pack_dir,
                              const std::unordered_set<std::string>& names) {
  const std::vector<const std::string*> list = [&] {
    std::vector<const std::string*> v;
    v.reserve(names.size());
    for (const std::string& name : names) v.push_back(&name);
    return v;
  }();
  std::vector<char> ok(list.size(), 0);
  const size_t threads =
      std::clamp<size_t>(list.size() / kPacksPerCheckThread, 1, kMaxCheckThreads);
  const size_t share = (list.size() + threads - 1) / threads;
  auto check = [&](size_t t) {
    for (size_t i = t * share; i < std::min(list.size(), (t + 1) * share); ++i) {
      ok[i] = pack_is_there(pack_dir, *list[i]) ? 1 : 0;
    }
  };
  {
    base::ScopedThreads helpers;
    std::vector<size_t> own = {0};
    for (size_t t = 1; t < threads; ++t) {
      if (!helpers.try_spawn("jor-pack-check", [&check, t] { check(t); })) own.push_back(t);
    }
    for (size_t t : own) check(t);
    helpers.join();
  }
  return std::vector<bool>(ok.begin(), ok.end());
}

// Calls `visit(name)` for each pack `reader` has: loaded, found but unreadable (it is there,
// and may hold what the history needs), or found damaged and still lying there (its files could
// not be removed yet). A damaged pack is named with the sizes its files have: a history judged
// since it was found needs nothing of it. Its objects were counted lost when it was found, before
// any line names it.
template <typename Visit>
void for_each_reader_pack(const PackReader* reader, Visit&& visit) {
  if (reader == nullptr) return;
  for (size_t i = 0; i < reader->slot_count(); ++i) visit(reader->name(i));
  reader->for_each_damaged([&](const std::string& name) { visit(name); });
  for (const PackReader::UnreadablePack& pack : reader->unreadable()) {
    const std::string_view path = pack.path;
    if (!path.ends_with(".idx")) continue;
    const size_t slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    visit(std::string(file.substr(0, file.size() - 4)));
  }
}

}  // namespace

KnownPacks::KnownPacks(std::string shadow_dir, std::string blob_objects_dir)
    : record_path_(shadow_dir + "/" + std::string(kKnownPacksFile)),
      shadow_dir_(std::move(shadow_dir)),
      dirs_{Dir{.tag = std::string(kShadowTag), .pack_dir = shadow_dir_ + "/objects/pack"},
            Dir{.tag = std::string(kBlobsTag), .pack_dir = blob_objects_dir + "/pack"}} {}

KnownPacks KnownPacks::open(std::string shadow_dir, std::string blob_objects_dir) {
  KnownPacks known(std::move(shadow_dir), std::move(blob_objects_dir));
  // Whether the record can be read whole; a record that tells nothing is a loss where packs are.
  bool readable = false;
  // The sizes the record keeps of each pack, where it keeps them.
  std::unordered_map<std::string, PackSizes> recorded[2];
  if (auto file = base::RegularFile::open(known.record_path_, O_NOFOLLOW)) {
    auto text = file->read_to_end(kMaxRecordBytes, "the known-packs record is too large");
    // Empty, it may have been emptied: a record the program writes names at least one pack.
    readable = text.has_value() && !text->empty();
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (readable && !rest.empty()) {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        readable = false;  // cut short
        break;
      }
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (line == kCheckLine) {
        known.marked_ = true;
        continue;
      }
      Dir* dir = nullptr;
      for (Dir& d : known.dirs_) {
        if (line.starts_with(d.tag) && line.size() > d.tag.size()) dir = &d;
      }
      if (dir == nullptr) {
        readable = false;
        break;
      }
      // "<name>", or "<name> <index size> <data size>".
      std::string_view rest_of_line = line.substr(dir->tag.size());
      const size_t space = rest_of_line.find(' ');
      const std::string name(rest_of_line.substr(0, space));
      if (space != std::string_view::npos) {
        const std::optional<PackSizes> sizes = parse_sizes(rest_of_line.substr(space + 1));
        if (!sizes) {
          readable = false;
          break;
        }
        recorded[dir - known.dirs_].emplace(name, *sizes);
      }
      dir->named.emplace(name);
    }
  }
  bool any_pack = false;
  std::unordered_set<std::string> there[2];
  for (size_t d = 0; d < 2; ++d) {
    Dir& dir = known.dirs_[d];
    auto listing = list_packs(dir.pack_dir);
    if (!listing) {
      // Unlistable: nothing is known of what is there, and nothing is judged from it.
      there[d] = dir.named;
      continue;
    }
    any_pack = any_pack || listing->any;
    for (const std::string& name : dir.named) {
      if (!listing->whole.contains(name)) known.loss_found_ = true;
    }
    // A pack whose two files have the sizes the record keeps is as the program wrote and checked
    // it: a file cut short or emptied has another size. Any other pack is checked whole.
    std::unordered_set<std::string> unsized;
    for (const std::string& name : listing->whole) {
      auto kept = recorded[d].find(name);
      const std::optional<PackSizes> sizes =
          kept == recorded[d].end() ? std::nullopt : sizes_of(dir.pack_dir, name);
      if (!sizes) {
        unsized.insert(name);  // also a status that cannot be taken: the check tells why
      } else if (*sizes == kept->second) {
        there[d].insert(name);
      } else {
        known.loss_found_ = true;
        known.resized_ = true;
      }
    }
    const std::vector<bool> ok = packs_there(dir.pack_dir, unsized);
    size_t i = 0;
    for (const std::string& name : unsized) {
      if (ok[i++]) {
        there[d].insert(name);
        // Named without sizes (an older record): written anew with them, so that the next open
        // need not check the pack whole again.
        if (dir.named.contains(name)) known.rewrite_due_ = true;
      } else {
        known.loss_found_ = true;
      }
    }
  }
  if (known.marked_ || (!readable && any_pack)) known.loss_found_ = true;
  if (!readable) {
    // Whatever it said is lost; it is written whole, from what is there, before anything else.
    for (size_t d = 0; d < 2; ++d) known.dirs_[d].named = std::move(there[d]);
    known.marked_ = false;
    known.rewrite_due_ = true;
  }
  return known;
}

void KnownPacks::note_packs(const Readers& readers) {
  std::string lines;
  for (size_t d = 0; d < 2; ++d) {
    Dir& dir = dirs_[d];
    // A merged pack is let go of once the readers no longer list it; until then it is not named
    // again.
    std::unordered_set<std::string> still_listed;
    for_each_reader_pack(readers[d], [&](const std::string& name) {
      if (dir.merged.contains(name)) {
        still_listed.insert(name);
      } else if (!dir.named.contains(name)) {
        append_line(lines, dir.tag, dir.pack_dir, name);
      }
    });
    if (readers[d] != nullptr) dir.merged = std::move(still_listed);
  }
  if (lines.empty() && !rewrite_due_) return;
  // Named in memory first: a rewrite then writes them too.
  for (size_t d = 0; d < 2; ++d) {
    for_each_reader_pack(readers[d], [&](const std::string& name) {
      if (!dirs_[d].merged.contains(name)) dirs_[d].named.insert(name);
    });
  }
  if (rewrite_due_ || !append(lines)) {
    if (rewrite_due_) (void)rewrite();
  }
}

void KnownPacks::mark_due() {
  if (marked_) return;
  marked_ = true;
  if (!rewrite_due_ && append(std::string(kCheckLine) + "\n")) return;
  // The rewrite writes the mark; until one succeeds, the next writes try it again.
  if (!rewrite()) rewrite_due_ = true;
}

void KnownPacks::settle(const Readers& readers, bool judged) {
  note_packs(readers);
  if (!judged) {
    mark_due();
    return;
  }
  // A directory a reader could not list tells nothing of what is gone from it.
  for (const PackReader* reader : readers) {
    if (reader == nullptr) continue;
    for (const PackReader::UnreadablePack& pack : reader->unreadable()) {
      if (!pack.path.ends_with(".idx")) return;
    }
  }
  // Every pack the readers have is named now: the record names a pack gone exactly when it
  // names more than they have.
  bool gone = marked_ || rewrite_due_ || resized_;
  for (size_t d = 0; d < 2 && !gone; ++d) {
    size_t had = 0;
    for_each_reader_pack(readers[d], [&](const std::string& name) {
      if (!dirs_[d].merged.contains(name)) ++had;
    });
    gone = dirs_[d].named.size() != had;
  }
  if (!gone) return;
  std::unordered_set<std::string> have[2];
  for (size_t d = 0; d < 2; ++d) {
    for_each_reader_pack(readers[d], [&](const std::string& name) {
      if (!dirs_[d].merged.contains(name)) have[d].insert(name);
    });
  }
  const bool was_marked = std::exchange(marked_, false);
  std::unordered_set<std::string> named[2];
  for (size_t d = 0; d < 2; ++d) named[d] = std::exchange(dirs_[d].named, std::move(have[d]));
  if (rewrite()) {
    resized_ = false;
    return;
  }
  // Not written: the record still says what it said.
  marked_ = was_marked;
  for (size_t d = 0; d < 2; ++d) dirs_[d].named.merge(named[d]);
}

void KnownPacks::note_merge(const Readers& readers, size_t dir, std::span<const std::string> merged,
                            bool judged) {
  // While a loss waits to be judged, what the record names stays until that judgement writes it
  // anew: the merged packs only add a line.
  const bool drop = judged && !marked_;
  bool dropped = false;
  if (drop) {
    for (const std::string& name : merged) {
      dirs_[dir].merged.insert(name);
      dropped = dirs_[dir].named.erase(name) > 0 || dropped;
    }
  }
  note_packs(readers);
  if (!judged) {
    mark_due();
    return;
  }
  // Until a rewrite succeeds, the next write tries it again.
  if (dropped && !rewrite()) rewrite_due_ = true;
}

bool KnownPacks::append(std::string_view lines) {
  // A record gone from under a running program would name only what is appended from now on:
  // it is written whole instead.
  base::UniqueFd fd(::open(record_path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) rewrite_due_ = true;
    return false;
  }
  return base::write_all(fd.get(), lines).has_value();
}

bool KnownPacks::rewrite() {
  std::string text;
  if (marked_) text.append(kCheckLine).push_back('\n');
  for (const Dir& dir : dirs_) {
    for (const std::string& name : dir.named) append_line(text, dir.tag, dir.pack_dir, name);
  }
  auto temp = base::TempFile::create(shadow_dir_);
  if (!temp || !base::write_all(temp->fd(), text) || !std::move(*temp).persist(record_path_)) {
    return false;
  }
  rewrite_due_ = false;
  return true;
}

void write_known_packs(const std::string& shadow_dir, const std::string& blob_objects_dir) {
  PackReader shadow(shadow_dir + "/objects/pack");
  PackReader blobs(blob_objects_dir + "/pack");
  shadow.refresh();
  blobs.refresh();
  KnownPacks known = KnownPacks::open(shadow_dir, blob_objects_dir);
  known.settle({&shadow, &blobs}, /*judged=*/true);
}

bool known_packs_gone(const std::string& shadow_dir, const std::string& blob_objects_dir) {
  return KnownPacks::open(shadow_dir, blob_objects_dir).loss_found();
}

}  // namespace vorlan::storage
