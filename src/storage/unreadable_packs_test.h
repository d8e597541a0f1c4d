// UnreadablePacks makes every pack index below one directory fail to load with one errno value
// while it lives, as the root-owned packs that a run under `sudo` leaves behind fail for the
// user's next run (where tests run as root, permissions cannot show that). It works through
// PackReader's test hook, process-wide; one at a time.
//
// Ownership: a test's local; construct and destroy it on the test's thread while no other
// thread loads packs, or let them see the change at any moment.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "src/storage/pack_reader.h"

namespace vorlan::storage::testing_support {

// The failures other than absence that a pack index's open may meet, with the text each error
// carries.
struct OpenFailure {
  std::string_view name;
  int code;
  std::string_view reason;
};
inline constexpr OpenFailure kOpenFailures[] = {
    {"permission denied", EACCES, "Permission denied"},
    {"I/O error", EIO, "Input/output error"},
    {"too many open files", EMFILE, "Too many open files"},
};

class UnreadablePacks {
 public:
  UnreadablePacks(std::string dir, int code) {
    dir_() = std::move(dir) + "/";
    code_() = code;
    PackReader::set_index_open_fault_for_testing(&fault);
  }
  ~UnreadablePacks() { PackReader::set_index_open_fault_for_testing(nullptr); }
  UnreadablePacks(const UnreadablePacks&) = delete;
  UnreadablePacks& operator=(const UnreadablePacks&) = delete;

 private:
  static std::string& dir_() {
    static std::string dir;
    return dir;
  }
  static int& code_() {
    static int code = 0;
    return code;
  }
  static int fault(const std::string& index_path) {
    return index_path.starts_with(dir_()) ? code_() : 0;
  }
};

}  // namespace vorlan::storage::testing_support
