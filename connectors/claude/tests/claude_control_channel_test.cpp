// The channel on a real pipe: lines arrive in order, then end of input; nothing after close;
// writing after the reader has gone neither raises a signal nor blocks; and a control line
// our parser refuses, read for its answer.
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

// A control line our parser refuses is still read for what its answer needs: the request id,
// the subtype and the tool.
TEST(ClaudeControlRequestTest, ALineOurParserRefusesIsReadForItsAnswer) {
  using Unreadable = ClaudeControlRequest::Unreadable;
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += '[';
  for (int i = 0; i < 600; ++i) deep += ']';
  const std::pair<std::string, std::optional<ClaudeControlRequest>> cases[] = {
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"echo \ud800"}}})",
       ClaudeControlRequest{Unreadable{"r1", "can_use_tool", "Bash", "单独的代理项 \\ud800"}}},
      // Members in another order, the input before the tool's name.
      {R"({"request":{"input":{"x":)" + deep + R"(},"tool_name":"mcp__files__read","subtype":"can_use_tool"},"request_id":"r2","type":"control_request"})",
       ClaudeControlRequest{Unreadable{"r2", "can_use_tool", "mcp__files__read", "嵌套超过 512 层"}}},
      {R"({"type":"control_request","request_id":"r3","request":{"subtype":"mcp_message","message":{"n":NaN}}})",
       ClaudeControlRequest{Unreadable{"r3", "mcp_message", std::nullopt, "JSON 没有的数 NaN"}}},
      {R"({"type":"control_cancel_request","request_id":"r4","extra":"\udc00"})", ClaudeControlRequest{ClaudeControlRequest::Cancel{"r4"}}},
      // Without a request id nothing can be answered: the connector says so.
      {R"({"type":"control_request","request":{"subtype":"can_use_tool","input":{"command":"\ud800"}}})",
       ClaudeControlRequest{Unreadable{"", "can_use_tool", std::nullopt, "单独的代理项 \\ud800"}}},
      {R"({"type":"assistant","request_id":"r5","message":"\ud800"})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(ClaudeControlRequest::parse(line), expected) << line.substr(0, 120);
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude
