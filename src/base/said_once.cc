#include "src/base/said_once.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace vorlan::base {
namespace {

struct Said {
  std::mutex mu;
  std::unordered_map<std::string, std::string> last;  // subject -> line; guarded by mu
};

// Never destroyed: engine threads are detached and may say a line while the process exits.
Said& said() {
  static Said* const table = new Said;
  return *table;
}

}  // namespace

bool say_once(const std::string& subject, const std::string& line) {
  Said& table = said();
  std::lock_guard lock(table.mu);
  auto [it, inserted] = table.last.try_emplace(subject, line);
  if (!inserted) {
    if (it->second == line) return false;
    it->second = line;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return true;
}

void forget_said(const std::string& subject) {
  Said& table = said();
  std::lock_guard lock(table.mu);
  table.last.erase(subject);
}

}  // namespace vorlan::base
