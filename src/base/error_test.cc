/*
 * Fixes the wording and structure of the error types by building values and comparing what they
 * report. Area errors are converted to the common Error type, whose message(), debug() and
 * source() are then read back; chain_of() follows source() link by link to turn a chain of causes
 * into a list of texts. Most checks are table-driven: a row holds an input with its expected
 * results, and one loop at the end of the test runs the same comparisons on it. PackBuildError is
 * checked without being wrapped in Error, and fault_message() is given captured exceptions. The
 * tests share no state, so they may run in any order.
 */
#include "src/base/error.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlan::base {
namespace {

TEST(ErrorTest, ConfigErrorHasFixedTextAndNoSource) {
  // Copy-initialisation from ConfigError compiles only while Error converts from it implicitly.
  // The rows of the large table below depend on the same conversion.
  Error e = ConfigError{ConfigError::Kind::kMissingBaseDir};
  EXPECT_EQ(e.message(), "base_dir must be set in SnapshotterConfig");
  // The debug form puts the case name, without its leading k, inside the area name:
  // kMissingBaseDir becomes Config(MissingBaseDir). The whole string is compared here, where the
  // tables compare a prefix.
  EXPECT_EQ(e.debug(), "Config(MissingBaseDir)");
  // A null source marks the end of a chain, and chain_of() stops on it. An error that carries no
  // cause has to return null here rather than an empty cause object.
  EXPECT_EQ(e.source(), nullptr);
}

TEST(ErrorTest, IoErrorIsPrefixedAndIsItsOwnSource) {
  // ENOENT is 2 on Linux, which is where the "(os error 2)" in the expected text comes from. The
  // words before it are the system's description of that errno.
  Error e = IoError::from_errno(ENOENT);
  // The "I/O error: " prefix is present only at the Error level. The source checked below has the
  // same text without it, so printing the message followed by the chain repeats the system text
  // but not the prefix.
  EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
  // ASSERT rather than EXPECT, since the next line dereferences the source and a null one would
  // crash the test program instead of failing this test.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorlan::base

namespace vorlan::base {
namespace {

// Returns the texts of the causes below an error, nearest first. An error without a source gives
// an empty list.
std::vector<std::string> chain_of(const Error& e) {
  std::vector<std::string> out;
  // The walk starts at e.source(), so the error's own message is not in the result. For a cause
  // "lib failed" whose source is "root", two rounds push "lib failed" and "root", then the null
  // source ends the loop. It relies on the chain being finite: a cause that led back to itself
  // would loop forever.
  for (CausePtr c = e.source(); c; c = c->source()) out.push_back(c->message());
  return out;
}

// Every case of every area error: display text, first words of the debug form, source chain.
TEST(ErrorTest, EveryCaseHasItsTextDebugNameAndSources) {
  // Two different 40-digit ids are used so that mixing up fields shows. The DeltaBaseNotFound row
  // expects the base first and the id being resolved second, and would still pass with the two
  // swapped if they were equal.
  const std::string oid = "0123456789abcdef0123456789abcdef01234567";
  const std::string oid2 = "fedcba9876543210fedcba9876543210fedcba98";
  // A cause with a cause of its own, so that rows can detect a chain cut off after its first link.
  // The third argument is the name that the debug form prints, as in
  // Repository(Discover(LibError(.
  const CausePtr lib = make_cause("lib failed", make_cause("root"), "LibError");
  // The expected chain for rows that hold lib directly. Two kinds of row differ: an entry header
  // error adds its own text in front of these two, and the transparent Other case takes over the
  // text "lib failed" itself, leaving only "root".
  const std::vector<std::string> lib_chain = {"lib failed", "root"};
  // Used in two roles: as a complete Error in the row that starts with io, and through io_cause as
  // the cause inside other errors.
  const IoError io = IoError::from_errno(ENOENT);
  // The bare system text without "I/O error: ", because rows that embed or chain this cause expect
  // it unprefixed. The row for io adds the prefix itself.
  const std::string enoent = "No such file or directory (os error 2)";
  const CausePtr io_cause = share_cause(io);
  using V = std::vector<std::string>;
  using PR = PackReadError::Kind;
  using EH = EntryHeaderError::Kind;

  // Rows are filled by position, so the order of these fields must match the order of the values
  // in every row. Swapping message and debug_prefix would still compile, as both are strings.
  const struct {
    Error error;
    std::string message;
    // Usually just the opening of the debug text, because what follows is the nested debug form of
    // a cause. Rows without a cause often spell out the full text, but even there the check
    // accepts extra text after it.
    std::string debug_prefix;
    // An empty list states that the error has no source, which is checked as strictly as a filled
    // one.
    V chain;
  } cases[] = {
      {RepositoryError{RepositoryError::Kind::kDiscover, lib},
       "failed to discover repository: lib failed", "Repository(Discover(LibError(", lib_chain},
      {RepositoryError{RepositoryError::Kind::kOpen, lib}, "failed to open repository: lib failed",
       "Repository(Open(", lib_chain},
      {RepositoryError{RepositoryError::Kind::kInit, lib},
       "failed to initialize repository: lib failed", "Repository(Init(", lib_chain},

      {IndexError{IndexError::Kind::kRead, "x/secondary-index", lib},
       "failed to read index at x/secondary-index", "Index(Read { path: \"x/secondary-index\"",
       lib_chain},
      {IndexError{IndexError::Kind::kWrite, "x/\xFFidx", lib},
       "failed to write index at x/\uFFFDidx", "Index(Write { path: ", lib_chain},
      {IndexError{IndexError::Kind::kPostWriteStat, "idx", nullptr},
       "failed to stat index after write at idx",
       "Index(PostWriteStat { path: \"idx\" })",
       {}},

      {ObjectError{ObjectError::Kind::kNotFound, oid, nullptr},
       "object " + oid + " not found in ODB",
       "Object(NotFound(",
       {}},
      {ObjectError{ObjectError::Kind::kFind, "", lib}, "failed to find object in ODB",
       "Object(Find(", lib_chain},
      {ObjectError{ObjectError::Kind::kParseCommit, "", lib}, "failed to parse commit",
       "Object(ParseCommit(", lib_chain},
      {ObjectError{ObjectError::Kind::kParseTree, "", lib}, "failed to parse tree",
       "Object(ParseTree(", lib_chain},
      {ObjectError{ObjectError::Kind::kWrite, "", lib}, "failed to write object: lib failed",
       "Object(Write(", lib_chain},
      {ObjectError{ObjectError::Kind::kTreeEdit, "", lib}, "failed to edit tree: lib failed",
       "Object(TreeEdit(", lib_chain},
      {ObjectError{ObjectError::Kind::kSerialize, "", io_cause},
       "failed to serialize object",
       "Object(Serialize(Os {",
       {enoent}},
      {ObjectError{ObjectError::Kind::kRefreshFailed, "", lib},
       "ODB refresh failed after pack flush \xE2\x80\x94 newly written objects are invisible to "
       "reads",
       "Object(RefreshFailed(", lib_chain},

      {RefError{RefError::Kind::kRead, "refs/quokka/snapshots/head", lib},
       "failed to read reference refs/quokka/snapshots/head", "Ref(Read { refname: ", lib_chain},
      {RefError{RefError::Kind::kInvalidName, "refs/x..y", lib}, "invalid reference name refs/x..y",
       "Ref(InvalidName { refname: ", lib_chain},
      {RefError{RefError::Kind::kUpdate, "refs/a", lib}, "failed to update reference refs/a",
       "Ref(Update { refname: ", lib_chain},
      {RefError{RefError::Kind::kConcurrentUpdate, "refs/a", lib},
       "concurrent update to reference refs/a", "Ref(ConcurrentUpdate { refname: ", lib_chain},

      {PackError{.kind = PackError::Kind::kSizeMismatch,
                 .declared = 100,
                 .size_kind = {SizeMismatchKind::Kind::kUnderrun, 40}},
       "body size mismatch: declared 100 bytes, got 40 bytes (underrun)",
       "Pack(SizeMismatch { declared: 100, kind: Underrun { actual: 40 } })",
       {}},
      {PackError{.kind = PackError::Kind::kSizeMismatch,
                 .declared = 7,
                 .size_kind = {SizeMismatchKind::Kind::kOverrun}},
       "body size mismatch: declared 7 bytes, source has more data (overrun)",
       "Pack(SizeMismatch { declared: 7, kind: Overrun })",
       {}},
      {PackError{.kind = PackError::Kind::kCrc32Mismatch, .oid = oid, .expected = 0x1a2b},
       "CRC32 mismatch for " + oid + ": source index 0x00001a2b, computed 0x00000000",
       "Pack(Crc32Mismatch { oid: ",
       {}},
      {PackError{.kind = PackError::Kind::kUnsupportedHash, .hash_kind = "Sha1"},
       "unsupported hash kind for V2 pack index: Sha1",
       "Pack(UnsupportedHash(Sha1))",
       {}},
      {PackError{.kind = PackError::Kind::kIndexOpen, .path = "p/a.idx", .source = lib},
       "failed to open pack index p/a.idx", "Pack(IndexOpen { path: \"p/a.idx\"", lib_chain},
      {PackError{.kind = PackError::Kind::kDataOpen, .path = "p/\xC3.pack", .source = lib},
       "failed to open pack data p/\uFFFD.pack", "Pack(DataOpen { path: ", lib_chain},
      {PackError{.kind = PackError::Kind::kInvalidEntry,
                 .offset = 12,
                 .pack_path = "p/a.pack",
                 .detail = "unknown type 5"},
       "invalid pack entry at offset 12 in p/a.pack",
       "Pack(InvalidEntry { offset: 12, pack_path: \"p/a.pack\", detail: \"unknown type 5\" })",
       {}},
      {PackError{.kind = PackError::Kind::kWriterPoisoned, .detail = "earlier write failed"},
       "PackWriter is poisoned: earlier write failed",
       "Pack(WriterPoisoned { detail: ",
       {}},
      {PackError{.kind = PackError::Kind::kWriteFailed, .source = lib}, "pack write failed",
       "Pack(WriteFailed(", lib_chain},

      {PackReadError{.kind = PR::kIndexOpen, .source = lib},
       "failed to open pack index: lib failed", "PackRead(IndexOpen(", lib_chain},
      {PackReadError{.kind = PR::kPackOpen, .path = "a.pack", .source = io_cause},
       "failed to open pack file a.pack: " + enoent,
       "PackRead(PackOpen { path: ",
       {enoent}},
      {PackReadError{.kind = PR::kIo, .source = io_cause},
       "pack I/O error: " + enoent,
       "PackRead(Io(",
       {enoent}},
      {PackReadError{.kind = PR::kEntryHeader, .entry_header = {EH::kIo, 5, io_cause}},
       "entry header error: I/O error reading entry header at offset 5: " + enoent,
       "PackRead(EntryHeader(Io { offset: 5",
       {"I/O error reading entry header at offset 5: " + enoent, enoent}},
      {PackReadError{.kind = PR::kEntryHeader, .entry_header = {EH::kEmptyRead, 9, nullptr}},
       "entry header error: empty read at pack offset 9 (truncated or stale index)",
       "PackRead(EntryHeader(EmptyRead { offset: 9 }))",
       {"empty read at pack offset 9 (truncated or stale index)"}},
      {PackReadError{.kind = PR::kEntryHeader, .entry_header = {EH::kParse, 3, lib}},
       "entry header error: failed to parse entry header at offset 3",
       "PackRead(EntryHeader(Parse { offset: 3",
       {"failed to parse entry header at offset 3", "lib failed", "root"}},
      {PackReadError{.kind = PR::kInflate, .source = lib}, "inflate error: lib failed",
       "PackRead(Inflate(", lib_chain},
      {PackReadError{.kind = PR::kDataOpen, .path = "b.pack", .source = lib},
       "failed to open pack data b.pack: lib failed", "PackRead(DataOpen { path: ", lib_chain},
      {PackReadError{.kind = PR::kDeltaDecode, .source = lib},
       "failed to decode delta entry: lib failed", "PackRead(DeltaDecode(", lib_chain},
      {PackReadError{.kind = PR::kDeltaBaseNotFound, .base_id = oid, .original_id = oid2},
       "REF_DELTA base " + oid + " not found (resolving " + oid2 + ")",
       "PackRead(DeltaBaseNotFound { base_id: ",
       {}},
      {PackReadError{.kind = PR::kDeltaChainTooDeep, .oid = oid, .depth = 50},
       "REF_DELTA chain for " + oid + " exceeded maximum recursion depth of 50",
       "PackRead(DeltaChainTooDeep { oid: ",
       {}},
      {PackReadError{.kind = PR::kIntegrity, .text = "trailer checksum mismatch"},
       "trailer checksum mismatch",
       "PackRead(Integrity(",
       {}},

      {RuntimeError{RuntimeError::Kind::kWorkerPanic, "boom", nullptr},
       "worker thread panicked: boom",
       "Runtime(WorkerPanic(\"boom\"))",
       {}},
      {RuntimeError{RuntimeError::Kind::kSpawnFailed, "", io_cause},
       "failed to spawn snapshot worker thread",
       "Runtime(SpawnFailed(",
       {enoent}},

      {StartupError{StartupError::Kind::kReadBudgetExceeded, 3, 1000, 500},
       "startup would read ~1000 bytes (3 files), exceeding limit of 500 bytes",
       "Startup(ReadBudgetExceeded { file_count: 3",
       {}},

      {ConfigError{ConfigError::Kind::kMissingBaseDir},
       "base_dir must be set in SnapshotterConfig",
       "Config(MissingBaseDir)",
       {}},
      {ConfigError{ConfigError::Kind::kMissingCodebaseUuid},
       "codebase_uuid must be set in SnapshotterConfig",
       "Config(MissingCodebaseUuid)",
       {}},

      {LooseObjectError{.kind = LooseObjectError::Kind::kOpen, .path = "ab/cd", .source = io_cause},
       "failed to open ab/cd: " + enoent,
       "LooseObject(Open { path: \"ab/cd\"",
       {enoent}},
      {LooseObjectError{
           .kind = LooseObjectError::Kind::kMetadata, .path = "ab/cd", .source = io_cause},
       "failed to stat ab/cd: " + enoent,
       "LooseObject(Metadata { path: ",
       {enoent}},
      {LooseObjectError{.kind = LooseObjectError::Kind::kWrite, .path = "ab/cd", .source = lib},
       "loose object write failed for ab/cd", "LooseObject(Write { path: ", lib_chain},
      {LooseObjectError{.kind = LooseObjectError::Kind::kCorrupt, .detail = "bad header"},
       "corrupt loose object: bad header",
       "LooseObject(Corrupt { detail: ",
       {}},
      // Other is transparent: the cause's own text, and the cause's own source as first link.
      {LooseObjectError{.kind = LooseObjectError::Kind::kOther, .source = lib},
       "lib failed",
       "LooseObject(Other(LibError(",
       {"root"}},

      {RelPathError::kEmpty, "path is empty", "Path(Empty)", {}},
      {RelPathError::kNulByte, "path contains NUL byte", "Path(NulByte)", {}},
      {RelPathError::kDotComponent, "path contains . or .. component", "Path(DotComponent)", {}},
      {RelPathError::kEmptyComponent,
       "path contains consecutive slashes",
       "Path(EmptyComponent)",
       {}},
      {RelPathError::kAbsolute, "path is absolute", "Path(Absolute)", {}},
      {RelPathError::kTrailingSlash, "path has a trailing slash", "Path(TrailingSlash)", {}},

      {io, "I/O error: " + enoent, "Io(Os { code: 2, kind: NotFound", {enoent}},
      {IoError::custom(IoErrorKind::kWriteZero, "failed to write whole buffer"),
       "I/O error: failed to write whole buffer",
       "Io(Custom { kind: WriteZero",
       {"failed to write whole buffer"}},
  };
  for (const auto& c : cases) {
    // The prefix names both area and case, so it identifies the failing row. The checks are
    // EXPECTs, so one bad row does not hide the results of the later ones.
    SCOPED_TRACE(c.debug_prefix);
    // Some cases put the cause's text in their message ("failed to write object: lib failed"),
    // others leave it to the chain ("failed to find object in ODB"). Path bytes that are not valid
    // UTF-8 must come out as U+FFFD: the byte FF in "x/\xFFidx" is replaced by one such character.
    EXPECT_EQ(c.error.message(), c.message);
    // starts_with() yields only true or false, so the full debug text is streamed to make a
    // failure readable.
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_prefix)) << c.error.debug();
    // Comparing whole vectors checks the texts, their order and their number. For the entry header
    // parse case at offset 3 that means three links: the header error, then "lib failed", then
    // "root".
    EXPECT_EQ(chain_of(c.error), c.chain);
  }
  const Error refresh = ObjectError{ObjectError::Kind::kRefreshFailed, "", lib};
  // size() counts bytes, not characters. The text has 82 characters, but its dash takes three
  // bytes in UTF-8, which gives 84; a plain hyphen in its place would give 82.
  EXPECT_EQ(refresh.message().size(), 84u);
}

// The upload-pack build error has display texts only.
TEST(ErrorTest, PackBuildErrorTexts) {
  // One link is enough here, since this test does not look at source chains.
  const CausePtr lib = make_cause("lib failed");
  const struct {
    // Held as its own type, not as Error, so the debug text has no area name around it: Io(Os {
    // here, against PackRead(Io( in the table above. The writer case carries a plain text and a
    // null cause, and its debug form quotes that text.
    PackBuildError error;
    std::string message, debug_prefix;
  } cases[] = {
      {{PackBuildError::Kind::kIo, "", share_cause(IoError::from_errno(EIO))},
       "pack I/O error: Input/output error (os error 5)",
       "Io(Os {"},
      {{PackBuildError::Kind::kObjectLookup, "", lib},
       "object lookup failed: lib failed",
       "ObjectLookup("},
      {{PackBuildError::Kind::kWriter, "PackWriter is poisoned: x", nullptr},
       "pack writer error: PackWriter is poisoned: x",
       "Writer(\"PackWriter is poisoned: x\")"},
      {{PackBuildError::Kind::kInvalidPackId, "", lib},
       "invalid object id in pack filename: lib failed",
       "InvalidPackId("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug_prefix);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_prefix)) << c.error.debug();
  }
}

}  // namespace
}  // namespace vorlan::base

namespace vorlan::base {
namespace {

// A job's fault becomes the text of its reply, whatever was thrown.
TEST(ErrorTest, FaultMessageNamesTheFault) {
  // Runs a callable and hands back whatever it threw. The parameter is generic because each lambda
  // has its own type, and the return type is written out because the two return statements would
  // otherwise deduce different types.
  auto caught = [](auto&& raise) -> std::exception_ptr {
    try {
      raise();
    } catch (...) {
      // This has to be called inside the handler, as current_exception() gives null once no
      // exception is being handled. The returned pointer keeps the exception alive after the
      // handler ends.
      return std::current_exception();
    }
    return nullptr;
  };
  const struct {
    std::string_view name;
    // Null stands for no fault at all. It needs a row of its own because rethrowing a null
    // exception_ptr is undefined, so fault_message() must not treat it like a captured exception.
    std::exception_ptr fault;
    // A standard exception yields its what() text. A thrown int has no text to offer, so it gives
    // the fallback, just as null does.
    std::string want;
  } cases[] = {
      {"standard", caught([] { throw std::runtime_error("disk on fire"); }), "disk on fire"},
      {"not standard", caught([] { throw 42; }), "fallback"},
      {"none", nullptr, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fault_message(c.fault, "fallback"), c.want);
  }
}

}  // namespace
}  // namespace vorlan::base
