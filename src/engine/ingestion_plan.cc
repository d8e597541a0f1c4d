#include "src/engine/ingestion_plan.h"

namespace vorlan::engine {

uint64_t IngestionPlan::count(IngestAction::Kind kind) const {
  uint64_t n = 0;
  for (const auto& [path, action] : actions_) n += action.kind == kind;
  return n;
}

}  // namespace vorlan::engine
