#include "src/scan/ignore_stack.h"

#include <sys/stat.h>

#include <cerrno>

#include "src/base/thread.h"

namespace vorlan::scan {
namespace {

// Whether `prefix` is `path` or a whole-component prefix of it ("/r/a" is one of "/r/a/b", not of
// "/r/ab").
bool is_component_prefix(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

ParentState examine_dir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ParentState::kMissing : ParentState::kUnreadable;
  }
  return S_ISDIR(st.st_mode) ? ParentState::kPresent : ParentState::kMissing;
}

}  // namespace

IgnoreStack::IgnoreStack(std::string root, IgnoreNode node) : root_(std::move(root)) {
  entries_.push_back(Entry{.dir = root_, .node = std::move(node), .unreadable = false});
  abs_buf_.reserve(root_.size() + 256);
}

const IgnoreNode& IgnoreStack::top() const {
  if (entries_.empty()) base::internal_fault("stack is never empty");
  return entries_.back().node;
}

void IgnoreStack::set_abs(std::string_view rel) {
  abs_buf_.assign(root_);
  if (!rel.empty()) {
    if (!abs_buf_.ends_with('/')) abs_buf_.push_back('/');
    abs_buf_.append(rel);
  }
}

ParentState IgnoreStack::parent_ignored(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  set_abs(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (has_last_parent_ && abs_buf_ == last_parent_) return last_parent_state_;

  while (entries_.size() >= 2 && !is_component_prefix(entries_.back().dir, abs_buf_)) {
    entries_.pop_back();
  }
  // Below a directory that could not be examined, nothing can be: its descendants are pushed
  // unexamined, so that the ignore rules still decide first, as they do for any path.
  ParentState state = entries_.back().unreadable ? ParentState::kUnreadable : ParentState::kPresent;
  const std::string& base = entries_.back().dir;
  if (abs_buf_ != base) {
    if (!is_component_prefix(base, abs_buf_)) {
      base::internal_fault("abs_parent must be a descendant of the stack top");
    }
    std::string current = base;
    size_t pos = base.size() + (base.ends_with('/') ? 0 : 1);
    while (pos <= abs_buf_.size()) {
      size_t end = abs_buf_.find('/', pos);
      if (end == std::string::npos) end = abs_buf_.size();
      if (!current.ends_with('/')) current.push_back('/');
      current.append(abs_buf_, pos, end - pos);
      pos = end + 1;
      const IgnoreNode& parent = entries_.back().node;
      if (parent.is_ignored(current, true)) {
        state = ParentState::kIgnored;
        break;
      }
      if (state == ParentState::kPresent) state = examine_dir(current);
      if (state == ParentState::kMissing) break;
      IgnoreNode node = parent.child(current);
      entries_.push_back(Entry{
          .dir = current, .node = std::move(node), .unreadable = state != ParentState::kPresent});
    }
  }
  last_parent_ = abs_buf_;
  has_last_parent_ = true;
  last_parent_state_ = state;
  return state;
}

bool IgnoreStack::path_ignored(std::string_view rel, bool is_dir) {
  set_abs(rel);
  return top().is_ignored(abs_buf_, is_dir);
}

}  // namespace vorlan::scan
