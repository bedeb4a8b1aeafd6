// Runs coroutine test bodies: spawned on an io_context, bounded by a named time-out,
// with the body's exception rethrown into the test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace mobrel::testing {

// The one bound on every wait in the tests.
inline constexpr std::chrono::milliseconds kTestTimeout{std::chrono::seconds(20)};

struct RunOptions {
  std::chrono::milliseconds timeout = kTestTimeout;
  // Threads that run the io_context while the body runs (the calling thread is one of them).
  int threads = 1;
};

// Spawns `body` on `io`, runs `io` until the body finishes, and rethrows its exception.
// A body still running after the time-out fails the test (as an exception) and is
// cancelled by stopping `io`.
void runCo(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
           RunOptions options = {});

// Polls `done` every 2 ms on the awaiting coroutine's executor until it holds (true) or
// kTestTimeout has passed (false): for outcomes that another party brings about.
boost::asio::awaitable<bool> eventually(std::function<bool()> done);

}  // namespace mobrel::testing
