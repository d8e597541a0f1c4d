// vorlan-bench walk DIR [--engine] [--list]: walks DIR with the parallel walker under the gitignore
// rules (every directory's .gitignore, info/exclude, the global excludes file, the rule files of
// DIR's ancestors) and prints "files N dirs N seconds S". With --engine, the walk is set up as the
// engine sets up its walks, with the default ignore configuration (built-in defaults,
// .quokkaignore files, gitignore files). With --list, the relative path of every file visited
// goes to standard output, sorted, one per line, and the figures to standard error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/ignore/walk.h"
#include "src/scan/walk_setup.h"

namespace vorlan::bench {

int run_walk(int argc, char** argv) {
  bool list = false, engine = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    list = list || arg == "--list";
    engine = engine || arg == "--engine";
    if (arg != "--list" && arg != "--engine") argc = 0;
  }
  if (argc < 1 || argc > 3) {
    std::fputs("usage: vorlan-bench walk DIR [--engine] [--list]\n", stderr);
    return 2;
  }
  std::string root = argv[0];
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  ignore::WalkBuilder builder{.paths = {root}, .threads = ignore::default_walk_threads()};
  builder.ig_builder.env = ignore::UserEnv::current();
  if (engine) {
    builder = scan::configure_walk_builder(root, IgnoreConfig{}, ignore::default_walk_threads(),
                                           ignore::UserEnv::current())
                  .builder;
  }

  std::atomic<uint64_t> files{0}, dirs{0}, errors{0};
  std::mutex mu;
  std::vector<std::string> listed;
  struct Visitor : ignore::ParallelVisitor {
    uint64_t files = 0, dirs = 0, errors = 0;
    std::vector<std::string> paths;
    Visitor(std::atomic<uint64_t>& f, std::atomic<uint64_t>& d, std::atomic<uint64_t>& e,
            std::mutex& m, std::vector<std::string>& out, bool keep, size_t skip)
        : files_(f), dirs_(d), errors_(e), mu_(m), out_(out), keep_(keep), skip_(skip) {}
    ~Visitor() override {
      files_ += files;
      dirs_ += dirs;
      errors_ += errors;
      std::lock_guard lock(mu_);
      for (auto& p : paths) out_.push_back(std::move(p));
    }
    ignore::WalkState visit(ignore::WalkResult r) override {
      if (!r) {
        ++errors;
      } else if (r->is_dir()) {
        ++dirs;
      } else {
        ++files;
        if (keep_) paths.push_back(r->path().substr(std::min(skip_, r->path().size())));
      }
      return ignore::WalkState::kContinue;
    }
    std::atomic<uint64_t>&files_, &dirs_, &errors_;
    std::mutex& mu_;
    std::vector<std::string>& out_;
    bool keep_;
    size_t skip_;
  };
  struct Builder : ignore::ParallelVisitorBuilder {
    std::function<std::unique_ptr<ignore::ParallelVisitor>()> make;
    std::unique_ptr<ignore::ParallelVisitor> build() override { return make(); }
  } visitors;
  visitors.make = [&] {
    return std::make_unique<Visitor>(files, dirs, errors, mu, listed, list, root.size() + 1);
  };

  auto start = std::chrono::steady_clock::now();
  builder.build_parallel().visit_with_abort(std::make_shared<std::atomic<bool>>(false), visitors);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (list) {
    std::sort(listed.begin(), listed.end());
    for (const auto& p : listed) std::printf("%s\n", p.c_str());
  }
  std::fprintf(list ? stderr : stdout, "files %llu dirs %llu errors %llu seconds %.3f\n",
               static_cast<unsigned long long>(files.load()),
               static_cast<unsigned long long>(dirs.load()),
               static_cast<unsigned long long>(errors.load()), seconds);
  return 0;
}

}  // namespace vorlan::bench
