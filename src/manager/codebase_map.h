// CodebaseMap finds a codebase's engine handle by its UUID. Readers take the current version of
// the map without waiting for writers and keep it alive while they use it, so a handle they found
// stays valid even if the codebase is removed meanwhile. Writers never change a published
// version: they copy it, change the copy and install it by compare-and-swap, starting again from
// the newer version when another writer got there first.
//
// A handle leaves the program when the last version of the map holding it is released, which is
// how removing a codebase ends its engine once no reader still holds it.
//
// Threads: every operation from any thread. The current version sits behind a small mutex that
// is held only to copy or swap the pointer, never while a map is copied or used, so readers never
// wait on a writer's work. (The standard atomic shared pointer would do the same without the
// mutex, but its lock-bit implementation is invisible to ThreadSanitizer.) Template over the
// handle type so that the map's rules stand apart from the engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlan::manager {

template <typename Handle>
class CodebaseMap {
 public:
  using Map = std::map<std::string, Handle, std::less<>>;
  using Version = std::shared_ptr<const Map>;

  CodebaseMap() : current_(std::make_shared<const Map>()) {}
  CodebaseMap(const CodebaseMap&) = delete;
  CodebaseMap& operator=(const CodebaseMap&) = delete;

  // The current version; never null.
  Version load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Installs `change(copy)` applied to a copy of the current version. `change` returns false to
  // leave the map as it is; it may run more than once (once per lost race), each time on a fresh
  // copy. Returns what the last run of `change` returned.
  template <typename Change>
  bool update(Change change) {
    Version seen = load();
    for (;;) {
      auto next = std::make_shared<Map>(*seen);
      if (!change(*next)) return false;
      Version installed = std::move(next);
      {
        std::lock_guard lock(mu_);
        if (current_ == seen) {
          current_.swap(installed);  // the replaced version is released below, unlocked
          return true;
        }
        seen = current_;
      }
    }
  }

  // Replaces the map by an empty one; the old version goes once no reader holds it.
  void clear() {
    Version empty = std::make_shared<const Map>();
    std::lock_guard lock(mu_);
    current_.swap(empty);
  }

  // The keys of the current version, in the map's order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [uuid, handle] : *load()) out.push_back(uuid);
    return out;
  }

 private:
  mutable std::mutex mu_;
  Version current_;  // guarded by mu_
};

}  // namespace vorlan::manager
