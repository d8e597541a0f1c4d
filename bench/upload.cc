// vorlan-bench upload URL PACK [--chunk-size N] [--write-request F]: one codebase turn of the
// upload flow with a fresh client (so a fresh throughput estimate) against the backend at URL:
// a stand-in manager hands PACK over as the staged pack and keeps it; the backend is expected to
// answer the upload's creation with chunk size N (the script sets that rule). Prints one line per
// chunk (index, bytes, the limit it was sent with, seconds, and for a limited chunk its seconds
// beside bytes / limit), then the whole turn. --write-request F writes chunk 0's request, for
// curl to post the same bytes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/git/sha256.h"
#include "src/upload/uploader.h"

namespace vorlan::bench {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kCodebase = "0b3e5a52-3c4d-4f51-9a2b-8d7c6e5f4a31";

// Hands the pack over once, then has nothing more; keeps the file.
class BenchManager final : public upload::UploadManager {
 public:
  explicit BenchManager(manager::PackfileResult pack) : pack_(std::move(pack)) {}
  asio::awaitable<Result<std::optional<manager::PackfileResult>, manager::ManagerError>>
  generate_packfile(std::string) override {
    std::optional<manager::PackfileResult> out;
    if (!handed_) out = pack_;
    handed_ = true;
    co_return out;
  }
  asio::awaitable<Result<manager::AdvanceResult, manager::ManagerError>> mark_registered(
      std::string, std::string) override {
    co_return manager::AdvanceResult::kAdvanced;
  }
  asio::awaitable<Result<void, manager::ManagerError>> cleanup_packfile(std::string,
                                                                        std::string) override {
    co_return Result<void, manager::ManagerError>();
  }
  std::string storage_root() const override { return "/nonexistent"; }

 private:
  manager::PackfileResult pack_;
  bool handed_ = false;
};

}  // namespace

int run_upload(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: upload URL PACK [--chunk-size N] [--write-request F]\n", stderr);
    return 2;
  }
  std::string url = argv[0], file = argv[1], request_file;
  uint64_t chunk_size = 64 * 1024 * 1024;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--chunk-size") == 0) chunk_size = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--write-request") == 0) request_file = argv[i + 1];
  }
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!request_file.empty()) {
    std::ofstream out(request_file, std::ios::binary);
    out << upload::encode_upload_packfile_chunk(kCodebase, "bench", 0,
                                                std::string_view(data).substr(0, chunk_size));
  }
  manager::PackfileResult pack;
  pack.path = file;
  pack.pack_id = *git::ObjectId::from_hex(std::string(40, '0'));
  pack.sha256 = git::sha256(data);
  pack.size = data.size();
  pack.commits.push_back(manager::CommitInfo{});
  data.clear();
  data.shrink_to_fit();

  asio::io_context io;
  base::BlockingPool pool("bench-pool", 2);
  auto headers = upload::RequestHeaders::create({{"x-editor", "bench"}});
  auto client = upload::Client::create(
      io.get_executor(), upload::ClientSettings{.base_url = url, .upload_throttle = true},
      upload::ClientContext{
          .authorization = std::make_shared<upload::AuthSlot>(upload::auth::build_header("b")),
          .headers = headers->slot()});
  if (!client) {
    std::fprintf(stderr, "upload: %s\n", client.error().debug().c_str());
    return 1;
  }
  uint32_t index = 0;
  client->throttle()->on_sent = [&index](uint64_t length, uint64_t limit,
                                         std::chrono::nanoseconds elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    if (limit == 0) {
      std::printf("chunk %u bytes=%lu limit=unlimited seconds=%.3f MB/s=%.1f\n", index,
                  (unsigned long)length, seconds, double(length) / seconds / 1e6);
    } else {
      double expected = double(length) / double(limit);
      std::printf("chunk %u bytes=%lu limit=%lu seconds=%.3f expected=%.3f (%+.1f %%)\n", index,
                  (unsigned long)length, (unsigned long)limit, seconds, expected,
                  100 * (seconds - expected) / expected);
    }
    ++index;
  };
  upload::Uploader uploader(std::make_shared<BenchManager>(std::move(pack)), url, pool);
  manager::CodebaseSpec codebase{.codebase_uuid = std::string(kCodebase),
                                 .path = "/bench",
                                 .environment = 1,
                                 .kind = manager::CodebaseKind::kKind1};
  base::CancellationToken token(io.get_executor());
  bool done = false, ok = false;
  double seconds = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        ok = co_await uploader.process_codebase(*client, codebase, token, true);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
      },
      asio::detached);
  while (!done) io.run_one();
  std::printf("turn %s: bytes=%lu seconds=%.3f MB/s=%.1f\n", ok ? "done" : "failed",
              (unsigned long)std::filesystem::file_size(file), seconds,
              double(std::filesystem::file_size(file)) / seconds / 1e6);
  return ok ? 0 : 1;
}

}  // namespace vorlan::bench
