#include "src/storage/known_packs.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "src/storage/pack_reader.h"
#include "src/storage/pack_writer.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

namespace fs = std::filesystem;

// A real pack of one blob, its two files renamed to `name`: a pack counts only when its files
// agree, and the check does not look at the name.
void add_pack(const std::string& pack_dir, const std::string& name) {
  fs::create_directories(pack_dir);
  PackWriter writer(pack_dir, std::nullopt);
  ASSERT_TRUE(writer.write_object_from_slice(git::ObjectKind::kBlob, name));
  auto written = std::move(writer).finish();
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), 1u);
  const std::string stem = written->front().substr(0, written->front().size() - 5);
  fs::rename(stem + ".pack", pack_dir + "/" + name + ".pack");
  fs::rename(stem + ".idx", pack_dir + "/" + name + ".idx");
}

// What happens between the record's writing and the next open, and whether the open then finds a
// loss to judge: a pack that was known and is no longer there whole, and a record that tells
// nothing beside packs, do; new packs and files that are not packs do not.
TEST(KnownPacksTest, APackKnownAtTheLastWriteThatIsGoneIsFound) {
  struct Case {
    const char* name;
    std::function<void(const std::string& shadow_packs, const std::string& blob_packs,
                       const std::string& record)>
        meanwhile;
    bool gone;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&, auto&) {}, false},
      {"new packs and a temporary file",
       [](auto& shadow_packs, auto& blob_packs, auto&) {
         add_pack(shadow_packs, "pack-c");
         add_pack(blob_packs, "pack-d");
         std::ofstream(blob_packs + "/.tmpAbCdEf");
       },
       false},
      {"a shadow pack deleted",
       [](auto& shadow_packs, auto&, auto&) { fs::remove(shadow_packs + "/pack-a.idx"); }, true},
      {"a blob store pack deleted",
       [](auto&, auto& blob_packs, auto&) {
         fs::remove(blob_packs + "/pack-b.idx");
         fs::remove(blob_packs + "/pack-b.pack");
       },
       true},
      {"the blob store's pack directory removed",
       [](auto&, auto& blob_packs, auto&) { fs::remove_all(blob_packs); }, true},
      {"no record",
       [](auto& shadow_packs, auto&, auto& record) {
         fs::remove(record);
         fs::remove_all(shadow_packs);
       },
       true},
      {"a record cut short",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "shadow pack-";
         fs::remove_all(shadow_packs);
       },
       true},
      {"a record in another format",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "pack-a\n";
         fs::remove_all(shadow_packs);
       },
       true},
      {"an empty record",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc);
         fs::remove_all(shadow_packs);
       },
       true},
      {"no record, and no pack anywhere",
       [](auto& shadow_packs, auto& blob_packs, auto& record) {
         fs::remove(record);
         fs::remove_all(shadow_packs);
         fs::remove_all(blob_packs);
       },
       false},
      {"only the data file of a shadow pack deleted",
       [](auto& shadow_packs, auto&, auto&) { fs::remove(shadow_packs + "/pack-a.pack"); }, true},
      {"a shadow pack cut short",
       [](auto& shadow_packs, auto&, auto&) { fs::resize_file(shadow_packs + "/pack-a.pack", 20); },
       true},
      {"a new blob store pack emptied, its line never written",
       [](auto&, auto& blob_packs, auto&) {
         add_pack(blob_packs, "pack-f");
         fs::resize_file(blob_packs + "/pack-f.idx", 0);
       },
       true},
      {"a record without sizes, as an older one, its shadow pack cut short",
       [](auto& shadow_packs, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "shadow pack-a\nblobs pack-b\n";
         fs::resize_file(shadow_packs + "/pack-a.pack", 40);
       },
       true},
      {"a record without sizes, as an older one, nothing changed",
       [](auto&, auto&, auto& record) {
         std::ofstream(record, std::ios::trunc) << "shadow pack-a\nblobs pack-b\n";
       },
       false},
      {"the mark of a loss not judged yet",
       [](auto&, auto&, auto& record) { std::ofstream(record, std::ios::app) << "check\n"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string shadow = tmp / "codebases/u";
    const std::string blobs = tmp / "roots/r/objects";
    add_pack(shadow + "/objects/pack", "pack-a");
    add_pack(blobs + "/pack", "pack-b");
    std::ofstream(blobs + "/pack/pack-e.pack");  // no index yet: not a pack to know
    write_known_packs(shadow, blobs);
    const std::string record = shadow + "/" + std::string(kKnownPacksFile);
    ASSERT_TRUE(fs::exists(record));
    EXPECT_FALSE(known_packs_gone(shadow, blobs));
    c.meanwhile(shadow + "/objects/pack", blobs + "/pack", record);
    EXPECT_EQ(known_packs_gone(shadow, blobs), c.gone);
    // Nothing but the record is left in the repository's directory.
    for (const auto& entry : fs::directory_iterator(shadow)) {
      EXPECT_TRUE(entry.path().filename() == "objects" ||
                  entry.path().filename() == std::string(kKnownPacksFile))
          << entry.path();
    }
  }
}

// A record written anew forgets the packs that went before it: a loss is found once, by the open
// after it, and a record written after the history was judged whole does not find it again.
TEST(KnownPacksTest, ARecordWrittenAnewKnowsOnlyWhatIsThere) {
  testing::TempDir tmp;
  const std::string shadow = tmp / "codebases/u";
  const std::string blobs = tmp / "roots/r/objects";
  add_pack(shadow + "/objects/pack", "pack-a");
  add_pack(blobs + "/pack", "pack-b");
  write_known_packs(shadow, blobs);
  fs::remove(blobs + "/pack/pack-b.idx");
  EXPECT_TRUE(known_packs_gone(shadow, blobs));
  write_known_packs(shadow, blobs);
  EXPECT_FALSE(known_packs_gone(shadow, blobs));
}

// The engine's readers of both directories, as the running program has them.
struct Readers {
  PackReader shadow, blobs;
  Readers(const std::string& shadow_dir, const std::string& blob_objects_dir)
      : shadow(shadow_dir + "/objects/pack"), blobs(blob_objects_dir + "/pack") {
    refresh();
  }
  void refresh() {
    shadow.refresh();
    blobs.refresh();
  }
  KnownPacks::Readers both() const { return {&shadow, &blobs}; }
};

// The record is true at every moment, not only after a close: a pack noted while running is
// named at once, so that a kill followed by its deletion is found; a loss seen while running
// stays recorded until a judged history writes the record anew; a record deleted while running
// is written whole again.
TEST(KnownPacksTest, TheRecordIsTrueWithoutAClose) {
  struct Case {
    const char* name;
    // What the running program does after the open, with the record, its readers and the dirs.
    std::function<void(KnownPacks& known, Readers& readers, const std::string& shadow_packs,
                       const std::string& blob_packs, const std::string& record)>
        running;
    // What happens while it is stopped (after a kill: nothing else is written).
    std::function<void(const std::string& shadow_packs, const std::string& blob_packs)> stopped;
    bool loss;
  };
  const auto remove_pack = [](const std::string& dir, const std::string& name) {
    fs::remove(dir + "/" + name + ".idx");
    fs::remove(dir + "/" + name + ".pack");
  };
  const Case cases[] = {
      {"new packs noted, then deleted",
       [](KnownPacks& known, Readers& readers, auto& shadow_packs, auto& blob_packs, auto&) {
         add_pack(shadow_packs, "pack-c");
         add_pack(blob_packs, "pack-d");
         readers.refresh();
         known.note_packs(readers.both());
       },
       [&](auto& shadow_packs, auto&) { remove_pack(shadow_packs, "pack-c"); }, true},
      {"new packs noted, nothing deleted",
       [](KnownPacks& known, Readers& readers, auto& shadow_packs, auto& blob_packs, auto&) {
         add_pack(shadow_packs, "pack-c");
         add_pack(blob_packs, "pack-d");
         readers.refresh();
         known.note_packs(readers.both());
       },
       [](auto&, auto&) {}, false},
      {"a blob store pack of another program noted, then deleted",
       [](KnownPacks& known, Readers& readers, auto&, auto& blob_packs, auto&) {
         add_pack(blob_packs, "pack-d");
         readers.refresh();
         known.settle(readers.both(), /*judged=*/true);
       },
       [&](auto&, auto& blob_packs) { remove_pack(blob_packs, "pack-d"); }, true},
      {"a loss seen while running, not judged",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         remove_pack(shadow_packs, "pack-a");
         readers.refresh();
         known.settle(readers.both(), /*judged=*/false);
         add_pack(shadow_packs, "pack-c");
         readers.refresh();
         known.settle(readers.both(), /*judged=*/false);
       },
       [](auto&, auto&) {}, true},
      {"a loss seen while running, then judged",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         remove_pack(shadow_packs, "pack-a");
         readers.refresh();
         known.mark_due();
         known.settle(readers.both(), /*judged=*/true);
       },
       [](auto&, auto&) {}, false},
      {"packs merged by a repack of the program's own",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         add_pack(shadow_packs, "pack-c");
         remove_pack(shadow_packs, "pack-a");
         readers.refresh();
         known.settle(readers.both(), /*judged=*/true);
       },
       [](auto&, auto&) {}, false},
      {"packs merged by a repack of the program's own, deleted, the readers not told yet",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto& blob_packs, auto&) {
         add_pack(shadow_packs, "pack-c");
         add_pack(blob_packs, "pack-d");
         readers.refresh();
         const std::string shadow_merged[] = {"pack-a"}, blob_merged[] = {"pack-b"};
         known.note_merge(readers.both(), 0, shadow_merged, /*judged=*/true);
         known.note_merge(readers.both(), 1, blob_merged, /*judged=*/true);
         remove_pack(shadow_packs, "pack-a");
         remove_pack(blob_packs, "pack-b");
         known.settle(readers.both(), /*judged=*/true);
       },
       [](auto&, auto&) {}, false},
      {"a pack merged by a repack of the program's own, the merged pack deleted after",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         add_pack(shadow_packs, "pack-c");
         readers.refresh();
         const std::string merged[] = {"pack-a"};
         known.note_merge(readers.both(), 0, merged, /*judged=*/true);
         remove_pack(shadow_packs, "pack-a");
       },
       [&](auto& shadow_packs, auto&) { remove_pack(shadow_packs, "pack-c"); }, true},
      {"a pack merged by a repack of the program's own while a loss waits to be judged",
       [&](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         add_pack(shadow_packs, "pack-c");
         readers.refresh();
         const std::string merged[] = {"pack-a"};
         known.note_merge(readers.both(), 0, merged, /*judged=*/false);
         remove_pack(shadow_packs, "pack-a");
       },
       [](auto&, auto&) {}, true},
      {"the record deleted while running, then a pack noted and deleted",
       [](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto& record) {
         fs::remove(record);
         add_pack(shadow_packs, "pack-c");
         readers.refresh();
         known.note_packs(readers.both());
       },
       [&](auto& shadow_packs, auto&) { remove_pack(shadow_packs, "pack-a"); }, true},
      {"a pack found damaged while running, judged",
       [](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto&) {
         add_pack(shadow_packs, "pack-c");
         fs::resize_file(shadow_packs + "/pack-c.pack", 0);
         readers.refresh();
         known.mark_due();
         known.settle(readers.both(), /*judged=*/true);
       },
       [](auto&, auto&) {}, false},
      {"a known pack cut short while stopped", [](KnownPacks&, Readers&, auto&, auto&, auto&) {},
       [](auto&, auto& blob_packs) {
         fs::resize_file(blob_packs + "/pack-b.pack",
                         fs::file_size(blob_packs + "/pack-b.pack") / 2);
       },
       true},
      {"the record deleted while running, then a pack noted",
       [](KnownPacks& known, Readers& readers, auto& shadow_packs, auto&, auto& record) {
         fs::remove(record);
         add_pack(shadow_packs, "pack-c");
         readers.refresh();
         known.note_packs(readers.both());
       },
       [](auto&, auto&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string shadow = tmp / "codebases/u";
    const std::string blobs = tmp / "roots/r/objects";
    add_pack(shadow + "/objects/pack", "pack-a");
    add_pack(blobs + "/pack", "pack-b");
    write_known_packs(shadow, blobs);
    const std::string record = shadow + "/" + std::string(kKnownPacksFile);
    {
      KnownPacks known = KnownPacks::open(shadow, blobs);
      ASSERT_FALSE(known.loss_found());
      Readers readers(shadow, blobs);
      c.running(known, readers, shadow + "/objects/pack", blobs + "/pack", record);
    }
    c.stopped(shadow + "/objects/pack", blobs + "/pack");
    KnownPacks reopened = KnownPacks::open(shadow, blobs);
    EXPECT_EQ(reopened.loss_found(), c.loss);
    // A loss is judged once: the record written anew after the judgement finds none.
    Readers readers(shadow, blobs);
    reopened.settle(readers.both(), /*judged=*/true);
    EXPECT_FALSE(known_packs_gone(shadow, blobs));
  }
}

// A pack whose files cannot be read for a reason other than absence is not gone: nothing says
// its objects are lost. A permission that stops the reading (not for root), and a data file that
// cannot be opened at all (a link to itself), for anyone.
TEST(KnownPacksTest, AnUnreadablePackIsNotALoss) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& pack)> make_unreadable;  // false: cannot here
  };
  const Case cases[] = {
      {"no permission",
       [](const std::string& pack) {
         fs::permissions(pack, fs::perms::none);
         return !std::ifstream(pack).is_open();
       }},
      {"a link to itself",
       [](const std::string& pack) {
         fs::remove(pack);
         fs::create_symlink(fs::path(pack).filename(), pack);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string shadow = tmp / "codebases/u";
    const std::string blobs = tmp / "roots/r/objects";
    add_pack(shadow + "/objects/pack", "pack-a");
    write_known_packs(shadow, blobs);
    const std::string pack = shadow + "/objects/pack/pack-a.pack";
    if (c.make_unreadable(pack)) {
      EXPECT_FALSE(known_packs_gone(shadow, blobs));
    }
    if (!fs::is_symlink(pack))
      fs::permissions(pack, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace vorlan::storage
