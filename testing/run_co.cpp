#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mobrel::testing {

void runCo(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
           RunOptions options) {
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  if (io.stopped()) io.restart();
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
    failure = error;
    finished.store(true);
    guard.reset();
    io.stop();
  });

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::vector<std::thread> helpers;
  for (int i = 1; i < options.threads; ++i) {
    helpers.emplace_back([&] {
      while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
        io.run_until(deadline);
      }
    });
  }
  while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
    io.run_until(deadline);
  }
  if (!finished.load()) io.stop();
  for (auto& t : helpers) t.join();
  io.restart();

  if (!finished.load()) {
    throw std::runtime_error("coroutine test body did not finish within " +
                             std::to_string(options.timeout.count()) + " ms");
  }
  if (failure) std::rethrow_exception(failure);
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
