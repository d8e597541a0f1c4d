// The vorlan program: the framed JSON server an editor drives over standard input and output.
// It takes no arguments. On a fatal error it writes one line, "vorlan: " and the error's text, to
// standard error and exits with status 1; otherwise it exits with status 0.
#include <csignal>
#include <cstdio>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include "src/manager/snapshotter_engine.h"
#include "src/server/dispatch.h"
#include "src/server/server.h"
#include "src/server/snapshot_actor.h"
#include "src/server/snapshot_service.h"
#include "src/upload/uploader.h"

namespace {

namespace server = vorlan::server;

// The program's service: one engine thread per codebase, the upload flow for a backend URL; no
// trace exporter is installed.
server::SnapshotService::Environment service_environment() {
  server::SnapshotService::Environment environment;
  environment.opener = std::make_shared<vorlan::manager::SnapshotterOpener>(nullptr);
  environment.spawn_uploader = [](boost::asio::any_io_executor executor,
                                  std::shared_ptr<vorlan::manager::CodebaseSnapshotManager> manager,
                                  std::string backend_url, vorlan::base::BlockingPool& pool) {
    return vorlan::upload::spawn_uploader(std::move(executor),
                                          vorlan::upload::upload_manager_of(std::move(manager)),
                                          std::move(backend_url), pool);
  };
  return environment;
}

}  // namespace

int main() {
  // Blocks of 256 KiB and more get mappings of their own, which go back to the system when they
  // are freed. Left to itself, glibc raises that bound to the largest block freed so far (up to
  // 32 MiB): after the first pass the index-sized vectors of every later pass would come from the
  // heap, and the holes they leave there stay resident.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A closed standard output must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  server::FdOutput output(STDOUT_FILENO);
  server::ServerSeams<server::actor::SnapshotCommand> seams{
      .handle_request = server::handle_request,
      .actor_body =
          [](vorlan::base::ChannelReceiver<server::actor::SnapshotCommand> commands,
             vorlan::base::StopReceiver stop, vorlan::base::BlockingPool& pool) {
            return server::run_snapshot_actor(
                std::move(commands), std::move(stop), pool,
                server::SnapshotService::factory(service_environment));
          },
  };
  auto result = server::run_server(output, std::move(seams), server::fd_reader(STDIN_FILENO));
  int status = 0;
  if (!result) {
    const std::string line = "vorlan: " + result.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    status = 1;
  }
  std::fflush(stderr);
  // Threads may still run (a reader blocked on the input); no static destructor may race them.
  _exit(status);
}
