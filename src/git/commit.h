// Git commit objects: encoding a commit from its parts and parsing commit bytes back. Dates are
// Git's: whole seconds since the epoch and a "+hhmm"/"-hhmm" offset east of UTC.
//
// Value types and free functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/cause.h"
#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// "Name <email> 1700000000 +0100".
struct Signature {
  std::string name;
  std::string email;
  int64_t seconds = 0;
  int offset_minutes = 0;  // east of UTC

  bool operator==(const Signature&) const = default;
};

struct Commit {
  ObjectId tree;
  std::vector<ObjectId> parents;
  Signature author;
  Signature committer;
  std::string message;  // everything after the blank line that ends the headers

  bool operator==(const Commit&) const = default;
};

std::string encode_signature(const Signature& sig);
Result<Signature, base::CausePtr> parse_signature(std::string_view text);

// The bytes of a commit: "tree", "parent" lines, "author", "committer", a blank line, message.
// Names and emails must not hold "<", ">" or a line feed (an internal fault otherwise).
std::string encode_commit(const Commit& commit);

// Parses commit bytes. Headers Git may add after "committer" (encoding, signatures with their
// continuation lines) are skipped; a missing tree, author or committer is an error.
Result<Commit, base::CausePtr> parse_commit(std::string_view bytes);

}  // namespace vorlan::git
