/*
 * Turns each frame into one event, with read and parse faults carried as values, so the loop needs
 * a single test to know when to stop.
 */
#include "src/server/request_reader.h"

#include "src/server/frame.h"

namespace vorlan::server {

ReaderEvent read_reader_event(int fd) {
  auto frame = read_request_frame(fd);
  if (!frame) return ServerError{ServerError::Kind::kReadRequest, frame.error().message()};
  if (!*frame) return EndOfInput{};
  auto request = parse_request(**frame);
  if (!request) return ServerError{ServerError::Kind::kInvalidRequestJson, request.error().text};
  return std::move(*request);
}

void run_request_reader(int fd, base::BridgeThreadSide<ReaderEvent>& bridge) {
  while (bridge.wait_permit()) {
    ReaderEvent event = read_reader_event(fd);
    // Taken before the send, because the move leaves the event unfit to inspect.
    const bool more = std::holds_alternative<Request>(event);
    if (!bridge.send(std::move(event)) || !more) return;
  }
}

}  // namespace vorlan::server
