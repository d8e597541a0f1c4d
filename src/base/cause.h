// Cause is the common face of every error value in vorlan: a display text, a debug form whose
// first word names the error, and an optional underlying cause (the source chain). Error values
// are immutable once built and are shared between threads through CausePtr.
//
// Thread-safety: all methods are const and safe to call from any thread.
#pragma once

#include <memory>
#include <string>

namespace vorlan::base {

class Cause;
using CausePtr = std::shared_ptr<const Cause>;

class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::string message() const = 0;
  // The debug form; its first word is the error's type or case name.
  virtual std::string debug() const = 0;
  // The underlying error, or null at the end of the chain.
  virtual CausePtr source() const { return nullptr; }
};

// A cause made of a fixed text, a debug name and an optional source. Used for errors of other
// layers that need nothing more (for example a Git format error wrapped by the engine error).
CausePtr make_cause(std::string message, CausePtr source = nullptr, std::string name = "Error");

// Wraps any Cause-derived value into a shared pointer.
template <typename T>
CausePtr share_cause(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace vorlan::base
