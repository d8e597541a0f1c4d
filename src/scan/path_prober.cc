#include "src/scan/path_prober.h"

namespace vorlan::scan {

PathProber::PathProber(const ScanContext& context) : stack_(context.root, context.ignore_node) {}

PathProbe PathProber::probe_once(RelPath rel, bool& stat_called) {
  stat_called = false;
  const ParentState parent = stack_.parent_ignored(rel.bytes());
  switch (parent) {
    case ParentState::kPresent:
    case ParentState::kUnreadable:
      break;
    case ParentState::kIgnored:
      return PathProbe{.kind = PathProbe::Kind::kIgnored};
    case ParentState::kMissing:
      return PathProbe{.kind = PathProbe::Kind::kMissing};
  }
  // The rules decide before the disk, also where the disk could not answer.
  if (stack_.path_ignored(rel.bytes(), false)) return PathProbe{.kind = PathProbe::Kind::kIgnored};
  if (parent == ParentState::kUnreadable) return PathProbe{.kind = PathProbe::Kind::kUnreadable};
  stat_called = true;
  const IgnoreStack::Location at = stack_.locate(rel.bytes());
  return PathProbe::lstat_at(at.dir_fd, at.path);
}

PathProbe PathProber::probe(RelPath rel) {
  bool stat_called = false;
  PathProbe probe = probe_once(rel, stat_called);
  // The parent may be a directory opened for an earlier path and removed or replaced since.
  if (probe.kind == PathProbe::Kind::kMissing && stat_called && !stack_.in_place()) {
    stack_.reopen();
    probe = probe_once(rel, stat_called);
  }
  return probe;
}

}  // namespace vorlan::scan
