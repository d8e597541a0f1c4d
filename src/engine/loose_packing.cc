#include "src/engine/loose_packing.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "src/storage/loose_object.h"
#include "src/storage/loose_reader.h"
#include "src/storage/pack_writer.h"

namespace vorlan::engine {
namespace {

std::string parent_dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

LoosePackingResult pack_loose_objects(const std::string& objects_dir,
                                      storage::ExternalBlobReader& external) {
  LoosePackingResult result;
  std::vector<storage::LooseObject> loose = storage::enumerate_loose_objects(objects_dir);
  if (loose.empty()) return result;

  const std::string pack_dir = objects_dir + "/pack";
  std::optional<storage::PackWriter> writer(std::in_place, pack_dir, std::nullopt);
  std::vector<std::string> to_remove;
  for (const storage::LooseObject& object : loose) {
    auto opened = storage::LooseReader::open(object.path);
    if (!opened) {
      const auto* corrupt = opened.error().get<base::LooseObjectError>();
      if (corrupt && corrupt->kind == base::LooseObjectError::Kind::kCorrupt) {
        ++result.skipped;
        continue;
      }
      return result;  // an unreadable store: leave every file where it is
    }
    if (!*opened) continue;  // removed meanwhile
    auto id = writer->write_object_from_reader((*opened)->kind, (*opened)->size, (*opened)->reader);
    if (!id) {
      // The pack in progress is dropped with the objects in it; they stay loose and the pack
      // starts over with the next object.
      result.skipped += to_remove.size() + 1;
      to_remove.clear();
      writer.emplace(pack_dir, std::nullopt);
      continue;
    }
    if (*id != object.oid) {
      ++result.skipped;  // packed under its true id; the file spelling another id stays
      continue;
    }
    to_remove.push_back(object.path);
  }
  if (!std::move(*writer).finish()) return result;
  for (const std::string& path : to_remove) {
    ::unlink(path.c_str());
    ::rmdir(parent_dir(path).c_str());  // succeeds once the fan-out directory is empty
  }
  result.packed = to_remove.size();
  if (!to_remove.empty()) external.expire_rescan_cooldown(objects_dir);
  return result;
}

}  // namespace vorlan::engine
