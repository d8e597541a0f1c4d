#include "src/engine/ingestion_plan.h"

namespace vorlan::engine {

uint64_t IngestionPlan::count(IngestAction::Kind kind) const {
  return counts_[static_cast<size_t>(kind)];
}

}  // namespace vorlan::engine
