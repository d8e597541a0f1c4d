/*
 * Finds out whether a path's parent directory can be reached and is not ignored, then supplies the
 * descriptor and name for a status call on the path itself. parent_ignored drives the work: it
 * opens the root when needed, and resolve pops the entries that are not ancestors of the parent
 * and pushes the directories still to enter, testing each by the rules first and by examine_dir
 * after. path_ignored and locate read the top entry this leaves, so they must come after it.
 * abs_buf_ and loc_buf_ are scratch strings that later calls overwrite.
 */
#include "src/scan/ignore_stack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/base/posix_io.h"
#include "src/base/thread.h"

namespace vorlan::scan {
namespace {

// Whether `prefix` is `path` or a whole-component prefix of it ("/r/a" is one of "/r/a/b", not of
// "/r/ab").
bool is_component_prefix(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  // A prefix ending in '/' needs its own test: for "/" and "/a", path[1] is 'a', not a slash.
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// `name` inside `dir` into `out`; an empty `dir` is the directory that paths are relative to.
void join_into(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  // No slash goes after an empty `dir`: "/name" would be absolute, and the *at calls would then
  // ignore their directory descriptor.
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
}

}  // namespace

IgnoreStack::IgnoreStack(std::string root, IgnoreNode node) : root_(std::move(root)) {
  entries_.push_back(
      Entry{.dir = root_, .node = std::move(node), .unreadable = false, .handle = {}});
  abs_buf_.reserve(root_.size() + 256);
}

const IgnoreNode& IgnoreStack::top() const {
  if (entries_.empty()) base::internal_fault("stack is never empty");
  return entries_.back().node;
}

void IgnoreStack::open_root() {
  Handle& root = entries_.front().handle;
  root.fd.reset(base::retry_on_eintr(
      [&] { return ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  // Without a descriptor the absolute root path becomes the anchor: child "a" of "/r" is reached
  // as "/r/a", for which AT_FDCWD plays no part.
  root.anchor_fd = root.fd ? root.fd.get() : AT_FDCWD;
  root.anchor = root.fd ? std::string() : root_;
  // Set even when the open failed, so that it is not tried again until reopen().
  root_open_ = true;
  fresh_ = true;
  has_last_parent_ = false;
}

void IgnoreStack::reopen() {
  while (entries_.size() > 1) entries_.pop_back();
  // The root entry stays with its matcher, because the other methods rely on entries_ not being
  // empty; only its handle is dropped.
  entries_.front().handle = Handle{};
  root_open_ = false;
  fresh_ = false;
  has_last_parent_ = false;
}

void IgnoreStack::set_abs(std::string_view rel) {
  abs_buf_.assign(root_);
  if (!rel.empty()) {
    if (!abs_buf_.ends_with('/')) abs_buf_.push_back('/');
    abs_buf_.append(rel);
  }
}

ParentState IgnoreStack::examine_dir(std::string_view name, Handle& out) {
  const Handle& parent = entries_.back().handle;
  join_into(loc_buf_, parent.anchor, name);
  const int fd = base::retry_on_eintr([&] {
    return ::openat(parent.anchor_fd, loc_buf_.c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd >= 0) {
    out.fd.reset(fd);
    out.anchor_fd = fd;
    return ParentState::kPresent;
  }
  const int err = errno;
  // A link is refused with ELOOP or ENOTDIR, a file with ENOTDIR.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return ParentState::kMissing;
  // Other errors, such as EACCES or ENAMETOOLONG, concern the directory itself, so a second look
  // by path would not help.
  if (err != EMFILE && err != ENFILE && err != ENOMEM) return ParentState::kUnreadable;
  // Out of descriptors: the directory is examined, and later reached, by its path from the
  // parent's anchor.
  struct stat st;
  if (::fstatat(parent.anchor_fd, loc_buf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ParentState::kMissing : ParentState::kUnreadable;
  }
  if (!S_ISDIR(st.st_mode)) return ParentState::kMissing;
  // With "a" open and no descriptor left for "b", "b" takes the descriptor of "a" and the anchor
  // "b"; its child "c" is then looked up as "b/c".
  out.anchor_fd = parent.anchor_fd;
  out.anchor = loc_buf_;
  return ParentState::kPresent;
}

ParentState IgnoreStack::resolve(std::string_view parent) {
  set_abs(parent);
  while (entries_.size() >= 2 && !is_component_prefix(entries_.back().dir, abs_buf_)) {
    entries_.pop_back();
  }
  // Below a directory that could not be examined, nothing can be: its descendants are pushed
  // unexamined, so that the ignore rules still decide first, as they do for any path.
  ParentState state = entries_.back().unreadable ? ParentState::kUnreadable : ParentState::kPresent;
  const std::string& base = entries_.back().dir;
  if (abs_buf_ == base) return state;
  if (!is_component_prefix(base, abs_buf_)) {
    base::internal_fault("abs_parent must be a descendant of the stack top");
  }
  // A copy, because push_back may reallocate entries_ and leave `base` dangling.
  std::string current = base;
  // For base "/r" and abs_buf_ "/r/a/b", pos starts at 3; the loop takes "a", then "b", and ends
  // with pos at 7, past the size of 6.
  size_t pos = base.size() + (base.ends_with('/') ? 0 : 1);
  while (pos <= abs_buf_.size()) {
    size_t end = abs_buf_.find('/', pos);
    if (end == std::string::npos) end = abs_buf_.size();
    const std::string_view name = std::string_view(abs_buf_).substr(pos, end - pos);
    if (!current.ends_with('/')) current.push_back('/');
    current.append(name);
    pos = end + 1;
    const IgnoreNode& parent_node = entries_.back().node;
    if (parent_node.is_ignored(current, true)) return ParentState::kIgnored;
    Handle handle;
    if (state == ParentState::kPresent) state = examine_dir(name, handle);
    // The entries entered so far stay on the stack: in_place compares them to tell whether the
    // miss stands.
    if (state == ParentState::kMissing) break;
    IgnoreNode node = parent_node.child(current);
    entries_.push_back(Entry{.dir = current,
                             .node = std::move(node),
                             .unreadable = state != ParentState::kPresent,
                             .handle = std::move(handle)});
  }
  return state;
}

ParentState IgnoreStack::parent_ignored(std::string_view rel) {
  // Cleared first, so that it is true afterwards only if this call ran open_root; a stack reused
  // from earlier calls has to be compared by in_place.
  fresh_ = false;
  if (!root_open_) open_root();
  const size_t slash = rel.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  if (has_last_parent_ && parent == last_parent_) return last_parent_state_;

  ParentState state = resolve(parent);
  // A directory opened for an earlier path may have been removed or replaced since.
  if (state == ParentState::kMissing && !in_place()) {
    reopen();
    open_root();
    state = resolve(parent);
  }
  last_parent_.assign(parent);
  has_last_parent_ = true;
  last_parent_state_ = state;
  return state;
}

bool IgnoreStack::in_place() {
  if (fresh_) return true;
  struct stat held, now;
  const Handle& root = entries_.front().handle;
  if (root.fd) {
    // stat follows links, as the open in open_root does, so a root that is itself a link is
    // compared by its target.
    if (::fstat(root.fd.get(), &held) != 0 || ::stat(root_.c_str(), &now) != 0 ||
        held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
      return false;
    }
  }
  for (size_t i = 1; i < entries_.size() && !entries_[i].unreadable; ++i) {
    const Handle& handle = entries_[i].handle;
    if (!handle.fd) continue;  // reached by its path each time
    const Handle& parent = entries_[i - 1].handle;
    const std::string_view dir = entries_[i].dir;
    join_into(loc_buf_, parent.anchor, dir.substr(dir.rfind('/') + 1));
    // The open descriptor keeps its inode from being reused, so an equal device and inode pair
    // means the same directory.
    if (::fstat(handle.fd.get(), &held) != 0 ||
        ::fstatat(parent.anchor_fd, loc_buf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != now.st_dev || held.st_ino != now.st_ino) {
      return false;
    }
  }
  return true;
}

bool IgnoreStack::path_ignored(std::string_view rel, bool is_dir) {
  set_abs(rel);
  return top().is_ignored(abs_buf_, is_dir);
}

IgnoreStack::Location IgnoreStack::locate(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const Handle& parent = entries_.back().handle;
  join_into(loc_buf_, parent.anchor, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return Location{.dir_fd = parent.anchor_fd, .path = loc_buf_.c_str()};
}

}  // namespace vorlan::scan
