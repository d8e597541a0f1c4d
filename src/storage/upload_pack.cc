#include "src/storage/upload_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/base/in_its_place.h"
#include "src/base/io.h"
#include "src/base/io_error.h"
#include "src/base/test_pause.h"
#include "src/base/utf8.h"
#include "src/git/crc32.h"
#include "src/git/sha1.h"
#include "src/storage/pack_writer.h"

namespace vorlan::storage {
namespace {

using base::PackBuildError;
using base::PackError;

constexpr size_t kReadBlock = 64 * 1024;
// Entries up to this size are read into memory once; longer ones are read twice (checked, then
// copied) rather than held whole.
constexpr uint64_t kWholeEntryRead = 64 * 1024 * 1024;

PackBuildError io_error(base::IoError e) {
  return PackBuildError{.kind = PackBuildError::Kind::kIo,
                        .source = base::share_cause(std::move(e))};
}

PackBuildError io_text(std::string text) {
  return io_error(base::IoError::custom(base::IoErrorKind::kInvalidInput, std::move(text)));
}

// The last component of `path`, trailing slashes ignored; empty when there is no normal name.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The name without its last extension; a name whose only "." is its first byte is all stem.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

PackBuildError lookup_error(std::string text, base::CausePtr cause = nullptr) {
  return PackBuildError{.kind = PackBuildError::Kind::kObjectLookup,
                        .source = base::make_cause(std::move(text), std::move(cause))};
}

PackBuildError writer_error(const Error& e) {
  return PackBuildError{.kind = PackBuildError::Kind::kWriter, .text = e.message()};
}

// The CRC-32 of the bytes `reader` yields (a copy of the caller's reader is read, so the
// caller's stays at the entry's start).
Result<uint32_t> entry_crc(RawEntryReader reader) {
  std::vector<uint8_t> chunk(kReadBlock);
  uint32_t crc = 0;
  for (;;) {
    const size_t n = VORLAN_TRY(reader.read(chunk));
    if (n == 0) return crc;
    crc = git::crc32_update(crc, chunk.data(), n);
  }
}

// Copies `id` from the first pack of `packs` that lists it, when it is stored there whole as a
// blob and its bytes have the CRC-32 the index records. False when no such copy was made; the
// writer is touched only by a copy that was checked.
Result<bool> try_raw_copy(PackReader& packs, const git::ObjectId& id, PackWriter& writer,
                          std::vector<uint8_t>& entry) {
  const std::optional<PackReader::Location> at = packs.locate(id);
  if (!at) return false;
  auto file = packs.open_slot_file(at->slot);
  if (!file) return false;
  PackSlot& slot = packs.slot(at->slot);
  auto raw = slot.raw_entry_reader(*file, at->pos);
  if (!raw || !raw->crc()) return false;  // without a recorded CRC-32 the bytes can't be checked
  const uint64_t length = raw->remaining();
  const uint64_t entry_start = raw->start();
  if (length <= kWholeEntryRead) {
    // Read once, header and all, then checked and written from memory: one read per entry. The
    // buffer only grows, so it is not cleared for every entry.
    if (entry.size() < length) entry.resize(length);
    const std::span<uint8_t> bytes(entry.data(), length);
    for (size_t filled = 0; filled < length;) {
      auto n = raw->read(bytes.subspan(filled));
      if (!n || *n == 0) return false;
      filled += *n;
    }
    auto header = PackSlot::decode_entry_header(bytes, entry_start);
    if (!header || header->type != git::EntryType::kBlob) return false;
    auto copied = writer.copy_entry_from_slice(id, bytes, raw->crc());
    if (copied) return true;
    const auto* mismatch = copied.error().get<PackError>();
    if (mismatch && mismatch->kind == PackError::Kind::kCrc32Mismatch) return false;
    return Err(std::move(copied).error());
  }
  auto header = slot.read_entry_header(**file, at->pos);
  if (!header || header->type != git::EntryType::kBlob) return false;
  auto crc = entry_crc(*raw);
  if (!crc || *crc != *raw->crc()) return false;
  VORLAN_TRY(writer.copy_entry_from_reader(id, *raw, raw->remaining(), raw->crc()));
  return true;
}

// What a pack gave for `id` but does not hash to it: an entry whose zlib stream inflates to other
// bytes of the same size, or whose header names another type. The pack is damaged, and is let
// go as one (its files removed where they are the program's own), so that `id` counts as absent
// for the judgement of the history that follows, and for every later read: the upload never
// sends it, and nothing built after that judgement names it.
PackBuildError damaged_object(std::string where, const git::ObjectId& id,
                              const git::ObjectId& hashed) {
  return lookup_error(fmt::format("object {} read from {} hashes to {}: its pack is damaged",
                                  id.hex(), where, hashed.hex()));
}

// Stores one object of the set in `writer`, from wherever it is found. False when the object
// is left out: outside the shadow repository only blobs are ours to upload; a commit there is a
// submodule's, whose trees the backend would never receive. Every object written is hashed as
// it is written; one whose bytes do not hash to `id` fails the build (see damaged_object), and
// the writer, which holds it, is never finished.
Result<bool, PackBuildError> write_one(ShadowRepo& repo, const git::ObjectId& id,
                                       PackWriter& writer, std::string& buffer,
                                       std::vector<uint8_t>& entry, PackDataCache& cache) {
  auto write_stored = [&](bool loaded_only) -> Result<bool, PackBuildError> {
    auto stored = loaded_only ? repo.objects().find_loaded(id) : repo.objects().find(id);
    if (!stored) {
      return Err(lookup_error("failed to look up object " + id.hex() + " in the shadow repository",
                              base::share_cause(std::move(stored).error())));
    }
    if (!*stored) return false;
    auto written = writer.write_object_from_slice((*stored)->kind, (*stored)->bytes);
    if (!written) return Err(writer_error(written.error()));
    // The shadow repository hashes what it reads from disk (ShadowObjects::find), and lets a
    // damaged pack go there; this only keeps a wrong object out of the pack.
    if (*written != id) return Err(damaged_object("the shadow repository", id, *written));
    return true;
  };
  // The shadow repository's loaded objects first; a blob stored whole outside is copied before
  // the shadow repository looks at its disk again (most objects of a first upload are blobs of
  // the blob store: a miss here costs a loose-file probe and a directory status each).
  if (VORLAN_TRY(write_stored(/*loaded_only=*/true))) return true;

  const ShadowRepo::ExternalBorrow outside = repo.borrow_external();
  bool looked_again = false;
  // Each turn but the last lets go of a damaged pack: another copy is looked for first, as git
  // does (a start-up pass may have written the same version again into a whole pack). A miss is
  // looked for once more after a fresh look at every object directory (ShadowRepo::look_again,
  // with the borrow above): another program on this codebase may have added the pack that holds
  // it since this one last listed them.
  for (;;) {
    for (size_t i = 0; i < outside->source_count(); ++i) {
      auto copied = try_raw_copy(outside->source_packs(i), id, writer, entry);
      if (!copied) return Err(writer_error(copied.error()));
      if (*copied) return true;
    }
    if (VORLAN_TRY(write_stored(/*loaded_only=*/false))) return true;

    auto kind = outside->read_object(id, buffer, cache);
    if (!kind) {
      return Err(
          lookup_error("failed to read object " + id.hex() + " from outside the shadow repository",
                       base::share_cause(std::move(kind).error())));
    }
    if (!*kind) {
      if (looked_again) return Err(lookup_error("object " + id.hex() + " not found"));
      looked_again = true;
      if (auto listed = repo.look_again(*outside); !listed) {
        return Err(
            lookup_error("failed to look up object " + id.hex() + " in the shadow repository",
                         base::share_cause(std::move(listed).error())));
      }
      continue;
    }
    // Hashed before it is written: an entry whose header was changed to another type would
    // otherwise leave a blob the trees name out of the upload, and other bytes would go up
    // under its id.
    auto hashed = git::hash_object(**kind, buffer);
    if (hashed && *hashed != id) {
      PackBuildError damaged = damaged_object("outside the shadow repository", id, *hashed);
      if (outside->let_go_damaged(id, damaged.source->message(), cache)) continue;
      return Err(std::move(damaged));
    }
    if (**kind != git::ObjectKind::kBlob) return false;
    auto written = writer.write_object_from_slice(**kind, buffer);
    if (!written) return Err(writer_error(written.error()));
    if (*written != id) {
      return Err(damaged_object("outside the shadow repository", id, *written));
    }
    return true;
  }
}

// Reads `id` from wherever it is stored, for nothing but what the read finds: a read that meets
// an entry whose bytes are wrong lets its pack go as damaged (and removes it from the program's
// own directories).
void read_to_find_damage(ShadowRepo& repo, const git::ObjectId& id, std::string& buffer,
                         PackDataCache& cache) {
  auto stored = repo.objects().find(id);
  if (stored && *stored) return;
  (void)repo.borrow_external()->read_object(id, buffer, cache);
}

}  // namespace

Result<std::optional<UploadPack>, PackBuildError> write_upload_pack(
    ShadowRepo& repo, const std::string& target_dir, std::unordered_set<git::ObjectId> ids) {
  if (ids.empty()) return std::nullopt;
  if (auto made = io::create_dir_all(target_dir); !made) {
    // Only this program makes the directory; anything else at its name (a file a person or a
    // sync client put there) fails every upload until it is removed: the error names it.
    std::optional<std::string> what = base::what_lies_at(target_dir);
    if (made.error().os_code() == EEXIST && what && *what != "a directory") {
      return Err(PackBuildError{
          .kind = PackBuildError::Kind::kIo,
          .source = base::in_its_place("unable to create " + target_dir, target_dir, *what)});
    }
    if (made.error().kind() == base::IoErrorKind::kPermissionDenied) {
      return Err(
          io_text(fmt::format("unable to create {}: {}", target_dir, made.error().message())));
    }
    return Err(io_error(std::move(made).error()));
  }
  // A directory this user may not write in (another user's, or one whose mode forbids it) fails
  // every upload alike until a person mends it: the error names it, which the pack writer's own,
  // about a temporary file inside it, would not.
  if (::access(target_dir.c_str(), W_OK | X_OK) != 0) {
    if (const base::IoError refused = base::IoError::last();
        refused.kind() == base::IoErrorKind::kPermissionDenied) {
      return Err(
          io_text(fmt::format("unable to create a file in {}: {}", target_dir, refused.message())));
    }
  }
  PackWriter writer(target_dir, std::nullopt);
  // Every id is written or the build fails, but for the rare commit found outside: the pack's
  // entry count is known now (a wrong announcement only costs a re-read at the end). The file's
  // SHA-256 is then computed as it is written, not from a second read of the finished pack.
  writer.announce_entry_count(ids.size());
  writer.stream_file_sha256();
  std::string buffer;
  std::vector<uint8_t> entry;
  PackDataCache cache;
  size_t written = 0;
  // After an object that cannot be had, the others are still read, and nothing more written: a
  // crash that damaged one pack may have damaged others, and each is found only by a read that
  // meets its damage. Found now, every pack of these objects that holds nothing sound is let go
  // before the history is judged, so that no snapshot written after that judgement names an
  // object whose only copy is damaged.
  std::optional<PackBuildError> missing;
  for (const git::ObjectId& id : ids) {
    if (missing) {
      read_to_find_damage(repo, id, buffer, cache);
      continue;
    }
    auto one = write_one(repo, id, writer, buffer, entry, cache);
    if (!one) {
      if (one.error().kind != PackBuildError::Kind::kObjectLookup)
        return Err(std::move(one).error());
      missing = std::move(one).error();
      continue;
    }
    if (*one && ++written == 1) {
      // Tests of two programs on one codebase stop a flush here, its pack a temporary file in
      // the staging directory, held, while another program opens the codebase.
      base::pause_for_tests("VORLAN_TEST_STAGING_PAUSE");
    }
  }
  if (missing) return Err(std::move(*missing));
  // The writer creates its file with the first object: nothing written, nothing to finish.
  if (written == 0) return std::nullopt;

  auto packs = std::move(writer).finish_packs();
  if (!packs) return Err(writer_error(packs.error()));
  if (packs->empty())
    return Err(io_text("PackWriter produced no pack files despite writing objects"));
  PackWriter::PackWriterOutput& out = packs->front();
  UploadPack pack{.path = std::move(out.pack_path)};
  pack.pack_id = VORLAN_TRY(extract_pack_id_from_path(pack.path));
  if (out.sha256) {
    pack.sha256 = *out.sha256;
    pack.size = out.size;
  } else {
    std::tie(pack.sha256, pack.size) = VORLAN_TRY(sha256_and_size(pack.path));
  }
  return pack;
}

Result<std::pair<git::Sha256Digest, uint64_t>, PackBuildError> sha256_and_size(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(io_error(base::IoError::last()));
  git::Sha256 digest;
  uint64_t size = 0;
  std::vector<char> block(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      base::IoError e = base::IoError::last();
      ::close(fd);
      return Err(io_error(std::move(e)));
    }
    if (n == 0) break;
    digest.update(block.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return std::pair{digest.finish(), size};
}

Result<git::ObjectId, PackBuildError> extract_pack_id_from_path(const std::string& path) {
  const std::string_view name = file_name(path);
  const std::string_view stem = file_stem(name);
  if (name.empty() || base::utf8_lossy(stem) != stem) return Err(io_text("Invalid pack filename"));
  constexpr std::string_view kPrefix = "pack-";
  if (!stem.starts_with(kPrefix)) return Err(io_text("Pack filename missing 'pack-' prefix"));
  const std::string_view hex = stem.substr(kPrefix.size());
  if (auto id = git::ObjectId::from_hex(hex)) return *id;
  return Err(PackBuildError{
      .kind = PackBuildError::Kind::kInvalidPackId,
      .source = base::make_cause(git::ObjectId::hex_problem(hex), nullptr, "FromHexError")});
}

}  // namespace vorlan::storage
