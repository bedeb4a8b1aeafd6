// A coroutine test body that outlives its time-out stays on its io_context and ends in a later
// run of it (the fixture's tear-down, the next body): its end must not reach into the run that
// gave up on it, nor into the one that runs now.
#include "testing/run_co.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace mobrel::testing {
namespace MOBREL_UNITY_ID {

TEST(RunCoTest, ABodyLeftAtItsTimeOutEndsWithoutTouchingALaterRun) {
  boost::asio::io_context io;
  // Never due: only the second body opens it.
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  bool firstEnded = false;
  try {
    runCo(
        io,
        [&]() -> boost::asio::awaitable<void> {
          boost::system::error_code ignored;
          co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
          firstEnded = true;
          throw std::runtime_error("the first body, ended late");
        },
        {.timeout = std::chrono::milliseconds(10)});
    ADD_FAILURE() << "the first body finished in time";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "coroutine test body did not finish within 10 ms");
  }
  // The first body ends (and its completion runs) while this one still runs, in the same place
  // on the stack as the run that gave up on it.
  EXPECT_NO_THROW(runCo(io, [&]() -> boost::asio::awaitable<void> {
    gate.cancel();
    if (!co_await eventually([&] { return firstEnded; })) throw std::runtime_error("the first body never ended");
    for (int i = 0; i < 10; ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
  }));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::testing
