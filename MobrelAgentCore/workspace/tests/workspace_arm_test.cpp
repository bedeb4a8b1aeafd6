#include "MobrelAgentCore/workspace/workspace_arm.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Code = protocol::WorkspaceFailure::Code;

TEST(WorkspaceArmTest, TheWindowClosesSixHundredSecondsAfterTheLastUse) {
  auto now = std::chrono::system_clock::time_point(1000s);
  WorkspaceArm arm([&] { return now; });
  EXPECT_FALSE(arm.checkAndExtend());
  EXPECT_FALSE(arm.isArmed());
  arm.set(true);
  now += 599s;
  EXPECT_TRUE(arm.checkAndExtend());
  EXPECT_EQ(arm.armedUntil(), std::chrono::system_clock::time_point(1000s + 1199s));
  EXPECT_TRUE(arm.isArmed());
  EXPECT_EQ(arm.armedUntil(), std::chrono::system_clock::time_point(2199s));  // reading never extends
  now = std::chrono::system_clock::time_point(2199s);
  EXPECT_FALSE(arm.isArmed());  // at exactly the end
  EXPECT_FALSE(arm.checkAndExtend());
  EXPECT_FALSE(arm.armedUntil());
  arm.set(true);
  arm.set(false);
  EXPECT_FALSE(arm.isArmed());
}

protocol::WorkspaceFailure failureOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const protocol::WorkspaceError& e) {
    return e.failure();
  } catch (...) {
  }
  ADD_FAILURE() << "not a workspace failure";
  return {};
}

TEST(WorkspaceBlockingExecutorTest, FullMeansBusyAtOnceAndSlowJobsTimeOut) {
  boost::asio::io_context io;
  WorkspaceBlockingExecutor executor(2, 200ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Two hanging jobs: their callers time out, the jobs keep their places.
    for (int i = 0; i < 2; ++i) {
      std::exception_ptr error;
      try {
        co_await executor.run([released] { released.wait(); });
      } catch (...) {
        error = std::current_exception();
      }
      const auto failure = failureOf(error);
      EXPECT_EQ(failure.code, Code::timeout);
      EXPECT_FALSE(failure.detail);
    }
    EXPECT_EQ(executor.running(), 2u);
    std::exception_ptr busy;
    try {
      co_await executor.run([] { return 1; });
    } catch (...) {
      busy = std::current_exception();
    }
    EXPECT_EQ(failureOf(busy).detail, "busy");
    release.set_value();
    EXPECT_TRUE(co_await testing::eventually([&] { return executor.running() == 0; }));
    EXPECT_EQ(co_await executor.run([] { return 7; }), 7);
    std::exception_ptr own;
    try {
      co_await executor.run([]() -> int { throw protocol::WorkspaceError(Code::notFound); });
    } catch (...) {
      own = std::current_exception();
    }
    EXPECT_EQ(failureOf(own).code, Code::notFound);
    bool ran = false;
    co_await executor.run([&ran] { ran = true; });
    EXPECT_TRUE(ran);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
