#include "src/manager/inotify_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "src/base/posix_io.h"
#include "src/base/thread.h"

namespace vorlan::manager {
namespace {

// One mask for every watch: adding a watch to a directory already watched replaces its mask, and
// a directory may be both inside one root and the parent of another.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_EXCL_UNLINK | IN_ONLYDIR;
// What, in the root's parent directory, may change the directory that the root's name leads to.
constexpr uint32_t kNameChanged = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Errors after which a directory is simply not part of the tree any more (it vanished, was
// replaced by a file or a link, or is not ours to read); the walk goes on without it.
bool skippable(int code) {
  return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES || code == EPERM;
}

// The root's text without its trailing slashes ("/" stays).
std::string_view trimmed(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Which directory a path names: device and inode, links followed.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};

std::optional<DirIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirIdentity{.device = st.st_dev, .inode = st.st_ino};
}

// Whether the root's own name is a symbolic link (a trailing slash would follow it).
bool names_link(const std::string& root) {
  struct stat st {};
  return ::lstat(std::string(trimmed(root)).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<ChangeKind> kind_of(uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::kCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::kRemove;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO)) {
    return ChangeKind::kModify;
  }
  return std::nullopt;
}

}  // namespace

class InotifyWatcher::EventLoop {
 public:
  EventLoop(int inotify_fd, int wake_fd, NotifyHandler handler, InotifyOptions options)
      : inotify_fd_(inotify_fd),
        wake_fd_(wake_fd),
        handler_(std::move(handler)),
        options_(options) {}

  ~EventLoop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  void start() {
    thread_ = base::NamedThread("file-watcher-events", [this] { run(); });
  }

  // Runs `work` on the event thread and waits for its result; fails at once when the event
  // thread has stopped reading.
  Result<void, base::IoError> call(std::function<Result<void, base::IoError>()> work) {
    std::promise<Result<void, base::IoError>> done;
    std::future<Result<void, base::IoError>> result = done.get_future();
    {
      std::lock_guard lock(mu_);
      if (ended_) return Err(base::IoError::from_errno(ESHUTDOWN));
      requests_.push_back([&work, &done] { done.set_value(work()); });
    }
    wake();
    return result.get();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      requests_.push_back(std::move(work));
    }
    wake();
  }

  Result<void, base::IoError> watch(const std::string& root) {
    if (root_ids_.contains(root)) return {};
    const int id = next_root_id_++;
    root_ids_.emplace(root, id);
    Root& r = roots_[id];
    r.text = root;
    const std::string_view text = trimmed(root);
    if (const size_t slash = text.rfind('/'); slash != std::string_view::npos) {
      r.name = text.substr(slash + 1);
      r.parent = slash == 0 ? std::string("/") : std::string(text.substr(0, slash));
    }
    if (r.name == "." || r.name == "..") r.name.clear();
    // A link's parent is watched first, so that no retarget falls between the two.
    r.is_link = names_link(root);
    if (r.is_link) watch_parent(id);
    Result<void, base::IoError> added = add_tree(id, root, /*is_root=*/true, nullptr);
    if (!added) drop_root(root);
    return added;
  }

  // See InotifyWatcher::verify_root_paths.
  void verify_root_paths() {
    for (auto& [id, root] : roots_) {
      if (root.lost) continue;  // rewatch_lost_roots tries it again
      const std::optional<DirIdentity> now = identity_of(root.text);
      if (!now || now != root.identity) lose_root(id);
    }
  }

  // See InotifyWatcher::rewatch_lost_roots.
  MissedRoots rewatch_lost_roots() {
    MissedRoots out;
    for (auto& [id, root] : roots_) {
      if (root.lost && !rewatch(id)) out.still_lost = true;
      if (!root.missed) continue;
      out.roots.push_back(root.text);
      root.missed = root.lost;
    }
    return out;
  }

  Result<void, base::IoError> unwatch(const std::string& root) {
    if (!root_ids_.contains(root)) return Err(base::IoError::from_errno(ENOENT));
    drop_root(root);
    return {};
  }

  void deliver(NotifyResult result) {
    try {
      handler_(std::move(result));
    } catch (...) {
      base::report_fault(base::current_thread_name(), std::current_exception());
    }
  }

  int inotify_fd() const { return inotify_fd_; }

  // Reads what the kernel has queued, unless the thread stopped reading; event thread only.
  void read_queued() {
    if (reading_) read_events();
  }

 private:
  struct Registration {
    int root_id;
    std::string path;
    bool parent = false;  // the directory holding the root's name, not one below the root
  };
  struct Root {
    std::string text;
    std::map<std::string, int> dirs;  // watched directory path -> watch descriptor
    std::string parent;               // the directory holding the root's name; empty: none
    std::string name;                 // the root's last component; empty: not watched for
    std::optional<int> parent_wd;     // the watch of `parent` while registered for this root
    bool is_link = false;             // the name was a link when last watched
    bool lost = false;                // its own directory is not watched
    bool missed = false;              // lost since rewatch_lost_roots last looked
    // The directory watched as the root, as its path named it just before its watch was added:
    // a change between the two then shows as a path that names another directory.
    std::optional<DirIdentity> identity;
  };

  void wake() {
    const uint64_t one = 1;
    (void)base::retry_on_eintr([&] { return ::write(wake_fd_, &one, sizeof one); });
  }

  void run() {
    pollfd fds[2] = {{.fd = inotify_fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    while (true) {
      if (base::retry_on_eintr([&] { return options_.poll(fds, 2, -1); }) < 0) {
        deliver(NotifyError{.error = base::IoError::last(), .paths = {}});
        reading_ = false;
        // No event is read any more: what is asked from now on fails at once, and what was asked
        // already is still answered, so no caller waits for a thread that is gone.
        std::deque<std::function<void()>> requests;
        {
          std::lock_guard lock(mu_);
          ended_ = true;
          requests.swap(requests_);
        }
        for (auto& request : requests) request();
        return;
      }
      if (fds[0].revents & POLLIN) read_events();
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)base::retry_on_eintr([&] { return ::read(wake_fd_, &count, sizeof count); });
        std::deque<std::function<void()>> requests;
        bool stopping = false;
        {
          std::lock_guard lock(mu_);
          requests.swap(requests_);
          stopping = stopping_;
        }
        for (auto& request : requests) request();
        if (stopping) return;
      }
    }
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      const ssize_t n =
          base::retry_on_eintr([&] { return ::read(inotify_fd_, buffer, sizeof buffer); });
      if (n < 0) {
        if (errno != EAGAIN) deliver(NotifyError{.error = base::IoError::last(), .paths = {}});
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view name =
            event->len > 0 ? std::string_view(event->name) : std::string_view();
        handle(event->wd, event->mask, name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(int wd, uint32_t mask, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) {
      deliver(NotifyEvent{.kind = ChangeKind::kOther, .paths = {}, .rescan = true});
      return;
    }
    auto found = by_wd_.find(wd);
    if (found == by_wd_.end()) return;  // a watch already dropped
    // Copied: the directory work below changes the tables.
    const std::vector<Registration> registrations = found->second;
    if (mask & IN_IGNORED) {
      forget_wd(wd);
      for (const Registration& r : registrations) {
        if (is_root_dir(r)) lose_root(r.root_id);
      }
      return;
    }
    std::vector<Registration> tree;
    std::vector<int> parent_of;
    for (const Registration& r : registrations) {
      if (r.parent) {
        parent_of.push_back(r.root_id);
      } else {
        tree.push_back(r);
      }
    }
    if (!tree.empty()) handle_tree(tree, mask, name);
    for (const int id : parent_of) {
      auto root = roots_.find(id);
      if (root == roots_.end()) continue;
      if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // The root's name no longer leads through this directory.
        unwatch_parent(id);
        if (root->second.is_link || root->second.lost) lose_root(id);
      } else if ((mask & kNameChanged) && !name.empty() && name == root->second.name) {
        lose_root(id);
      }
    }
  }

  // An event of watch `registrations` (each below a root).
  void handle_tree(const std::vector<Registration>& registrations, uint32_t mask,
                   std::string_view name) {
    if (const std::optional<ChangeKind> kind = kind_of(mask)) {
      NotifyEvent event{.kind = *kind, .paths = {}, .rescan = false};
      for (const Registration& r : registrations) {
        std::string path = join(r.path, name);
        if (std::find(event.paths.begin(), event.paths.end(), path) == event.paths.end()) {
          event.paths.push_back(std::move(path));
        }
      }
      deliver(std::move(event));
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      for (const Registration& r : registrations) {
        if (is_root_dir(r)) lose_root(r.root_id);
      }
      return;
    }
    if (!(mask & IN_ISDIR) || name.empty()) return;
    if (mask & IN_MOVED_FROM) {
      for (const Registration& r : registrations) drop_subtree(r.root_id, join(r.path, name));
    } else if (mask & (IN_CREATE | IN_MOVED_TO)) {
      for (const Registration& r : registrations) {
        if (!roots_.contains(r.root_id)) continue;
        const std::string dir = join(r.path, name);
        NotifyEvent found_inside{.kind = ChangeKind::kCreate, .paths = {}, .rescan = false};
        Result<void, base::IoError> added = add_tree(r.root_id, dir, false, &found_inside.paths);
        if (!found_inside.paths.empty()) deliver(std::move(found_inside));
        if (!added) deliver(NotifyError{.error = added.error(), .paths = {dir}});
      }
    }
  }

  // Watches `top` and every directory below it for root `root_id`. With `found`, every entry met
  // below `top` is appended to it.
  Result<void, base::IoError> add_tree(int root_id, const std::string& top, bool is_root,
                                       std::vector<std::string>* found) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const bool follow = is_root && dir == top;
      if (follow) roots_.at(root_id).identity = identity_of(dir);
      Result<bool, base::IoError> added = add_watch(root_id, dir, follow);
      if (!added) {
        if (!follow && skippable(added.error().os_code())) continue;
        return Err(added.error());
      }
      if (!*added) continue;  // already watched under this root by this path
      DIR* stream = ::opendir(dir.c_str());
      if (stream == nullptr) continue;  // vanished or unreadable: nothing to find in it
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join(dir, name);
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (found != nullptr) found->push_back(path);
        if (is_dir) pending.push_back(std::move(path));
      }
      ::closedir(stream);
    }
    return {};
  }

  // Whether `r` is the watch of its root's own directory.
  bool is_root_dir(const Registration& r) const {
    if (r.parent) return false;
    auto root = roots_.find(r.root_id);
    return root != roots_.end() && root->second.text == r.path;
  }

  // The root's own watch is gone: drops its other watches, reports it lost and tries to watch it
  // again. Also for a root already lost, which is then only tried again.
  void lose_root(int root_id) {
    auto found = roots_.find(root_id);
    if (found == roots_.end()) return;
    Root& root = found->second;
    if (!root.lost) {
      drop_subtree(root_id, root.text);
      root.lost = true;
      root.missed = true;
      deliver(NotifyEvent{.kind = ChangeKind::kRootLost, .paths = {root.text}, .rescan = false});
    }
    rewatch(root_id);
  }

  // Watches a lost root again if a directory of its name exists; its parent stays watched for the
  // name while it does not, and while the name is a link. True once the root is watched.
  bool rewatch(int root_id) {
    Root& root = roots_.at(root_id);
    if (!root.lost) return true;
    root.is_link = names_link(root.text);
    // First: a directory of the root's name made from now on is seen.
    watch_parent(root_id);
    if (!add_tree(root_id, root.text, /*is_root=*/true, nullptr)) {
      drop_subtree(root_id, root.text);
      return false;
    }
    root.lost = false;
    if (!root.is_link) unwatch_parent(root_id);
    return true;
  }

  // Watches the root's parent directory for its name; a failure leaves it to the next try.
  void watch_parent(int root_id) {
    const Root& root = roots_.at(root_id);
    if (root.parent_wd || root.name.empty()) return;
    (void)add_watch(root_id, root.parent, /*follow=*/true, /*parent=*/true);
  }

  void unwatch_parent(int root_id) {
    Root& root = roots_.at(root_id);
    if (!root.parent_wd) return;
    release(*root.parent_wd, root_id, root.parent, /*parent=*/true);
    root.parent_wd.reset();
  }

  // Adds the watch of one directory, below the root or (`parent`) the one holding its name; false
  // when this root already has it so.
  Result<bool, base::IoError> add_watch(int root_id, const std::string& dir, bool follow,
                                        bool parent = false) {
    const uint32_t mask = kMask | (follow ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask);
    if (wd < 0) return Err(base::IoError::last());
    auto [slot, is_new] = by_wd_.try_emplace(wd);
    if (is_new && by_wd_.size() > options_.max_watches) {
      by_wd_.erase(slot);
      ::inotify_rm_watch(inotify_fd_, wd);
      return Err(base::IoError::from_errno(ENOSPC));
    }
    for (const Registration& r : slot->second) {
      if (r.root_id == root_id && r.path == dir && r.parent == parent) return false;
    }
    slot->second.push_back(Registration{.root_id = root_id, .path = dir, .parent = parent});
    if (parent) {
      roots_[root_id].parent_wd = wd;
    } else {
      roots_[root_id].dirs[dir] = wd;
    }
    return true;
  }

  // Drops root `root_id`'s registrations of `dir` and of every directory below it; a watch that
  // no registration needs any more is removed.
  void drop_subtree(int root_id, const std::string& dir) {
    auto root = roots_.find(root_id);
    if (root == roots_.end()) return;
    std::map<std::string, int>& dirs = root->second.dirs;
    // A root's text may end in a slash ("w/"), the directories below it then being "w/sub".
    const std::string below = dir.ends_with('/') ? dir : dir + "/";
    for (auto it = dirs.lower_bound(dir); it != dirs.end();) {
      if (it->first != dir && !it->first.starts_with(below)) {
        if (it->first > below) break;
        ++it;  // a sibling such as "dir-x" sorts between "dir" and "dir/"
        continue;
      }
      release(it->second, root_id, it->first);
      it = dirs.erase(it);
    }
  }

  void release(int wd, int root_id, const std::string& path, bool parent = false) {
    auto slot = by_wd_.find(wd);
    if (slot == by_wd_.end()) return;
    std::erase_if(slot->second, [&](const Registration& r) {
      return r.root_id == root_id && r.path == path && r.parent == parent;
    });
    if (slot->second.empty()) {
      by_wd_.erase(slot);
      ::inotify_rm_watch(inotify_fd_, wd);
    }
  }

  void drop_root(const std::string& text) {
    auto id = root_ids_.find(text);
    if (id == root_ids_.end()) return;
    auto root = roots_.find(id->second);
    if (root != roots_.end()) {
      for (const auto& [path, wd] : root->second.dirs) release(wd, id->second, path);
      unwatch_parent(id->second);
      roots_.erase(root);
    }
    root_ids_.erase(id);
  }

  // The kernel removed watch `wd` (its directory is gone).
  void forget_wd(int wd) {
    auto slot = by_wd_.find(wd);
    if (slot == by_wd_.end()) return;
    for (const Registration& r : slot->second) {
      auto root = roots_.find(r.root_id);
      if (root == roots_.end()) continue;
      if (r.parent) {
        root->second.parent_wd.reset();
      } else {
        root->second.dirs.erase(r.path);
      }
    }
    by_wd_.erase(slot);
  }

  const int inotify_fd_;
  const int wake_fd_;
  NotifyHandler handler_;
  const InotifyOptions options_;

  std::mutex mu_;
  std::deque<std::function<void()>> requests_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  bool ended_ = false;                          // guarded by mu_; the thread stopped reading

  // The watch table; the event thread's alone.
  std::unordered_map<int, std::vector<Registration>> by_wd_;
  std::map<int, Root> roots_;
  std::map<std::string, int> root_ids_;
  int next_root_id_ = 0;
  bool reading_ = true;  // the event thread's; false once its wait failed

  base::NamedThread thread_;
};

Result<std::unique_ptr<InotifyWatcher>, base::IoError> InotifyWatcher::create(
    NotifyHandler handler, InotifyOptions options) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return Err(base::IoError::last());
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    base::IoError error = base::IoError::last();
    ::close(inotify_fd);
    return Err(std::move(error));
  }
  auto loop = std::make_unique<EventLoop>(inotify_fd, wake_fd, std::move(handler), options);
  try {
    loop->start();
  } catch (const std::system_error& e) {
    return Err(base::IoError::from_errno(e.code().value()));
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(loop)));
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

InotifyWatcher::~InotifyWatcher() = default;

Result<void, base::IoError> InotifyWatcher::watch(const std::string& root) {
  return loop_->call([this, &root] { return loop_->watch(root); });
}

Result<void, base::IoError> InotifyWatcher::unwatch(const std::string& root) {
  return loop_->call([this, &root] { return loop_->unwatch(root); });
}

InotifyWatcher::MissedRoots InotifyWatcher::rewatch_lost_roots() {
  MissedRoots missed;
  (void)loop_->call([this, &missed]() -> Result<void, base::IoError> {
    loop_->read_queued();
    missed = loop_->rewatch_lost_roots();
    return {};
  });
  return missed;
}

void InotifyWatcher::verify_root_paths() {
  loop_->post([this] { loop_->verify_root_paths(); });
}

void InotifyWatcher::inject(NotifyResult result) {
  auto shared = std::make_shared<NotifyResult>(std::move(result));
  loop_->post([this, shared] { loop_->deliver(std::move(*shared)); });
}

void InotifyWatcher::after_queued_events(std::function<void()> then) {
  loop_->post([this, then = std::move(then)] {
    loop_->read_queued();
    then();
  });
}

void InotifyWatcher::sync() {
  (void)loop_->call([this]() -> Result<void, base::IoError> {
    loop_->read_queued();
    return {};
  });
}

int InotifyWatcher::inotify_fd() const { return loop_->inotify_fd(); }

}  // namespace vorlan::manager
