#include "bench/commands.h"

namespace vorlan::bench {

std::span<const Command> commands() {
  static const Command kCommands[] = {
      {"nop", "nop", [](int, char**) { return 0; }},
  };
  return kCommands;
}

}  // namespace vorlan::bench
