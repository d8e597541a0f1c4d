// vorlan-bench rpc-upload URL FILE [--write-request F]: sends FILE to the backend at URL as
// UploadPackfileChunk calls of 64 MiB each (the last one shorter), one after another on one
// client, and prints the bytes sent, the seconds taken and the throughput. --write-request F
// also writes the first chunk's encoded request to F, for curl to send the same bytes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/upload/client.h"

namespace vorlan::bench {
namespace {

namespace asio = boost::asio;
constexpr size_t kChunkBytes = 64 * 1024 * 1024;
constexpr std::string_view kCodebase = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

}  // namespace

int run_rpc_upload(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: rpc-upload URL FILE [--write-request F]\n", stderr);
    return 2;
  }
  std::string url = argv[0], file = argv[1], request_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--write-request") == 0) request_file = argv[i + 1];
  }
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "rpc-upload: cannot read %s\n", file.c_str());
    return 1;
  }
  if (!request_file.empty()) {
    std::ofstream out(request_file, std::ios::binary);
    out << upload::encode_upload_packfile_chunk(kCodebase, "bench", 0,
                                                std::string_view(data).substr(0, kChunkBytes));
  }

  asio::io_context io;
  auto client = upload::Client::create(
      io.get_executor(), upload::ClientSettings{.base_url = url, .timeout = std::chrono::hours(1)});
  if (!client) {
    std::fprintf(stderr, "rpc-upload: %s\n", client.error().debug().c_str());
    return 1;
  }
  int status = 0;
  double seconds = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0, index = 0; at < data.size() || index == 0; at += kChunkBytes, ++index) {
          auto chunk =
              std::make_shared<const std::string>(std::string_view(data).substr(at, kChunkBytes));
          auto sent = co_await client->upload_packfile_chunk(std::string(kCodebase), "bench",
                                                             uint32_t(index), chunk);
          if (!sent) {
            std::fprintf(stderr, "rpc-upload: chunk %zu: %s\n", index,
                         sent.error().debug().c_str());
            status = 1;
            break;
          }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  if (status == 0) {
    std::printf("bytes=%zu seconds=%.3f MB/s=%.1f\n", data.size(), seconds,
                seconds > 0 ? double(data.size()) / seconds / 1e6 : 0.0);
  }
  return status;
}

}  // namespace vorlan::bench
