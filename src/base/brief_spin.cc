/*
 * Caches whether several cores are available; an unknown count means no.
 */
#include "src/base/brief_spin.h"

#include "src/base/thread.h"

namespace vorlan::base {

bool spinning_pays() {
  static const bool pays = available_cores().value_or(1) > 1;
  return pays;
}

}  // namespace vorlan::base
