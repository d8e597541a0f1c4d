#include "src/base/cancellation_token.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/asio_run.h"

namespace vorlan::base {
namespace {

using testing::run_awaitable;

// The token comes first: fired before the race, the operation never starts; fired while the
// operation waits, the operation is cancelled and has ended when the race returns; fired in the
// very step in which the operation completes, the value is discarded.
TEST(CancellationTokenTest, TokenWinsEveryTie) {
  asio::io_context io;
  struct Probe {
    bool started = false, ended = false;
  };
  // Waits on a notify that nobody sends until cancelled; marks its start and its end.
  auto waiting = [](Probe& probe, AsyncNotify& never,
                    std::optional<CancellationToken> fire = {}) -> asio::awaitable<int> {
    probe.started = true;
    if (fire) asio::post(never.executor(), [t = *fire]() mutable { t.cancel(); });
    struct Mark {
      Probe& p;
      ~Mark() { p.ended = true; }
    } mark{probe};
    co_await never.wait();
    co_return 1;
  };

  {
    CancellationToken token(io.get_executor());
    token.cancel();
    Probe probe;
    AsyncNotify never(io.get_executor());
    auto r = run_awaitable(io, race_cancellation(token, waiting(probe, never)));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(probe.started);
  }
  {
    CancellationToken token(io.get_executor());
    Probe probe;
    AsyncNotify never(io.get_executor());
    auto r = run_awaitable(io, race_cancellation(token, waiting(probe, never, token)));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(probe.started);
    EXPECT_TRUE(probe.ended);
  }
  {
    CancellationToken token(io.get_executor());
    auto completes_and_fires = [](CancellationToken t) -> asio::awaitable<int> {
      t.cancel();
      co_return 7;
    };
    auto r = run_awaitable(io, race_cancellation(token, completes_and_fires(token)));
    EXPECT_FALSE(r.has_value());
  }
  {
    CancellationToken token(io.get_executor());
    auto plain = []() -> asio::awaitable<int> { co_return 7; };
    auto r = run_awaitable(io, race_cancellation(token, plain()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    EXPECT_FALSE(token.is_cancelled());
  }
}

}  // namespace
}  // namespace vorlan::base
