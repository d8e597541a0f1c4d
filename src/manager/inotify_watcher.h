// InotifyWatcher keeps recursive watches over directory trees with one Linux inotify instance
// and reports what changes below them to a handler, one result per change: an event (its kind
// and the paths concerned) or an error.
//
// A watched tree is every directory below the root, found without following links (the root
// itself may be a link). A directory that is created or moved into a tree is watched as soon as
// its event is read, and everything already found in it is reported as created, so that the
// contents of `cp -r` or `tar x` are not missed. The watches below a directory moved away are
// dropped, and added again under the new name when it stays inside a tree, so no event carries a
// path that is no longer there. Event paths are the watched root's text joined with the names,
// never resolved. When the kernel lost events, the result carries the rescan flag instead of
// paths; when a new directory cannot be watched (the watch limit), the result is an error.
//
// A root whose own directory loses its watch (deleted, moved away, unmounted, or the link that
// names it changed) is reported as lost, its other watches dropped, and watched again as soon as
// a directory of its name exists: the root's parent directory is watched for the name meanwhile,
// and always for a root that is a link, so that a retargeted link is seen. Until the caller asks
// again (rewatch_lost_roots), a root lost since is one whose events may have been missed.
// A directory above the root renamed is seen by no watch of the root: its watches follow the
// moved-away copy, whose events would go on carrying the root's paths. verify_root_paths() finds
// that: a root whose path no longer names the directory watched as the root is lost just the same.
//
// Threads: create() starts the event thread "file-watcher-events", which blocks in poll on the
// inotify descriptor and an eventfd, without time-out, and calls the handler. Should that wait
// fail, the handler gets the error and the thread ends; later calls fail at once. watch(),
// unwatch(), rewatch_lost_roots(), verify_root_paths() and inject() may be called from any thread;
// they hand their work to the event thread, so the watch table belongs to the event thread alone,
// and all but inject() and verify_root_paths() wait for it. The destructor stops and joins the
// event thread; the handler is destroyed with the watcher.
//
// Ownership: one owner; not movable (the event thread refers to it).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/result.h"

namespace vorlan::manager {

enum class ChangeKind : uint8_t {
  kCreate,  // IN_CREATE, and what a new directory already held
  kModify,  // IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO
  kRemove,  // IN_DELETE, IN_DELETE_SELF
  kOther,   // the kernel's queue overflowed: carries the rescan flag and no path
  // The root's own watch is gone (IN_DELETE_SELF, IN_MOVE_SELF, IN_UNMOUNT or IN_IGNORED on the
  // root, its link changed, or its path names another directory): carries the root; what changed
  // below it may have been missed.
  kRootLost,
};

struct NotifyEvent {
  ChangeKind kind = ChangeKind::kOther;
  std::vector<std::string> paths;
  bool rescan = false;
};

struct NotifyError {
  base::IoError error;
  std::vector<std::string> paths;  // the directory that could not be watched
};

using NotifyResult = std::variant<NotifyEvent, NotifyError>;
using NotifyHandler = std::function<void(NotifyResult)>;

struct InotifyOptions {
  // Beyond this many watches, adding one fails as the kernel's limit would (ENOSPC); for tests.
  size_t max_watches = std::numeric_limits<size_t>::max();
  // The event thread's wait; tests make it fail.
  int (*poll)(pollfd*, nfds_t, int) = ::poll;
};

class InotifyWatcher {
 public:
  // Creates the inotify instance and starts the event thread.
  static Result<std::unique_ptr<InotifyWatcher>, base::IoError> create(
      NotifyHandler handler, InotifyOptions options = InotifyOptions());
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;
  ~InotifyWatcher();

  // Watches every directory below `root`; returns once all are watched. A root already watched
  // succeeds at once. On failure no watch of this root is left.
  Result<void, base::IoError> watch(const std::string& root);
  // Removes the watches of `root` that no other watched root needs. A root not watched fails
  // with "not found".
  Result<void, base::IoError> unwatch(const std::string& root);
  // Tries again to watch every lost root (see above), then returns the roots whose events may
  // have been missed since the previous call: each one still lost, and each one lost and watched
  // again since. Waits for the event thread; empty once it has stopped reading.
  struct MissedRoots {
    std::vector<std::string> roots;
    bool still_lost = false;  // some root is not watched yet
  };
  MissedRoots rewatch_lost_roots();
  // On the event thread, checks that the path of every root that is watched still names the
  // directory watched as the root (one stat, following links: device and inode); a root whose
  // path does not, or no longer exists, is lost as above. Never blocks.
  void verify_root_paths();
  // Hands `result` to the handler on the event thread, after what was read before; for tests.
  void inject(NotifyResult result);
  // Runs `then` on the event thread once it has read every event the kernel queued before this
  // call and handed each result to the handler, after the requests made before. When the event
  // thread has stopped reading, `then` is destroyed without running. Never blocks.
  void after_queued_events(std::function<void()> then);
  // Returns once the event thread has read the events queued before and handled every request
  // made before; for tests.
  void sync();

  // The inotify descriptor, for tests that read its watches in /proc/self/fdinfo.
  int inotify_fd() const;

  class EventLoop;

 private:
  explicit InotifyWatcher(std::unique_ptr<EventLoop> loop);
  std::unique_ptr<EventLoop> loop_;
};

}  // namespace vorlan::manager
