#include "src/storage/damaged_pack_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "src/storage/storage_layout.h"
#include "tests/support/testing.h"

namespace vorlan::storage {
namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Puts a new file with the same bytes at `path`, as a process putting the same pack in place
// again renames its whole copy over the name.
void put_anew(const std::string& path) {
  const std::string bytes = testing::read_file(path);
  testing::write_file(path + ".new", bytes);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Only the files found damaged go: a file put at the pack's name since stays, and so does a data
// file whose index was put in place anew; nothing is left under a temporary name.
TEST(DamagedPackRemovalTest, RemovesOnlyTheFilesFoundDamaged) {
  const struct {
    const char* name;
    std::function<void(const std::string& stem)> after_found;
    bool removed;
    std::set<std::string> left;
  } cases[] = {
      {"as found", [](const std::string&) {}, true, {}},
      {"both gone already",
       [](const std::string& stem) {
         ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0);
         ASSERT_EQ(::unlink((stem + ".pack").c_str()), 0);
       },
       true,
       {}},
      {"its index gone already",
       [](const std::string& stem) { ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0); },
       true,
       {}},
      {"its data file put in place anew, its index to follow",
       [](const std::string& stem) { put_anew(stem + ".pack"); },
       false,
       {"pack-a.pack"}},
      {"both put in place anew",
       [](const std::string& stem) {
         put_anew(stem + ".pack");
         put_anew(stem + ".idx");
       },
       false,
       {"pack-a.idx", "pack-a.pack"}},
      {"its index cut short since",
       [](const std::string& stem) { ASSERT_EQ(::truncate((stem + ".idx").c_str(), 3), 0); },
       false,
       {"pack-a.idx", "pack-a.pack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string stem = dir / "pack-a";
    testing::write_file(stem + ".pack", "PACK damaged data");
    testing::write_file(stem + ".idx", "an index");
    testing::write_file(dir / "pack-b.pack", "another pack");
    testing::write_file(dir / "pack-b.idx", "its index");
    const auto index = PackReader::FileStamp::of(stem + ".idx").value();
    const auto data = PackReader::FileStamp::of(stem + ".pack").value();
    c.after_found(stem);

    EXPECT_EQ(remove_damaged_pack(dir.path(), "pack-a", index, data), c.removed);
    std::set<std::string> left = c.left;
    left.insert({"pack-b.idx", "pack-b.pack"});
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

// A removal of the pack "pack-a" of `dir`, run in a child process so that it can be killed, held
// at each of its exposed points (its file locked and not yet renamed, then renamed and not yet
// checked) on the named pipe that VORLAN_TEST_PACK_REMOVAL_PAUSE names.
class HeldRemoval {
 public:
  HeldRemoval(const testing::TempDir& dir, const std::string& pipe) : pipe_(pipe) {
    const std::string stem = dir / "pack-a";
    const auto index = PackReader::FileStamp::of(stem + ".idx").value();
    const auto data = PackReader::FileStamp::of(stem + ".pack").value();
    EXPECT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    EXPECT_EQ(::setenv("VORLAN_TEST_PACK_REMOVAL_PAUSE", pipe_.c_str(), 1), 0);
    pid_ = ::fork();
    if (pid_ == 0) _exit(remove_damaged_pack(dir.path(), "pack-a", index, data) ? 0 : 1);
    EXPECT_EQ(::unsetenv("VORLAN_TEST_PACK_REMOVAL_PAUSE"), 0);
  }
  HeldRemoval(const HeldRemoval&) = delete;
  HeldRemoval& operator=(const HeldRemoval&) = delete;
  ~HeldRemoval() {
    if (pid_ > 0) kill();
  }

  // Returns once the removal has stopped at its next point.
  void reached() { writer_ = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC); }

  // Lets the removal go on; with `again`, it stops at its next point too. The pipe is made anew
  // first, so that the next reached() waits for that point rather than meeting the reader the
  // removal is about to close.
  void release(bool again) {
    ::unlink(pipe_.c_str());
    if (again) {
      EXPECT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    }
    ::close(writer_);
  }

  // Lets the removal finish; whether it removed the pack.
  bool finished() {
    release(false);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    release(false);
  }

 private:
  std::string pipe_;
  pid_t pid_ = -1;
  int writer_ = -1;
};

std::string aside_in(const std::string& dir) {
  for (const std::string& name : names_in(dir)) {
    if (is_pack_aside(name)) return name;
  }
  return "";
}

// The damaged index is locked, and another process puts a whole copy of the pack in place before
// it is renamed: the file renamed aside is that whole copy. Whether another process's open (its
// clean-up of what dead writers left) runs then, or the remover is killed there and the next open
// cleans up, the whole copy ends at its name, or beside it when other bytes took the name; only
// the file found damaged is ever removed.
TEST(DamagedPackRemovalTest, AWholeCopyRenamedAsideIsNeverRemoved) {
  const std::string whole = "a whole index";
  const struct {
    const char* name;
    bool put_whole;    // a whole index put at the name while the damaged one is locked
    std::string then;  // put at the name once the rename is done ("" for nothing)
    bool killed;       // else: another process's open cleans up there, and the removal goes on
    bool removed;      // what a removal that goes on returns
    std::set<std::string> left;
    std::string index;  // what is at "pack-a.idx" once the next open has cleaned up
    bool kept_aside;    // a file aside still, waiting for the name
  } cases[] = {
      {"a whole copy put, another process opens",
       true,
       "",
       false,
       false,
       {"pack-a.idx", "pack-a.pack"},
       whole,
       false},
      {"a whole copy put, the remover killed",
       true,
       "",
       true,
       false,
       {"pack-a.idx", "pack-a.pack"},
       whole,
       false},
      {"a whole copy put, then another copy, another process opens",
       true,
       whole,
       false,
       false,
       {"pack-a.idx", "pack-a.pack"},
       whole,
       false},
      {"a whole copy put, then other bytes, the remover killed",
       true,
       "other bytes",
       true,
       false,
       {"pack-a.idx", "pack-a.pack"},
       "other bytes",
       true},
      {"nothing put, another process opens", false, "", false, true, {}, "", false},
      {"nothing put, the remover killed", false, "", true, false, {"pack-a.pack"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string stem = dir / "pack-a";
    testing::write_file(stem + ".pack", "PACK damaged data");
    testing::write_file(stem + ".idx", "an index");
    testing::write_file(dir / "pack-b.pack", "another pack");
    testing::write_file(dir / "pack-b.idx", "its index");
    testing::TempDir pipes;
    HeldRemoval removal(dir, pipes / "pause");

    removal.reached();  // the damaged index locked
    if (c.put_whole) {
      testing::write_file(stem + ".idx.new", whole);
      ASSERT_EQ(::rename((stem + ".idx.new").c_str(), (stem + ".idx").c_str()), 0);
    }
    removal.release(true);
    removal.reached();  // what was at the name renamed aside
    const std::string aside = aside_in(dir.path());
    ASSERT_NE(aside, "");
    EXPECT_EQ(testing::read_file(dir / aside), c.put_whole ? whole : "an index");
    if (!c.then.empty()) testing::write_file(stem + ".idx", c.then);
    if (c.killed) {
      removal.kill();
    } else {
      remove_dead_temporaries(dir.path());
      EXPECT_EQ(removal.finished(), c.removed);
    }
    remove_dead_temporaries(dir.path());  // the next open

    std::set<std::string> left = c.left;
    left.insert({"pack-b.idx", "pack-b.pack"});
    if (c.kept_aside) {
      const std::string kept = aside_in(dir.path());
      ASSERT_NE(kept, "");
      EXPECT_EQ(testing::read_file(dir / kept), whole);
      left.insert(kept);
    }
    EXPECT_EQ(names_in(dir.path()), left);
    if (!c.index.empty()) {
      EXPECT_EQ(testing::read_file(stem + ".idx"), c.index);
    }
    if (c.kept_aside) {
      // Once the name is free, the next open puts the whole copy back.
      ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0);
      remove_dead_temporaries(dir.path());
      EXPECT_EQ(testing::read_file(stem + ".idx"), whole);
      EXPECT_EQ(aside_in(dir.path()), "");
    }
  }
}

// A pack git writes in `dir`: its index and data file, by their bytes.
struct WholePack {
  std::string index, data;
};

WholePack whole_pack(const testing::TempDir& dir) {
  const std::string repo = dir / "repo";
  testing::git(dir.path(), {"init", "-q", "repo"});
  const std::string id =
      testing::git(repo, {"hash-object", "-w", "--stdin"}, "a file of a codebase\n").out;
  const std::string name = testing::git(repo, {"pack-objects", "-q", "out"}, id).out;
  const std::string stem = repo + "/out-" + name.substr(0, name.find('\n'));
  return WholePack{testing::read_file(stem + ".idx"), testing::read_file(stem + ".pack")};
}

// A data file goes with its damaged pack only when its own bytes are damaged: one whole by its
// own checksum stays at its name, whatever its index holds, for it may be the data file another
// writer of the same pack puts its index beside; so does one set aside whole by a remover that
// died (one of a version that did not judge the data file), which the next open puts back.
TEST(DamagedPackRemovalTest, AWholeDataFileIsNeverRemoved) {
  testing::TempDir packs;
  const WholePack whole = whole_pack(packs);
  std::string zeros_inside = whole.data;
  std::fill_n(zeros_inside.begin() + 12, 4, '\0');
  std::string other_header = whole.data;
  other_header[7] = 9;
  const struct {
    const char* name;
    std::string data;  // the data file found with a damaged index
    bool data_left;
  } cases[] = {
      {"a whole data file", whole.data, true},
      {"zeros inside", zeros_inside, false},
      {"cut short", whole.data.substr(0, whole.data.size() / 2), false},
      {"shorter than a header and a trailer", "PACK", false},
      {"a version no writer makes", other_header, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool remover_died : {false, true}) {
      SCOPED_TRACE(remover_died ? "set aside by a remover that died" : "removed");
      testing::TempDir dir;
      const std::string stem = dir / "pack-a";
      testing::write_file(stem + ".idx", "a damaged index");
      testing::write_file(stem + ".pack", c.data);
      const auto index = PackReader::FileStamp::of(stem + ".idx").value();
      const auto data = PackReader::FileStamp::of(stem + ".pack").value();
      if (remover_died) {
        // Its index removed, its data file renamed aside under the stamp it was found with.
        ASSERT_EQ(::unlink((stem + ".idx").c_str()), 0);
        const std::string aside = fmt::format(".aside-pack-a.pack.{}.{}.{}.00000000000000ab",
                                              data.ino, data.size, data.mtime_ns);
        ASSERT_EQ(::rename((stem + ".pack").c_str(), (dir / aside).c_str()), 0);
        remove_dead_temporaries(dir.path());  // the next open
      } else {
        EXPECT_TRUE(remove_damaged_pack(dir.path(), "pack-a", index, data));
      }
      if (!c.data_left) {
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
        continue;
      }
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"pack-a.pack"});
      EXPECT_EQ(testing::read_file(stem + ".pack"), whole.data);
      // Its writer's index comes beside it: a pack git reads whole.
      testing::write_file(stem + ".idx", whole.index);
      testing::git(dir.path(), {"verify-pack", stem + ".pack"});
    }
  }
}

}  // namespace
}  // namespace vorlan::storage
