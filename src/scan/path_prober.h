// PathProber answers, for one repository-relative path, what is at that path in the working tree
// right now as far as a snapshot is concerned (a PathProbe). The ignore rules are tested before
// the disk is touched: a path under an ignored directory, or ignored itself, is reported as
// ignored without a status call. A path below a directory that is now a link or a file is
// missing; nothing is examined through a link inside the tree. The status call goes to the last
// component, relative to the parent directory that the stack holds open.
//
// Ownership: one thread. A parallel diff makes one prober per worker from the same ScanContext,
// which the probers only read. A prober holds open the root and the directories down to the
// parent of the path it probed last, one descriptor each.
#pragma once

#include "src/base/rel_path.h"
#include "src/scan/ignore_stack.h"
#include "src/scan/path_probe.h"
#include "src/scan/scan_context.h"

namespace vorlan::scan {

class PathProber {
 public:
  explicit PathProber(const ScanContext& context);

  // Never fails: every failure of the status call becomes kMissing or kUnreadable. The path
  // itself is always matched as a non-directory, so rules ending in "/" never apply to it here.
  PathProbe probe(RelPath rel);

 private:
  // One probe through the stack as it is; `stat_called` tells whether it reached the disk.
  PathProbe probe_once(RelPath rel, bool& stat_called);

  IgnoreStack stack_;
};

}  // namespace vorlan::scan
