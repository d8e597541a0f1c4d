// Git's delta format: a delta names the size of its base and of its result, then a sequence of
// instructions that copy ranges of the base or insert literal bytes. apply_delta rebuilds the
// result and refuses any delta that does not fit its base or writes past the result size it
// declares. Nothing is allocated from a declared size alone: the result grows with the bytes
// actually produced.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/cause.h"
#include "src/base/result.h"

namespace vorlan::git {

struct DeltaSizes {
  uint64_t base_size = 0;
  uint64_t result_size = 0;
  size_t header_len = 0;  // bytes taken by the two sizes
};

// Reads the two sizes at the start of `delta`.
Result<DeltaSizes, base::CausePtr> delta_sizes(std::string_view delta);

// Applies `delta` to `base`, replacing the contents of `out` with the result. Failures are
// FormatErrors; `out` is then unspecified.
Result<void, base::CausePtr> apply_delta(std::string_view base, std::string_view delta,
                                         std::string& out);

}  // namespace vorlan::git
