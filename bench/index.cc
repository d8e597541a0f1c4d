// vorlan-bench index DIR: loads a Git index file and prints its entry count and the seconds the
// load took. DIR is an index file, a Git directory (its "index") or a work tree (".git/index").
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "src/git/index_file.h"

namespace vorlan::bench {
namespace {

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int run_index(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: vorlan-bench index DIR\n", stderr);
    return 2;
  }
  std::string path = argv[0];
  if (!is_file(path)) path = is_file(path + "/.git/index") ? path + "/.git/index" : path + "/index";
  const auto start = std::chrono::steady_clock::now();
  auto index = git::IndexFile::load(path);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!index) {
    std::fprintf(stderr, "vorlan-bench: %s\n", index.error().message().c_str());
    return 1;
  }
  std::printf("entries %zu seconds %.6f\n", index->entries().size(), took.count());
  return 0;
}

}  // namespace vorlan::bench
