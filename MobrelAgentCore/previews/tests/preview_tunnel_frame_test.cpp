/*
 * Drives the tunnel frame codec from both sides: frames go through encode and back, and
 * hand-written headers go through decode, where each failure must equal one exact error value. A
 * message is a four-byte big-endian header length, then a JSON header, then a raw payload that
 * runs to the end of the message. The helpers build such messages and unwrap the variant that
 * decode returns. The limits held here are 65536 bytes for a header, 262144 for a payload being
 * written and 16777216 for one being read.
 */
#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"

#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using Frame = PreviewTunnelFrame;
using FrameError = PreviewTunnelFrameError;

// The prefix counts the header's bytes only, since the payload has no length of its own. A header
// of 258 bytes gives the prefix 0, 0, 1, 2.
std::string message(std::string_view header, std::string_view payload = {}) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(header.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += header;
  out += payload;
  return out;
}

std::variant<Frame, FrameError> decode(std::string_view header, std::string_view payload = {}) {
  return Frame::decode(message(header, payload));
}

// If a frame arrives where an error was expected, this records a failure and returns a default
// error, so the remaining checks still run; a bare std::get would throw instead.
FrameError errorOf(const std::variant<Frame, FrameError>& result) {
  EXPECT_TRUE(std::holds_alternative<FrameError>(result));
  return std::holds_alternative<FrameError>(result) ? std::get<FrameError>(result) : FrameError{};
}

Frame frameOf(const std::variant<Frame, FrameError>& result) {
  if (auto* error = std::get_if<FrameError>(&result)) ADD_FAILURE() << error->describe();
  return std::holds_alternative<Frame>(result) ? std::get<Frame>(result) : Frame{};
}

// Expected when the header isn't JSON, a field has the wrong type, or "t" or "id" is absent. Other
// required fields have a message of their own that names them.
const std::string kMalformed = "头部无法解析（不是合法 JSON 或字段类型不对）";

TEST(PreviewTunnelFrame, EveryKindRoundTrips) {
  // The values sit on edges: a payload with NUL and 0xff bytes, a repeated Cookie name whose order
  // must survive, negative and maximum ids, a payload at exactly the write limit, and a close with
  // a reason but no code.
  const std::vector<Frame> frames = {
      Frame::request(1, "GET", "/a/b?x=1", {{"Accept", "*/*"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}}),
      Frame::data(2, std::string("\0\x01\xff", 3)),
      Frame::end(3),
      Frame::abort(-4),
      Frame::response(5, 404, {}),
      Frame::error(6, "本机 3000 端口没有响应 \"quoted\" \\ /slash\n"),
      Frame::webSocketOpen(7, "/ws", {{"Origin", "x"}}, {"vite-hmr", "b"}),
      Frame::webSocketAccept(8),
      Frame::webSocketAccept(9, "vite-hmr"),
      Frame::webSocketMessage(10, true, "hello"),
      Frame::webSocketMessage(11, false, std::string(262144, 'x')),
      Frame::webSocketClose(12),
      Frame::webSocketClose(13, 1000, "bye"),
      Frame::webSocketClose(INT64_MAX, std::nullopt, "only a reason"),
  };
  for (const auto& frame : frames) {
    auto encoded = Frame::encode(frame);
    ASSERT_TRUE(std::holds_alternative<std::string>(encoded)) << frame.wireType();
    EXPECT_EQ(frameOf(Frame::decode(std::get<std::string>(encoded))), frame) << frame.wireType();
  }
}

TEST(PreviewTunnelFrame, WriterEscapesSlashesAndWritesEmptyLists) {
  auto encoded = std::get<std::string>(Frame::encode(Frame::request(7, "GET", "/a/b")));
  EXPECT_EQ(encoded.substr(4), R"({"t":"req","id":7,"method":"GET","path":"\/a\/b","headers":[]})");
  // This header is 62 bytes, so the last prefix byte holds the whole length. The cast keeps a
  // length above 127 from turning negative where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(encoded[3]), encoded.size() - 4);
  encoded = std::get<std::string>(Frame::encode(Frame::webSocketClose(1)));
  // An absent code and reason are left out of the JSON, while the empty lists in the next case are
  // written as [].
  EXPECT_EQ(encoded.substr(4), R"({"t":"wsclose","id":1})");
  encoded = std::get<std::string>(Frame::encode(Frame::webSocketOpen(2, "/", {}, {})));
  EXPECT_EQ(encoded.substr(4), R"({"t":"wsopen","id":2,"path":"\/","headers":[],"protocols":[]})");
}

TEST(PreviewTunnelFrame, PayloadLimitsOnWritingAndReading) {
  EXPECT_TRUE(std::holds_alternative<std::string>(Frame::encode(Frame::data(1, std::string(262144, 'a')))));
  EXPECT_EQ(std::get<FrameError>(Frame::encode(Frame::data(1, std::string(262145, 'a')))), FrameError::payloadTooLarge(262145));
  EXPECT_EQ(std::get<FrameError>(Frame::encode(Frame::webSocketMessage(1, true, std::string(262145, 'a')))),
            FrameError::payloadTooLarge(262145));
  // The error reports the size of the whole JSON header, not of the message text: 31 + 70000 + 2 =
  // 70033 bytes.
  const std::string longHeader = std::string(R"({"t":"error","id":1,"message":")") + std::string(70000, 'a') + "\"}";
  EXPECT_EQ(std::get<FrameError>(Frame::encode(Frame::error(1, std::string(70000, 'a')))),
            FrameError::headerTooLarge(longHeader.size()));

  const std::string big(16777216, 'p');
  EXPECT_EQ(frameOf(decode(R"({"t":"data","id":1})", big)).as<Frame::Data>()->payload.size(), big.size());
  // The read limit holds even for an end frame, whose payload is otherwise ignored.
  EXPECT_EQ(errorOf(decode(R"({"t":"end","id":1})", big + "p")), FrameError::payloadTooLarge(16777217));
}

TEST(PreviewTunnelFrame, TruncatedAndOversizedHeaders) {
  EXPECT_EQ(errorOf(Frame::decode("")), FrameError::truncated());
  EXPECT_EQ(errorOf(Frame::decode(std::string("\0\0\0", 3))), FrameError::truncated());
  // The prefix promises ten header bytes and only nine follow.
  EXPECT_EQ(errorOf(Frame::decode(std::string("\0\0\0\x0a", 4) + std::string(9, ' '))), FrameError::truncated());
  // 65537 without the rest of the message: the length alone decides.
  EXPECT_EQ(errorOf(Frame::decode(std::string("\0\x01\0\x01", 4))), FrameError::headerTooLarge(65537));
  std::string exact = R"({"t":"end","id":1})";
  // Trailing spaces are legal JSON whitespace, so they bring the header to exactly 65536 bytes
  // without changing its meaning.
  exact += std::string(65536 - exact.size(), ' ');
  EXPECT_EQ(frameOf(decode(exact)), Frame::end(1));
  // A zero length is a complete message with an empty header, hence malformed and not truncated.
  EXPECT_EQ(errorOf(decode("")), FrameError::malformedHeader(kMalformed));
}

TEST(PreviewTunnelFrame, HeaderErrors) {
  struct Case {
    std::string header;
    FrameError expected;
  };
  // When both method and path are missing, method is the one reported. Type names are
  // case-sensitive, and a field of the wrong type gives the general message even where its absence
  // would be named.
  const std::vector<Case> cases = {
      {R"({"t":"req","id":1,"path":"/"})", FrameError::malformedHeader("req 缺少 method")},
      {R"({"t":"req","id":1,"method":"GET"})", FrameError::malformedHeader("req 缺少 path")},
      {R"({"t":"req","id":1})", FrameError::malformedHeader("req 缺少 method")},
      {R"({"t":"res","id":1})", FrameError::malformedHeader("res 缺少 status")},
      {R"({"t":"wsopen","id":1})", FrameError::malformedHeader("wsopen 缺少 path")},
      {R"({"t":"res","id":1,"status":200,"headers":[["a"]]})", FrameError::malformedHeader("headers 项必须是 [name, value]")},
      {R"({"t":"res","id":1,"status":200,"headers":[["a",1]]})", FrameError::malformedHeader(kMalformed)},
      {R"({"t":"res","id":1,"status":"200"})", FrameError::malformedHeader(kMalformed)},
      {R"({"t":"REQ","id":1})", FrameError::unknownType("REQ")},
      {R"({"id":1})", FrameError::malformedHeader(kMalformed)},
      {R"({"t":"end"})", FrameError::malformedHeader(kMalformed)},
      {R"({"t":"end","id":1.5})", FrameError::malformedHeader(kMalformed)},
      {R"([1])", FrameError::malformedHeader(kMalformed)},
      {R"({"t":"wsopen","id":1,"path":"/","protocols":[1]})", FrameError::malformedHeader(kMalformed)},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(decode(c.header)), c.expected) << c.header;
}

TEST(PreviewTunnelFrame, AbsentOptionalsAndIgnoredParts) {
  // Absent headers read as an empty list, an absent message flag as false, and a null error text
  // as "". Unknown keys, key order and a payload on an end frame make no difference.
  EXPECT_EQ(frameOf(decode(R"({"t":"res","id":1,"status":200})")), Frame::response(1, 200));
  EXPECT_EQ(frameOf(decode(R"({"t":"wsmsg","id":2})", "ab")), Frame::webSocketMessage(2, false, "ab"));
  EXPECT_EQ(frameOf(decode(R"({"t":"error","id":3,"message":null})")), Frame::error(3, ""));
  EXPECT_EQ(frameOf(decode(R"({"t":"end","id":4,"extra":{"x":1}})", "trailing")), Frame::end(4));
  EXPECT_EQ(frameOf(decode(R"({ "id" : 5 , "t" : "req", "path":"/x", "method":"POST" })")), Frame::request(5, "POST", "/x"));
}

TEST(PreviewTunnelFrame, DataFramesAndChunks) {
  EXPECT_TRUE(Frame::dataFrames(1, "").empty());
  // One byte over the limit: a full frame of 262144 bytes and a second holding the last "z". An
  // empty body yields no frame at all, so a receiver can't count on seeing one.
  auto frames = Frame::dataFrames(9, std::string(262145, 'z'));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].as<Frame::Data>()->payload.size(), 262144u);
  EXPECT_EQ(frames[1], Frame::data(9, "z"));
  EXPECT_EQ(chunked("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_TRUE(chunked("", 3).empty());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
