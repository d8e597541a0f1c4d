// ScanContext is what every thread of one scan of a working tree shares, read-only, for the
// duration of the scan: the tree's root, the codebase's ignore settings and the root's matcher as
// it was when the scan began (rule-file changes during a scan take effect with the next one).
//
// Built by the snapshot engine per scan; all threads of the scan read it by reference.
#pragma once

#include <string>

#include "src/base/ignore_config.h"
#include "src/ignore/user_env.h"
#include "src/scan/ignore_node.h"

namespace vorlan::scan {

struct ScanContext {
  std::string root;        // absolute path of the working tree's root directory
  IgnoreConfig ignore;     // walks of the tree are set up from it
  IgnoreNode ignore_node;  // the bottom level of every prober's stack
  ignore::UserEnv env;     // where walks find the global excludes file
};

}  // namespace vorlan::scan
