#include "src/scan/path_prober.h"

namespace vorlan::scan {

PathProber::PathProber(const ScanContext& context)
    : stack_(context.root, context.ignore_node), root_(context.root) {
  stat_buf_.reserve(root_.size());
}

PathProbe PathProber::probe(RelPath rel) {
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
  stat_buf_.assign(root_);
  if (!stat_buf_.ends_with('/')) stat_buf_.push_back('/');
  stat_buf_.append(rel.bytes());
  return PathProbe::lstat(stat_buf_);
}

}  // namespace vorlan::scan
