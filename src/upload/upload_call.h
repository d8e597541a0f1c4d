// A backend call made by the uploader, raced against the uploader's cancellation token:
// with_cancellation() yields the call's value, its RpcError, or Cancelled. The token comes first
// on every wake-up: a token that fired before the race means the call never starts and nothing is
// sent; a call that completes in the wake-up in which the token is found fired is discarded.
// Losing the race drops the call where it stands: its HTTP exchange is abandoned (HTTP/2 resets
// the stream, HTTP/1.1 closes the connection), a chunk permit it held is given back, and the
// throughput estimate hears nothing of it.
//
// Threads: the io_context's thread that runs the client. Ownership: values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/base/cancellation_token.h"
#include "src/base/result.h"
#include "src/upload/rpc_error.h"

namespace vorlan::upload {

struct UploadCallError {
  enum class Kind : uint8_t { kRpc, kCancelled };
  Kind kind = Kind::kCancelled;
  RpcError rpc;  // kRpc: the call's error

  static UploadCallError cancelled() { return UploadCallError{}; }
  static UploadCallError from(RpcError error) {
    return UploadCallError{.kind = Kind::kRpc, .rpc = std::move(error)};
  }
  // "Cancelled", or "Rpc(" and the RpcError's debug form.
  std::string debug() const {
    return kind == Kind::kCancelled ? "Cancelled" : "Rpc(" + rpc.debug() + ")";
  }
};

template <typename T>
boost::asio::awaitable<Result<T, UploadCallError>> with_cancellation(
    base::CancellationToken token, boost::asio::awaitable<Result<T, RpcError>> call) {
  std::optional<Result<T, RpcError>> outcome =
      co_await base::race_cancellation(std::move(token), std::move(call));
  if (!outcome) co_return Err(UploadCallError::cancelled());
  if (!*outcome) co_return Err(UploadCallError::from(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    co_return Result<T, UploadCallError>();
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace vorlan::upload
