// Error is the single error type of every engine operation (storage, scanning and the snapshot
// engine). Each variant wraps the error enumeration of one area, whose cases carry the fields
// their fixed texts show. Three views are relied on above the engine: message() (the display
// text), debug() (first word: the variant name) and source() (the chain of underlying causes;
// its first link is the cause held inside the wrapped case, never the case itself).
//
// Object ids are held as their 40 hexadecimal digits: this layer sits below the Git formats.
//
// Value types; immutable once built, safe to move and share between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/cause.h"
#include "src/base/io_error.h"

namespace vorlan::base {

struct RepositoryError {
  enum class Kind : uint8_t { kDiscover, kOpen, kInit };
  Kind kind;
  CausePtr source;  // the Git library's discovery, open or creation error

  std::string message() const;
  std::string debug() const;
};

struct IndexError {
  enum class Kind : uint8_t { kRead, kWrite, kPostWriteStat };
  Kind kind;
  std::string path;
  CausePtr source;  // absent for kPostWriteStat

  std::string message() const;
  std::string debug() const;
};

struct ObjectError {
  enum class Kind : uint8_t {
    kNotFound,
    kFind,
    kParseCommit,
    kParseTree,
    kWrite,
    kTreeEdit,
    kSerialize,
    kRefreshFailed,
  };
  Kind kind;
  std::string oid;  // kNotFound: 40 hexadecimal digits
  CausePtr source;  // every case but kNotFound

  std::string message() const;
  std::string debug() const;
};

struct RefError {
  enum class Kind : uint8_t { kRead, kInvalidName, kUpdate, kConcurrentUpdate };
  Kind kind;
  std::string refname;
  CausePtr source;

  std::string message() const;
  std::string debug() const;
};

// How a body differed from its declared size.
struct SizeMismatchKind {
  enum class Kind : uint8_t { kUnderrun, kOverrun };
  Kind kind;
  uint64_t actual = 0;  // kUnderrun only

  std::string message() const;
  std::string debug() const;
};

struct PackError {
  enum class Kind : uint8_t {
    kSizeMismatch,
    kCrc32Mismatch,
    kUnsupportedHash,
    kIndexOpen,
    kDataOpen,
    kInvalidEntry,
    kWriterPoisoned,
    kWriteFailed,
  };
  Kind kind;
  uint64_t declared = 0;                // kSizeMismatch
  SizeMismatchKind size_kind{};         // kSizeMismatch
  std::string oid;                      // kCrc32Mismatch
  uint32_t expected = 0, computed = 0;  // kCrc32Mismatch
  std::string hash_kind;                // kUnsupportedHash ("Sha1", ...)
  std::string path;                     // kIndexOpen, kDataOpen
  uint64_t offset = 0;                  // kInvalidEntry
  std::string pack_path;                // kInvalidEntry
  std::string detail;                   // kInvalidEntry (debug form only), kWriterPoisoned
  CausePtr source;                      // kIndexOpen, kDataOpen, kWriteFailed

  std::string message() const;
  std::string debug() const;
};

// Reading the header of one pack entry.
struct EntryHeaderError {
  enum class Kind : uint8_t { kIo, kEmptyRead, kParse };
  Kind kind;
  uint64_t offset = 0;
  CausePtr source;  // kIo: the I/O error; kParse: the pack-header decode error

  std::string message() const;
  std::string debug() const;
};

struct PackReadError {
  enum class Kind : uint8_t {
    kIndexOpen,
    kPackOpen,
    kIo,
    kEntryHeader,
    kInflate,
    kDataOpen,
    kDeltaDecode,
    kDeltaBaseNotFound,
    kDeltaChainTooDeep,
    kIntegrity,
  };
  Kind kind;
  std::string path;                  // kPackOpen, kDataOpen
  EntryHeaderError entry_header{};   // kEntryHeader
  std::string base_id, original_id;  // kDeltaBaseNotFound
  std::string oid;                   // kDeltaChainTooDeep
  uint32_t depth = 0;                // kDeltaChainTooDeep
  std::string text;                  // kIntegrity
  CausePtr source;  // kIndexOpen, kPackOpen, kIo, kInflate, kDataOpen, kDeltaDecode

  std::string message() const;
  std::string debug() const;
};

struct RuntimeError {
  enum class Kind : uint8_t { kWorkerPanic, kSpawnFailed };
  Kind kind;
  std::string text;  // kWorkerPanic: the fault's message
  CausePtr source;   // kSpawnFailed: the I/O error

  std::string message() const;
  std::string debug() const;
};

struct StartupError {
  enum class Kind : uint8_t { kReadBudgetExceeded };
  Kind kind;
  uint64_t file_count = 0, estimated_bytes = 0, limit_bytes = 0;

  std::string message() const;
  std::string debug() const;
};

struct ConfigError {
  enum class Kind : uint8_t { kMissingBaseDir, kMissingCodebaseUuid };
  Kind kind;

  std::string message() const;
  std::string debug() const;
};

struct LooseObjectError {
  enum class Kind : uint8_t { kOpen, kMetadata, kWrite, kCorrupt, kOther };
  Kind kind;
  std::string path;    // kOpen, kMetadata, kWrite
  std::string detail;  // kCorrupt
  CausePtr source;     // kOpen, kMetadata (I/O error), kWrite, kOther (boxed cause)

  std::string message() const;
  std::string debug() const;
};

enum class RelPathError : uint8_t {
  kEmpty,
  kNulByte,
  kDotComponent,
  kEmptyComponent,
  kAbsolute,
  kTrailingSlash,
};
std::string rel_path_error_message(RelPathError e);
std::string rel_path_error_debug(RelPathError e);

class Error final : public Cause {
 public:
  using Variant = std::variant<RepositoryError, IndexError, ObjectError, RefError, PackError,
                               PackReadError, RuntimeError, StartupError, ConfigError,
                               LooseObjectError, RelPathError, IoError>;

  // Implicit on purpose: every area error converts into its variant, so `return PackError{...}`
  // and `return IoError::last()` work in any function returning Result<T>.
  Error(RepositoryError e) : v_(std::move(e)) {}
  Error(IndexError e) : v_(std::move(e)) {}
  Error(ObjectError e) : v_(std::move(e)) {}
  Error(RefError e) : v_(std::move(e)) {}
  Error(PackError e) : v_(std::move(e)) {}
  Error(PackReadError e) : v_(std::move(e)) {}
  Error(RuntimeError e) : v_(std::move(e)) {}
  Error(StartupError e) : v_(std::move(e)) {}
  Error(ConfigError e) : v_(std::move(e)) {}
  Error(LooseObjectError e) : v_(std::move(e)) {}
  Error(RelPathError e) : v_(e) {}
  Error(IoError e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The variant's name: "Repository", "Index", ..., "Path", "Io".
  const char* variant_name() const;

  std::string message() const override;
  std::string debug() const override;
  CausePtr source() const override;

 private:
  Variant v_;
};

// Building an upload pack of chosen objects; a display text and no source chain.
struct PackBuildError {
  enum class Kind : uint8_t { kIo, kObjectLookup, kWriter, kInvalidPackId };
  Kind kind;
  std::string text;  // kWriter: the writer error's display text
  CausePtr source;   // kIo, kObjectLookup, kInvalidPackId

  std::string message() const;
  std::string debug() const;
};

// The message of a caught fault: what() of a standard exception, `fallback` for anything else
// (or a null pointer). For the reply of a job or worker that ended in an internal fault.
std::string fault_message(const std::exception_ptr& fault, std::string_view fallback);

}  // namespace vorlan::base

namespace vorlan {
using base::Error;
}  // namespace vorlan
