// vorlan-bench pack-read PACKDIR [--dump]: reads every object of every pack in PACKDIR through
// PackReader, in object id order. Prints one line: objects, bytes, seconds; with --dump, first one
// line per object, "<id> <type> <size>" sorted by id (the format of git cat-file --batch-check).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/storage/pack_reader.h"

namespace vorlan::bench {

int run_pack_read(int argc, char** argv) {
  bool dump = argc == 2 && std::string_view(argv[1]) == "--dump";
  if (argc != 1 && !dump) {
    std::fputs("usage: vorlan-bench pack-read PACKDIR [--dump]\n", stderr);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  storage::PackReader reader(argv[0]);
  reader.refresh();
  std::vector<git::ObjectId> ids;
  for (size_t s = 0; s < reader.slot_count(); ++s) {
    const auto& idx = reader.slot(s).index();
    for (uint32_t pos = 0; pos < idx.count(); ++pos) ids.push_back(idx.id_at(pos));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  storage::PackDataCache cache;
  std::string out;
  uint64_t bytes = 0;
  for (const auto& id : ids) {
    auto kind = reader.find_object(id, out, cache);
    if (!kind || !*kind) {
      std::fprintf(stderr, "pack-read: %s: %s\n", id.hex().c_str(),
                   kind ? "not found" : kind.error().message().c_str());
      return 1;
    }
    bytes += out.size();
    if (dump) {
      std::printf("%s %.*s %zu\n", id.hex().c_str(),
                  static_cast<int>(git::kind_name(**kind).size()), git::kind_name(**kind).data(),
                  out.size());
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(dump ? stderr : stdout, "objects=%zu bytes=%llu seconds=%.3f\n", ids.size(),
               static_cast<unsigned long long>(bytes), secs);
  return 0;
}

}  // namespace vorlan::bench
