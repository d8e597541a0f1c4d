#include "src/storage/known_packs.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "src/base/dir_names.h"
#include "src/base/posix_io.h"
#include "src/base/regular_file.h"
#include "src/base/temp_file.h"

namespace vorlan::storage {
namespace {

// Each line of the record: a tag for the directory, a space, a pack's name without its
// extension, a newline.
constexpr std::string_view kShadowTag = "shadow ";
constexpr std::string_view kBlobsTag = "blobs ";
// Some 60 bytes a pack: room for a quarter of a million packs.
constexpr uint64_t kMaxRecordBytes = 16u << 20;

std::string pack_dir_of(const std::string& objects_dir) { return objects_dir + "/pack"; }

// The packs of `pack_dir` whose index is there, by name without ".idx"; an empty set when the
// directory is gone, nothing when it cannot be listed.
std::optional<std::unordered_set<std::string>> packs_in(const std::string& pack_dir) {
  std::unordered_set<std::string> names;
  const bool listed = base::for_each_dir_name(pack_dir.c_str(), [&](std::string_view name) {
    if (name.size() > 4 && name.ends_with(".idx") && !name.starts_with(".")) {
      names.emplace(name.substr(0, name.size() - 4));
    }
  });
  if (!listed && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  return names;
}

std::string record_path(const std::string& shadow_dir) {
  return shadow_dir + "/" + std::string(kKnownPacksFile);
}

}  // namespace

void write_known_packs(const std::string& shadow_dir, const std::string& blob_objects_dir) {
  const auto shadow = packs_in(pack_dir_of(shadow_dir + "/objects"));
  const auto blobs = packs_in(pack_dir_of(blob_objects_dir));
  if (!shadow || !blobs) return;
  std::string text;
  text.reserve((shadow->size() + blobs->size()) * 56);
  for (const auto& [tag, names] :
       {std::pair{kShadowTag, &*shadow}, std::pair{kBlobsTag, &*blobs}}) {
    for (const std::string& name : *names) {
      text.append(tag).append(name).push_back('\n');
    }
  }
  auto temp = base::TempFile::create(shadow_dir);
  if (!temp) return;
  if (!base::write_all(temp->fd(), text)) return;
  (void)std::move(*temp).persist(record_path(shadow_dir));
}

bool known_packs_gone(const std::string& shadow_dir, const std::string& blob_objects_dir) {
  auto file = base::RegularFile::open(record_path(shadow_dir), O_NOFOLLOW);
  if (!file) return false;
  auto text = file->read_to_end(kMaxRecordBytes, "the known-packs record is too large");
  if (!text) return false;
  std::optional<std::unordered_set<std::string>> shadow, blobs;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // cut short: tells nothing
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const bool in_shadow = line.starts_with(kShadowTag);
    if (!in_shadow && !line.starts_with(kBlobsTag)) return false;
    const std::string name(line.substr((in_shadow ? kShadowTag : kBlobsTag).size()));
    auto& listed = in_shadow ? shadow : blobs;
    if (!listed) {
      listed = packs_in(pack_dir_of(in_shadow ? shadow_dir + "/objects" : blob_objects_dir));
      if (!listed) return false;
    }
    if (!listed->contains(name)) return true;
  }
  return false;
}

}  // namespace vorlan::storage
