// Named pipes (FIFOs) put where a reader expects files, for tests of readers that must refuse
// them without waiting. Nobody writes to them: a reader that opens one with a blocking call
// waits for a writer forever. So that a failing test still ends, a watchdog thread lets such a
// reader go once kTestTimeout has passed (it opens the writing end, then closes it, so the
// reader sees an empty pipe) and remembers that it had to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mobrel::testing {

class FifoTrap {
 public:
  // Makes a FIFO (mode 0600) at each path, with any missing parent folders.
  explicit FifoTrap(std::vector<std::filesystem::path> paths);
  ~FifoTrap();
  FifoTrap(const FifoTrap&) = delete;
  FifoTrap& operator=(const FifoTrap&) = delete;

  // Whether a reader was found holding one of the FIFOs open (blocked in its open or its
  // read) after kTestTimeout and had to be let go: the reader waited on a FIFO.
  bool releasedAReader() const { return released_.load(); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  void watch();

  std::vector<std::filesystem::path> paths_;
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// Runs `work` on `io`'s one thread (as runCo does) beside a timer due 1 ms after the start.
// True when that timer fired while no FIFO of `trap` had had to let a reader go, and `work`
// ended: what `work` read never held the event loop.
bool timerFiresWhile(boost::asio::io_context& io, const FifoTrap& trap,
                     std::function<boost::asio::awaitable<void>()> work);
// The same for a plain `read` (the reads of a reader under test), on an io_context of its own.
bool timerFiresWhileReading(const FifoTrap& trap, const std::function<void()>& read);

}  // namespace mobrel::testing
