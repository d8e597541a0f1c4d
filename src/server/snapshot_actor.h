// SnapshotActor is the one task that owns the snapshot service. It takes the actor's commands one
// at a time and executes each to its end before the next, so the service needs no lock: an
// "initialize" builds the service on the blocking pool, the other commands call the service, and
// every command gets exactly one reply, sent after all of its changes are made.
//
// It stops when its stop signal fires or is dropped (the signal wins over a command that is ready
// at the same time): it closes its channel, answers every queued command "shutting down" unrun,
// and closes the service, whose failure becomes the task's outcome. When every sender is gone it
// closes the service without draining. A fault inside a command ends the task without this
// sequence.
//
// Threads: the runtime's thread. Ownership: the task owns the actor, the service and the
// receiving ends.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/base/async_channel.h"
#include "src/base/async_oneshot.h"
#include "src/server/server_loop.h"
#include "src/server/snapshot_command.h"
#include "src/server/snapshot_service_api.h"

namespace vorlan::server {

// The body of the actor task. `factory` builds the service on `pool`.
boost::asio::awaitable<ActorOutcome> run_snapshot_actor(
    base::ChannelReceiver<actor::SnapshotCommand> commands, base::StopReceiver stop,
    base::BlockingPool& pool, SnapshotServiceFactory factory);

}  // namespace vorlan::server
