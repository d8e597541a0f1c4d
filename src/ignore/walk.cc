#include "src/ignore/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "src/base/join_path.h"
#include "src/base/posix_io.h"
#include "src/base/thread.h"

namespace vorlan::ignore {
namespace {

constexpr size_t kMaxSteal = 32;
constexpr size_t kListingChunk = 32 * 1024;
constexpr auto kIdlePoll = std::chrono::milliseconds(1);

IgnoreError path_io(std::string_view path) {
  return IgnoreError::with_path(IgnoreError::io(base::IoError::last()), path);
}

// Directories whose subdirectories are still queued stay open, so that those are opened relative
// to them: a short lookup, and no symbolic link swapped in above them is followed. At most this
// many are held at once; beyond it a subdirectory is opened by its whole path.
constexpr int kMaxHeldDirs = 256;

class HeldDir {
 public:
  HeldDir(int fd, std::atomic<int>& held) : fd_(fd), held_(held) { held_.fetch_add(1); }
  ~HeldDir() {
    ::close(fd_);
    held_.fetch_sub(1);
  }
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<int>& held_;
};

struct Work {
  DirEntry dent;
  Ignore matcher;
  std::shared_ptr<const HeldDir> parent;  // for a directory: its open parent, when held
};
struct QuitMessage {};
using Message = std::variant<Work, QuitMessage>;

// One thread's deque: its owner pushes and pops the newest item; thieves take the oldest. The
// items live in one vector from `head_` on, so pushing and popping allocate nothing once it has
// grown.
class Deque {
 public:
  void push(Message m) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(m));
  }
  std::optional<Message> pop() {
    std::lock_guard lock(mu_);
    if (items_.size() == head_) return std::nullopt;
    Message m = std::move(items_.back());
    items_.pop_back();
    if (items_.size() == head_) reset();
    return m;
  }
  // Moves about half of the oldest items (at most kMaxSteal) into `out`; nothing when contended.
  void steal_batch(std::vector<Message>& out) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || items_.size() == head_) return;
    size_t n = std::min(kMaxSteal, (items_.size() - head_ + 1) / 2);
    for (size_t i = 0; i < n; ++i) out.push_back(std::move(items_[head_++]));
    if (items_.size() == head_) {
      reset();
    } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  void reset() {
    items_.clear();
    head_ = 0;
  }

  std::mutex mu_;
  std::vector<Message> items_;
  size_t head_ = 0;  // items before it were stolen
};

struct Shared {
  std::shared_ptr<std::atomic<bool>> quit;
  std::atomic<bool> fault{false};  // a visitor threw: every thread stops
  std::atomic<size_t> active;
  std::atomic<int> held_dirs{0};
  std::vector<Deque> deques;

  Shared(std::shared_ptr<std::atomic<bool>> q, size_t threads)
      : quit(std::move(q)), active(threads), deques(threads) {}
  bool stopping() const { return quit->load() || fault.load(std::memory_order_relaxed); }
};

class Worker {
 public:
  Worker(size_t index, Shared& shared, std::unique_ptr<ParallelVisitor> visitor)
      : index_(index), shared_(shared), visitor_(std::move(visitor)) {}

  void run() {
    try {
      while (auto work = get_work()) {
        if (run_one(std::move(*work)) == WalkState::kQuit) shared_.quit->store(true);
      }
    } catch (...) {
      shared_.fault.store(true);
      visitor_.reset();
      throw;
    }
    visitor_.reset();  // on this thread
  }

 private:
  Deque& own() { return shared_.deques[index_]; }

  std::optional<Message> receive() {
    if (auto m = own().pop()) return m;
    size_t n = shared_.deques.size();
    for (size_t k = 1; k < n; ++k) {
      stolen_.clear();
      shared_.deques[(index_ + k) % n].steal_batch(stolen_);
      if (stolen_.empty()) continue;
      Message first = std::move(stolen_.front());
      for (size_t i = stolen_.size(); i-- > 1;) own().push(std::move(stolen_[i]));
      stolen_.clear();
      return first;
    }
    return std::nullopt;
  }

  std::optional<Work> get_work() {
    std::optional<Message> msg = receive();
    while (true) {
      if (shared_.stopping()) msg = QuitMessage{};
      if (msg) {
        if (auto* w = std::get_if<Work>(&*msg)) return std::move(*w);
        own().push(QuitMessage{});  // so that an idle thread takes it and ends too
        return std::nullopt;
      }
      if (shared_.active.fetch_sub(1) == 1) {
        // Every thread is idle with an empty deque: the walk is over.
        own().push(QuitMessage{});
        return std::nullopt;
      }
      std::this_thread::sleep_for(kIdlePoll);
      // Counted again before looking: work taken from another deque is never in flight
      // uncounted, so the last thread to go idle never ends the walk while a thief holds some.
      shared_.active.fetch_add(1);
      msg = receive();
    }
  }

  WalkState visit(WalkResult r) { return visitor_->visit(std::move(r)); }

  WalkState run_one(Work work) {
    DirEntry& dent = work.dent;
    if (!dent.is_dir()) return visit(std::move(dent));
    Ignore matcher = std::move(work.matcher);
    if (dent.depth() == 0) {
      auto [parents, err] = matcher.add_parents(dent.path());
      matcher = std::move(parents);
      if (err && visit(Err(std::move(*err))) == WalkState::kQuit) return WalkState::kQuit;
    }
    // Below a start path a directory is opened without following a link, so a directory swapped
    // for a link after it was listed is never entered.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dent.depth() > 0 ? O_NOFOLLOW : 0);
    int fd;
    if (work.parent) {
      std::string_view path = dent.path();
      fd = ::openat(work.parent->fd(), path.substr(path.rfind('/') + 1).data(), flags);
      work.parent.reset();
    } else {
      fd = ::open(dent.path().c_str(), flags);
    }
    std::optional<IgnoreError> open_err, read_err;
    size_t depth = dent.depth();
    // Closes the directory when no queued subdirectory took it over.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    held_.reset();
    if (fd < 0) {
      open_err = IgnoreError::with_depth(path_io(dent.path()), depth);
    } else {
      read_err = read_listing(fd, depth + 1);
      // Rule files and ".git" usually begin with a dot: then only such names are looked through.
      auto listed = [this](std::string_view name) {
        if (name.starts_with('.')) return std::ranges::find(dot_names_, name) != dot_names_.end();
        return std::ranges::any_of(listing_, [&](const Listed& l) { return l.name == name; });
      };
      auto [child, err] = matcher.add_child(dent.path(), listed);
      matcher = std::move(child);
      dent.set_error(std::move(err));
    }
    std::string dir = dent.path();
    WalkState state = visit(std::move(dent));
    if (state != WalkState::kContinue) return state;
    if (open_err) return visit(Err(std::move(*open_err)));
    visitor_->enter_listing(dir, depth);
    for (const Listed& l : listing_) {
      if (generate_work(dir, l, depth + 1, matcher, closer.fd) == WalkState::kQuit) {
        return WalkState::kQuit;
      }
    }
    held_.reset();
    if (read_err && visit(Err(std::move(*read_err))) == WalkState::kQuit) return WalkState::kQuit;
    return WalkState::kContinue;
  }

  struct Listed {
    std::string_view name;  // into buffer_
    unsigned char d_type;
    uint64_t ino;
  };

  // Reads the whole listing of `fd` into listing_ (without "." and ".."); a read error ends it.
  std::optional<IgnoreError> read_listing(int fd, size_t child_depth) {
    listing_.clear();
    dot_names_.clear();
    size_t used = 0;
    if (buffer_.size() < kListingChunk) buffer_.resize(kListingChunk);
    std::optional<IgnoreError> err;
    while (true) {
      if (buffer_.size() - used < kListingChunk / 2) buffer_.resize(buffer_.size() * 2);
      const ssize_t n = base::retry_on_eintr(
          [&] { return ::getdents64(fd, buffer_.data() + used, buffer_.size() - used); });
      if (n < 0) {
        err = IgnoreError::with_depth(IgnoreError::io(base::IoError::last()), child_depth);
        break;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    // Parsed only now: buffer_ may have moved while it grew.
    for (size_t off = 0; off < used;) {
      auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
      off += d->d_reclen;
      std::string_view name = d->d_name;
      if (name.starts_with('.')) {
        if (name == "." || name == "..") continue;
        dot_names_.push_back(name);
      }
      listing_.push_back({name, d->d_type, d->d_ino});
    }
    return err;
  }

  static uint32_t type_of(unsigned char d_type) {
    switch (d_type) {
      case DT_DIR:
        return S_IFDIR;
      case DT_REG:
        return S_IFREG;
      case DT_LNK:
        return S_IFLNK;
      case DT_FIFO:
        return S_IFIFO;
      case DT_SOCK:
        return S_IFSOCK;
      case DT_CHR:
        return S_IFCHR;
      case DT_BLK:
        return S_IFBLK;
      default:
        return 0;
    }
  }

  // Queues an entry that the visitor does not drop and the rules do not ignore; files are queued
  // too, so that idle threads share the visits of a large directory's files. `dir_fd`: the open
  // directory; set to -1 when a queued subdirectory takes it over.
  WalkState generate_work(const std::string& dir, const Listed& e, size_t depth,
                          const Ignore& matcher, int& dir_fd) {
    uint32_t type = type_of(e.d_type);
    std::string path;
    if (type == 0) {
      path = base::join_path(dir, e.name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        return visit(Err(IgnoreError::with_depth(path_io(path), depth)));
      }
      type = st.st_mode & S_IFMT;
    }
    const bool is_dir = type == S_IFDIR;
    if (!is_dir && visitor_->drops_file(e.name)) return WalkState::kContinue;
    if (path.empty()) path = base::join_path(dir, e.name);
    if (matcher.matched(path, is_dir).is_ignore()) return WalkState::kContinue;
    if (is_dir && !held_ && dir_fd >= 0 && shared_.held_dirs.load() < kMaxHeldDirs) {
      held_ = std::make_shared<const HeldDir>(dir_fd, shared_.held_dirs);
      dir_fd = -1;
    }
    own().push(
        Work{DirEntry(std::move(path), type, depth, e.ino), matcher, is_dir ? held_ : nullptr});
    return WalkState::kContinue;
  }

  size_t index_;
  Shared& shared_;
  std::unique_ptr<ParallelVisitor> visitor_;
  std::vector<char> buffer_;  // the raw listing of the directory in hand
  std::vector<Listed> listing_;
  std::vector<std::string_view> dot_names_;  // the names of listing_ that begin with "."
  std::vector<Message> stolen_;              // scratch of receive()
  std::shared_ptr<const HeldDir> held_;      // the directory in hand, once a subdirectory holds it
};

class FnVisitor final : public ParallelVisitor {
 public:
  explicit FnVisitor(FnVisitorBuilder::VisitFn fn) : fn_(std::move(fn)) {}
  WalkState visit(WalkResult result) override { return fn_(std::move(result)); }

 private:
  FnVisitorBuilder::VisitFn fn_;
};

}  // namespace

Result<DirEntry, IgnoreError> DirEntry::from_path(size_t depth, std::string path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(path_io(path));
  return DirEntry(std::move(path), st.st_mode & S_IFMT, depth, st.st_ino);
}

Result<struct stat, IgnoreError> DirEntry::metadata() const {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return Err(path_io(path_));
  return st;
}

std::unique_ptr<ParallelVisitor> FnVisitorBuilder::build() {
  return std::make_unique<FnVisitor>(make_());
}

size_t default_walk_threads() { return base::worker_threads(8, 2); }

WalkParallel WalkBuilder::build_parallel() const {
  WalkParallel w(ig_builder.build());
  w.paths_ = paths;
  w.threads_ = threads;
  return w;
}

void WalkParallel::visit_with_abort(std::shared_ptr<std::atomic<bool>> quit,
                                    ParallelVisitorBuilder& builder) && {
  size_t threads = threads_ == 0 ? 2 : threads_;
  std::vector<Work> start;
  {
    std::unique_ptr<ParallelVisitor> visitor = builder.build();
    for (std::string& p : paths_) {
      auto dent = DirEntry::from_path(0, std::move(p));
      if (!dent) {
        if (visitor->visit(Err(std::move(dent).error())) == WalkState::kQuit) {
          quit->store(true);
          return;
        }
        continue;
      }
      start.push_back(Work{std::move(*dent), ig_root_});
    }
    paths_.clear();
  }
  if (start.empty()) return;
  Shared shared(std::move(quit), threads);
  for (size_t k = 0; k < start.size(); ++k) shared.deques[k % threads].push(std::move(start[k]));
  base::ScopedThreads scope;
  try {
    for (size_t i = 0; i < threads; ++i) {
      auto worker = std::make_shared<Worker>(i, shared, builder.build());
      scope.spawn(fmt::format("ignore-walker-{}", i), [worker] { worker->run(); });
    }
  } catch (...) {
    // A thread that never started would never go idle, so the others would wait for it forever:
    // stop them, let them end, then fail.
    shared.fault.store(true);
    try {
      scope.join();
    } catch (...) {
    }
    throw;
  }
  scope.join();
}

}  // namespace vorlan::ignore
