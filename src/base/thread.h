// Named threads, scoped groups of them, and the number of cores the process may run on.
//
// Every thread vorlan starts is named. Linux keeps at most 15 bytes of a thread's name, so the OS
// thread gets the name cut to 15 bytes while the full name is kept for fault reports.
//
// An exception that escapes a thread's body is an internal fault: it is reported on standard
// error (thread name, where it was raised when known, message) and carried to the thread that
// joins: `NamedThread::join` hands it back, `ScopedThreads::join` rethrows the first one once every
// thread of the group has ended.
//
// Ownership: a NamedThread or ScopedThreads belongs to the thread that started it; only that
// thread joins. The free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlan::base {

// The longest OS thread name Linux keeps, in bytes (without the terminating NUL).
inline constexpr size_t kOsThreadNameMax = 15;

// Names the calling thread: the OS name is `name` cut to kOsThreadNameMax bytes, the full name is
// what current_thread_name() returns afterwards.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

// The number of cores this process may run on (its CPU affinity mask); absent when unknown.
std::optional<size_t> available_cores();

// How many threads to give work that scales with the cores: available_cores(), at most `cap` and
// at least 1; `fallback` when the core count is unknown.
size_t worker_threads(size_t cap, size_t fallback);

// An internal fault with the place it was raised. Throw it with `internal_fault`.
class InternalFault : public std::logic_error {
 public:
  InternalFault(const std::string& message, std::source_location where)
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void internal_fault(const std::string& message,
                                 std::source_location where = std::source_location::current());

// Writes the report of a fault that ended (or was caught in) a thread to standard error:
// "vorlan: internal fault in thread '{name}' at {file}:{line}: {message}" (the location only for
// an InternalFault).
void report_fault(std::string_view thread_name, const std::exception_ptr& fault);

// One named thread. The destructor joins a thread that is still joinable.
class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread named `name`. Throws std::system_error when the thread cannot
  // be started.
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread to end; returns the fault that ended it, or null.
  std::exception_ptr join();

  // Lets the thread run on its own; its fault, if any, is still reported.
  void detach();

 private:
  struct Slot {
    std::exception_ptr fault;
  };
  std::string name_;
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

// Starts a copy of `body` on a new thread named `name`; when the system cannot start another
// thread, its error instead, and `body` is still the caller's to run or drop: work that can do
// without the thread then degrades (runs on the caller, or on fewer threads) instead of failing.
std::expected<NamedThread, std::error_code> try_start_thread(std::string name,
                                                             const std::function<void()>& body);

// A group of named threads that all end before the group's owner goes on.
class ScopedThreads {
 public:
  ScopedThreads() = default;
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;
  // Joins every thread still running; faults are not rethrown here (they were reported).
  ~ScopedThreads();

  // Starts one more thread. Throws std::system_error when it cannot be started.
  void spawn(std::string name, std::function<void()> body);
  // Starts one more thread, or returns false when the system cannot start one: the group goes on
  // with the threads it has, and the caller does that share of the work.
  bool try_spawn(std::string name, const std::function<void()>& body);

  // Joins every thread, in start order; then rethrows the first fault (in start order), if any.
  void join();

  size_t size() const { return threads_.size(); }

 private:
  std::vector<NamedThread> threads_;
};

}  // namespace vorlan::base
