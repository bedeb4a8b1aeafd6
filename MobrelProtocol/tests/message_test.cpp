/*
 * Encodes and decodes transcript messages and the pages that carry them, fixing the exact JSON
 * text and the errors for bad input. Optional members that are absent are left out when writing,
 * and null reads as absent for them, while required members must be present and not null. Failure
 * cases go through decodeError(), which turns the outcome of decoding a page into text that can be
 * compared.
 */
#include "MobrelProtocol/message.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

Message sampleMessage() {
  return Message{.id = "m1", .role = Message::Role::agent, .text = "Done: see /tmp/a.txt", .createdAt = "2025-03-01T08:05:09Z"};
}

// Returns the error's description, or "decoded" if nothing was thrown, so an unexpected success
// shows up as a failed comparison. The path is written only on an error; a caller should pass an
// empty string to notice when it stays unset.
std::string decodeError(std::string_view text, std::string* path = nullptr) {
  try {
    ProtocolJSON::decode<TaskMessages>(text);
  } catch (const DecodingError& e) {
    if (path != nullptr) *path = e.path();
    return e.description();
  }
  return "decoded";
}

TEST(MessageTest, MessageWithoutOptionalsHasExactlyFourKeys) {
  // The members come in alphabetical order, and slashes in the text are not escaped. Other code
  // that compares encoded text relies on one fixed form.
  EXPECT_EQ(ProtocolJSON::encode(sampleMessage()),
            R"({"createdAt":"2025-03-01T08:05:09Z","id":"m1","role":"agent","text":"Done: see /tmp/a.txt"})");
}

TEST(MessageTest, RoundTrips) {
  Message full = sampleMessage();
  // The second entry in each list leaves out its optional members, so both shapes pass through the
  // same round trip.
  full.attachments = std::vector<MessageAttachment>{
      {.artifactId = "a1", .contentType = "image/png", .size = 1234, .width = 640, .height = 480},
      {.artifactId = "a2", .contentType = "image/jpeg", .size = 9}};
  full.files = std::vector<MessageFileRef>{
      {.path = "/Users/me/app/README.md", .name = "README.md", .contentType = "text/markdown", .size = 42, .artifactId = "f1"},
      {.path = "/x", .name = "x", .contentType = "application/octet-stream", .size = 0}};
  Message emptyLists = sampleMessage();
  emptyLists.attachments = std::vector<MessageAttachment>{};
  emptyLists.files = std::vector<MessageFileRef>{};
  Message tool = sampleMessage();
  tool.role = Message::Role::tool;
  tool.text = std::string(300, 'x');  // longer than the page limit: the decoder does not care

  for (const Message& m : {sampleMessage(), full, emptyLists, tool}) {
    const auto text = ProtocolJSON::encode(m);
    EXPECT_EQ(ProtocolJSON::decode<Message>(text), m) << text;
  }
  EXPECT_NE(emptyLists, sampleMessage());  // an empty list is not absent
  EXPECT_NE(ProtocolJSON::encode(emptyLists).find(R"("attachments":[])"), std::string::npos);
}

TEST(MessageTest, PageRoundTripsAndWritesHasMoreAlways) {
  TaskMessages empty{.taskId = "codex:t1", .agentId = "agent-1", .messages = {}, .hasMore = false, .fetchedAt = "2025-03-01T08:05:09Z"};
  // The false value is written out because the decoder has no default for it; a page without
  // hasMore is refused.
  EXPECT_EQ(ProtocolJSON::encode(empty),
            R"({"agentId":"agent-1","fetchedAt":"2025-03-01T08:05:09Z","hasMore":false,"messages":[],"taskId":"codex:t1"})");
  EXPECT_EQ(ProtocolJSON::decode<TaskMessages>(ProtocolJSON::encode(empty)), empty);

  TaskMessages big = empty;
  big.hasMore = true;
  for (int i = 0; i < 41; ++i) {
    Message m = sampleMessage();
    m.id = "m" + std::to_string(i);
    m.role = Message::Role::user;
    big.messages.push_back(m);
  }
  EXPECT_EQ(ProtocolJSON::decode<TaskMessages>(ProtocolJSON::encode(big)), big);
}

TEST(MessageTest, NullOptionalsReadAsAbsent) {
  // An explicit null and a missing member give the same empty optional, and the unknown member
  // "extra" is ignored.
  const auto m = ProtocolJSON::decode<MessageFileRef>(
      R"({"path":"/a","name":"a","contentType":"text/plain","size":1,"artifactId":null,"extra":1})");
  EXPECT_FALSE(m.artifactId.has_value());
  const auto a = ProtocolJSON::decode<MessageAttachment>(R"({"artifactId":"x","contentType":"image/png","size":3})");
  EXPECT_FALSE(a.width.has_value());
  EXPECT_FALSE(a.height.has_value());
}

TEST(MessageTest, DecodingFailuresNameTheMember) {
  const std::string head = R"({"taskId":"t","agentId":"a","hasMore":false,"fetchedAt":"f","messages":[)";
  const std::string ok = R"({"id":"m","role":"user","text":"hi","createdAt":"c"})";
  struct Case {
    std::string messages;
    std::string path;
    std::string description;
  };
  // Role names are case-sensitive, so "User" is no role. The good message placed before the second
  // case shows that the path counts positions from zero: the broken one is messages[1]. A size of
  // 1.0 is refused although it is whole, because the JSON number must be written as an integer.
  const std::vector<Case> cases = {
      {R"({"id":"m","role":"User","text":"hi","createdAt":"c"})", "messages[0].role",
       "cannot initialize Message.Role from invalid value \"User\""},
      {ok + R"(,{"id":"m","role":"tool","createdAt":"c"})", "messages[1].text", "missing member \"text\""},
      {R"({"id":"m","role":"user","text":"hi","createdAt":null})", "messages[0].createdAt", "member \"createdAt\" is null"},
      {R"({"id":"m","role":"user","text":"hi","createdAt":"c","attachments":[{"artifactId":"x","contentType":"image/png","size":"3"}]})",
       "messages[0].attachments[0].size", "expected an integer but found a string"},
      {R"({"id":"m","role":"user","text":"hi","createdAt":"c","files":[{"path":"/a","name":"a","contentType":"t","size":1.0}]})",
       "messages[0].files[0].size", "expected an integer but found a number"},
      {R"({"id":"m","role":"user","text":"hi","createdAt":"c","files":{}})", "messages[0].files",
       "expected an array but found an object"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a path from the previous case cannot hide a case that set
    // none.
    std::string path;
    EXPECT_EQ(decodeError(head + c.messages + "]}", &path), c.description) << c.messages;
    EXPECT_EQ(path, c.path) << c.messages;
  }
  std::string path;
  EXPECT_EQ(decodeError(R"({"taskId":"t","agentId":"a","messages":[],"fetchedAt":"f"})", &path), "missing member \"hasMore\"");
  EXPECT_EQ(path, "hasMore");
}

}  // namespace
}  // namespace mobrel::protocol
