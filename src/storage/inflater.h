// Inflater is a reusable zlib inflate state (zlib header expected), fed in steps: each call takes
// what it can from the input and fills what it can of the output, advancing both spans.
//
// Ownership: one caller at a time; not thread-safe. reset() starts a new stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "src/base/result.h"

namespace vorlan::storage {

class Inflater {
 public:
  enum class Status : uint8_t {
    kOk,          // progress was made; the stream goes on
    kStreamEnd,   // the stream ended; the rest of the input is not part of it
    kNoProgress,  // neither input consumed nor output produced (more input or room needed)
  };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void reset();
  // Error: zlib's text for a corrupt stream.
  Result<Status, std::string> inflate(std::span<const uint8_t>& in, std::span<uint8_t>& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlan::storage
