/*
 * Turns a failure streak into a wait: the first failure reads entry 0, the fifth gets
 * `backoff_max`.
 */
#include "src/engine/lane_clock.h"

namespace vorlan::engine {

LaneDuration LaneLimits::backoff_after(uint32_t failures) const {
  if (failures == 0) return LaneDuration::zero();
  if (failures <= backoff.size()) return backoff[failures - 1];
  return backoff_max;
}

}  // namespace vorlan::engine
