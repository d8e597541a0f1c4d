/*
 * Maps each lane to fixed text, used alone as its label and behind a common prefix as its worker's
 * thread name.
 */
#include "src/engine/lane.h"

#include <string>

namespace vorlan::engine {

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::kScan:
      return "scan";
    case Lane::kShadowRepack:
      return "shadow_repack";
    case Lane::kBlobRepack:
      return "blob_repack";
  }
  return "scan";
}

std::string worker_thread_name(Lane lane) { return "jor-snapshot-" + std::string(lane_name(lane)); }

}  // namespace vorlan::engine
