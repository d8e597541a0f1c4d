// vorlan-bench: one program, one subcommand per measured operation. Each subcommand prints its
// figures on one line so that scripts can put them beside git's.
#include <cstdio>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

#include "bench/commands.h"

int main(int argc, char** argv) {
  // As the vorlan program does: blocks of 256 KiB and more are mapped on their own and given
  // back when freed, so resident sizes measured here are those of the program.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (argc < 2) {
    std::fputs("usage: vorlan-bench <command> [args...]\ncommands:\n", stderr);
    for (const auto& c : vorlan::bench::commands()) std::fprintf(stderr, "  %s\n", c.usage);
    return 2;
  }
  std::string_view name = argv[1];
  for (const auto& c : vorlan::bench::commands()) {
    if (name == c.name) {
      const int status = c.run(argc - 2, argv + 2);
      // Engine threads are detached and may still be flushing what they held: end as the
      // program does, without running static destructors under them.
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(status);
    }
  }
  std::fprintf(stderr, "vorlan-bench: unknown command %s\n", argv[1]);
  return 2;
}
