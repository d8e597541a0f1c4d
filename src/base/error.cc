/*
 * Turns error values into display text and debug text, and links them into a chain of causes. Each
 * area error switches on its kind and reads the fields that belong to that case; Error sends the
 * call through std::visit to the variant it holds and wraps the debug form in the variant's name.
 * Some messages already include the cause's text, while others leave it to source() or debug(), so
 * the choice has to be looked up case by case. Optional causes are rendered through helpers that
 * accept null, so a missing one gives None or an empty text, not a crash.
 */
#include "src/base/error.h"

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace vorlan::base {
namespace {

// A text in a debug form: quoted, with escapes.
std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }
// A cause in a debug form, or None.
std::string debug_or_none(const CausePtr& c) { return c ? c->debug() : "None"; }
// An object id in a debug form.
std::string oid_debug(const std::string& hex) { return "Sha1(" + hex + ")"; }
// A cause's text, or nothing.
std::string message_or_empty(const CausePtr& c) { return c ? c->message() : std::string(); }
// A path inside a message: bytes shown as text, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::string& path) { return utf8_lossy(path); }

// The entry-header error as a link of a source chain.
class EntryHeaderCause final : public Cause {
 public:
  // Holds its own copy of the header error, so the link outlives the Error it was taken from.
  explicit EntryHeaderCause(EntryHeaderError e) : e_(std::move(e)) {}
  std::string message() const override { return e_.message(); }
  std::string debug() const override { return e_.debug(); }
  // The chain goes on with the cause inside the header error, so this link adds one step and hides
  // nothing; null ends the chain here.
  CausePtr source() const override { return e_.source; }

 private:
  EntryHeaderError e_;
};

}  // namespace

// All three texts end with the cause's text, so with a null source they stop after the colon.
std::string RepositoryError::message() const {
  switch (kind) {
    case Kind::kDiscover:
      return "failed to discover repository: " + message_or_empty(source);
    case Kind::kOpen:
      return "failed to open repository: " + message_or_empty(source);
    case Kind::kInit:
      return "failed to initialize repository: " + message_or_empty(source);
  }
  // The switch has no default label, so a compiler that checks enum switches can report a case
  // left out. Only a value outside the enumerators gets here; the other message() functions below
  // follow the same pattern.
  return {};
}

std::string RepositoryError::debug() const {
  // Starts as an empty string and not as null, because fmt rejects a null C string.
  const char* name = "";
  switch (kind) {
    case Kind::kDiscover:
      name = "Discover";
      break;
    case Kind::kOpen:
      name = "Open";
      break;
    case Kind::kInit:
      name = "Init";
      break;
  }
  // With no cause, a failed discovery prints as Discover(None).
  return fmt::format("{}({})", name, debug_or_none(source));
}

// The cause's text is left out of all three messages. The path is made printable first, so bytes
// that are not UTF-8 are lost and the text can't be used to find the file again.
std::string IndexError::message() const {
  switch (kind) {
    case Kind::kRead:
      return "failed to read index at " + display_path(path);
    case Kind::kWrite:
      return "failed to write index at " + display_path(path);
    case Kind::kPostWriteStat:
      return "failed to stat index after write at " + display_path(path);
  }
  return {};
}

// quoted() gets the raw path, not the display_path() form, so bytes that are not UTF-8 show up as
// escapes and are not replaced by U+FFFD.
std::string IndexError::debug() const {
  switch (kind) {
    case Kind::kRead:
      // Doubled braces are fmt's escape for single ones: path "a/index" without a cause gives Read
      // { path: "a/index", source: None }.
      return fmt::format("Read {{ path: {}, source: {} }}", quoted(path), debug_or_none(source));
    case Kind::kWrite:
      return fmt::format("Write {{ path: {}, source: {} }}", quoted(path), debug_or_none(source));
    case Kind::kPostWriteStat:
      return fmt::format("PostWriteStat {{ path: {} }}", quoted(path));
  }
  return {};
}

// Only kWrite and kTreeEdit add the cause's text. The other cases that carry a cause show a fixed
// text, so the reason has to come from source() or debug().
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
      return "failed to write object: " + message_or_empty(source);
    case Kind::kTreeEdit:
      return "failed to edit tree: " + message_or_empty(source);
    case Kind::kSerialize:
      return "failed to serialize object";
    case Kind::kRefreshFailed:
      return "ODB refresh failed after pack flush \u2014 newly written objects are invisible to "
             "reads";
  }
  return {};
}

std::string ObjectError::debug() const {
  const char* name = "";
  switch (kind) {
    case Kind::kNotFound:
      // Returns at once because this case shows the id in place of a cause; the shared format at
      // the end would print NotFound(None) and lose the id.
      return fmt::format("NotFound({})", oid_debug(oid));
    case Kind::kFind:
      name = "Find";
      break;
    case Kind::kParseCommit:
      name = "ParseCommit";
      break;
    case Kind::kParseTree:
      name = "ParseTree";
      break;
    case Kind::kWrite:
      name = "Write";
      break;
    case Kind::kTreeEdit:
      name = "TreeEdit";
      break;
    case Kind::kSerialize:
      name = "Serialize";
      break;
    case Kind::kRefreshFailed:
      name = "RefreshFailed";
      break;
  }
  return fmt::format("{}({})", name, debug_or_none(source));
}

// None of the four texts includes the cause; debug() prints it next to the name.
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
  const char* name = "";
  switch (kind) {
    case Kind::kRead:
      name = "Read";
      break;
    case Kind::kInvalidName:
      name = "InvalidName";
      break;
    case Kind::kUpdate:
      name = "Update";
      break;
    case Kind::kConcurrentUpdate:
      name = "ConcurrentUpdate";
      break;
  }
  // All four kinds show the same fields, so the switch picks just the first word: kUpdate on
  // "main" without a cause gives Update { refname: "main", source: None }.
  return fmt::format("{} {{ refname: {}, source: {} }}", name, quoted(refname),
                     debug_or_none(source));
}

// The text is a clause, not a sentence: PackError::message() puts it after the declared size.
std::string SizeMismatchKind::message() const {
  switch (kind) {
    case Kind::kUnderrun:
      return fmt::format("got {} bytes (underrun)", actual);
    case Kind::kOverrun:
      // No count is shown, as actual has a meaning only for an underrun.
      return "source has more data (overrun)";
  }
  return {};
}

std::string SizeMismatchKind::debug() const {
  switch (kind) {
    case Kind::kUnderrun:
      return fmt::format("Underrun {{ actual: {} }}", actual);
    case Kind::kOverrun:
      return "Overrun";
  }
  return {};
}

std::string PackError::message() const {
  switch (kind) {
    case Kind::kSizeMismatch:
      // A body declared as 10 bytes that ended after 7 reads "body size mismatch: declared 10
      // bytes, got 7 bytes (underrun)".
      return fmt::format("body size mismatch: declared {} bytes, {}", declared,
                         size_kind.message());
    case Kind::kCrc32Mismatch:
      return fmt::format("CRC32 mismatch for {}: source index 0x{:08x}, computed 0x{:08x}", oid,
                         expected, computed);
    case Kind::kUnsupportedHash:
      return fmt::format("unsupported hash kind for V2 pack index: {}", hash_kind);
    case Kind::kIndexOpen:
      // The reason for the failed open is not in this text, unlike the index and data cases of
      // PackReadError, which append it.
      return "failed to open pack index " + display_path(path);
    case Kind::kDataOpen:
      return "failed to open pack data " + display_path(path);
    case Kind::kInvalidEntry:
      return fmt::format("invalid pack entry at offset {} in {}", offset, display_path(pack_path));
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
      // The checksums print in decimal here but as eight padded hexadecimal digits in message():
      // the value 31 reads 31 here and 0x0000001f there.
      return fmt::format("Crc32Mismatch {{ oid: {}, expected: {}, computed: {} }}", oid_debug(oid),
                         expected, computed);
    case Kind::kUnsupportedHash:
      return fmt::format("UnsupportedHash({})", hash_kind);
    case Kind::kIndexOpen:
      return fmt::format("IndexOpen {{ path: {}, source: {} }}", quoted(path),
                         debug_or_none(source));
    case Kind::kDataOpen:
      return fmt::format("DataOpen {{ path: {}, source: {} }}", quoted(path),
                         debug_or_none(source));
    case Kind::kInvalidEntry:
      return fmt::format("InvalidEntry {{ offset: {}, pack_path: {}, detail: {} }}", offset,
                         quoted(pack_path), quoted(detail));
    case Kind::kWriterPoisoned:
      return fmt::format("WriterPoisoned {{ detail: {} }}", quoted(detail));
    case Kind::kWriteFailed:
      return fmt::format("WriteFailed({})", debug_or_none(source));
  }
  return {};
}

// Each case names the offset, but only kIo adds the cause's text; a kParse failure keeps its
// reason in source.
std::string EntryHeaderError::message() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("I/O error reading entry header at offset {}: {}", offset,
                         message_or_empty(source));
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
      return fmt::format("Io {{ offset: {}, source: {} }}", offset, debug_or_none(source));
    case Kind::kEmptyRead:
      return fmt::format("EmptyRead {{ offset: {} }}", offset);
    case Kind::kParse:
      return fmt::format("Parse {{ offset: {}, source: {} }}", offset, debug_or_none(source));
  }
  return {};
}

// Cases with a cause append its text here, so code that prints this message and then walks
// source() shows the same reason twice.
std::string PackReadError::message() const {
  switch (kind) {
    case Kind::kIndexOpen:
      return "failed to open pack index: " + message_or_empty(source);
    case Kind::kPackOpen:
      return fmt::format("failed to open pack file {}: {}", display_path(path),
                         message_or_empty(source));
    case Kind::kIo:
      return "pack I/O error: " + message_or_empty(source);
    case Kind::kEntryHeader:
      // The nested error renders itself: an empty read at offset 12 gives "entry header error:
      // empty read at pack offset 12 (truncated or stale index)".
      return "entry header error: " + entry_header.message();
    case Kind::kInflate:
      return "inflate error: " + message_or_empty(source);
    case Kind::kDataOpen:
      return fmt::format("failed to open pack data {}: {}", display_path(path),
                         message_or_empty(source));
    case Kind::kDeltaDecode:
      return "failed to decode delta entry: " + message_or_empty(source);
    case Kind::kDeltaBaseNotFound:
      // base_id is the object that was missing and original_id the one being resolved when it was
      // needed; swapping them would blame the wrong object.
      return fmt::format("REF_DELTA base {} not found (resolving {})", base_id, original_id);
    case Kind::kDeltaChainTooDeep:
      return fmt::format("REF_DELTA chain for {} exceeded maximum recursion depth of {}", oid,
                         depth);
    case Kind::kIntegrity:
      // The stored text is the whole message, with no prefix, so whoever builds this case must
      // supply a complete sentence.
      return text;
  }
  return {};
}

std::string PackReadError::debug() const {
  switch (kind) {
    case Kind::kIndexOpen:
      return fmt::format("IndexOpen({})", debug_or_none(source));
    case Kind::kPackOpen:
      return fmt::format("PackOpen {{ path: {}, source: {} }}", quoted(path),
                         debug_or_none(source));
    case Kind::kIo:
      return fmt::format("Io({})", debug_or_none(source));
    case Kind::kEntryHeader:
      // Nests the header error's own form, as in EntryHeader(EmptyRead { offset: 12 }).
      return fmt::format("EntryHeader({})", entry_header.debug());
    case Kind::kInflate:
      return fmt::format("Inflate({})", debug_or_none(source));
    case Kind::kDataOpen:
      return fmt::format("DataOpen {{ path: {}, source: {} }}", quoted(path),
                         debug_or_none(source));
    case Kind::kDeltaDecode:
      return fmt::format("DeltaDecode({})", debug_or_none(source));
    case Kind::kDeltaBaseNotFound:
      return fmt::format("DeltaBaseNotFound {{ base_id: {}, original_id: {} }}", oid_debug(base_id),
                         oid_debug(original_id));
    case Kind::kDeltaChainTooDeep:
      return fmt::format("DeltaChainTooDeep {{ oid: {}, depth: {} }}", oid_debug(oid), depth);
    case Kind::kIntegrity:
      return fmt::format("Integrity({})", quoted(text));
  }
  return {};
}

// A panic carries its reason as plain text and shows it here. A failed spawn carries a cause
// instead, which this message leaves out.
std::string RuntimeError::message() const {
  switch (kind) {
    case Kind::kWorkerPanic:
      return "worker thread panicked: " + text;
    case Kind::kSpawnFailed:
      return "failed to spawn snapshot worker thread";
  }
  return {};
}

std::string RuntimeError::debug() const {
  switch (kind) {
    case Kind::kWorkerPanic:
      return fmt::format("WorkerPanic({})", quoted(text));
    case Kind::kSpawnFailed:
      return fmt::format("SpawnFailed({})", debug_or_none(source));
  }
  return {};
}

// Nothing here compares the numbers; the builder must already have found the estimate above the
// limit. With 3 files, 500 estimated bytes and a limit of 400 it reads "startup would read ~500
// bytes (3 files), exceeding limit of 400 bytes".
std::string StartupError::message() const {
  switch (kind) {
    case Kind::kReadBudgetExceeded:
      return fmt::format("startup would read ~{} bytes ({} files), exceeding limit of {} bytes",
                         estimated_bytes, file_count, limit_bytes);
  }
  return {};
}

std::string StartupError::debug() const {
  switch (kind) {
    case Kind::kReadBudgetExceeded:
      return fmt::format(
          "ReadBudgetExceeded {{ file_count: {}, estimated_bytes: {}, limit_bytes: {} }}",
          file_count, estimated_bytes, limit_bytes);
  }
  return {};
}

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::kMissingBaseDir:
      return "base_dir must be set in SnapshotterConfig";
    case Kind::kMissingCodebaseUuid:
      return "codebase_uuid must be set in SnapshotterConfig";
  }
  return {};
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::kMissingBaseDir:
      return "MissingBaseDir";
    case Kind::kMissingCodebaseUuid:
      return "MissingCodebaseUuid";
  }
  return {};
}

// Open and stat failures append the cause's text, while a failed write names only the path and
// leaves its reason to the chain.
std::string LooseObjectError::message() const {
  switch (kind) {
    case Kind::kOpen:
      return fmt::format("failed to open {}: {}", display_path(path), message_or_empty(source));
    case Kind::kMetadata:
      return fmt::format("failed to stat {}: {}", display_path(path), message_or_empty(source));
    case Kind::kWrite:
      return "loose object write failed for " + display_path(path);
    case Kind::kCorrupt:
      return "corrupt loose object: " + detail;
    case Kind::kOther:
      // Shows the cause's text as its own, with no prefix. Error::source() matches this by
      // skipping that cause; if only one of the two changed, the reason would be repeated or lost.
      return message_or_empty(source);
  }
  return {};
}

std::string LooseObjectError::debug() const {
  switch (kind) {
    case Kind::kOpen:
      return fmt::format("Open {{ path: {}, source: {} }}", quoted(path), debug_or_none(source));
    case Kind::kMetadata:
      return fmt::format("Metadata {{ path: {}, source: {} }}", quoted(path),
                         debug_or_none(source));
    case Kind::kWrite:
      return fmt::format("Write {{ path: {}, source: {} }}", quoted(path), debug_or_none(source));
    case Kind::kCorrupt:
      return fmt::format("Corrupt {{ detail: {} }}", quoted(detail));
    case Kind::kOther:
      // The debug form is not transparent: the wrapper stays visible as Other(...), so the case
      // can still be told from the cause alone.
      return fmt::format("Other({})", debug_or_none(source));
  }
  return {};
}

// A free function because an enum can't have methods, which is also why the visitors of Error
// treat this type apart.
std::string rel_path_error_message(RelPathError e) {
  switch (e) {
    case RelPathError::kEmpty:
      return "path is empty";
    case RelPathError::kNulByte:
      return "path contains NUL byte";
    case RelPathError::kDotComponent:
      return "path contains . or .. component";
    case RelPathError::kEmptyComponent:
      // Meant for an empty part between two slashes; a slash at the start or the end has its own
      // case below.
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
  // One overload per variant: a variant added without a name does not compile.
  struct Names {
    const char* operator()(const RepositoryError&) const { return "Repository"; }
    const char* operator()(const IndexError&) const { return "Index"; }
    const char* operator()(const ObjectError&) const { return "Object"; }
    const char* operator()(const RefError&) const { return "Ref"; }
    const char* operator()(const PackError&) const { return "Pack"; }
    const char* operator()(const PackReadError&) const { return "PackRead"; }
    const char* operator()(const RuntimeError&) const { return "Runtime"; }
    const char* operator()(const StartupError&) const { return "Startup"; }
    const char* operator()(const ConfigError&) const { return "Config"; }
    const char* operator()(const LooseObjectError&) const { return "LooseObject"; }
    // The word is Path although the type is RelPathError. It becomes the first word of
    // Error::debug(), so renaming it changes what readers of that form see.
    const char* operator()(RelPathError) const { return "Path"; }
    const char* operator()(const IoError&) const { return "Io"; }
  };
  return std::visit(Names{}, v_);
}

std::string Error::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The test must be made at compile time: a plain if would still compile e.message() for
        // the enum, which has no such method.
        if constexpr (std::is_same_v<T, RelPathError>) {
          return rel_path_error_message(e);
        } else if constexpr (std::is_same_v<T, IoError>) {
          // Only this variant gets a prefix here. The link that source() makes from the same
          // IoError shows its text without it.
          return "I/O error: " + e.message();
        } else {
          return e.message();
        }
      },
      v_);
}

// Builds the variant's own form first, then puts the variant name around it: RelPathError::kEmpty
// gives Path(Empty), and a missing base directory gives Config(MissingBaseDir).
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

// Returns the first link below this error. Most variants just share the pointer they hold, but an
// I/O or entry-header error is stored by value and is copied into a new shared object on each
// call, so two calls give different pointers for the same error.
CausePtr Error::source() const {
  return std::visit(
      [](const auto& e) -> CausePtr {
        using T = std::decay_t<decltype(e)>;
        // These three types have no source member, so they must be kept away from the branches
        // that read e.source or the visitor would not compile.
        if constexpr (std::is_same_v<T, RelPathError> || std::is_same_v<T, StartupError> ||
                      std::is_same_v<T, ConfigError>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, IoError>) {
          // An IoError is itself a cause, so it becomes the first link and not just the variant
          // around it.
          return share_cause(e);
        } else if constexpr (std::is_same_v<T, PackReadError>) {
          if (e.kind == PackReadError::Kind::kEntryHeader) {
            // EntryHeaderError does not derive from Cause, so the adapter makes it a link.
            // Returning e.source instead would drop the header error from the chain, along with
            // the offset it reports.
            return share_cause(EntryHeaderCause(e.entry_header));
          }
          return e.source;
        } else if constexpr (std::is_same_v<T, LooseObjectError>) {
          // Other is transparent: its source is the cause's own source.
          if (e.kind == LooseObjectError::Kind::kOther)
            return e.source ? e.source->source() : nullptr;
          return e.source;
        } else {
          // Repository, Index, Object, Ref, Pack and Runtime errors end up here. The pointer is
          // null where the case has no cause, as for an object that was not found, and the chain
          // then ends at once.
          return e.source;
        }
      },
      v_);
}

// This type is neither a Cause nor a variant of Error, so it has no source() to walk and every
// case puts the reason into the text.
std::string PackBuildError::message() const {
  switch (kind) {
    case Kind::kIo:
      return "pack I/O error: " + message_or_empty(source);
    case Kind::kObjectLookup:
      return "object lookup failed: " + message_or_empty(source);
    case Kind::kWriter:
      // The writer's error was already turned into text when this value was built, so no cause is
      // looked up here.
      return "pack writer error: " + text;
    case Kind::kInvalidPackId:
      return "invalid object id in pack filename: " + message_or_empty(source);
  }
  return {};
}

std::string PackBuildError::debug() const {
  switch (kind) {
    case Kind::kIo:
      return fmt::format("Io({})", debug_or_none(source));
    case Kind::kObjectLookup:
      return fmt::format("ObjectLookup({})", debug_or_none(source));
    case Kind::kWriter:
      return fmt::format("Writer({})", quoted(text));
    case Kind::kInvalidPackId:
      return fmt::format("InvalidPackId({})", debug_or_none(source));
  }
  return {};
}

std::string fault_message(const std::exception_ptr& fault, std::string_view fallback) {
  // Must come first: std::rethrow_exception requires a pointer that is not null.
  if (!fault) return std::string(fallback);
  try {
    // An exception_ptr gives no direct access to its object, so it is thrown again and sorted by
    // the handlers below.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    // The text is copied into the returned string before the handler ends, so it does not depend
    // on the exception staying alive.
    return e.what();
  } catch (...) {
    // Takes in whatever does not derive from std::exception, such as a thrown int. A thrown Error
    // lands here too, as Cause has no such base, and its own message is not used.
    return std::string(fallback);
  }
}

}  // namespace vorlan::base
