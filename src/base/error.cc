#include "src/base/error.h"

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace vorlan::base {
namespace {

// Debug helpers: a quoted text, a cause's debug form (or None), an object id.
std::string q(const std::string& s) { return fmt::format("{:?}", s); }
std::string d(const CausePtr& c) { return c ? c->debug() : "None"; }
std::string oid_debug(const std::string& hex) { return "Sha1(" + hex + ")"; }
std::string m(const CausePtr& c) { return c ? c->message() : std::string(); }
// A path inside a message: bytes shown as text, invalid UTF-8 replaced by U+FFFD.
std::string p(const std::string& path) { return utf8_lossy(path); }

// The entry-header error as a link of a source chain.
class EntryHeaderCause final : public Cause {
 public:
  explicit EntryHeaderCause(EntryHeaderError e) : e_(std::move(e)) {}
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  CausePtr source() const override { return e_.source; }

 private:
  EntryHeaderError e_;
};

}  // namespace

std::string RepositoryError::message() const {
  switch (kind) {
    case Kind::kDiscover:
      return "failed to discover repository: " + m(source);
    case Kind::kOpen:
      return "failed to open repository: " + m(source);
    case Kind::kInit:
      return "failed to initialize repository: " + m(source);
  }
  return {};
}

std::string RepositoryError::debug() const {
  const char* name = kind == Kind::kDiscover ? "Discover" : kind == Kind::kOpen ? "Open" : "Init";
  return fmt::format("{}({})", name, d(source));
}

std::string IndexError::message() const {
  switch (kind) {
    case Kind::kRead:
      return "failed to read index at " + p(path);
    case Kind::kWrite:
      return "failed to write index at " + p(path);
    case Kind::kPostWriteStat:
      return "failed to stat index after write at " + p(path);
  }
  return {};
}

std::string IndexError::debug() const {
  switch (kind) {
    case Kind::kRead:
      return fmt::format("Read {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kWrite:
      return fmt::format("Write {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kPostWriteStat:
      return fmt::format("PostWriteStat {{ path: {} }}", q(path));
  }
  return {};
}

std::string ObjectError::message() const {
  switch (kind) {
    case Kind::kNotFound:
      return fmt::format("object {} not found in ODB", oid);
    case Kind::kFind:
      return "failed to find object in ODB";
    case Kind::kParseCommit:
      return "failed to parse commit";
    case Kind::kParseTree:
      return "failed to parse tree";
    case Kind::kWrite:
      return "failed to write object: " + m(source);
    case Kind::kTreeEdit:
      return "failed to edit tree: " + m(source);
    case Kind::kSerialize:
      return "failed to serialize object";
    case Kind::kRefreshFailed:
      return "ODB refresh failed after pack flush \u2014 newly written objects are invisible to "
             "reads";
  }
  return {};
}

std::string ObjectError::debug() const {
  static const char* kNames[] = {"NotFound", "Find",     "ParseCommit", "ParseTree",
                                 "Write",    "TreeEdit", "Serialize",   "RefreshFailed"};
  const char* name = kNames[static_cast<int>(kind)];
  if (kind == Kind::kNotFound) return fmt::format("{}({})", name, oid_debug(oid));
  return fmt::format("{}({})", name, d(source));
}

std::string RefError::message() const {
  switch (kind) {
    case Kind::kRead:
      return "failed to read reference " + refname;
    case Kind::kInvalidName:
      return "invalid reference name " + refname;
    case Kind::kUpdate:
      return "failed to update reference " + refname;
    case Kind::kConcurrentUpdate:
      return "concurrent update to reference " + refname;
  }
  return {};
}

std::string RefError::debug() const {
  static const char* kNames[] = {"Read", "InvalidName", "Update", "ConcurrentUpdate"};
  return fmt::format("{} {{ refname: {}, source: {} }}", kNames[static_cast<int>(kind)], q(refname),
                     d(source));
}

std::string SizeMismatchKind::message() const {
  if (kind == Kind::kUnderrun) return fmt::format("got {} bytes (underrun)", actual);
  return "source has more data (overrun)";
}

std::string SizeMismatchKind::debug() const {
  if (kind == Kind::kUnderrun) return fmt::format("Underrun {{ actual: {} }}", actual);
  return "Overrun";
}

std::string PackError::message() const {
  switch (kind) {
    case Kind::kSizeMismatch:
      return fmt::format("body size mismatch: declared {} bytes, {}", declared,
                         size_kind.message());
    case Kind::kCrc32Mismatch:
      return fmt::format("CRC32 mismatch for {}: source index 0x{:08x}, computed 0x{:08x}", oid,
                         expected, computed);
    case Kind::kUnsupportedHash:
      return fmt::format("unsupported hash kind for V2 pack index: {}", hash_kind);
    case Kind::kIndexOpen:
      return "failed to open pack index " + p(path);
    case Kind::kDataOpen:
      return "failed to open pack data " + p(path);
    case Kind::kInvalidEntry:
      return fmt::format("invalid pack entry at offset {} in {}", offset, p(pack_path));
    case Kind::kWriterPoisoned:
      return "PackWriter is poisoned: " + detail;
    case Kind::kWriteFailed:
      return "pack write failed";
  }
  return {};
}

std::string PackError::debug() const {
  switch (kind) {
    case Kind::kSizeMismatch:
      return fmt::format("SizeMismatch {{ declared: {}, kind: {} }}", declared, size_kind.debug());
    case Kind::kCrc32Mismatch:
      return fmt::format("Crc32Mismatch {{ oid: {}, expected: {}, computed: {} }}", oid_debug(oid),
                         expected, computed);
    case Kind::kUnsupportedHash:
      return fmt::format("UnsupportedHash({})", hash_kind);
    case Kind::kIndexOpen:
      return fmt::format("IndexOpen {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kDataOpen:
      return fmt::format("DataOpen {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kInvalidEntry:
      return fmt::format("InvalidEntry {{ offset: {}, pack_path: {}, detail: {} }}", offset,
                         q(pack_path), q(detail));
    case Kind::kWriterPoisoned:
      return fmt::format("WriterPoisoned {{ detail: {} }}", q(detail));
    case Kind::kWriteFailed:
      return fmt::format("WriteFailed({})", d(source));
  }
  return {};
}

std::string EntryHeaderError::message() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("I/O error reading entry header at offset {}: {}", offset, m(source));
    case Kind::kEmptyRead:
      return fmt::format("empty read at pack offset {} (truncated or stale index)", offset);
    case Kind::kParse:
      return fmt::format("failed to parse entry header at offset {}", offset);
  }
  return {};
}

std::string EntryHeaderError::debug() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("Io {{ offset: {}, source: {} }}", offset, d(source));
    case Kind::kEmptyRead:
      return fmt::format("EmptyRead {{ offset: {} }}", offset);
    case Kind::kParse:
      return fmt::format("Parse {{ offset: {}, source: {} }}", offset, d(source));
  }
  return {};
}

std::string PackReadError::message() const {
  switch (kind) {
    case Kind::kIndexOpen:
      return "failed to open pack index: " + m(source);
    case Kind::kPackOpen:
      return fmt::format("failed to open pack file {}: {}", p(path), m(source));
    case Kind::kIo:
      return "pack I/O error: " + m(source);
    case Kind::kEntryHeader:
      return "entry header error: " + entry_header.message();
    case Kind::kInflate:
      return "inflate error: " + m(source);
    case Kind::kDataOpen:
      return fmt::format("failed to open pack data {}: {}", p(path), m(source));
    case Kind::kDeltaDecode:
      return "failed to decode delta entry: " + m(source);
    case Kind::kDeltaBaseNotFound:
      return fmt::format("REF_DELTA base {} not found (resolving {})", base_id, original_id);
    case Kind::kDeltaChainTooDeep:
      return fmt::format("REF_DELTA chain for {} exceeded maximum recursion depth of {}", oid,
                         depth);
    case Kind::kIntegrity:
      return text;
  }
  return {};
}

std::string PackReadError::debug() const {
  switch (kind) {
    case Kind::kIndexOpen:
      return fmt::format("IndexOpen({})", d(source));
    case Kind::kPackOpen:
      return fmt::format("PackOpen {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kIo:
      return fmt::format("Io({})", d(source));
    case Kind::kEntryHeader:
      return fmt::format("EntryHeader({})", entry_header.debug());
    case Kind::kInflate:
      return fmt::format("Inflate({})", d(source));
    case Kind::kDataOpen:
      return fmt::format("DataOpen {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kDeltaDecode:
      return fmt::format("DeltaDecode({})", d(source));
    case Kind::kDeltaBaseNotFound:
      return fmt::format("DeltaBaseNotFound {{ base_id: {}, original_id: {} }}", oid_debug(base_id),
                         oid_debug(original_id));
    case Kind::kDeltaChainTooDeep:
      return fmt::format("DeltaChainTooDeep {{ oid: {}, depth: {} }}", oid_debug(oid), depth);
    case Kind::kIntegrity:
      return fmt::format("Integrity({})", q(text));
  }
  return {};
}

std::string RuntimeError::message() const {
  if (kind == Kind::kWorkerPanic) return "worker thread panicked: " + text;
  return "failed to spawn snapshot worker thread";
}

std::string RuntimeError::debug() const {
  if (kind == Kind::kWorkerPanic) return fmt::format("WorkerPanic({})", q(text));
  return fmt::format("SpawnFailed({})", d(source));
}

std::string StartupError::message() const {
  return fmt::format("startup would read ~{} bytes ({} files), exceeding limit of {} bytes",
                     estimated_bytes, file_count, limit_bytes);
}

std::string StartupError::debug() const {
  return fmt::format(
      "ReadBudgetExceeded {{ file_count: {}, estimated_bytes: {}, limit_bytes: {} }}", file_count,
      estimated_bytes, limit_bytes);
}

std::string ConfigError::message() const {
  if (kind == Kind::kMissingBaseDir) return "base_dir must be set in SnapshotterConfig";
  return "codebase_uuid must be set in SnapshotterConfig";
}

std::string ConfigError::debug() const {
  return kind == Kind::kMissingBaseDir ? "MissingBaseDir" : "MissingCodebaseUuid";
}

std::string LooseObjectError::message() const {
  switch (kind) {
    case Kind::kOpen:
      return fmt::format("failed to open {}: {}", p(path), m(source));
    case Kind::kMetadata:
      return fmt::format("failed to stat {}: {}", p(path), m(source));
    case Kind::kWrite:
      return "loose object write failed for " + p(path);
    case Kind::kCorrupt:
      return "corrupt loose object: " + detail;
    case Kind::kOther:
      return m(source);
  }
  return {};
}

std::string LooseObjectError::debug() const {
  switch (kind) {
    case Kind::kOpen:
      return fmt::format("Open {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kMetadata:
      return fmt::format("Metadata {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kWrite:
      return fmt::format("Write {{ path: {}, source: {} }}", q(path), d(source));
    case Kind::kCorrupt:
      return fmt::format("Corrupt {{ detail: {} }}", q(detail));
    case Kind::kOther:
      return fmt::format("Other({})", d(source));
  }
  return {};
}

std::string rel_path_error_message(RelPathError e) {
  switch (e) {
    case RelPathError::kEmpty:
      return "path is empty";
    case RelPathError::kNulByte:
      return "path contains NUL byte";
    case RelPathError::kDotComponent:
      return "path contains . or .. component";
    case RelPathError::kEmptyComponent:
      return "path contains consecutive slashes";
    case RelPathError::kAbsolute:
      return "path is absolute";
    case RelPathError::kTrailingSlash:
      return "path has a trailing slash";
  }
  return {};
}

std::string rel_path_error_debug(RelPathError e) {
  switch (e) {
    case RelPathError::kEmpty:
      return "Empty";
    case RelPathError::kNulByte:
      return "NulByte";
    case RelPathError::kDotComponent:
      return "DotComponent";
    case RelPathError::kEmptyComponent:
      return "EmptyComponent";
    case RelPathError::kAbsolute:
      return "Absolute";
    case RelPathError::kTrailingSlash:
      return "TrailingSlash";
  }
  return {};
}

const char* Error::variant_name() const {
  static const char* kNames[] = {"Repository", "Index",       "Object",  "Ref",
                                 "Pack",       "PackRead",    "Runtime", "Startup",
                                 "Config",     "LooseObject", "Path",    "Io"};
  return kNames[v_.index()];
}

std::string Error::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RelPathError>) {
          return rel_path_error_message(e);
        } else if constexpr (std::is_same_v<T, IoError>) {
          return "I/O error: " + e.message();
        } else {
          return e.message();
        }
      },
      v_);
}

std::string Error::debug() const {
  std::string inner = std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RelPathError>) {
          return rel_path_error_debug(e);
        } else {
          return e.debug();
        }
      },
      v_);
  return fmt::format("{}({})", variant_name(), inner);
}

CausePtr Error::source() const {
  return std::visit(
      [](const auto& e) -> CausePtr {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RelPathError> || std::is_same_v<T, StartupError> ||
                      std::is_same_v<T, ConfigError>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, IoError>) {
          return share_cause(e);
        } else if constexpr (std::is_same_v<T, PackReadError>) {
          if (e.kind == PackReadError::Kind::kEntryHeader) {
            return share_cause(EntryHeaderCause(e.entry_header));
          }
          return e.source;
        } else if constexpr (std::is_same_v<T, LooseObjectError>) {
          // Other is transparent: its source is the cause's own source.
          if (e.kind == LooseObjectError::Kind::kOther)
            return e.source ? e.source->source() : nullptr;
          return e.source;
        } else {
          return e.source;
        }
      },
      v_);
}

std::string PackBuildError::message() const {
  switch (kind) {
    case Kind::kIo:
      return "pack I/O error: " + m(source);
    case Kind::kObjectLookup:
      return "object lookup failed: " + m(source);
    case Kind::kWriter:
      return "pack writer error: " + text;
    case Kind::kInvalidPackId:
      return "invalid object id in pack filename: " + m(source);
  }
  return {};
}

std::string PackBuildError::debug() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("Io({})", d(source));
    case Kind::kObjectLookup:
      return fmt::format("ObjectLookup({})", d(source));
    case Kind::kWriter:
      return fmt::format("Writer({})", q(text));
    case Kind::kInvalidPackId:
      return fmt::format("InvalidPackId({})", d(source));
  }
  return {};
}

std::string fault_message(const std::exception_ptr& fault, std::string_view fallback) {
  if (!fault) return std::string(fallback);
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace vorlan::base
