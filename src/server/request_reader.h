// The request reader: the body of the thread "vorlan-request-reader", the only reader of the
// editor's input. For each permit the server loop gives, it reads one frame, parses the request
// and hands the loop one ReaderEvent; after the end of input or a fault it ends. Reading only on
// a permit keeps at most one request ahead of the loop and leaves input after a "shutdown" unread.
//
// Threads: run_request_reader blocks its own thread on the input and on the bridge, never on the
// runtime. Ownership: the thread owns its side of the bridge; the descriptor is borrowed.
#pragma once

#include <variant>

#include "src/base/thread_bridge.h"
#include "src/server/request.h"
#include "src/server/server_error.h"

namespace vorlan::server {

// The input ended cleanly, before the first byte of a frame.
struct EndOfInput {};

// A parsed request; the clean end; or a fatal ServerError (kReadRequest, kInvalidRequestJson).
using ReaderEvent = std::variant<Request, EndOfInput, ServerError>;

// Reads the event of one frame from `fd`.
ReaderEvent read_reader_event(int fd);

// Serves permits until the input ends, a fault is met or the loop is gone.
void run_request_reader(int fd, base::BridgeThreadSide<ReaderEvent>& bridge);

}  // namespace vorlan::server
