// Test support for the snapshot writer's tests (included by tests only): a working tree with its
// own store, opened as the engine opens it, and real `git` beside it as the oracle of trees and
// index files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/engine/snapshot_writer.h"
#include "src/scan/codebase_storage.h"
#include "src/scan/ignore_defaults.h"
#include "tests/support/testing.h"

namespace vorlan::engine::testing_support {

inline git::ObjectId id_from(const std::string& hex) {
  return *git::ObjectId::from_hex(hex.substr(0, 40));
}

struct WriterFixture {
  vorlan::testing::TempDir tmp;
  std::string root = tmp / "work";
  std::string store = tmp / "store";
  std::string oracle = tmp / "oracle.git";
  SnapshotterConfig config;
  ignore::UserEnv env{.home = tmp / "home"};
  std::optional<scan::CodebaseStorage> storage;
  GitCapturePlanner git_capture;

  explicit WriterFixture(std::vector<std::string> extra_patterns = {"*.log"}) {
    vorlan::testing::make_dirs(root);
    vorlan::testing::make_dirs(tmp / "home");
    config = SnapshotterConfig::for_codebase(
        store, "0b0e0f00-1111-4222-8333-444455556666",
        IgnoreConfig{.extra_patterns = std::move(extra_patterns)}, nullptr);
  }

  // Opens (again) as an engine does.
  void open() {
    storage.reset();
    auto opened = scan::open_codebase_storage(root, config);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    storage = std::move(*opened);
  }

  SnapshotWriter writer() {
    SnapshotWriter w(storage->shadow, storage->secondary_index, storage->shared_root.objects_dir(),
                     scan::IgnoreNode::create(root, config.ignore, env), config,
                     std::chrono::steady_clock::now(), env);
    if (git_capture) w.set_git_capture(git_capture);
    return w;
  }

  Result<SnapshotResult> snapshot(const SnapshotMode& mode, bool full_rebuild = false,
                                  const SnapshotOptions& options = SnapshotOptions::defaults()) {
    if (!storage) open();
    return writer().execute(mode, full_rebuild, options);
  }

  std::string shadow_dir() const { return storage->shadow.shadow_dir(); }
  std::string head_ref() const { return config.ref_prefix + "head"; }
  std::optional<git::ObjectId> head() { return *storage->shadow.get_ref_target(head_ref()); }

  // `git add -A && git write-tree` of the tree in a separate git dir whose "info/exclude" holds
  // the built-in defaults and the extra patterns.
  std::string oracle_tree() {
    if (!std::filesystem::exists(oracle)) {
      vorlan::testing::make_dirs(oracle);
      vorlan::testing::git(oracle, {"init", "-q", "--bare", "."});
      std::string exclude(scan::kDefaultIgnorePatterns);
      for (const auto& p : config.ignore.extra_patterns) exclude += p + "\n";
      vorlan::testing::write_file(oracle + "/info/exclude", exclude);
      vorlan::testing::git(oracle, {"config", "core.bare", "false"});
    }
    git_oracle({"add", "-A"});
    return git_oracle({"write-tree"}).out.substr(0, 40);
  }
  std::string oracle_index() const { return oracle + "/index"; }
  // The paths of the secondary index's active entries, a line each, as `git ls-files` lists the
  // oracle's index (plain names only: git quotes others).
  std::string index_listing() const {
    const git::IndexFile& index = storage->secondary_index.index();
    std::string out;
    for (const git::IndexEntry& e : index.entries()) {
      if (!e.removed()) out += std::string(index.path(e)) + "\n";
    }
    return out;
  }
  vorlan::testing::RunResult git_oracle(std::vector<std::string> args) {
    args.insert(args.begin(), {"--git-dir=" + oracle, "--work-tree=" + root});
    return vorlan::testing::git(root, args);
  }
};

}  // namespace vorlan::engine::testing_support
