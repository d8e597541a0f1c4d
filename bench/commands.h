// The table of vorlan-bench subcommands. Each subcommand lives in its own file and adds one row
// to commands.cc.
#pragma once

#include <span>

namespace vorlan::bench {

struct Command {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);  // arguments after the command name
};

std::span<const Command> commands();

}  // namespace vorlan::bench
