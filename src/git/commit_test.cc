/*
 * Checks the commit encoder and parser against real git and against handwritten bytes. The first
 * test builds a small history with `git commit-tree`, encodes the same commits here and compares
 * ids, then parses git's own bytes back; the others cover headers that are skipped and input that
 * must be refused.
 */
#include "src/git/commit.h"

#include <gtest/gtest.h>

#include "src/git/sha1.h"
#include "tests/support/testing.h"

namespace vorlan::git {
namespace {

// A commit we encode has the id git gives the same commit; git's commits parse back whole.
TEST(CommitTest, MatchesGitCommitTree) {
  testing::TempDir tmp;
  testing::git(tmp.path(), {"init", "-q", "--bare", "."});
  std::string tree = ObjectId::empty_tree().hex();
  // Stores the empty tree, read from empty standard input, so the commits name an object the
  // repository holds.
  testing::git(tmp.path(), {"hash-object", "-w", "-t", "tree", "--stdin"}, "");
  // Order matters: a case takes its parents from the commits made by earlier ones, so the merge
  // needs two before it. The "@" makes git read a number as small as 86400 as seconds since the
  // epoch.
  const struct {
    std::string_view what;
    std::string date;  // GIT_*_DATE
    Signature sig;
    std::string message;
    int parents;
  } cases[] = {
      {"root, UTC", "1700000000 +0000", {"Test", "test@example.com", 1700000000, 0}, "one\n", 0},
      {"one parent, east",
       "1700000001 +0530",
       {"Test", "test@example.com", 1700000001, 330},
       "quokka-snapshot\n\n{\"v\":1}\n",
       1},
      {"merge, west", "@86400 -0800", {"Test", "test@example.com", 86400, -480}, "m\n", 2},
  };
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `env` replaces the fixed dates of the isolated environment.
    std::vector<std::string> args = {
        "env", "GIT_AUTHOR_DATE=" + c.date, "GIT_COMMITTER_DATE=" + c.date, "git", "commit-tree",
        tree};
    Commit ours{
        .tree = ObjectId::empty_tree(), .author = c.sig, .committer = c.sig, .message = c.message};
    for (int i = 0; i < c.parents; ++i) {
      args.push_back("-p");
      // The newest commit goes first, and both sides use the same order, because the id covers the
      // parent lines in sequence.
      args.push_back(made[made.size() - 1 - i]);
      ours.parents.push_back(*ObjectId::from_hex(made[made.size() - 1 - i]));
    }
    auto made_commit = testing::run(args, c.message, tmp.path());
    ASSERT_EQ(made_commit.status, 0) << made_commit.err;
    std::string id = made_commit.out;
    // Drops the line feed git prints after the id.
    id.pop_back();
    made.push_back(id);
    auto our_id = hash_object(ObjectKind::kCommit, encode_commit(ours));
    ASSERT_TRUE(our_id.has_value());
    // Equal ids mean the encoded bytes match git's exactly.
    EXPECT_EQ(our_id->hex(), id);

    std::string bytes = testing::git(tmp.path(), {"cat-file", "commit", id}).out;
    auto parsed = parse_commit(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error()->message();
    EXPECT_EQ(*parsed, ours);
  }
}

// Extra headers after the committer (signatures with continuation lines) are skipped.
TEST(CommitTest, SkipsExtraHeaders) {
  std::string tree = ObjectId::empty_tree().hex();
  // The signature holds a line of a single space. It is not empty, so it must not end the headers;
  // the message starts only after the truly blank line.
  std::string bytes = "tree " + tree +
                      "\nauthor A <a@x> 1 +0000\ncommitter C <c@x> 2 -0130\nencoding UTF-8\n"
                      "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP "
                      "SIGNATURE-----\n\nbody\n";
  auto parsed = parse_commit(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error()->message();
  EXPECT_EQ(parsed->committer, (Signature{"C", "c@x", 2, -90}));
  EXPECT_EQ(parsed->message, "body\n");
  EXPECT_TRUE(parsed->parents.empty());
}

// Each case spoils one thing in otherwise plausible input. "tree bytes" gives its length, 9, so
// that the NUL is kept, and has no line feed, so no header line is ever found.
TEST(CommitTest, RejectsMalformedBytes) {
  std::string tree = "tree " + ObjectId::empty_tree().hex() + "\n";
  std::string who = "author A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n";
  const struct {
    std::string_view what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no tree", who + "\nm"},
      {"bad tree id", "tree 123\n" + who + "\nm"},
      {"bad parent", tree + "parent xyz\n" + who + "\nm"},
      {"no committer", tree + "author A <a@x> 1 +0000\n\nm"},
      {"no email", tree + "author A 1 +0000\ncommitter A <a@x> 1 +0000\n\nm"},
      {"bad zone", tree + "author A <a@x> 1 0000\ncommitter A <a@x> 1 +0000\n\nm"},
      {"bad time", tree + "author A <a@x> x1 +0000\ncommitter A <a@x> 1 +0000\n\nm"},
      {"tree bytes", std::string("100644 a\0", 9) + std::string(20, '\1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_commit(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace vorlan::git
