/*
 * Runs upload cycles: for each codebase of a command it stages packs of unregistered snapshots,
 * sends them to the backend and moves the mark of what is registered. run_cycle prepares the
 * client, prunes old records and calls process_codebase, which loops over process_pack; that one
 * uploads a pack through upload_packfile and upload_chunks, removes the staged file and books the
 * result. The registered, failed and back-off records outlive a cycle and are keyed by the UUID
 * text as given. No lock guards them here, so cycles of one uploader have to run one after
 * another.
 */
#include "src/upload/uploader.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "src/base/posix_io.h"
#include "src/base/unique_fd.h"
#include "src/upload/codebase_id.h"
#include "src/upload/upload_call.h"

namespace vorlan::upload {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// 64 MiB. A chunk is held in memory whole, so this also bounds the buffer that an answer from the
// backend can ask for.
constexpr uint64_t kMaxChunkSize = 67'108'864;
constexpr auto kCallTimeout = std::chrono::seconds(30);

// Forwards to the real manager, so that the uploader depends on the UploadManager interface alone.
// The shared pointer keeps the manager alive as long as the adapter.
class ManagerAdapter final : public UploadManager {
 public:
  explicit ManagerAdapter(std::shared_ptr<manager::CodebaseSnapshotManager> manager)
      : manager_(std::move(manager)) {}
  asio::awaitable<Result<std::optional<manager::PackfileResult>, manager::ManagerError>>
  generate_packfile(std::string codebase_uuid) override {
    return manager_->generate_packfile(std::move(codebase_uuid));
  }
  asio::awaitable<Result<manager::AdvanceResult, manager::ManagerError>> mark_registered(
      std::string codebase_uuid, std::string commit_hex) override {
    return manager_->mark_registered(std::move(codebase_uuid), std::move(commit_hex));
  }
  asio::awaitable<Result<void, manager::ManagerError>> cleanup_packfile(std::string codebase_uuid,
                                                                        std::string path) override {
    return manager_->cleanup_packfile(std::move(codebase_uuid), std::move(path));
  }
  std::string storage_root() const override { return manager_->storage_root(); }

 private:
  std::shared_ptr<manager::CodebaseSnapshotManager> manager_;
};

// Reads of the staged pack, raced against the token like the backend calls; a read the token
// cut short fails as an interrupted read with this text.
constexpr std::string_view kReadCancelled = "snapshot upload cancelled";

template <typename T>
asio::awaitable<Result<T, std::string>> with_cancellation_io(
    const base::CancellationToken& token, asio::awaitable<Result<T, std::string>> read) {
  auto outcome = co_await base::race_cancellation(token, std::move(read));
  if (!outcome) co_return Err(std::string(kReadCancelled));
  co_return std::move(*outcome);
}

// Fills `buffer` from `offset` on the blocking pool; a file that ends first is an error.
asio::awaitable<Result<void, std::string>> read_chunk(base::BlockingPool& pool,
                                                      std::shared_ptr<base::UniqueFd> file,
                                                      std::shared_ptr<std::string> buffer,
                                                      uint64_t offset) {
  // The job holds its own shares of file and buffer. A cancelled race may drop the coroutine while
  // a pool thread is still reading, and the descriptor and memory must last until that read
  // returns.
  auto job = [file, buffer, offset]() -> Result<void, std::string> {
    auto got = base::pread_full(file->get(), buffer->data(), buffer->size(), offset);
    if (!got) return Err(got.error().message());
    if (*got != buffer->size()) return Err(std::string("staged pack ended early"));
    return {};
  };
  // Errors come in two layers: the outer one says that the job could not be run, the inner one is
  // what the job itself returned.
  auto done = co_await base::run_blocking(pool, std::move(job));
  if (!done) co_return Err(done.error().message());
  co_return std::move(*done);
}

// A backend message longer than this is cut in the line that tells of a stop: a gateway's error
// page may be megabytes long.
constexpr size_t kLongestQuotedMessage = 1024;

// A failed backend call booked as its class says; a permanent one keeps the answer for the line
// on standard error.
UploadFailure call_failure(const UploadCallError& error, std::string_view stage) {
  UploadFailure failure = classify_upload_error(error, stage);
  if (failure.failure_class != UploadFailureClass::kPermanent) return failure;
  const RpcError& rpc = error.rpc;
  std::string_view message = rpc.message;
  std::string cut;
  if (message.size() > kLongestQuotedMessage) {
    // The cut moves back over UTF-8 continuation bytes so that no character is split. If a
    // two-byte character sits at bytes 1023 and 1024, the end becomes 1023 and the character is
    // left out whole. Reading message[1024] is in range because the message is longer than that.
    size_t end = kLongestQuotedMessage;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    // Worked out before the message is shortened, since it needs the full size: 5000 bytes cut at
    // 1024 leave 3976 more.
    cut = fmt::format(" and {} more bytes", message.size() - end);
    message = message.substr(0, end);
  }
  std::string answer;
  if (rpc.code) {
    answer = fmt::format("answered {}", connect_code_name(*rpc.code));
  } else if (rpc.kind == RpcErrorKind::kInvalidResponse) {
    answer = "got a malformed answer";
  } else {
    answer = "failed";
  }
  failure.why = fmt::format("{} {}: {}{}", stage, answer, quote_text(message), cut);
  return failure;
}

// A permanent failure found before or apart from a backend call, with what was wrong.
UploadFailure permanent_failure(std::string_view stage, std::string what) {
  UploadFailure failure = UploadFailure::permanent(stage);
  // The stage is repeated in the text because upload_stop_line prints `why` in place of the stage,
  // not next to it.
  failure.why = fmt::format("{}: {}", stage, what);
  return failure;
}

void write_line(const std::string& line) {
  // The line goes out in one call, so stdio's lock on the stream keeps output from other threads
  // out of the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string upload_stop_line(std::string_view codebase_uuid, const UploadFailure& failure) {
  return fmt::format("vorlan: codebase {}: uploads stopped until restart: {}\n", codebase_uuid,
                     failure.why.empty() ? std::string(failure.stage) : failure.why);
}

std::shared_ptr<UploadManager> upload_manager_of(
    std::shared_ptr<manager::CodebaseSnapshotManager> manager) {
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

// The pool is kept as a plain pointer and must outlive the uploader.
Uploader::Uploader(std::shared_ptr<UploadManager> manager, std::string backend_url,
                   base::BlockingPool& pool)
    : manager_(std::move(manager)), backend_url_(std::move(backend_url)), pool_(&pool) {}

// Ends as stopped once the token has fired, and as incomplete if the client cannot be prepared or
// some codebase did not finish. A failed codebase does not keep the ones after it from their turn.
asio::awaitable<CycleOutcome> Uploader::run_cycle(UploadCommand& command,
                                                  base::CancellationToken token) {
  if (token.is_cancelled()) co_return Err(TriggerUploadError::stopped());
  // A failed setup counts every listed codebase as incomplete, and at least one, so an empty
  // command does not report a failure with a count of 0.
  const auto incomplete_setup =
      Err(TriggerUploadError::incomplete_count(std::max<size_t>(1, command.codebases.size())));
  const UploadCredentials& credentials = command.credentials;
  // The first cycle creates the client. Later ones keep it and swap the new headers and token into
  // the slots it reads from.
  if (!client_) {
    auto authorization = std::make_shared<AuthSlot>(auth::build_header(credentials.auth_token));
    auto headers = RequestHeaders::create(credentials.headers);
    if (!headers) co_return incomplete_setup;
    // Named values only: g++ 12 mishandles temporaries in a call that also holds a co_await.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    ClientSettings settings{
        .base_url = backend_url_, .timeout = kCallTimeout, .upload_throttle = true};
    ClientContext context{.authorization = std::move(authorization), .headers = headers->slot()};
    auto client = Client::create(executor, std::move(settings), std::move(context));
    if (!client) co_return incomplete_setup;
    client_.emplace(std::move(*client));
  } else {
    // Checked before either store, so refused headers leave both the previous headers and the
    // previous token in place.
    if (!RequestHeaders::validate_no_managed(credentials.headers)) co_return incomplete_setup;
    client_->context().headers->store(credentials.headers);
    client_->context().authorization->store(auth::build_header(credentials.auth_token));
  }
  Client client = *client_;

  // Records of codebases this command does not list are dropped. One that is left out of a command
  // and listed again later starts afresh: it is registered again, and neither an old back-off nor
  // a permanent failure holds it.
  std::set<std::string> listed;
  for (const auto& codebase : command.codebases) listed.insert(codebase.codebase_uuid);
  std::erase_if(registered_, [&](const std::string& u) { return !listed.contains(u); });
  std::erase_if(failed_, [&](const std::string& u) { return !listed.contains(u); });
  std::erase_if(backoff_, [&](const auto& entry) { return !listed.contains(entry.first); });

  size_t failures = 0;
  for (const auto& codebase : command.codebases) {
    if (token.is_cancelled()) co_return Err(TriggerUploadError::stopped());
    // False also comes back for a codebase that was skipped, because it failed for good or is
    // still waiting out its back-off, so such a cycle reports as incomplete.
    if (!co_await process_codebase(client, codebase, token, command.ignore_backoff)) ++failures;
  }
  // Checked again ahead of the count, because a codebase cut short by the token returns true and
  // would otherwise pass as finished.
  if (token.is_cancelled()) co_return Err(TriggerUploadError::stopped());
  if (failures > 0) co_return Err(TriggerUploadError::incomplete_count(failures));
  co_return CycleOutcome();
}

// Returns true when nothing is left to upload or the token ended the turn, and false when the turn
// failed or was skipped. The caller tells a cancellation from success by asking the token.
asio::awaitable<bool> Uploader::process_codebase(Client client,
                                                 const manager::CodebaseSpec& codebase,
                                                 base::CancellationToken token,
                                                 bool ignore_backoff) {
  const std::string& uuid = codebase.codebase_uuid;
  if (failed_.contains(uuid)) co_return false;
  if (auto entry = backoff_.find(uuid);
      entry != backoff_.end() && Clock::now() < entry->second.next_attempt) {
    // ignore_backoff overrides an ordinary wait but not one that follows a rate limit.
    if (!ignore_backoff || entry->second.rate_limited) co_return false;
  }
  // A backlog goes up batch by batch: each staged pack holds the oldest unregistered snapshots,
  // and once its mark moved the next one is staged, until nothing is left. A pack whose tip left
  // the head's history while it went up (the engine set that history aside) moves no mark: the
  // next one holds the new history whole. The same tip staged twice in a row would repeat for
  // ever: the turn fails and is retried.
  std::optional<git::ObjectId> last_tip;
  for (;;) {
    auto generated = co_await manager_->generate_packfile(uuid);
    if (!generated) {
      // An error from the manager is booked as a plain retry: no rate limit, and the registration
      // is kept.
      apply_retry(uuid, false, false, Clock::now());
      co_return false;
    }
    // An empty result means that no unregistered snapshot is left.
    if (!*generated) co_return true;
    // Tips A, B, B end the turn at the third pack. The file is removed here because process_pack,
    // which otherwise does it, is not reached.
    if ((*generated)->head == last_tip) {
      (void)co_await manager_->cleanup_packfile(uuid, (*generated)->path);
      apply_retry(uuid, false, false, Clock::now());
      co_return false;
    }
    // Set before the upload, so a pack that turns out to be gone is remembered too and cannot be
    // staged again and again.
    last_tip = (*generated)->head;
    std::optional<bool> done = co_await process_pack(client, codebase, token, **generated);
    if (done) co_return *done;
    if (token.is_cancelled()) co_return true;
  }
}

// Returns nullopt to go on with the next pack, true when the turn ends without a failure to book,
// and false when a failure was booked.
asio::awaitable<std::optional<bool>> Uploader::process_pack(Client& client,
                                                            const manager::CodebaseSpec& codebase,
                                                            const base::CancellationToken& token,
                                                            const manager::PackfileResult& pack) {
  const std::string& uuid = codebase.codebase_uuid;
  Result<void, UploadFailure> outcome = co_await upload_packfile(client, codebase, token, pack);

  // The staged pack goes whatever came of the upload.
  auto cleaned = co_await manager_->cleanup_packfile(uuid, pack.path);
  // If the manager no longer knows the codebase, the file is removed directly under the storage
  // root. Other cleanup errors are ignored and do not change the result of the upload. The job
  // runs on a pool thread and owns copies of the strings it needs.
  if (!cleaned && cleaned.error().get<manager::CodebaseNotFound>() != nullptr) {
    auto fallback = [root = manager_->storage_root(), uuid, path = pack.path] {
      return remove_staged_pack(root, uuid, path);
    };
    (void)co_await base::run_blocking(*pool_, std::move(fallback));
  }

  if (outcome) {
    // One uploaded pack clears the count, so the next failure starts again at the first step of
    // about 10 s.
    backoff_.erase(uuid);
    co_return std::nullopt;
  }
  const UploadFailure& failure = outcome.error();
  // Another program on this codebase (a second editor window on the folder) staged the same pack,
  // which is named by its content, uploaded it, moved the mark and removed the file before this
  // one opened it. Nothing failed: the turn stages again from the mark as it is now, which finds
  // nothing left or only newer snapshots (the same tip staged twice in a row still fails the turn).
  if (failure.stage == kStagedPackGone) co_return std::nullopt;
  switch (failure.failure_class) {
    case UploadFailureClass::kCancelled:
      // Not counted as a failure and given no back-off; if the token fired, run_cycle reports the
      // stop itself.
      co_return true;
    case UploadFailureClass::kRetry:
      apply_retry(uuid, failure.rate_limited, failure.forget_registration, Clock::now());
      co_return false;
    case UploadFailureClass::kPermanent:
      // Said once: a failed codebase's later turns end before they reach this.
      if (failed_.insert(uuid).second) write_line(upload_stop_line(uuid, failure));
      co_return false;
  }
  co_return false;
}

// The steps run in a fixed order: register the codebase if needed, announce the pack, send its
// chunks, complete the upload, move the mark. An error ends the sequence, and a later turn begins
// again from a freshly staged pack.
asio::awaitable<Result<void, UploadFailure>> Uploader::upload_packfile(
    Client& client, const manager::CodebaseSpec& codebase, const base::CancellationToken& token,
    const manager::PackfileResult& pack) {
  // A pack without commits borrows the cancelled class: process_pack still removes the file, then
  // ends the turn with no back-off and no failure counted.
  if (pack.commits.empty()) co_return Err(UploadFailure::cancelled());
  // The backend gets the canonical spelling, while the manager and the uploader's own records keep
  // the text as the command gave it.
  std::optional<std::string> codebase_id = parse_codebase_id(codebase.codebase_uuid);
  if (!codebase_id) {
    co_return Err(
        permanent_failure("invalid_codebase_uuid",
                          fmt::format("{} is not a UUID", quote_text(codebase.codebase_uuid))));
  }

  if (!registered_.contains(codebase.codebase_uuid)) {
    auto numbers = codebase_classification(codebase.environment, codebase.kind);
    if (auto* stage = std::get_if<std::string_view>(&numbers)) {
      const bool kind_0 = codebase.kind == manager::CodebaseKind::kUnspecified;
      co_return Err(
          permanent_failure(*stage, kind_0 ? "a codebase of kind 0 is never uploaded"
                                           : "a codebase of environment 0 cannot be registered"));
    }
    const auto& n = std::get<RegistrationNumbers>(numbers);
    // The call is a named value for the compiler reason given in run_cycle.
    auto call = client.register_codebase(*codebase_id, codebase.path, uint8_t(n.kind),
                                         uint8_t(n.environment));
    auto registered = co_await with_cancellation(token, std::move(call));
    if (!registered) co_return Err(call_failure(registered.error(), "register_codebase"));
    // Noted after the backend agreed, so a failed registration is tried again next time.
    registered_.insert(codebase.codebase_uuid);
  }

  std::string pack_id = pack.pack_id.hex(), sha256 = hex_encode(pack.sha256);
  auto create_call =
      client.create_packfile_upload(*codebase_id, std::move(pack_id), std::move(sha256), pack.size);
  auto created = co_await with_cancellation(token, std::move(create_call));
  if (!created) co_return Err(call_failure(created.error(), "create_packfile_upload"));
  // With any other answer there are no chunks to send and nothing to complete, and the mark is
  // moved straight away.
  if (auto* required = std::get_if<UploadRequired>(&*created)) {
    auto sent = co_await upload_chunks(client, *codebase_id, required->upload_id,
                                       required->chunk_size, pack, token);
    if (!sent) co_return Err(sent.error());
    auto complete_call =
        client.complete_packfile_upload_direct_chunked(*codebase_id, required->upload_id);
    auto completed = co_await with_cancellation(token, std::move(complete_call));
    if (!completed) {
      co_return Err(call_failure(completed.error(), "complete_packfile_upload"));
    }
  }

  std::string tip = pack.head.hex();
  // Comes last: if an earlier step fails, the mark stays where it was and the snapshots are still
  // due for upload.
  auto marked = co_await manager_->mark_registered(codebase.codebase_uuid, std::move(tip));
  if (!marked) co_return Err(UploadFailure::retry("mark_registered"));
  // A tip off the head's history: the engine set the history aside meanwhile, and the next
  // pack of this turn sends the new one whole. No failure of the codebase.
  co_return Result<void, UploadFailure>();
}

// Sends the pack one chunk at a time, in order, from a single open descriptor. An error stops the
// loop, and the chunks after it are not read.
asio::awaitable<Result<void, UploadFailure>> Uploader::upload_chunks(
    Client& client, const std::string& codebase_id, const std::string& upload_id,
    uint64_t chunk_size, const manager::PackfileResult& pack,
    const base::CancellationToken& token) {
  // This has to come before the division below, which a chunk size of 0 would break.
  if (chunk_size < 1 || chunk_size > kMaxChunkSize) {
    co_return Err(
        permanent_failure("invalid_chunk_size",
                          fmt::format("create_packfile_upload answered chunk size {}, not 1 to {}",
                                      chunk_size, kMaxChunkSize)));
  }
  // Rounds up without adding to the size first, which could overflow. Ten bytes in chunks of 4
  // give 2 + 1 = 3 chunks at offsets 0, 4 and 8, the last holding 2 bytes. An empty pack gives 0,
  // and the loop does not run.
  const uint64_t count = pack.size / chunk_size + (pack.size % chunk_size != 0 ? 1 : 0);
  // Chunk numbers are sent as uint32, so this check is what makes the cast in the loop lossless.
  if (count > std::numeric_limits<uint32_t>::max()) {
    co_return Err(permanent_failure(
        "too_many_chunks",
        fmt::format("a pack of {} bytes in chunks of {} makes {} chunks, over {}", pack.size,
                    chunk_size, count, std::numeric_limits<uint32_t>::max())));
  }
  // The descriptor, or the errno of the failed open.
  auto open = [path = pack.path]() -> std::pair<std::shared_ptr<base::UniqueFd>, int> {
    auto fd = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno belongs to the thread that made the call, so it is read here on the pool thread and
    // carried back in the pair.
    if (fd->get() < 0) return {nullptr, errno};
    return {std::move(fd), 0};
  };
  auto opened = co_await base::run_blocking(*pool_, std::move(open));
  // This stage has a meaning of its own: process_pack looks for it before the failure class, so no
  // back-off is booked despite the retry.
  if (opened && opened->second == ENOENT) co_return Err(UploadFailure::retry(kStagedPackGone));
  if (!opened || !opened->first) co_return Err(UploadFailure::retry("open_packfile"));
  std::shared_ptr<base::UniqueFd> file = std::move(opened->first);

  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = i * chunk_size;
    // A new buffer for each chunk, because the previous one was handed over to its upload call.
    // The last chunk is as long as what remains.
    auto buffer = std::make_shared<std::string>(std::min(chunk_size, pack.size - offset), '\0');
    auto read = read_chunk(*pool_, file, buffer, offset);
    auto filled = co_await with_cancellation_io(token, std::move(read));
    if (!filled) co_return Err(UploadFailure::retry("read_packfile"));
    std::shared_ptr<const std::string> chunk = std::move(buffer);
    auto call = client.upload_packfile_chunk(codebase_id, upload_id, uint32_t(i), std::move(chunk));
    auto sent = co_await with_cancellation(token, std::move(call));
    if (!sent) co_return Err(call_failure(sent.error(), "upload_packfile_chunk"));
  }
  co_return Result<void, UploadFailure>();
}

// Books a retry: the attempt count goes up by one and the next attempt is set from `now`. A third
// failure in a row waits 40 s before jitter.
void Uploader::apply_retry(const std::string& codebase_uuid, bool rate_limited,
                           bool forget_registration, Clock::time_point now) {
  if (forget_registration) registered_.erase(codebase_uuid);
  uint32_t attempts = 1;
  if (auto entry = backoff_.find(codebase_uuid); entry != backoff_.end()) {
    // The count stops at its largest value. Wrapping to 0 would bring the wait back down to the
    // first step.
    attempts = entry->second.attempts == std::numeric_limits<uint32_t>::max()
                   ? entry->second.attempts
                   : entry->second.attempts + 1;
  }
  // The whole entry is replaced, so the rate limit flag reflects the latest failure alone.
  backoff_[codebase_uuid] = BackoffState{
      .next_attempt = now + std::chrono::duration_cast<Clock::duration>(
                                backoff_delay(codebase_uuid, attempts, rate_limited)),
      .attempts = attempts,
      .rate_limited = rate_limited,
  };
}

// Removes a staged pack without the manager, rebuilding the staging directory from the storage
// root and the UUID text. It touches the file system, so process_pack runs it on the blocking
// pool.
Result<void, std::string> remove_staged_pack(const std::string& storage_root,
                                             const std::string& codebase_uuid,
                                             const std::string& path) {
  std::string_view name = codebase_uuid;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The name becomes one directory level, so a slash, "." or ".." would lead somewhere else. "ab/"
  // is trimmed to "ab" and passes; "/" keeps its one character and is refused here.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Err(std::string("codebase UUID must be a single path component"));
  }
  std::string dir = storage_root + "/codebases/" + std::string(name) + "/staging";
  auto removed = manager::remove_packfile(dir, path);
  if (!removed) return Err(removed.error().message());
  return {};
}

UploaderHandle spawn_uploader(asio::any_io_executor executor,
                              std::shared_ptr<UploadManager> manager, std::string backend_url,
                              base::BlockingPool& pool) {
  auto uploader = std::make_shared<Uploader>(std::move(manager), std::move(backend_url), pool);
  return UploaderHandle::spawn(
      executor,
      CancellableCycleRunner([uploader](UploadCommand& command, base::CancellationToken token) {
        return uploader->run_cycle(command, std::move(token));
      }));
}

}  // namespace vorlan::upload
