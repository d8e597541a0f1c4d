/*
 * Builds a text-only link for an error chain and hands it out as a shared pointer to const: the
 * strings and the source are moved in once at construction and only read after that.
 */
#include "src/base/cause.h"

namespace vorlan::base {
namespace {

class TextCause final : public Cause {
 public:
  TextCause(std::string message, CausePtr source, std::string name)
      : message_(std::move(message)), source_(std::move(source)), name_(std::move(name)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return name_ + "(\"" + message_ + "\")"; }
  CausePtr source() const override { return source_; }

 private:
  std::string message_;
  CausePtr source_;
  std::string name_;
};

}  // namespace

CausePtr make_cause(std::string message, CausePtr source, std::string name) {
  return std::make_shared<const TextCause>(std::move(message), std::move(source), std::move(name));
}

}  // namespace vorlan::base
