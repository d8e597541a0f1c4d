// The vorlan program: the framed JSON server an editor drives over standard input and output.
// It takes no arguments. On a fatal error it writes one line, "vorlan: " and the error's text, to
// standard error and exits with status 1; otherwise it exits with status 0.
#include <csignal>
#include <cstdio>
#include <string>
#include <variant>

#include <unistd.h>

#include "src/base/async_oneshot.h"
#include "src/server/basic_requests.h"
#include "src/server/server.h"

namespace {

using vorlan::server::ActorOutcome;
using Command = std::monostate;

boost::asio::awaitable<ActorOutcome> wait_for_stop(vorlan::base::ChannelReceiver<Command> commands,
                                                   vorlan::base::StopReceiver stop) {
  co_await vorlan::base::wait_reply(stop);
  commands.close();
  co_return ActorOutcome();
}

}  // namespace

int main() {
  // A closed standard output must fail the write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  vorlan::server::FdOutput output(STDOUT_FILENO);
  vorlan::server::ServerSeams<Command> seams{
      .handle_request = [](vorlan::server::Request request, vorlan::base::ChannelSender<Command>&)
          -> vorlan::Result<vorlan::server::RequestDisposition, vorlan::server::ServerError> {
        return vorlan::server::handle_basic_request(request);
      },
      .actor_body = wait_for_stop,
  };
  auto result = vorlan::server::run_server<Command>(output, std::move(seams),
                                                    vorlan::server::fd_reader(STDIN_FILENO));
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
