// WalkParallel walks directory trees with a fixed number of named threads, leaves out what the
// ignore rules (Ignore) ignore, without entering an ignored directory, and hands every other
// entry, and every error met on the way, to a visitor. Each thread has its own visitor, made by
// the caller's ParallelVisitorBuilder; the order in which entries arrive is not defined.
//
// Stopping: the caller's quit flag may be set at any time by any thread; a visitor's
// WalkState::Quit sets it. Every thread then stops after the item in hand (at most one directory
// listing). A fault (exception) thrown by a visitor stops every thread as well and is rethrown to
// the caller once all threads have ended.
//
// Symbolic links are never followed below a start path (a start path that is a link to a
// directory is walked as that directory); a directory that is replaced by a link while the walk
// runs is not entered. Subdirectories are opened relative to their still open parent where it
// is held (a bounded number are), else by their whole path.
//
// Ownership: WalkParallel is consumed by visit_with_abort on the calling thread; visitors are
// made on the calling thread and then used and destroyed by their own walking thread only.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/ignore/dir.h"
#include "src/ignore/error.h"

namespace vorlan::ignore {

// The visitor's answer: go on; do not enter this directory; stop the whole walk.
enum class WalkState : uint8_t { kContinue = 0, kSkip = 1, kQuit = 2 };

// One walked entry.
class DirEntry {
 public:
  // An entry for `path` from its status, following symbolic links.
  static Result<DirEntry, IgnoreError> from_path(size_t depth, std::string path);
  DirEntry(std::string path, uint32_t type, size_t depth, uint64_t ino)
      : path_(std::move(path)), type_(type), depth_(depth), ino_(ino) {}

  // The start path as given, or the containing directory's path joined with the name.
  const std::string& path() const { return path_; }
  // The S_IFMT bits of the entry's mode, as listed (a link is a link).
  uint32_t file_type() const { return type_; }
  bool is_dir() const { return type_ == S_IFDIR; }
  bool is_file() const { return type_ == S_IFREG; }
  bool is_symlink() const { return type_ == S_IFLNK; }
  // 0 for a start path; the containing directory's depth plus 1 otherwise.
  size_t depth() const { return depth_; }
  uint64_t ino() const { return ino_; }
  // Set on a directory whose rule files could not all be read; the rules that parsed apply.
  // Null when there is none.
  const IgnoreError* error() const { return err_.get(); }
  void set_error(std::optional<IgnoreError> err) {
    err_ = err ? std::make_shared<const IgnoreError>(std::move(*err)) : nullptr;
  }

  // The entry's status, not following a symbolic link.
  Result<struct stat, IgnoreError> metadata() const;

 private:
  std::string path_;
  uint32_t type_;
  size_t depth_;
  uint64_t ino_;
  std::shared_ptr<const IgnoreError> err_;  // rare: kept out of line so entries stay small
};

using WalkResult = Result<DirEntry, IgnoreError>;

class ParallelVisitor {
 public:
  virtual ~ParallelVisitor() = default;
  virtual WalkState visit(WalkResult result) = 0;

  // Called once a directory has been listed and visited (and not skipped), before its entries
  // are matched: `dir` is its path as walked, `depth` its depth.
  virtual void enter_listing(std::string_view dir, size_t depth) {
    (void)dir;
    (void)depth;
  }
  // Called for each entry of that listing that is not a directory, by name, before it is
  // matched: true drops the entry, which is then neither matched nor visited. A visitor that
  // would drop some files whatever the rules say answers true for them, so that no time goes
  // into matching them.
  virtual bool drops_file(std::string_view name) {
    (void)name;
    return false;
  }
};

class ParallelVisitorBuilder {
 public:
  virtual ~ParallelVisitorBuilder() = default;
  // Called on the calling thread: once for the start paths' errors, then once per thread.
  virtual std::unique_ptr<ParallelVisitor> build() = 0;
};

// A builder from a function that makes visitor functions.
class FnVisitorBuilder final : public ParallelVisitorBuilder {
 public:
  using VisitFn = std::function<WalkState(WalkResult)>;
  explicit FnVisitorBuilder(std::function<VisitFn()> make) : make_(std::move(make)) {}
  std::unique_ptr<ParallelVisitor> build() override;

 private:
  std::function<VisitFn()> make_;
};

// The default number of walking threads: the available cores, at most 8; 2 when unknown.
size_t default_walk_threads();

class WalkParallel {
 public:
  // Walks every start path; returns after every walking thread has ended. Rethrows a visitor's
  // fault. `quit` keeps its last value: set afterwards means the walk was cut short.
  void visit_with_abort(std::shared_ptr<std::atomic<bool>> quit,
                        ParallelVisitorBuilder& builder) &&;

 private:
  friend struct WalkBuilder;
  std::vector<std::string> paths_;
  Ignore ig_root_;
  size_t threads_ = 0;
  explicit WalkParallel(Ignore root) : ig_root_(std::move(root)) {}
};

struct WalkBuilder {
  std::vector<std::string> paths;  // start paths
  IgnoreBuilder ig_builder;        // rule sources and options
  size_t threads = 0;              // walking threads; 0 means 2

  // Builds the root matcher (reading the global excludes file) and the walker.
  WalkParallel build_parallel() const;
};

}  // namespace vorlan::ignore
