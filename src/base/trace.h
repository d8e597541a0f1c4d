// The trace facade: code opens spans (named units of work carrying structured fields) and records
// fields on the span that is current on its thread; whatever subscriber is in charge receives
// them. The program installs no subscriber, so all of it costs next to nothing; tests install a
// TestSubscriber and read back what was recorded.
//
// The subscriber in charge is the calling thread's own default when one is set (a thread started
// on behalf of another sets its creator's, see current_dispatch), else the process-wide one.
//
// Errors are recorded on the current span by one convention (record_error): "error.message" (the
// display text), "error.type" (the debug text up to its first "(", " " or "{": the variant's
// name), "error.stack" (where it was noted and the chain of causes, at most 4096 bytes; left out
// when empty), "otel.status_code" "ERROR" and "otel.status_description" (the display text again).
//
// Threads: spans are per thread: a Span is opened, used and closed by one thread, innermost
// first. Subscribers are shared and must be safe to call from several threads at once. The
// facade's globals are never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/cause.h"

namespace vorlan::base::trace {

// One field value. Built only from these types: a text never turns into a bool by accident.
class FieldValue {
 public:
  using Variant = std::variant<bool, uint64_t, int64_t, double, std::string>;
  FieldValue(bool v) : v_(v) {}                                  // NOLINT
  FieldValue(unsigned long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  FieldValue(unsigned v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  FieldValue(long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  FieldValue(int v) : v_(static_cast<int64_t>(v)) {}             // NOLINT
  FieldValue(double v) : v_(v) {}                                // NOLINT
  FieldValue(std::string v) : v_(std::move(v)) {}                // NOLINT
  FieldValue(std::string_view v) : v_(std::string(v)) {}         // NOLINT
  FieldValue(const char* v) : v_(std::string(v)) {}              // NOLINT

  const Variant& variant() const { return v_; }
  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Variant v_;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Span `id` (never 0) named `name` opens inside `parent` (0: none).
  virtual void new_span(uint64_t id, std::string_view name, uint64_t parent) = 0;
  virtual void record(uint64_t span, std::string_view field, const FieldValue& value) = 0;
  virtual void close_span(uint64_t id) = 0;
};
using Dispatch = std::shared_ptr<Subscriber>;

// The process-wide subscriber (null: none); returns the one it replaces.
Dispatch set_global_default(Dispatch dispatch);

// The subscriber in charge on this thread: its own default, else the process-wide one.
Dispatch current_dispatch();

// Makes `dispatch` the calling thread's default for the guard's life (a thread started for
// another passes current_dispatch() of its creator here); then restores the previous one.
class DefaultGuard {
 public:
  explicit DefaultGuard(Dispatch dispatch);
  ~DefaultGuard();
  DefaultGuard(const DefaultGuard&) = delete;
  DefaultGuard& operator=(const DefaultGuard&) = delete;

 private:
  Dispatch previous_;
  bool was_set_ = false;
};

// A span, entered on creation: it is the current span of its thread until it is destroyed (or a
// span opened after it is current).
class Span {
 public:
  explicit Span(std::string_view name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void record(std::string_view field, const FieldValue& value) const;
  uint64_t id() const { return id_; }

 private:
  Dispatch dispatch_;
  uint64_t id_ = 0;
};

// Records on the thread's current span; nothing without one.
void record(std::string_view field, const FieldValue& value);

// Longest "error.stack" text, and what ends a text that had to stop early.
inline constexpr size_t kErrorStackLimit = 4096;
inline constexpr std::string_view kErrorStackTruncated = "\n  ... (truncated, limit=4096 bytes)";

// "error.type": the debug text up to its first "(", " " or "{".
std::string error_type(const Cause& error);
// "error.stack": "at file:line:column" when `at` is known, then "Caused by:" (after a line feed
// when text precedes) and one "\n  {n}: {text}" per cause of `error`, numbered from 0, while the
// text stays within kErrorStackLimit bytes; a cause that would pass it ends the text with
// kErrorStackTruncated instead.
std::string error_stack(const Cause& error, const std::optional<std::source_location>& at);
// Records the error fields on the current span.
void record_error(const Cause& error, const std::optional<std::source_location>& at = {});

// A subscriber that keeps every span and field, for tests to read.
class TestSubscriber : public Subscriber {
 public:
  struct SpanRecord {
    uint64_t id = 0;
    std::string name;
    uint64_t parent = 0;
    std::vector<std::pair<std::string, FieldValue>> fields;
    bool closed = false;
  };

  void new_span(uint64_t id, std::string_view name, uint64_t parent) override;
  void record(uint64_t span, std::string_view field, const FieldValue& value) override;
  void close_span(uint64_t id) override;

  std::vector<SpanRecord> spans() const;
  // The last value of `field` on the last span named `span`; nothing when never recorded.
  std::optional<FieldValue> field(std::string_view span, std::string_view field) const;
  // The names of the fields recorded on the last span named `span`, in order.
  std::vector<std::string> field_names(std::string_view span) const;

 private:
  const SpanRecord* last_named(std::string_view name) const;  // mu_ held
  mutable std::mutex mu_;
  std::vector<SpanRecord> spans_;  // guarded by mu_
};

}  // namespace vorlan::base::trace
