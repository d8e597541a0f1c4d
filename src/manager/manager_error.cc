/*
 * Renders errors as text by visiting the variant each one holds: message() gives the display text,
 * debug() a form that names the variant. ManagerError hands a job's types::Error on to that class,
 * so the prefix is added there, while an engine error it holds directly stays bare.
 */
#include "src/manager/manager_error.h"

#include <fmt/format.h>

namespace vorlan::manager {
namespace {

// Joins one lambda per alternative into a single visitor, and overload resolution picks the lambda
// by the held type.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Quotes the text and escapes special characters, so a newline shows as \n and debug output stays
// on one line.
std::string q(const std::string& s) { return fmt::format("{:?}", s); }

}  // namespace

namespace types {

std::string Error::message() const {
  return std::visit(
      Overloaded{
          [](const base::Error& e) { return "Snapshot engine error: " + e.message(); },
          [](const base::IoError& e) { return "I/O error: " + e.message(); },
          [](const InvalidObjectId& e) { return "Invalid object id: " + e.text; },
          [](const ChainWalkDepthExceeded& e) {
            return fmt::format(
                "Chain walk exceeded depth limit: walked {} commits (limit: {}). A protocol ref "
                "may be corrupted.",
                e.walked, e.limit);
          },
          [](const CorruptState& e) { return "Corrupt state: " + e.description; },
          [](const base::PackBuildError& e) { return "Pack build error: " + e.message(); },
      },
      v_);
}

std::string Error::debug() const {
  return std::visit(
      Overloaded{
          [](const base::Error& e) { return fmt::format("Engine({})", e.debug()); },
          [](const base::IoError& e) { return fmt::format("Io({})", e.debug()); },
          [](const InvalidObjectId& e) { return fmt::format("InvalidObjectId({})", q(e.text)); },
          [](const ChainWalkDepthExceeded& e) {
            // Doubled braces print as single ones: walked 10001 with limit 10000 gives
            // ChainWalkDepthExceeded { walked: 10001, limit: 10000 }.
            return fmt::format("ChainWalkDepthExceeded {{ walked: {}, limit: {} }}", e.walked,
                               e.limit);
          },
          [](const CorruptState& e) { return fmt::format("CorruptState({})", q(e.description)); },
          [](const base::PackBuildError& e) { return fmt::format("PackBuild({})", e.debug()); },
      },
      v_);
}

}  // namespace types

// Keep the base::Error lambda: types::Error converts implicitly from base::Error, so without it
// the visit would still compile and add "Snapshot engine error: ".
std::string ManagerError::message() const {
  return std::visit(
      Overloaded{
          [](const CodebaseNotFound& e) { return "Codebase not found: " + e.codebase_uuid; },
          [](const types::Error& e) { return e.message(); },
          [](const base::Error& e) { return e.message(); },
          [](const WorkerChannelClosed&) {
            return std::string("Snapshotter worker channel closed");
          },
          [](const DuplicateCodebaseUuid& e) {
            return "Duplicate codebase UUID: " + e.codebase_uuid;
          },
      },
      v_);
}

// The nesting tells apart what message() can blur: a job's engine error gives
// Snapshot(Engine(...)), a direct one Engine(...).
std::string ManagerError::debug() const {
  return std::visit(
      Overloaded{
          [](const CodebaseNotFound& e) {
            return fmt::format("CodebaseNotFound({})", q(e.codebase_uuid));
          },
          [](const types::Error& e) { return fmt::format("Snapshot({})", e.debug()); },
          [](const base::Error& e) { return fmt::format("Engine({})", e.debug()); },
          [](const WorkerChannelClosed&) { return std::string("WorkerChannelClosed"); },
          [](const DuplicateCodebaseUuid& e) {
            return fmt::format("DuplicateCodebaseUuid({})", q(e.codebase_uuid));
          },
      },
      v_);
}

}  // namespace vorlan::manager
