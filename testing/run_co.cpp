#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mobrel::testing {

void runCo(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
           RunOptions options) {
  // Shared with the completion: a body still running at the time-out stays on `io` and may end
  // in a later run of it (the fixture's tear-down), long after this frame is gone. It then
  // finds itself abandoned and leaves that run alone.
  struct Outcome {
    std::atomic<bool> finished{false};
    std::atomic<bool> abandoned{false};
    std::exception_ptr failure;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  };
  auto outcome = std::make_shared<Outcome>();
  if (io.stopped()) io.restart();
  outcome->guard.emplace(io.get_executor());
  boost::asio::co_spawn(io, std::move(body), [outcome, &io = io](std::exception_ptr error) {
    if (outcome->abandoned.load()) return;
    outcome->failure = error;
    outcome->finished.store(true);
    outcome->guard.reset();
    io.stop();
  });

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<std::thread> helpers;
  for (int i = 1; i < options.threads; ++i) {
    helpers.emplace_back([&] {
      while (!outcome->finished.load() && std::chrono::steady_clock::now() < deadline) {
        io.run_until(deadline);
      }
    });
  }
  while (!outcome->finished.load() && std::chrono::steady_clock::now() < deadline) {
    io.run_until(deadline);
  }
  if (!outcome->finished.load()) io.stop();
  for (auto& t : helpers) t.join();
  if (!outcome->finished.load()) {
    outcome->abandoned.store(true);
    outcome->guard.reset();
  }
  io.restart();

  if (!outcome->finished.load()) {
    throw std::runtime_error("coroutine test body did not finish within " +
                             std::to_string(options.timeout.count()) + " ms");
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

boost::asio::awaitable<bool> eventually(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace mobrel::testing
