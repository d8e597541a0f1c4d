// vorlan-bench known-packs SHADOW_DIR BLOB_OBJECTS_DIR: what the next start of the codebase whose
// shadow repository is SHADOW_DIR (its working tree's blob store in BLOB_OBJECTS_DIR) will find in
// its known-packs record, writing nothing: "known-packs loss=1" when it finds a loss to judge
// (the start then writes the "check" mark and judges the whole history), "loss=0" when not.
#include <cstdio>
#include <string>

#include "src/storage/known_packs.h"

namespace vorlan::bench {

int run_known_packs(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vorlan-bench known-packs SHADOW_DIR BLOB_OBJECTS_DIR\n", stderr);
    return 2;
  }
  const bool loss = storage::known_packs_gone(argv[0], argv[1]);
  std::printf("known-packs loss=%d\n", loss ? 1 : 0);
  return 0;
}

}  // namespace vorlan::bench
