// UniqueFd owns one open file descriptor and closes it when it goes away, so a function with
// several ways out never leaks or double-closes one.
//
// Ownership: one owner; movable (the descriptor moves with it), not copyable. A UniqueFd is used
// by one thread at a time; the descriptor itself may be handed to calls on any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorlan::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it afterwards.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (its error is lost) and takes `fd` instead.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }

  // Closes now and tells how it went: 0, or the errno of close(), which on some file systems
  // is the first report of a failed write. Holds nothing afterwards either way.
  int close() {
    const int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace vorlan::base
