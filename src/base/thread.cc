/*
 * Runs named threads whose escaped exceptions are reported on stderr at once and kept for whoever
 * joins. The thread body and its owner share a slot: the body stores the exception there, and the
 * owner reads it after joining. A group of threads builds on this by joining its members in spawn
 * order and rethrowing the first fault found.
 */
#include "src/base/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "src/base/error.h"

namespace vorlan::base {
namespace {

thread_local std::string t_thread_name;

std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const InternalFault& e) {
    return fmt::format("at {}:{}: {}", e.where().file_name(), e.where().line(), e.what());
  } catch (...) {
    return fault_message(fault, "unknown exception");
  }
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // The system call rejects a name that is too long, so it gets a shortened copy; the thread-local
  // one stays whole.
  std::string os_name(name.substr(0, kOsThreadNameMax));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

std::optional<size_t> available_cores() {
  // Counts the CPUs this thread may run on, which can be fewer than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<size_t>(n);
}

void internal_fault(const std::string& message, std::source_location where) {
  throw InternalFault(message, where);
}

void report_fault(std::string_view thread_name, const std::exception_ptr& fault) {
  if (!fault) return;
  std::string line =
      fmt::format("vorlan: internal fault in thread '{}' {}\n", thread_name, fault_text(fault));
  // One write call, so that reports of several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), slot_(std::make_shared<Slot>()) {
  // Captures copies of the name and the slot, not `this`, so the owner may be moved or detached
  // while the body runs.
  thread_ = std::thread([name = name_, slot = slot_, body = std::move(body)] {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      slot->fault = std::current_exception();
      report_fault(name, slot->fault);
    }
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the program, so the old thread is
    // waited for first.
    if (thread_.joinable()) thread_.join();
    name_ = std::move(other.name_);
    slot_ = std::move(other.slot_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr NamedThread::join() {
  if (!thread_.joinable()) return nullptr;
  thread_.join();
  // Joining makes the thread's write to the slot visible here. A second call returns null, even
  // after a fault.
  return slot_->fault;
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

ScopedThreads::~ScopedThreads() {
  for (auto& t : threads_) t.join();
}

void ScopedThreads::spawn(std::string name, std::function<void()> body) {
  threads_.emplace_back(std::move(name), std::move(body));
}

bool ScopedThreads::try_spawn(std::string name, const std::function<void()>& body) {
  auto started = try_start_thread(std::move(name), body);
  if (!started) return false;
  threads_.push_back(std::move(*started));
  return true;
}

std::expected<NamedThread, std::error_code> try_start_thread(std::string name,
                                                             const std::function<void()>& body) {
  try {
    return NamedThread(std::move(name), body);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

size_t worker_threads(size_t cap, size_t fallback) {
  const std::optional<size_t> cores = available_cores();
  // With 16 cores, a cap of 8 gives 8 and a cap of 0 gives 1. The fallback is returned without
  // applying the cap.
  return cores ? std::clamp<size_t>(*cores, 1, std::max<size_t>(cap, 1)) : fallback;
}

void ScopedThreads::join() {
  std::exception_ptr first;
  // Every thread is joined before anything is rethrown. "First" means spawn order, not time; later
  // faults have only been reported.
  for (auto& t : threads_) {
    std::exception_ptr fault = t.join();
    if (fault && !first) first = fault;
  }
  threads_.clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace vorlan::base
