#include "src/git/refs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "src/base/file_lock.h"
#include "src/base/in_its_place.h"
#include "src/base/io_error.h"
#include "src/base/lock_file.h"
#include "src/base/posix_io.h"
#include "src/base/regular_file.h"
#include "src/base/test_pause.h"
#include "src/base/unique_fd.h"
#include "src/git/ref_name.h"

namespace vorlan::git {
namespace {

constexpr std::string_view kIdent = "vorlan <vorlan@localhost>";

base::CausePtr io_cause(std::string what, int code) {
  return base::make_cause(std::move(what), base::share_cause(base::IoError::from_errno(code)),
                          "RefStoreError");
}

base::CausePtr text_cause(std::string what) {
  return base::make_cause(std::move(what), nullptr, "RefStoreError");
}

base::CausePtr io_cause(std::string what, base::IoError error) {
  return base::make_cause(std::move(what), base::share_cause(std::move(error)), "RefStoreError");
}

// A reference file is one line; no name that a file system can hold makes it longer.
constexpr uint64_t kMaxLooseRefBytes = 64 * 1024;
// The longest line of "packed-refs": an id, a space and a reference name.
constexpr size_t kMaxPackedLine = 64 * 1024;
// "packed-refs" is read and parsed in steps of this size, so a damaged file is refused at its
// first bad line, whatever its size.
constexpr size_t kPackedStep = 64 * 1024;

// Opens a reference file without following a final symbolic link and without waiting on a named
// pipe; a missing file, a missing directory on the way and a directory in its place come back as
// nothing.
Result<std::optional<base::RegularFile>, base::IoError> open_ref_file(const std::string& path) {
  auto file = base::RegularFile::open(path, O_NOFOLLOW);
  if (file) return std::optional<base::RegularFile>(std::move(*file));
  switch (file.error().kind()) {
    case base::IoErrorKind::kNotFound:
    case base::IoErrorKind::kNotADirectory:
    case base::IoErrorKind::kIsADirectory:
      return std::optional<base::RegularFile>();
    default:
      return Err(std::move(file).error());
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<RefValue> parse_loose(std::string_view text) {
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return RefValue{.id = std::nullopt, .symbolic_target = std::string(text)};
  }
  if (text.size() < ObjectId::kHexSize) return std::nullopt;
  auto id = ObjectId::from_hex(text.substr(0, ObjectId::kHexSize));
  if (!id) return std::nullopt;
  if (text.size() > ObjectId::kHexSize && !is_space(text[ObjectId::kHexSize])) return std::nullopt;
  return RefValue{.id = id, .symbolic_target = {}};
}

using PackedRefs = std::map<std::string, ObjectId, std::less<>>;

// Reads and parses "packed-refs" line by line as its bytes arrive.
Result<PackedRefs, base::CausePtr> read_packed(base::RegularFile& file, const std::string& path) {
  PackedRefs refs;
  size_t line_no = 0;
  bool after_ref = false;
  auto corrupt = [&](std::string_view why) {
    return std::unexpected(
        text_cause(fmt::format("{} is corrupt at line {}: {}", path, line_no, why)));
  };
  auto parse_line = [&](std::string_view line) -> Result<void, base::CausePtr> {
    ++line_no;
    if (line_no == 1 && line.starts_with("# pack-refs with:")) return {};
    if (line.starts_with("^")) {
      if (!after_ref || line.size() != 1 + ObjectId::kHexSize ||
          !ObjectId::from_hex(line.substr(1))) {
        return corrupt("unexpected peeled line");
      }
      after_ref = false;
      return {};
    }
    if (line.size() < ObjectId::kHexSize + 2 || line[ObjectId::kHexSize] != ' ') {
      return corrupt("not a reference line");
    }
    auto id = ObjectId::from_hex(line.substr(0, ObjectId::kHexSize));
    std::string_view name = line.substr(ObjectId::kHexSize + 1);
    if (!id || !check_ref_name(name)) return corrupt("not a reference line");
    refs.insert_or_assign(std::string(name), *id);
    after_ref = true;
    return {};
  };
  std::string buf;  // the bytes of the line being read, then of the step after it
  for (;;) {
    const size_t used = buf.size();
    buf.resize(used + kPackedStep);
    auto n = file.read(buf.data() + used, kPackedStep);
    if (!n) return std::unexpected(io_cause(fmt::format("cannot read {}", path), n.error()));
    buf.resize(used + *n);
    std::string_view rest = buf;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      VORLAN_TRY(parse_line(rest.substr(0, nl)));
      rest.remove_prefix(nl + 1);
    }
    if (rest.size() > kMaxPackedLine) {
      ++line_no;
      return corrupt("not a reference line");
    }
    buf.erase(0, buf.size() - rest.size());
    if (*n == 0) break;
  }
  if (!buf.empty()) {
    ++line_no;
    return corrupt("unterminated line");
  }
  return refs;
}

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Creates every missing directory between `base` and the last "/" of `rel`.
int make_parents(const std::string& base, std::string_view rel) {
  size_t pos = 0;
  while ((pos = rel.find('/', pos)) != std::string_view::npos) {
    std::string dir = base + "/" + std::string(rel.substr(0, pos));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    ++pos;
  }
  return 0;
}

// Tests of several programs on one repository stop a move at its most exposed point, its lock
// file written and not yet renamed (base::pause_for_tests).
constexpr const char* kPauseVariable = "VORLAN_TEST_REF_MOVE_PAUSE";

}  // namespace

std::string reflog_line(const ObjectId& old_id, const ObjectId& new_id, std::string_view ident,
                        int64_t seconds, std::string_view message) {
  return fmt::format("{} {} {} {} +0000\t{}\n", old_id.hex(), new_id.hex(), ident, seconds,
                     message);
}

RefStore::RefStore(std::string git_dir) : git_dir_(std::move(git_dir)) {}

Result<std::optional<RefValue>, base::CausePtr> RefStore::read_loose(std::string_view name) const {
  std::string path = git_dir_ + "/" + std::string(name);
  auto what = [&] { return fmt::format("cannot read reference file {}", path); };
  auto file = open_ref_file(path);
  if (!file) return std::unexpected(io_cause(what(), std::move(file).error()));
  if (!*file) return std::optional<RefValue>();
  auto bytes = (*file)->read_to_end(kMaxLooseRefBytes, "reference file larger than 64 KiB");
  if (!bytes) return std::unexpected(io_cause(what(), std::move(bytes).error()));
  auto value = parse_loose(*bytes);
  if (!value) {
    return std::unexpected(text_cause(fmt::format("reference file {} is corrupt", path)));
  }
  return value;
}

Result<void, base::CausePtr> RefStore::refresh_packed() {
  std::string path = git_dir_ + "/packed-refs";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(io_cause(fmt::format("cannot read {}", path), errno));
    }
    packed_.clear();
    packed_stamp_.reset();
    packed_loaded_ = true;
    return {};
  }
  FileStamp stamp{.ino = st.st_ino,
                  .size = st.st_size,
                  .mtime_ns = ns_of(st.st_mtim),
                  .ctime_ns = ns_of(st.st_ctim)};
  if (packed_loaded_ && packed_stamp_ == stamp) return {};
  auto file = open_ref_file(path);
  if (!file) {
    return std::unexpected(io_cause(fmt::format("cannot read {}", path), std::move(file).error()));
  }
  if (!*file) {
    packed_.clear();
    packed_stamp_.reset();
    packed_loaded_ = true;
    return {};
  }
  auto parsed = read_packed(**file, path);
  if (!parsed) {
    packed_loaded_ = false;
    return std::unexpected(parsed.error());
  }
  packed_ = std::move(*parsed);
  packed_stamp_ = stamp;
  packed_loaded_ = true;
  return {};
}

Result<std::optional<RefValue>, base::CausePtr> RefStore::read_unchecked(std::string_view name) {
  auto loose = read_loose(name);
  if (!loose || loose->has_value()) return loose;
  if (auto r = refresh_packed(); !r) return std::unexpected(r.error());
  auto it = packed_.find(name);
  if (it == packed_.end()) return std::optional<RefValue>();
  return RefValue{.id = it->second, .symbolic_target = {}};
}

Result<std::optional<RefValue>, base::CausePtr> RefStore::read(std::string_view name) {
  if (auto r = refresh_packed(); !r) return std::unexpected(r.error());
  if (auto r = check_ref_name(name); !r) return std::unexpected(r.error());
  return read_unchecked(name);
}

Result<void, RefEditError> RefStore::update_cas(std::string_view name,
                                                const std::optional<ObjectId>& expected,
                                                const ObjectId& new_id,
                                                std::string_view log_message) {
  return edit(name, &expected, new_id, log_message);
}

Result<void, base::CausePtr> RefStore::update(std::string_view name, const ObjectId& new_id,
                                              std::string_view log_message) {
  auto edited = edit(name, nullptr, new_id, log_message);
  if (!edited) return Err(std::move(edited.error().cause));
  return {};
}

Result<void, RefEditError> RefStore::edit(std::string_view name,
                                          const std::optional<ObjectId>* expected,
                                          const ObjectId& new_id, std::string_view log_message) {
  auto fail = [](base::CausePtr cause, bool precondition = false) {
    return std::unexpected(RefEditError{.precondition_failed = precondition, .cause = cause});
  };
  if (auto r = check_ref_name(name); !r) return fail(r.error());
  std::string path = git_dir_ + "/" + std::string(name);
  if (int e = make_parents(git_dir_, name); e != 0) {
    return fail(io_cause(fmt::format("cannot create the directory of {}", path), e));
  }
  // Every return before the commit removes the lock file again. A lock file that no live
  // process holds was left by a writer that died in its move (another program on the same
  // repository, killed): it is removed and the lock taken once more. A live writer of ours holds
  // its lock file under flock from just after its creation; should the removal come in between,
  // that writer finds its file gone when it takes the flock and makes a new one (base::LockFile).
  // Git takes no flock, and holds its lock files for a fraction of a second (a `git gc` on the
  // repository packs these references): a lock file changed less than kLeftLockQuiet ago may be
  // a live git's, and fails the move as a held one.
  // A held lock is waited for a little, as git waits for one of its own (a tenth of a second, its
  // default core.filesRefLockTimeout), so that a `git gc` packing these references or another
  // program's move is waited out rather than failing the move.
  auto lock = base::LockFile::create(path);
  const auto give_up = std::chrono::steady_clock::now() + kHeldLockWait;
  auto pause = std::chrono::milliseconds(1);
  while (!lock && lock.error().os_code() == EEXIST) {
    if (base::remove_unless_held(path + ".lock", kLeftLockQuiet)) {
      lock = base::LockFile::create(path);
      continue;
    }
    if (std::chrono::steady_clock::now() >= give_up ||
        base::what_stops_a_lock_file(path + ".lock")) {
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
    lock = base::LockFile::create(path);
  }
  if (!lock) {
    const int e = lock.error().os_code();
    if (e == EEXIST) {
      if (std::optional<std::string> what = base::what_stops_a_lock_file(path + ".lock")) {
        return fail(base::in_its_place(fmt::format("unable to create {}.lock", path),
                                       path + ".lock", std::move(*what), "RefStoreError"));
      }
      return fail(io_cause(
          fmt::format("unable to create {}.lock: another process holds the reference lock", path),
          e));
    }
    return fail(io_cause(fmt::format("unable to create {}.lock", path), e));
  }

  auto current = read_unchecked(name);
  if (!current) return fail(current.error());
  std::optional<ObjectId> current_id;
  if (current->has_value()) {
    // Without an expectation a symbolic reference is replaced, never followed.
    if (!(*current)->id && expected != nullptr) {
      return fail(text_cause(fmt::format("reference {} is symbolic", name)), true);
    }
    current_id = (*current)->id;
  }
  if (expected != nullptr && current_id != *expected) {
    std::string why;
    if (!*expected) {
      why = fmt::format("reference {} already exists at {}", name, current_id->hex());
    } else if (!current_id) {
      why = fmt::format("reference {} is missing, expected {}", name, (*expected)->hex());
    } else {
      why = fmt::format("reference {} is at {}, expected {}", name, current_id->hex(),
                        (*expected)->hex());
    }
    return fail(text_cause(std::move(why)), true);
  }

  auto written = lock->write(new_id.hex() + "\n");
  if (written) written = lock->close();
  if (!written) {
    return fail(io_cause(fmt::format("cannot write {}", lock->path()), written.error()));
  }

  std::string log_path = git_dir_ + "/logs/" + std::string(name);
  base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (log) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto appended = base::write_all(
        log.get(), reflog_line(current_id.value_or(ObjectId()), new_id, kIdent, now, log_message));
    if (!appended) {
      return fail(io_cause(fmt::format("cannot append to {}", log_path), appended.error()));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return fail(io_cause(fmt::format("cannot open {}", log_path), errno));
  }

  base::pause_for_tests(kPauseVariable);
  const std::string lock_path = lock->path();
  if (auto committed = std::move(*lock).commit(); !committed) {
    // A lock file that is no longer ours means another writer moved in: a concurrent update.
    const bool replaced = base::LockFile::is_replaced(committed.error());
    return fail(io_cause(fmt::format("cannot rename {} to {}", lock_path, path), committed.error()),
                replaced);
  }
  return {};
}

Result<void, base::CausePtr> RefStore::check_packed() { return refresh_packed(); }

}  // namespace vorlan::git
