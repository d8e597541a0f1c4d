/*
 * Runs the snapshot service's commands on one coroutine. The loop at the bottom waits for a
 * command or the stop signal and awaits execute() for each command, so service_ and reconciled_
 * are touched by one command at a time. An initialize must succeed before the other commands reach
 * the service, and a reconciliation must succeed before a snapshot does. Once the loop breaks,
 * close() takes the service out and its result becomes the task's outcome.
 */
#include "src/server/snapshot_actor.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "src/base/async_runtime.h"
#include "src/base/trace.h"

namespace vorlan::server {
namespace {

namespace asio = boost::asio;
using actor::Done;

// T is deduced from the reply alone; type_identity_t keeps the value out of deduction, so a bare
// Err(...) converts to the right Result.
template <typename T>
void reply(actor::Reply<T>& to, std::type_identity_t<Result<T, SnapshotActorError>> value) {
  (void)to.send(std::move(value));  // a requester that no longer waits is not told
}

class SnapshotActor {
 public:
  SnapshotActor(SnapshotServiceFactory factory, ServiceContext context)
      : factory_(std::move(factory)), context_(std::move(context)) {}

  asio::awaitable<void> execute(actor::SnapshotCommand command) {
    if (auto* init = std::get_if<actor::Initialize>(&command)) {
      if (service_) {
        reply(init->reply,
              Err(SnapshotActorError::of(SnapshotActorErrorKind::kAlreadyInitialized)));
      } else {
        co_await initialize(*init);
      }
      co_return;
    }
    if (!service_) {
      std::visit([](auto& c) { refuse(c, SnapshotActorErrorKind::kNotInitialized); }, command);
      co_return;
    }
    // The reference stays valid across the awaits below because only close() moves service_ out,
    // and the loop calls it after the last execute().
    SnapshotServiceApi& service = *service_;
    if (auto* rc = std::get_if<actor::ReconcileCodebases>(&command)) {
      auto outcome = co_await service.reconcile_codebases(std::move(rc->desired));
      // A failed reconciliation leaves reconciled_ as it was, so an earlier success still lets
      // snapshots through.
      if (!outcome) {
        reply(rc->reply, Err(SnapshotActorError(std::move(outcome).error())));
        co_return;
      }
      reconciled_ = true;
      reply(rc->reply, Result<ReconcileCodebasesOutcome, SnapshotActorError>(std::move(*outcome)));
    } else if (auto* gs = std::get_if<actor::GetState>(&command)) {
      reply(gs->reply, Result<SnapshotServiceState, SnapshotActorError>(service.state()));
    } else if (auto* sn = std::get_if<actor::Snapshot>(&command)) {
      if (!reconciled_) {
        reply(
            sn->reply,
            Err(SnapshotActorError(SnapshotServiceError::of(SnapshotServiceErrorKind::kNotReady))));
        co_return;
      }
      auto done = co_await service.snapshot(std::move(sn->reason));
      reply(sn->reply, done ? Result<Done, SnapshotActorError>(Done{})
                            : Err(SnapshotActorError(std::move(done).error())));
    } else if (auto* tu = std::get_if<actor::TriggerUpload>(&command)) {
      auto done = service.trigger_upload(std::move(tu->credentials));
      reply(tu->reply, done ? Result<Done, SnapshotActorError>(Done{})
                            : Err(SnapshotActorError(std::move(done).error())));
    } else if (auto* fl = std::get_if<actor::FlushPendingUploads>(&command)) {
      // The reply hands over the pending flush instead of its result. The requester waits for the
      // cycle, and the actor is free for the next command meanwhile.
      auto flush = service.prepare_flush(std::move(fl->credentials));
      reply(fl->reply,
            flush ? Result<upload::PendingUploadFlush, SnapshotActorError>(std::move(*flush))
                  : Err(SnapshotActorError(std::move(flush).error())));
    }
  }

  // Closes the service, if there is one; its failure is the task's outcome.
  asio::awaitable<ActorOutcome> close() {
    // Moving the pointer out leaves service_ null, so the service can be closed only once.
    std::unique_ptr<SnapshotServiceApi> service = std::move(service_);
    if (!service) co_return ActorOutcome();
    auto closed = co_await service->close();
    service.reset();
    if (!closed) co_return Err(ActorCleanupFailure{closed.error().message()});
    co_return ActorOutcome();
  }

  template <typename Command>
  static void refuse(Command& command, SnapshotActorErrorKind kind) {
    (void)command.reply.send(Err(SnapshotActorError::of(kind)));
  }

 private:
  // The reference into execute()'s command outlives the suspension, since execute() awaits this
  // call.
  asio::awaitable<void> initialize(actor::Initialize& command) {
    // The construction traces through the actor's dispatcher, though it runs on the pool.
    auto build = [factory = factory_, config = std::move(command.config), context = context_,
                  dispatch = base::trace::current_dispatch()]() mutable {
      base::trace::DefaultGuard traced(dispatch);
      return factory(std::move(config), context);
    };
    auto built = co_await base::run_blocking(*context_.pool, std::move(build));
    // Two layers of failure: the outer result is the pool task's, such as a factory that threw,
    // and the inner one is the factory's own refusal. Both leave service_ null.
    if (!built) {
      reply(command.reply,
            Err(SnapshotActorError(SnapshotServiceError::blocking_task(built.error().message()))));
      co_return;
    }
    if (!*built) {
      reply(command.reply, Err(SnapshotActorError(std::move(*built).error())));
      co_return;
    }
    // service_ is set before the reply, so a requester that has its answer finds the service in
    // place.
    service_ = std::move(**built);
    reply(command.reply, Result<bool, SnapshotActorError>(service_->within_storage_budget()));
  }

  SnapshotServiceFactory factory_;
  ServiceContext context_;
  std::unique_ptr<SnapshotServiceApi> service_;
  bool reconciled_ = false;  // a reconciliation of this service has succeeded
};

}  // namespace

asio::awaitable<ActorOutcome> run_snapshot_actor(
    base::ChannelReceiver<actor::SnapshotCommand> commands, base::StopReceiver stop,
    base::BlockingPool& pool, SnapshotServiceFactory factory) {
  SnapshotActor actor(std::move(factory),
                      ServiceContext{co_await asio::this_coro::executor, &pool});
  for (;;) {
    auto pick = co_await base::wait_stop_or_next(stop, commands);
    if (auto* command = std::get_if<actor::SnapshotCommand>(&pick)) {
      co_await actor.execute(std::move(*command));
      continue;
    }
    if (std::holds_alternative<base::Stopped>(pick)) {
      // Closing comes before the drain so that no new command can join the queue while it is being
      // emptied.
      commands.close();
      while (auto queued = commands.try_receive()) {
        std::visit([](auto& c) { SnapshotActor::refuse(c, SnapshotActorErrorKind::kShuttingDown); },
                   *queued);
      }
    }
    // Reached after a stop or when the channel has ended; in the latter case there is nothing to
    // refuse.
    break;
  }
  co_return co_await actor.close();
}

}  // namespace vorlan::server
