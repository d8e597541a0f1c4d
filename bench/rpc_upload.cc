// vorlan-bench rpc-upload URL FILE [--write-request F] [--rate L]: sends FILE to the backend at
// URL as UploadPackfileChunk calls of 64 MiB each (the last one shorter), one after another on
// one client, through the whole layer stack (extra header, request id, authorisation), and prints
// the bytes sent, the seconds taken, the throughput and the process's CPU time while sending.
// --write-request F also writes the first chunk's encoded request to F, for curl to send the same
// bytes. --rate L puts the rate-limit header with L on every chunk, so each body is paced to L
// bytes per second.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/measure.h"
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
  std::string url = argv[0], file = argv[1], request_file, rate;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--write-request") == 0) request_file = argv[i + 1];
    if (std::strcmp(argv[i], "--rate") == 0) rate = argv[i + 1];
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
  auto headers = upload::RequestHeaders::create({{"x-editor", "bench"}});
  upload::ClientContext context{
      .authorization = std::make_shared<upload::AuthSlot>(upload::auth::build_header("bench")),
      .headers = headers->slot()};
  auto client = upload::Client::create(
      io.get_executor(), upload::ClientSettings{.base_url = url, .timeout = std::chrono::hours(1)},
      std::move(context));
  if (!client) {
    std::fprintf(stderr, "rpc-upload: %s\n", client.error().debug().c_str());
    return 1;
  }
  int status = 0;
  double seconds = 0, cpu = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        for (size_t at = 0, index = 0; at < data.size() || index == 0; at += kChunkBytes, ++index) {
          std::string message = upload::encode_upload_packfile_chunk(
              kCodebase, "bench", uint32_t(index), std::string_view(data).substr(at, kChunkBytes));
          upload::CallOptions options;
          if (!rate.empty()) {
            options.headers.emplace_back(std::string(upload::kRateLimitHeaderName), rate);
          }
          auto answer = co_await client->unary(upload::kUploadPackfileChunkPath, std::move(message),
                                               std::move(options));
          auto sent = answer ? upload::decode_empty_answer(upload::kUploadPackfileChunkPath,
                                                           answer->message)
                             : Result<void, upload::RpcError>(Err(answer.error()));
          if (!sent) {
            std::fprintf(stderr, "rpc-upload: chunk %zu: %s\n", index,
                         sent.error().debug().c_str());
            status = 1;
            break;
          }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpu_seconds() - cpu_start;
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  if (status == 0) {
    std::printf("bytes=%zu seconds=%.3f cpu_seconds=%.3f MB/s=%.1f\n", data.size(), seconds, cpu,
                seconds > 0 ? double(data.size()) / seconds / 1e6 : 0.0);
  }
  return status;
}

}  // namespace vorlan::bench
