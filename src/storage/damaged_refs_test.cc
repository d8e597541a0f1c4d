#include "src/storage/damaged_refs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/git/commit.h"
#include "src/git/tree.h"
#include "src/storage/pack_writer.h"
#include "src/storage/storage_open.h"
#include "src/storage/unreadable_packs_test.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadRef = "refs/quokka/snapshots/head";
constexpr std::string_view kMarkRef = "refs/quokka/snapshots/last-registered";
constexpr std::string_view kMissing = "1234567890abcdef1234567890abcdef12345678";

struct Fixture {
  testing::TempDir tmp;
  SnapshotterConfig config;

  Fixture() {
    testing::make_dirs(tmp / "tree");
    config.base_dir = tmp / "base";
    config.codebase_uuid = "u";
  }

  OpenedStorage open() {
    auto opened = open_storage(tmp / "tree", config);
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    return std::move(*opened);
  }

  // A root commit of the empty tree, flushed into a pack.
  static git::ObjectId commit(ShadowRepo& shadow) {
    const git::ObjectId tree =
        shadow.write_deduped(git::ObjectKind::kTree, git::encode_tree({})).value();
    const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
    const git::Commit c{.tree = tree, .author = sig, .committer = sig, .message = "m\n"};
    const git::ObjectId id =
        shadow.objects().write(git::ObjectKind::kCommit, git::encode_commit(c)).value();
    EXPECT_TRUE(shadow.flush_to_pack().has_value());
    return id;
  }

  // A commit of the empty tree on `parent` (a root without one), flushed into a pack.
  static git::ObjectId commit_on(ShadowRepo& shadow, std::optional<git::ObjectId> parent,
                                 std::string message) {
    const git::ObjectId tree =
        shadow.write_deduped(git::ObjectKind::kTree, git::encode_tree({})).value();
    const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
    git::Commit c{.tree = tree, .author = sig, .committer = sig, .message = std::move(message)};
    if (parent) c.parents = {*parent};
    const git::ObjectId id =
        shadow.objects().write(git::ObjectKind::kCommit, git::encode_commit(c)).value();
    EXPECT_TRUE(shadow.flush_to_pack().has_value());
    return id;
  }
};

// A mark that the head's first-parent history never meets (the head put back to an older
// commit, or to another history) goes aside with its line, whatever the check judges of the
// head, the open's included; one on that history stays. A walk that cannot read a commit on the
// way tells nothing, and the open leaves the mark alone.
TEST(DamagedRefsTest, AMarkOffTheHeadsHistoryGoesAside) {
  enum class Mark { kBelowHead, kAtHead, kAboveHead, kOtherHistory, kBehindALostCommit };
  const struct {
    std::string_view name;
    Mark mark;
    bool set_aside;
  } cases[] = {
      {"below the head", Mark::kBelowHead, false},
      {"at the head", Mark::kAtHead, false},
      {"above the head", Mark::kAboveHead, true},
      {"on another history", Mark::kOtherHistory, true},
      {"beyond a commit that is gone", Mark::kBehindALostCommit, false},
  };
  for (const auto& c : cases) {
    for (HistoryCheck history : {HistoryCheck::kHead, HistoryCheck::kToMark, HistoryCheck::kCommits,
                                 HistoryCheck::kEveryObject}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", check " << int(history));
      Fixture f;
      OpenedStorage opened = f.open();
      ShadowRepo& shadow = opened.shadow;
      const git::ObjectId root = Fixture::commit_on(shadow, std::nullopt, "1\n");
      const git::ObjectId middle = Fixture::commit_on(shadow, root, "2\n");
      git::ObjectId head = Fixture::commit_on(shadow, middle, "3\n");
      git::ObjectId mark = middle;
      if (c.mark == Mark::kAtHead) mark = head;
      if (c.mark == Mark::kAboveHead) mark = Fixture::commit_on(shadow, head, "4\n");
      if (c.mark == Mark::kOtherHistory) mark = Fixture::commit_on(shadow, std::nullopt, "5\n");
      if (c.mark == Mark::kBehindALostCommit) {
        // The head's parent names a commit that no pack holds.
        const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
        const git::Commit on_lost{.tree = *shadow.get_commit_tree_id(root),
                                  .parents = {git::ObjectId::from_hex(kMissing).value()},
                                  .author = sig,
                                  .committer = sig,
                                  .message = "6\n"};
        const git::ObjectId parent =
            shadow.objects().write(git::ObjectKind::kCommit, git::encode_commit(on_lost)).value();
        head = Fixture::commit_on(shadow, parent, "7\n");
        mark = root;
      }
      ASSERT_TRUE(shadow.set_ref(kHeadRef, head).has_value());
      ASSERT_TRUE(shadow.set_ref(kMarkRef, mark).has_value());

      std::optional<UncheckedRef> unchecked;
      const std::vector<SetAsideRef> moved =
          set_aside_damaged_refs(shadow, "refs/quokka/snapshots/", 1, &unchecked, history);
      EXPECT_FALSE(unchecked.has_value()) << unchecked->why;
      // A check that judges the head's commits sets aside a head whose history lost one.
      const bool head_lost = c.mark == Mark::kBehindALostCommit && history != HistoryCheck::kHead;
      EXPECT_EQ(shadow.get_ref_target(kHeadRef).value(),
                head_lost ? std::nullopt : std::optional(head));
      if (head_lost) continue;
      EXPECT_EQ(shadow.get_ref_target(kMarkRef).value(),
                c.set_aside ? std::nullopt : std::optional(mark));
      ASSERT_EQ(moved.size(), c.set_aside ? 1u : 0u);
      if (!c.set_aside) continue;
      EXPECT_EQ(moved[0].what, kMarkRef);
      EXPECT_EQ(moved[0].why,
                "it is not on the first-parent history of the head, so it tells nothing of what "
                "the backend holds");
      EXPECT_EQ(testing::read_file(moved[0].moved_to), mark.hex() + "\n");
    }
  }
}

// The open finds a mark the head went back below, says so once, and the next open is silent.
TEST(DamagedRefsTest, TheOpenSetsAsideAMarkAboveTheHead) {
  Fixture f;
  git::ObjectId first;
  std::string dir;
  {
    OpenedStorage opened = f.open();
    first = Fixture::commit_on(opened.shadow, std::nullopt, "1\n");
    const git::ObjectId second = Fixture::commit_on(opened.shadow, first, "2\n");
    ASSERT_TRUE(opened.shadow.set_ref(kHeadRef, first).has_value());
    ASSERT_TRUE(opened.shadow.set_ref(kMarkRef, second).has_value());
    dir = opened.shadow.shadow_dir();
  }
  for (int start = 0; start < 2; ++start) {
    ::testing::internal::CaptureStderr();
    OpenedStorage opened = f.open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (start == 0) {
      EXPECT_TRUE(err.starts_with("vorlan: codebase u: damaged reference " + std::string(kMarkRef) +
                                  " set aside as " + dir + "/broken-refs/" + std::string(kMarkRef) +
                                  ".broken-"))
          << err;
      EXPECT_TRUE(
          err.ends_with(": it is not on the first-parent history of the head, so it "
                        "tells nothing of what the backend holds\n"))
          << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(opened.shadow.get_ref_target(kHeadRef).value(), first);
    EXPECT_EQ(opened.shadow.get_ref_target(kMarkRef).value(), std::nullopt);
  }
}

// A damaged reference that lives in "packed-refs" takes the whole file aside, but a sound one
// beside it is written as a loose file first: the head a power loss did not damage stays.
TEST(DamagedRefsTest, ASoundReferenceOfADamagedPackedRefsFileStaysLoose) {
  Fixture f;
  git::ObjectId head;
  std::string dir;
  {
    OpenedStorage opened = f.open();
    head = Fixture::commit(opened.shadow);
    dir = opened.shadow.shadow_dir();
  }
  const std::string packed = "# pack-refs with: peeled fully-peeled sorted \n" + head.hex() + " " +
                             std::string(kHeadRef) + "\n" + std::string(kMissing) + " " +
                             std::string(kMarkRef) + "\n";
  testing::write_file(dir + "/packed-refs", packed);

  ::testing::internal::CaptureStderr();
  OpenedStorage opened = f.open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vorlan: codebase u: damaged packed-refs set aside as " + dir +
                              "/broken-refs/packed-refs.broken-"))
      << err;
  EXPECT_NE(err.find(": reference " + std::string(kMarkRef) + ": it names " +
                     std::string(kMissing) + ", which is not in the repository\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(dir + "/packed-refs"));
  EXPECT_EQ(testing::read_file(dir + "/" + std::string(kHeadRef)), head.hex() + "\n");
  EXPECT_EQ(opened.shadow.get_ref_target(kHeadRef).value(), head);
  EXPECT_EQ(opened.shadow.get_ref_target(kMarkRef).value(), std::nullopt);
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(dir + "/broken-refs")) {
    ++copies;
    EXPECT_EQ(testing::read_file(e.path()), packed);
  }
  EXPECT_EQ(copies, 1u);
}

// Copies set aside within one second get names of their own, and every one is kept.
TEST(DamagedRefsTest, CopiesOfOneSecondKeepApart) {
  Fixture f;
  OpenedStorage opened = f.open();
  const std::string dir = opened.shadow.shadow_dir();
  const std::string head_path = dir + "/" + std::string(kHeadRef);
  std::vector<std::string> moved;
  for (const char* text : {"", "garbage\n", "ref: refs/heads/main\n"}) {
    testing::write_file(head_path, text);
    std::vector<SetAsideRef> done =
        set_aside_damaged_refs(opened.shadow, "refs/quokka/snapshots/", 7);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].what, kHeadRef);
    EXPECT_EQ(done[0].move_error, "");
    EXPECT_EQ(testing::read_file(done[0].moved_to), text);
    moved.push_back(done[0].moved_to);
    EXPECT_FALSE(fs::exists(head_path));
  }
  const std::string stem = dir + "/broken-refs/" + std::string(kHeadRef) + ".broken-7";
  EXPECT_EQ(moved, (std::vector<std::string>{stem, stem + "-1", stem + "-2"}));
  EXPECT_EQ(set_aside_line("u", SetAsideRef{.what = std::string(kHeadRef),
                                            .why = "it is symbolic",
                                            .moved_to = stem}),
            "vorlan: codebase u: damaged reference " + std::string(kHeadRef) + " set aside as " +
                stem + ": it is symbolic\n");
  EXPECT_EQ(set_aside_line("u", SetAsideRef{.what = "packed-refs",
                                            .why = "corrupt",
                                            .move_error = "Permission denied"}),
            "vorlan: codebase u: damaged packed-refs cannot be set aside (Permission denied): "
            "corrupt\n");
  EXPECT_TRUE(set_aside_damaged_refs(opened.shadow, "refs/quokka/snapshots/", 7).empty());
}

// Packs the program cannot read (left root-owned by a run under `sudo`) hide the head's commit
// without it being absent: the open sets nothing aside and fails, with a line on standard error
// that names the index file and the reason. Once the packs can be read, the next open keeps the
// old history. A pack that is really gone still has the head set aside.
TEST(DamagedRefsTest, AHeadWhosePackCannotBeReadIsLeftAndTheOpenFails) {
  for (const auto& c : testing_support::kOpenFailures) {
    SCOPED_TRACE(c.name);
    Fixture f;
    git::ObjectId head;
    std::string dir;
    {
      OpenedStorage opened = f.open();
      head = Fixture::commit(opened.shadow);
      ASSERT_TRUE(opened.shadow.set_ref(kHeadRef, head).has_value());
      ASSERT_TRUE(opened.shadow.set_ref(kMarkRef, head).has_value());
      dir = opened.shadow.shadow_dir();
    }
    {
      testing_support::UnreadablePacks unreadable(dir + "/objects/pack", c.code);
      ::testing::internal::CaptureStderr();
      auto opened = open_storage(f.tmp / "tree", f.config);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(opened.has_value()) << "opened on a head it could not check";
      EXPECT_TRUE(err.starts_with("vorlan: codebase u: reference " + std::string(kHeadRef) +
                                  " cannot be checked"))
          << err;
      EXPECT_NE(err.find(dir + "/objects/pack/pack-"), std::string::npos) << err;
      EXPECT_NE(err.find(".idx: "), std::string::npos) << err;
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(opened.error().message().find(c.reason), std::string::npos)
          << opened.error().message();
      EXPECT_FALSE(fs::exists(dir + "/broken-refs"));
    }
    ::testing::internal::CaptureStderr();
    OpenedStorage opened = f.open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opened.shadow.get_ref_target(kHeadRef).value(), head);
    EXPECT_EQ(opened.shadow.get_ref_target(kMarkRef).value(), head);
  }

  Fixture f;
  std::string dir;
  {
    OpenedStorage opened = f.open();
    ASSERT_TRUE(opened.shadow.set_ref(kHeadRef, Fixture::commit(opened.shadow)).has_value());
    dir = opened.shadow.shadow_dir();
  }
  fs::remove_all(dir + "/objects/pack");
  ::testing::internal::CaptureStderr();
  OpenedStorage opened = f.open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("damaged reference " + std::string(kHeadRef) + " set aside"),
            std::string::npos)
      << err;
  EXPECT_EQ(opened.shadow.get_ref_target(kHeadRef).value(), std::nullopt);
}

// After objects were lost, the check reaches every blob the history names, the blob store's
// too: a blob known to be nowhere sets the head aside (the mark with it), one whose pack cannot be
// read leaves both where they are, unchecked; a check of commits and root trees alone sees
// nothing wrong with either.
TEST(DamagedRefsTest, EveryObjectOfTheHistoryIsJudgedAfterALoss) {
  enum class Blob { kThere, kPackDeleted, kPackUnreadable };
  const struct {
    std::string_view name;
    Blob blob;
    bool set_aside, unchecked;
  } cases[] = {
      {"blob there", Blob::kThere, false, false},
      {"its pack deleted", Blob::kPackDeleted, true, false},
      {"its pack unreadable", Blob::kPackUnreadable, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    git::ObjectId head;
    std::string blob_pack_dir;
    {
      OpenedStorage opened = f.open();
      blob_pack_dir = opened.shared_root.objects_dir() + "/pack";
      PackWriter writer(blob_pack_dir, std::nullopt);
      const git::ObjectId blob =
          writer.write_object_from_slice(git::ObjectKind::kBlob, "an older version\n").value();
      ASSERT_TRUE(std::move(writer).finish().has_value());
      const git::ObjectId tree =
          opened.shadow
              .write_deduped(git::ObjectKind::kTree,
                             git::encode_tree({git::TreeEntry{
                                 .mode = git::kModeBlob, .name = "a.txt", .id = blob}}))
              .value();
      const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
      const git::Commit first{.tree = tree, .author = sig, .committer = sig, .message = "m\n"};
      const git::ObjectId parent = opened.shadow.objects()
                                       .write(git::ObjectKind::kCommit, git::encode_commit(first))
                                       .value();
      git::Commit second = first;
      second.tree =
          opened.shadow.write_deduped(git::ObjectKind::kTree, git::encode_tree({})).value();
      second.parents = {parent};
      head = opened.shadow.objects()
                 .write(git::ObjectKind::kCommit, git::encode_commit(second))
                 .value();
      ASSERT_TRUE(opened.shadow.flush_to_pack().has_value());
      ASSERT_TRUE(opened.shadow.set_ref(kHeadRef, head).has_value());
      ASSERT_TRUE(opened.shadow.set_ref(kMarkRef, head).has_value());
    }
    if (c.blob == Blob::kPackDeleted) {
      for (const auto& e : fs::directory_iterator(blob_pack_dir)) fs::remove(e.path());
    }
    std::optional<testing_support::UnreadablePacks> unreadable;
    if (c.blob == Blob::kPackUnreadable) unreadable.emplace(blob_pack_dir, EIO);
    OpenedStorage opened = f.open();
    for (HistoryCheck history : {HistoryCheck::kCommits, HistoryCheck::kEveryObject}) {
      std::optional<UncheckedRef> unchecked;
      const std::vector<SetAsideRef> moved =
          set_aside_damaged_refs(opened.shadow, "refs/quokka/snapshots/", 1, &unchecked, history);
      const bool judged = history == HistoryCheck::kEveryObject;
      EXPECT_EQ(moved.size(), judged && c.set_aside ? 2u : 0u);
      EXPECT_EQ(unchecked.has_value(), judged && c.unchecked);
      if (judged && c.set_aside) {
        EXPECT_NE(moved[0].why.find("its history cannot be read"), std::string::npos)
            << moved[0].why;
        EXPECT_NE(moved[0].why.find(" names the blob "), std::string::npos) << moved[0].why;
      }
      if (unchecked) {
        EXPECT_NE(unchecked->why.find("Input/output error"), std::string::npos) << unchecked->why;
      }
    }
    EXPECT_EQ(opened.shadow.get_ref_target(kHeadRef).value(),
              c.set_aside ? std::nullopt : std::optional(head));
  }
}

// Another program on the same codebase snapshots: its blob lands in a pack of the blob store that
// this program has not listed yet (its cool-down still runs), its commit and tree in a pack of
// the shadow repository. Every check, the whole history's included, looks at every object
// directory again before it calls an object absent: nothing is set aside. Only what is still
// missing after that look is.
TEST(DamagedRefsTest, PacksAnotherProgramAddedAreLookedAtBeforeAnObjectIsAbsent) {
  for (const bool blob_written : {true, false}) {
    SCOPED_TRACE(blob_written ? "the blob written by the other program" : "the blob nowhere");
    Fixture f;
    OpenedStorage ours = f.open();
    const std::string blob_pack_dir = ours.shared_root.objects_dir() + "/pack";
    git::ObjectId blob = git::ObjectId::from_hex(kMissing).value();
    // Our own lookups have missed since the open: the blob store's cool-down runs.
    EXPECT_FALSE(ours.shadow.exists(blob));
    git::ObjectId head;
    {
      OpenedStorage theirs = f.open();
      if (blob_written) {
        PackWriter writer(blob_pack_dir, std::nullopt);
        blob = writer.write_object_from_slice(git::ObjectKind::kBlob, "their edit\n").value();
        ASSERT_TRUE(std::move(writer).finish().has_value());
      }
      const git::ObjectId tree =
          theirs.shadow
              .write_deduped(git::ObjectKind::kTree,
                             git::encode_tree({git::TreeEntry{
                                 .mode = git::kModeBlob, .name = "a.txt", .id = blob}}))
              .value();
      const git::Signature sig{.name = "t", .email = "t@example.com", .seconds = 1};
      const git::Commit c{.tree = tree, .author = sig, .committer = sig, .message = "m\n"};
      head = theirs.shadow.objects().write(git::ObjectKind::kCommit, git::encode_commit(c)).value();
      ASSERT_TRUE(theirs.shadow.flush_to_pack().has_value());
      ASSERT_TRUE(theirs.shadow.set_ref(kHeadRef, head).has_value());
    }
    for (HistoryCheck history : {HistoryCheck::kHead, HistoryCheck::kToMark, HistoryCheck::kCommits,
                                 HistoryCheck::kEveryObject}) {
      SCOPED_TRACE(int(history));
      std::optional<UncheckedRef> unchecked;
      const std::vector<SetAsideRef> moved =
          set_aside_damaged_refs(ours.shadow, "refs/quokka/snapshots/", 1, &unchecked, history);
      EXPECT_FALSE(unchecked.has_value()) << unchecked->why;
      const bool set_aside = !blob_written && history == HistoryCheck::kEveryObject;
      ASSERT_EQ(moved.size(), set_aside ? 1u : 0u);
      if (set_aside) {
        EXPECT_NE(moved[0].why.find(" names the blob " + blob.hex()), std::string::npos)
            << moved[0].why;
      }
    }
  }
}

}  // namespace
}  // namespace vorlan::storage
