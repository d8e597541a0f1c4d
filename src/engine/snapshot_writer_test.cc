#include "src/engine/snapshot_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/engine/writer_test_fixture.h"

namespace vorlan::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::WriterFixture;
using vorlan::testing::write_file;

// A small tree with what trips snapshots up: modes, a link, an empty file, a file larger than
// one read, a name that is not UTF-8, ignore rules of three kinds.
void plant_tree(const std::string& root) {
  vorlan::testing::git(root, {"init", "-q", "."});
  write_file(root + "/.gitignore", "build/\n");
  write_file(root + "/README.md", "read me\n");
  write_file(root + "/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((root + "/run.sh").c_str(), 0755);
  ::symlink("README.md", (root + "/link").c_str());
  write_file(root + "/empty", "");
  write_file(root + "/big.dat", std::string(70 * 1024, 'b'));
  write_file(root + "/caf\xe9.txt", "latin-1 name\n");
  write_file(root + "/.env", "SECRET=1\n");
  write_file(root + "/bundle.zip", "PK");
  write_file(root + "/trace.log", "ignored by an extra pattern\n");
  write_file(root + "/build/out.o", "ignored by .gitignore\n");
  write_file(root + "/src/main.c", "int main() { return 0; }\n");
  write_file(root + "/src/util/helper.c", "void help() {}\n");
  write_file(root + "/lib/only.c", "only\n");
  write_file(root + "/a/x", "x\n");
  write_file(root + "/a/y/z", "z\n");
}

PathSet paths(std::initializer_list<std::string_view> list) {
  PathSet out;
  for (std::string_view p : list) out.insert(*RelPathBuf::try_from_bstr(p));
  return out;
}

void run(const std::string& cwd, const std::string& command) {
  auto r = vorlan::testing::run({"sh", "-c", command}, {}, cwd);
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

// The first snapshot and every step after it, fed as a watcher would report it (for directories
// created, moved or unpacked only the directory's own name), give git's tree of the same files.
TEST(SnapshotWriterTest, TreesMatchGitThroughMutations) {
  WriterFixture f;
  plant_tree(f.root);
  f.open();
  auto first = f.snapshot(SnapshotMode::startup(), true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->tree_id.hex(), f.oracle_tree());
  EXPECT_EQ(first->tree_strategy, TreeStrategy::kFull);
  EXPECT_TRUE(first->index_written);

  const struct {
    std::string_view name;
    std::string command;
    PathSet changed;
  } steps[] = {
      {"modify", "echo more >> src/main.c", paths({"src/main.c"})},
      {"same size, same second", "printf 'int main() { return 1; }\\n' > src/main.c",
       paths({"src/main.c"})},
      {"chmod +x", "chmod +x README.md", paths({"README.md"})},
      {"delete a directory's last file", "rm lib/only.c", paths({"lib/only.c"})},
      {"file becomes a directory", "rm empty && mkdir -p empty/in && echo e > empty/in/f",
       paths({"empty"})},
      {"directory becomes a file", "rm -r a/y && echo now-a-file > a/y", paths({"a/y"})},
      {"mv of a directory", "mv src source", paths({"src", "source"})},
      {"cp -r", "cp -r source copy", paths({"copy"})},
      {"tar x",
       "mkdir -p ../t/pkg/sub && echo t > ../t/pkg/sub/f && echo n > ../t/pkg/.env && "
       "tar -C ../t -cf ../t.tar pkg && tar -xf ../t.tar",
       paths({"pkg"})},
      {"nothing", "true", paths({})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    run(f.root, s.command);
    auto r = f.snapshot(SnapshotMode::incremental(s.changed));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->tree_id.hex(), f.oracle_tree());
    EXPECT_EQ(f.head(), r->commit_id);
  }
  // A full pass finds nothing the incremental ones missed.
  auto full = f.snapshot(SnapshotMode::full());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->tree_id.hex(), f.oracle_tree());
}

}  // namespace
}  // namespace vorlan::engine
