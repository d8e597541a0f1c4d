// The two values every backend request reads from its client when it is sent: the caller's extra
// headers (RequestHeaders) and the authorisation value. Each lives in a shared slot that the
// uploader replaces whole between cycles while the client's clones keep reading it: a request
// reads a slot once, so it carries one consistent map and one consistent value, old or new.
//
// Threads: a slot may be read and replaced from any thread (atomic loads and stores); everything
// else is a value. Ownership: the slots are shared by every holder.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/upload/managed_headers.h"
#include "src/upload/rpc_error.h"

namespace vorlan::upload {

// Extra headers in insertion order; names valid HTTP field names.
using HeaderList = std::vector<HeaderField>;

// A shared value replaced whole: readers get the value that was current when they read.
template <typename T>
class SharedSlot {
 public:
  explicit SharedSlot(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> load() const { return value_.load(); }
  void store(T value) { value_.store(std::make_shared<const T>(std::move(value))); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

using HeaderSlot = SharedSlot<HeaderList>;
using AuthSlot = SharedSlot<std::string>;

class RequestHeaders {
 public:
  // The managed names, lower case: "authorization", ..., "x-quokka-codebase-snapshot-rate-limit".
  static constexpr const auto& MANAGED_NAMES = kManagedHeaderNames;

  // Holds `headers` in a new slot, unless a name (in any letter case) is managed.
  static Result<RequestHeaders, RpcError> create(HeaderList headers);

  // Fails, for the first managed name in insertion order, with kInvalidConfig
  // "RequestHeaders rejects managed header `{name}`; see `RequestHeaders::MANAGED_NAMES` for the
  // full list", the name in lower case.
  static Result<void, RpcError> validate_no_managed(const HeaderList& headers);

  const std::shared_ptr<HeaderSlot>& slot() const { return slot_; }

 private:
  explicit RequestHeaders(std::shared_ptr<HeaderSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<HeaderSlot> slot_;
};

namespace auth {

// "Bearer {token}", or the bare "Bearer " when the text would hold a control byte other than
// horizontal tab (0x00 to 0x08, 0x0A to 0x1F, 0x7F). Bytes 0x80 to 0xFF are kept. Over HTTP/2 the
// "authorization" header is sent never-indexed, so the value never enters a compression table.
std::string build_header(std::string_view token);

}  // namespace auth

}  // namespace vorlan::upload
