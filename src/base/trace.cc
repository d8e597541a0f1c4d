/*
 * Routes spans and their fields from the calling thread to a subscriber. A span picks its
 * subscriber once, on construction, from the thread's own default or else the process-wide one,
 * and pushes the pair of subscriber and id on a per-thread stack. Free-standing records and error
 * records go to the top of that stack, so they reach the subscriber that saw the span open even if
 * the default has changed since. Spans and default guards must end in reverse order of creation on
 * their own thread, because each restores what it found.
 */
#include "src/base/trace.h"

#include <atomic>

#include <fmt/format.h>

namespace vorlan::base::trace {
namespace {

struct Global {
  // Lets current_dispatch() skip the mutex when no process-wide subscriber is set. Relaxed order
  // is enough, since the pointer itself is read only under mu.
  std::atomic<bool> installed{false};
  std::mutex mu;
  Dispatch dispatch;  // guarded by mu
  // Starts at 1 because 0 stands for "no parent" and for a span without a subscriber.
  std::atomic<uint64_t> next_id{1};
};

// Never destroyed: threads may trace while the process exits.
Global& global() {
  static Global* g = new Global;
  return *g;
}

struct ThreadState {
  Dispatch local;
  // Kept apart from `local` so that a null default can silence the process-wide subscriber on this
  // thread.
  bool has_local = false;
  std::vector<std::pair<Dispatch, uint64_t>> stack;  // open spans, innermost last
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

Dispatch set_global_default(Dispatch dispatch) {
  Global& g = global();
  std::lock_guard lock(g.mu);
  g.installed.store(dispatch != nullptr, std::memory_order_relaxed);
  // After the swap the parameter holds the old subscriber, so returning it hands that reference to
  // the caller instead of releasing it under the lock.
  std::swap(g.dispatch, dispatch);
  return dispatch;
}

Dispatch current_dispatch() {
  ThreadState& t = thread_state();
  if (t.has_local) return t.local;
  Global& g = global();
  if (!g.installed.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(g.mu);
  return g.dispatch;
}

DefaultGuard::DefaultGuard(Dispatch dispatch) {
  ThreadState& t = thread_state();
  previous_ = t.has_local ? t.local : nullptr;
  was_set_ = t.has_local;
  t.local = std::move(dispatch);
  t.has_local = true;
}

DefaultGuard::~DefaultGuard() {
  ThreadState& t = thread_state();
  t.local = std::move(previous_);
  t.has_local = was_set_;
}

Span::Span(std::string_view name) : dispatch_(current_dispatch()) {
  ThreadState& t = thread_state();
  if (dispatch_) {
    id_ = global().next_id.fetch_add(1, std::memory_order_relaxed);
    const uint64_t parent = t.stack.empty() ? 0 : t.stack.back().second;
    dispatch_->new_span(id_, name, parent);
  }
  // Pushed even without a subscriber, so that the destructor's pop stays balanced. A span opened
  // inside such an entry gets parent 0.
  t.stack.emplace_back(dispatch_, id_);
}

Span::~Span() {
  ThreadState& t = thread_state();
  // Pops the top entry without comparing ids, so a span destroyed out of order would remove
  // another span's entry.
  if (!t.stack.empty()) t.stack.pop_back();
  if (dispatch_) dispatch_->close_span(id_);
}

void Span::record(std::string_view field, const FieldValue& value) const {
  if (dispatch_) dispatch_->record(id_, field, value);
}

void record(std::string_view field, const FieldValue& value) {
  ThreadState& t = thread_state();
  if (t.stack.empty()) return;
  const auto& [dispatch, id] = t.stack.back();
  if (dispatch) dispatch->record(id, field, value);
}

std::string error_type(const Cause& error) {
  std::string debug = error.debug();
  // A debug text of `Io { code: 5 }` is cut at the first space and gives "Io"; without a delimiter
  // the whole text stays.
  const size_t cut = debug.find_first_of("( {");
  if (cut != std::string::npos) debug.resize(cut);
  return debug;
}

std::string error_stack(const Cause& error, const std::optional<std::source_location>& at) {
  std::string text;
  if (at) text = fmt::format("at {}:{}:{}", at->file_name(), at->line(), at->column());
  // The chain starts below `error` itself, whose own text is not included. With a location and
  // causes "x" and "y" the result is "at f.cc:3:7\nCaused by:\n  0: x\n  1: y".
  CausePtr cause = error.source();
  if (!cause) return text;
  if (!text.empty()) text += '\n';
  text += "Caused by:";
  for (size_t n = 0; cause; ++n, cause = cause->source()) {
    std::string piece = fmt::format("\n  {}: {}", n, cause->message());
    if (text.size() + piece.size() > kErrorStackLimit) {
      text += kErrorStackTruncated;
      break;
    }
    text += piece;
  }
  return text;
}

void record_error(const Cause& error, const std::optional<std::source_location>& at) {
  ThreadState& t = thread_state();
  // Returns before any text is built when nobody would receive it.
  if (t.stack.empty() || !t.stack.back().first) return;
  const std::string message = error.message();
  record("error.message", message);
  record("error.type", error_type(error));
  if (std::string stack = error_stack(error, at); !stack.empty()) record("error.stack", stack);
  record("otel.status_code", "ERROR");
  record("otel.status_description", message);
}

void TestSubscriber::new_span(uint64_t id, std::string_view name, uint64_t parent) {
  std::lock_guard lock(mu_);
  spans_.push_back(SpanRecord{.id = id, .name = std::string(name), .parent = parent});
}

void TestSubscriber::record(uint64_t span, std::string_view field, const FieldValue& value) {
  std::lock_guard lock(mu_);
  // Searches from the newest span, as the current one is usually near the end; an unknown id is
  // ignored. Repeated fields are appended, not replaced.
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->id == span) {
      it->fields.emplace_back(std::string(field), value);
      return;
    }
  }
}

void TestSubscriber::close_span(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& s : spans_) {
    if (s.id == id) s.closed = true;
  }
}

std::vector<TestSubscriber::SpanRecord> TestSubscriber::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

const TestSubscriber::SpanRecord* TestSubscriber::last_named(std::string_view name) const {
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    // The pointer goes into spans_, where a later push_back may move the elements, so it must not
    // outlive the caller's lock.
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::optional<FieldValue> TestSubscriber::field(std::string_view span,
                                                std::string_view field) const {
  std::lock_guard lock(mu_);
  const SpanRecord* s = last_named(span);
  if (!s) return std::nullopt;
  for (auto it = s->fields.rbegin(); it != s->fields.rend(); ++it) {
    if (it->first == field) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> TestSubscriber::field_names(std::string_view span) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (const SpanRecord* s = last_named(span)) {
    for (const auto& [name, value] : s->fields) out.push_back(name);
  }
  return out;
}

}  // namespace vorlan::base::trace
