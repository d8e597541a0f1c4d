/*
 * Turns a message spec into commit text, stamps default options with the present time and names
 * tree strategies.
 */
#include "src/engine/snapshot_types.h"

namespace vorlan::engine {

std::string CommitMessageSpec::render(const CommitContext& context) const {
  if (const auto* fn = std::get_if<Shared>(&v_)) return (**fn)(context);
  return std::get<std::string>(v_);
}

SnapshotOptions SnapshotOptions::defaults() {
  SnapshotOptions options;
  options.requested_at = std::chrono::steady_clock::now();
  return options;
}

std::string_view tree_strategy_name(TreeStrategy strategy) {
  switch (strategy) {
    case TreeStrategy::kReused:
      return "reused";
    case TreeStrategy::kIncremental:
      return "incremental";
    case TreeStrategy::kFull:
      return "full";
  }
  // Reached only by a value outside the enumerators, which the enum's uint8_t can still hold.
  return "full";
}

}  // namespace vorlan::engine
