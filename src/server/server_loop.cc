#include "src/server/server_loop.h"

namespace vorlan::server {

std::string encode_response_frame(const Response& response) {
  std::string frame;
  frame.reserve(4 + 128);
  frame.append(4, '\0');
  encode_response(response, frame);
  if (frame.size() - 4 > kMaxFrameLen) {
    // Too large to send: the request still gets an answer, and the process goes on.
    frame.resize(4);
    encode_response(Response::failure(response.id, ErrorCode::kInternalError), frame);
  }
  base::store_be32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
  return frame;
}

}  // namespace vorlan::server
