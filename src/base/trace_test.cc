/*
 * Exercises span recording and error reporting through a subscriber that keeps what it receives,
 * so the tests can compare span parents, field names in order, and values. Most cases install that
 * subscriber as the global default for their own scope, open spans, record into them and then
 * query it. The error stack case needs no subscriber, as it compares the returned text directly.
 * Because the default is process-wide state, each installation puts the earlier one back on scope
 * exit.
 */
#include "src/base/trace.h"

#include <gtest/gtest.h>

#include "src/base/error.h"
#include "src/base/thread.h"

namespace vorlan::base::trace {
namespace {

struct Installed {
  std::shared_ptr<TestSubscriber> sub = std::make_shared<TestSubscriber>();
  // Must stay declared after sub: members are initialized in declaration order, and this
  // initializer already uses sub.
  Dispatch previous = set_global_default(sub);
  ~Installed() { set_global_default(previous); }
};

TEST(TraceTest, FieldsGoToTheInnermostOpenSpan) {
  record("lost", true);  // no span: nothing
  Installed t;
  {
    Span outer("outer");
    record("a", 1u);
    {
      Span inner("inner");
      record("b", "text");
      inner.record("c", false);
    }
    // With inner closed, outer is the innermost open span again, so its names become a, d while
    // inner keeps b, c.
    record("d", uint64_t{7});
  }
  auto spans = t.sub->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].parent, spans[0].id);
  EXPECT_TRUE(spans[0].closed && spans[1].closed);
  EXPECT_EQ(t.sub->field_names("outer"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(t.sub->field_names("inner"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(t.sub->field("inner", "b"), FieldValue(std::string("text")));
  EXPECT_EQ(t.sub->field("outer", "d"), FieldValue(uint64_t{7}));
}

// A thread's own default takes precedence over the global one, and only on that thread.
TEST(TraceTest, ThreadDefaultIsPerThread) {
  auto mine = std::make_shared<TestSubscriber>();
  Installed global;
  NamedThread worker("trace-test", [&] {
    DefaultGuard guard(mine);
    Span span("worker");
    record("x", 1);
  });
  // Joining first means the worker's span and guard are gone and its writes are visible before
  // mine is read below.
  EXPECT_EQ(worker.join(), nullptr);
  Span here("main");
  EXPECT_EQ(mine->field_names("worker"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(global.sub->field_names("worker").empty());
  EXPECT_EQ(global.sub->spans().size(), 1u);
}

// Links the texts so that the first becomes the outermost cause. It walks backwards because a
// cause receives its successor when it is made: for outer, inner, the inner one is built first and
// then passed to the outer. An empty list returns a default CausePtr.
CausePtr chain(std::vector<std::string> texts) {
  CausePtr next;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) next = make_cause(*it, next);
  return next;
}

TEST(TraceTest, ErrorStack) {
  const auto here = std::source_location::current();
  const std::string at = std::string("at ") + here.file_name() + ":" + std::to_string(here.line()) +
                         ":" + std::to_string(here.column());
  Error plain = StartupError{.kind = StartupError::Kind::kReadBudgetExceeded};
  Error wrapped = IndexError{.kind = IndexError::Kind::kWrite,
                             .path = "/s/secondary-index",
                             .source = chain({"outer cause", "inner cause"})};
  const struct {
    std::string_view name;
    const Error& error;
    std::optional<std::source_location> at;
    std::string expected;
  } cases[] = {
      {"nothing known", plain, std::nullopt, ""},
      {"location only", plain, here, at},
      {"causes only", wrapped, std::nullopt, "Caused by:\n  0: outer cause\n  1: inner cause"},
      {"both", wrapped, here, at + "\nCaused by:\n  0: outer cause\n  1: inner cause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_stack(c.error, c.at), c.expected);
  }

  // Pieces stop before the limit would be passed; the text then ends with the marker.
  Error long_chain =
      IndexError{.kind = IndexError::Kind::kWrite,
                 .path = "p",
                 .source = chain(std::vector<std::string>(10, std::string(1000, 'x')))};
  std::string stack = error_stack(long_chain, here);
  EXPECT_TRUE(stack.starts_with("at "));
  EXPECT_TRUE(stack.ends_with(kErrorStackTruncated));
  // The limit bounds the text before the marker, so the whole string may be longer by the marker's
  // length.
  EXPECT_LE(stack.size() - kErrorStackTruncated.size(), kErrorStackLimit);
  // Numbering starts at 0, so index 3 is the fourth piece. Each takes 6 bytes of prefix plus 1000
  // of text: four need 4024 bytes and five 5030, before the location and heading are added.
  EXPECT_EQ(stack.find("\n  4: "), std::string::npos);  // 4 pieces of ~1 KiB fit, a 5th does not
  EXPECT_NE(stack.find("\n  3: "), std::string::npos);
}

TEST(TraceTest, RecordErrorFields) {
  Installed t;
  Span span("pass");
  Error e = RefError{.kind = RefError::Kind::kConcurrentUpdate,
                     .refname = "refs/quokka/snapshots/head",
                     .source = make_cause("changed under us")};
  record_error(e, std::source_location::current());
  EXPECT_EQ(t.sub->field_names("pass"),
            (std::vector<std::string>{"error.message", "error.type", "error.stack",
                                      "otel.status_code", "otel.status_description"}));
  // The message leaves out the cause text.
  EXPECT_EQ(t.sub->field("pass", "error.message"),
            FieldValue("concurrent update to reference refs/quokka/snapshots/head"));
  EXPECT_EQ(t.sub->field("pass", "error.type"), FieldValue("Ref"));
  EXPECT_EQ(t.sub->field("pass", "otel.status_code"), FieldValue("ERROR"));
  EXPECT_EQ(t.sub->field("pass", "otel.status_description"), t.sub->field("pass", "error.message"));

  // Without location or cause the stack is left out.
  Span bare("bare");
  // The span pass is still open, but bare is innermost and receives these fields.
  record_error(Error(StartupError{.kind = StartupError::Kind::kReadBudgetExceeded}));
  EXPECT_EQ(t.sub->field("bare", "error.stack"), std::nullopt);
  EXPECT_EQ(t.sub->field("bare", "error.type"), FieldValue("Startup"));
}

}  // namespace
}  // namespace vorlan::base::trace
