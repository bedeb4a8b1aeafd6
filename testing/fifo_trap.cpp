#include "testing/fifo_trap.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace mobrel::testing {

FifoTrap::FifoTrap(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
  for (const auto& path : paths_) {
    std::filesystem::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
  }
  watchdog_ = std::thread([this] { watch(); });
}

FifoTrap::~FifoTrap() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  watchdog_.join();
}

void FifoTrap::watch() {
  std::unique_lock lock(mutex_);
  if (stop_.wait_for(lock, kTestTimeout, [this] { return stopping_; })) return;
  // Past the deadline: every reader still on a FIFO is let go, again and again (it may open the
  // next one), until the test ends.
  while (!stopping_) {
    for (const auto& path : paths_) {
      // Succeeds only while a reader has the FIFO open or waits in its open.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        released_ = true;
        ::close(fd);
      }
    }
    stop_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
  }
}

bool timerFiresWhile(boost::asio::io_context& io, const FifoTrap& trap,
                     std::function<boost::asio::awaitable<void>()> work) {
  namespace asio = boost::asio;
  auto firedInTime = std::make_shared<std::optional<bool>>();
  bool ended = false;
  // Twice the watchdog's wait: a loop held by a FIFO is let go by it, then this body ends.
  runCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        timer->async_wait([timer, firedInTime, &trap](const boost::system::error_code&) {
          *firedInTime = !trap.releasedAReader();
        });
        co_await work();
        ended = true;
        while (!firedInTime->has_value()) {
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::use_awaitable);
        }
      },
      RunOptions{.timeout = 2 * kTestTimeout});
  return ended && firedInTime->value_or(false);
}

bool timerFiresWhileReading(const FifoTrap& trap, const std::function<void()>& read) {
  boost::asio::io_context io;
  return timerFiresWhile(io, trap, [&]() -> boost::asio::awaitable<void> {
    read();
    co_return;
  });
}

}  // namespace mobrel::testing
