#include "src/server/codebase_uuid_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/posix_io.h"
#include "src/base/regular_file.h"
#include "src/base/utf8.h"
#include "src/git/trailer_sha1.h"
#include "src/manager/strict_json.h"
#include "src/server/byte_path.h"
#include "src/server/uuid_v4.h"

namespace vorlan::server {
namespace {

using base::IoError;
using manager::StrictJson;

constexpr std::string_view kTooLarge = "UUID state file is too large";

// The longest file name the file systems in use take (NAME_MAX).
constexpr size_t kMaxNameBytes = 255;
// A temporary file is ".<stem>.<random UUID>.tmp".
constexpr size_t kUuidBytes = 36;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr size_t kTemporaryExtraBytes = 2 + kUuidBytes + kTemporarySuffix.size();
// How much of a long state file's name its temporary files show.
constexpr size_t kLongStemShownBytes = 128;

// The stem of the temporary names of the state file named `name`: the name shown as UTF-8 when
// the temporary name then fits in a file name; otherwise its first bytes (whole characters), "~"
// and the SHA-1 of the whole name, which always fits.
std::string temporary_stem(std::string_view name) {
  std::string shown = base::utf8_lossy(name);
  if (shown.size() + kTemporaryExtraBytes <= kMaxNameBytes) return shown;
  size_t cut = kLongStemShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  shown.resize(cut);
  return shown + "~" + git::trailer_sha1(name).hex();
}

// Whether `entry` is named as a temporary file of the state file whose stem is `stem`.
bool is_temporary_name(std::string_view entry, std::string_view stem) {
  if (entry.size() != stem.size() + kTemporaryExtraBytes || !entry.starts_with('.') ||
      entry.substr(1, stem.size()) != stem || entry[1 + stem.size()] != '.' ||
      !entry.ends_with(kTemporarySuffix)) {
    return false;
  }
  return is_canonical_uuid_v4(entry.substr(2 + stem.size(), kUuidBytes));
}

// Removes the regular files in the directory `dir_fd` named as temporary files of the state file
// whose stem is `stem`. The caller holds the directory's lock, which every writer holds for as
// long as its temporary file exists: any such file is what a writer killed mid-write left.
// Nothing else is touched. Best effort: whatever cannot be listed or removed waits for the next
// time, and the state file is read all the same.
void remove_leftover_temporaries(int dir_fd, std::string_view stem) {
  base::UniqueFd listed(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.get() < 0) return;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return;
  const int fd = listed.release();
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name, stem)) leftovers.emplace_back(entry->d_name);
  }
  for (const std::string& name : leftovers) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

UuidStateError io_from_errno() { return UuidStateError::io_error(IoError::last()); }

// The values of an object with exactly `keys` (each once) or of an array of as many values, in
// the order of `keys`.
std::optional<std::vector<const StrictJson*>> exact_fields(
    const StrictJson& value, std::initializer_list<std::string_view> keys) {
  std::vector<const StrictJson*> out(keys.size(), nullptr);
  if (value.kind == StrictJson::Kind::kArray) {
    if (value.summarised || value.items.size() != keys.size()) return std::nullopt;
    for (size_t i = 0; i < out.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != StrictJson::Kind::kObject || value.summarised) return std::nullopt;
  for (const StrictJson::Member& member : value.members) {
    size_t i = 0;
    for (std::string_view key : keys) {
      if (key == member.key) break;
      ++i;
    }
    if (i == out.size() || out[i] != nullptr) return std::nullopt;
    out[i] = &member.value;
  }
  for (const StrictJson* field : out) {
    if (field == nullptr) return std::nullopt;
  }
  return out;
}

std::optional<uint64_t> unsigned_of(const StrictJson& value, uint64_t max) {
  if (value.kind != StrictJson::Kind::kUnsigned || value.unsigned_value > max) return std::nullopt;
  return value.unsigned_value;
}

const std::string* string_of(const StrictJson& value) {
  return value.kind == StrictJson::Kind::kString ? &value.string : nullptr;
}

Result<std::map<CodebaseKey, CodebaseEntry>, UuidStateError> parse_state(std::string_view text) {
  auto parsed = manager::parse_strict_json(text, 3);
  if (!parsed) return Err(UuidStateError::corrupt());
  auto root = exact_fields(*parsed, {"version", "mappings"});
  if (!root) return Err(UuidStateError::corrupt());
  std::optional<uint64_t> version = unsigned_of(*(*root)[0], std::numeric_limits<uint32_t>::max());
  const StrictJson& list = *(*root)[1];
  if (version != 1 || list.kind != StrictJson::Kind::kArray || list.summarised) {
    return Err(UuidStateError::corrupt());
  }
  std::map<CodebaseKey, CodebaseEntry> mappings;
  std::set<std::string> uuids;
  for (const StrictJson& item : list.items) {
    auto fields = exact_fields(item, {"codebaseUuid", "authId", "path", "kind", "environment"});
    if (!fields) return Err(UuidStateError::corrupt());
    const std::string* uuid = string_of(*(*fields)[0]);
    const std::string* auth_id = string_of(*(*fields)[1]);
    const std::string* path = string_of(*(*fields)[2]);
    std::optional<uint64_t> kind = unsigned_of(*(*fields)[3], 255);
    std::optional<uint64_t> environment = unsigned_of(*(*fields)[4], 255);
    if (!uuid || !auth_id || !path || !kind || !environment) return Err(UuidStateError::corrupt());
    if (!is_canonical_uuid_v4(*uuid) || !uuids.insert(*uuid).second) {
      return Err(UuidStateError::corrupt());
    }
    CodebaseKey key{*auth_id, *path, static_cast<uint8_t>(*kind)};
    CodebaseEntry entry{*uuid, static_cast<uint8_t>(*environment)};
    if (!mappings.emplace(std::move(key), std::move(entry)).second) {
      return Err(UuidStateError::corrupt());
    }
  }
  return mappings;
}

Result<void, IoError> fsync_fd(int fd) {
  if (base::retry_on_eintr([&] { return ::fsync(fd); }) != 0) return Err(IoError::last());
  return {};
}

// Creates `dir` and its missing ancestors; returns the directories it created, outermost first.
Result<std::vector<std::string>, UuidStateError> create_directories(const std::string& dir) {
  std::vector<std::string> created;
  std::string prefix = byte_path::is_absolute(dir) ? "" : ".";
  for (std::string_view part : byte_path::components(dir)) {
    prefix += '/';
    prefix += part;
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      created.push_back(prefix);
    } else if (errno != EEXIST) {
      return Err(io_from_errno());
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Err(io_from_errno());
  if (!S_ISDIR(st.st_mode)) {
    return Err(UuidStateError::io_error(IoError::from_errno(ENOTDIR)));
  }
  return created;
}

}  // namespace

Result<void, IoError> sync_directory(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last());
  return fsync_fd(fd.get());
}

Result<CodebaseUuidStore, UuidStateError> CodebaseUuidStore::open(std::string path, bool lock,
                                                                  SyncDirectory sync) {
  std::optional<std::string> dir = byte_path::parent(path);
  if (!dir) {
    return Err(UuidStateError::io_error(
        IoError::custom(base::IoErrorKind::kInvalidInput, "UUID state path has no parent")));
  }
  // Every level created is made durable by syncing the directory that holds it, so that after a
  // crash neither a new directory nor the state file later written into it can vanish.
  std::vector<std::string> created = VORLAN_TRY(create_directories(*dir));
  for (const std::string& level : created) {
    std::optional<std::string> holder = byte_path::parent(level);
    if (!holder) {
      return Err(UuidStateError::io_error(
          IoError::custom(base::IoErrorKind::kInvalidInput, "UUID state directory has no parent")));
    }
    if (auto synced = sync(holder->empty() ? "." : *holder); !synced) {
      return Err(UuidStateError::io_error(std::move(synced).error()));
    }
  }

  CodebaseUuidStore store(std::move(path), std::move(sync));
  if (lock) {
    base::UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Err(io_from_errno());
    if (base::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) == 0) {
      store.directory_lock_ = std::move(fd);
      if (std::optional<std::string_view> name = byte_path::file_name(store.path_)) {
        remove_leftover_temporaries(store.directory_lock_.get(), temporary_stem(*name));
      }
    } else if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return Err(io_from_errno());
    }
  }

  // A link is followed; opening never waits for a writer of a named pipe, and what is not a
  // regular file (a pipe, a device such as /dev/zero) is no state file. A directory keeps the
  // I/O error that reading one has always given.
  auto file = base::RegularFile::open(store.path_);
  if (!file) {
    const IoError& e = file.error();
    if (e.os_code() == ENOENT) return store;
    if (e.os_code() == 0 && e.kind() == base::IoErrorKind::kInvalidInput) {
      return Err(UuidStateError::corrupt());
    }
    if (e.os_code() == 0 && e.kind() == base::IoErrorKind::kIsADirectory) {
      return Err(UuidStateError::io_error(IoError::from_errno(EISDIR)));
    }
    return Err(UuidStateError::io_error(std::move(file).error()));
  }
  // Refused by the size it claims before a byte is read, and read in bounded steps, so neither
  // a sparse giant nor a file that grows while it is read is held in memory.
  if (file->size() > kMaxUuidStateReadBytes) return Err(UuidStateError::corrupt());
  auto text = file->read_to_end(kMaxUuidStateReadBytes, kTooLarge);
  if (!text) {
    if (text.error().os_code() == 0 && text.error().message() == kTooLarge) {
      return Err(UuidStateError::corrupt());
    }
    return Err(UuidStateError::io_error(std::move(text).error()));
  }
  store.mappings_ = VORLAN_TRY(parse_state(*text));
  return store;
}

const CodebaseEntry* CodebaseUuidStore::get(const CodebaseKey& key) const {
  auto it = mappings_.find(key);
  return it == mappings_.end() ? nullptr : &it->second;
}

void CodebaseUuidStore::insert(CodebaseKey key, CodebaseEntry entry) {
  mappings_.insert_or_assign(std::move(key), std::move(entry));
}

std::string CodebaseUuidStore::serialize(const std::map<CodebaseKey, CodebaseEntry>& mappings) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = 1;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, entry] : mappings) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["codebaseUuid"] = entry.codebase_uuid;
    m["authId"] = key.auth_id;
    m["path"] = key.path;
    m["kind"] = key.kind;
    m["environment"] = entry.environment;
    list.push_back(std::move(m));
  }
  root["mappings"] = std::move(list);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<void, UuidStateError> CodebaseUuidStore::persist() const {
  std::optional<std::string> dir = byte_path::parent(path_);
  if (!dir) throw std::logic_error("uuid state path always has a parent");
  std::optional<std::string_view> name = byte_path::file_name(path_);
  if (!name) throw std::logic_error("uuid state path always has a file name");
  const std::string tmp = (dir->empty() ? std::string(".") : *dir) + "/." + temporary_stem(*name) +
                          "." + random_uuid_v4() + std::string(kTemporarySuffix);
  const std::string text = serialize(mappings_);
  // open refuses a larger file as corrupt and never overwrites it: writing one would lock every
  // later start out of the state, so the new mappings are refused instead and the file stays
  // readable.
  if (text.size() > kMaxUuidStateBytes) {
    return Err(UuidStateError::io_error(IoError::from_errno(EFBIG)));
  }

  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Err(io_from_errno());
  auto fail = [&](IoError e) -> Result<void, UuidStateError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Err(UuidStateError::io_error(std::move(e)));
  };
  if (auto written = base::write_all(fd.get(), text); !written) return fail(written.error());
  if (auto synced = fsync_fd(fd.get()); !synced) return fail(synced.error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(IoError::last());
  if (auto synced = sync_(dir->empty() ? "." : *dir); !synced) return fail(synced.error());
  return {};
}

}  // namespace vorlan::server
