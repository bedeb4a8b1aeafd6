// The channel on a real pipe: lines arrive in order, then end of input; nothing after close;
// writing after the reader has gone neither raises a signal nor blocks.
#include "connectors/claude/claude_control_channel.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace mobrel::connectors::claude {
namespace MOBREL_UNITY_ID {

TEST(ClaudeControlChannelTest, LinesArriveInOrderThenEndOfInput) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = ClaudeControlChannel::create(ClaudeControlChannel::Pipe(io, fds[1]));
  EXPECT_TRUE(channel->send("one\n"));
  EXPECT_TRUE(channel->send("two\n"));
  EXPECT_TRUE(channel->send("three\n"));
  channel->close();
  EXPECT_FALSE(channel->send("four\n"));
  channel->close();  // a second close does nothing
  io.run_for(std::chrono::seconds(2));
  std::string all;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(all, "one\ntwo\nthree\n");
}

// The connector sends from its own handlers, on the thread that runs the pipe's executor.
TEST(ClaudeControlChannelTest, ASendFromTheExecutorsOwnThreadIsWritten) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = ClaudeControlChannel::create(ClaudeControlChannel::Pipe(io, fds[1]));
  boost::asio::post(io, [channel] {
    EXPECT_TRUE(channel->send("from inside\n"));
    channel->close();
  });
  io.run_for(std::chrono::seconds(2));
  std::string all;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(all, "from inside\n");
}

TEST(ClaudeControlChannelTest, WritingAfterTheReaderHasGoneIsHarmless) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);  // as the agent does from its first spawn on
  auto channel = ClaudeControlChannel::create(ClaudeControlChannel::Pipe(io, fds[1]));
  EXPECT_TRUE(channel->send("lost\n"));
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(channel->send("lost too\n"));
  channel->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(channel->isClosed());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude
