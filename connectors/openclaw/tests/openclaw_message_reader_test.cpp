/*
 * Checks how OpenClawMessageReader turns gateway history JSON into transcript entries. Most tests
 * feed literal JSON to its static functions, from a single tool block up to a whole history, and
 * compare ids, texts and times. The last one builds a reader around a fetch callback, so it also
 * covers the limit asked for, the window cut from the result and the hasMore flag.
 */
#include "connectors/openclaw/openclaw_message_reader.hpp"

#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace mobrel::connectors::openclaw {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using Role = protocol::Message::Role;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// Leaves out role, time and images, so a test that cares about those checks them on the entries
// themselves.
std::vector<std::pair<std::string, std::string>> idsAndTexts(const std::vector<kit::TranscriptEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) out.emplace_back(entry.message.id, entry.message.text);
  return out;
}

TEST(OpenClawMessageReaderTest, AssistantBlocksBecomeAgentAndToolEntriesInOrder) {
  auto entries = OpenClawMessageReader::messageEntries(json(R"({"role":"assistant","id":"M","timestamp":1797504350277,
    "content":[{"type":"text","text":"first"},{"type":"toolCall","name":"exec","arguments":"{\"command\":\" ls -la \"}"},
               {"type":"text","text":"second"},{"type":"tool_use","name":"read","input":{"file_path":"/a/b/notes.md"}}]})"));
  using P = std::pair<std::string, std::string>;
  // The first block keeps the message id; later ones add their zero-based position, so the fourth
  // is M#3. Tool arguments may be an object or a string holding JSON, the command is trimmed, and
  // a path is cut to its last part.
  EXPECT_EQ(idsAndTexts(entries), (std::vector<P>{{"M", "first"}, {"M#1", "$ ls -la"}, {"M#2", "second"}, {"M#3", "调用 read：notes.md"}}));
  EXPECT_EQ(entries[1].message.role, Role::tool);
  // 1797504350277 is in milliseconds; the trailing 277 ms are dropped, not rounded.
  EXPECT_EQ(entries[0].message.createdAt, "2026-12-17T10:45:50Z");
}

TEST(OpenClawMessageReaderTest, ToolSummaries) {
  struct Case {
    const char* block;
    const char* summary;
  };
  // The third case fixes the precedence: a blank command does not fall back to cmd, and the path
  // is used instead. Arguments that cannot be parsed leave just the tool name.
  const Case cases[] = {
      {R"({"name":"exec","arguments":{"command":"echo hi"}})", "$ echo hi"},
      {R"({"name":"exec","arguments":{"cmd":"make"}})", "$ make"},
      {R"({"name":"edit","arguments":{"command":"   ","cmd":"x","path":"/p/q.txt"}})", "调用 edit：q.txt"},
      {R"({"arguments":{}})", "调用 工具"},
      {R"({"name":"web","arguments":"not json"})", "调用 web"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenClawMessageReader::toolSummary(json(c.block)), c.summary) << c.block;
}

TEST(OpenClawMessageReaderTest, HiddenMessagesIdsAndTimes) {
  auto entries = OpenClawMessageReader::historyEntries(json(R"({"messages":[
    {"role":"user","content":"hidden by kind","__openclaw":{"kind":"compaction"}},
    {"role":"user","content":"carrier","runtimeContextCarrier":true},
    {"role":"user","content":"shown","runtimeContextCarrier":false,"id":"same"},
    {"role":"user","content":[{"type":"text","text":"again"}],"id":"same"},
    {"role":"assistant","content":"third","id":"same"},
    {"role":"assistant","content":"by seq","id":"own","__openclaw":{"seq":12}},
    {"role":"assistant","content":"no time","timestamp":-5},
    {"role":"toolResult","content":"ignored"},
    {"role":"assistant","content":"fraction","timestamp":"2026-01-02T03:04:05.678Z"}
  ]})"));
  using P = std::pair<std::string, std::string>;
  // Repeated ids get ~1, ~2 in order of appearance, across roles. A seq takes precedence over the
  // message's own id, giving seq-12 instead of own. With neither, the id is the role plus the time
  // in milliseconds, where -5 counts as 0. The hidden messages and the toolResult give no entry.
  EXPECT_EQ(idsAndTexts(entries), (std::vector<P>{{"same", "shown"},
                                                  {"same~1", "again"},
                                                  {"same~2", "third"},
                                                  {"seq-12", "by seq"},
                                                  {"assistant-0", "no time"},
                                                  {"assistant-1767323045678", "fraction"}}));
  EXPECT_EQ(entries[4].message.createdAt, "1970-01-01T00:00:00Z");
  EXPECT_EQ(entries[5].message.createdAt, "2026-01-02T03:04:05Z");
}

TEST(OpenClawMessageReaderTest, ImagesOfUserMessages) {
  // "iVBORw0KGgo=" is the PNG signature.
  auto entries = OpenClawMessageReader::messageEntries(
      json(R"({"role":"user","id":"u","content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}]})"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.text, "");
  EXPECT_EQ(entries[0].images.size(), 1u);
  // With neither text nor a usable image the message disappears, whereas the image above was
  // enough to keep an entry with empty text.
  EXPECT_TRUE(OpenClawMessageReader::messageEntries(
                  json(R"({"role":"user","content":[{"type":"image","data":"!!","mimeType":"text/plain"}]})"))
                  .empty());
}

TEST(OpenClawMessageReaderTest, ReadAsksForEnoughHistoryAndWindowsIt) {
  boost::asio::io_context io;
  std::vector<int> limits;
  JSONValue::Array messages;
  for (int i = 0; i < 5; ++i) {
    messages.push_back(JSONValue::object({{"role", "user"}, {"content", "m" + std::to_string(i)}, {"id", "id" + std::to_string(i)}}));
  }
  JSONValue payload = JSONValue::object({{"messages", JSONValue(messages)}, {"hasMore", false}});
  // Captures payload by reference, so assigning to it later changes what the next read fetches.
  // The key arrives without the "openclaw:" prefix of the task id.
  OpenClawMessageReader reader([&](std::string key, int limit) -> kit::Awaitable<JSONValue> {
    EXPECT_EQ(key, "agent:main:main");
    limits.push_back(limit);
    co_return payload;
  });
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // A limit of 0 is treated as 1 and returns the newest entry, m4 of m0 to m4.
    auto page = co_await reader.readMessages("openclaw:agent:main:main", 0);
    EXPECT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].message.text, "m4");
    EXPECT_TRUE(page.hasMore);  // older entries left out, whatever the payload says
    page = co_await reader.readMessages("openclaw:agent:main:main", 100);
    EXPECT_EQ(page.entries.size(), 5u);
    EXPECT_FALSE(page.hasMore);
    // A bare array reads the same; an object without messages gives none, hasMore from it.
    payload = JSONValue(messages);
    page = co_await reader.readMessages("openclaw:agent:main:main", 40);
    EXPECT_EQ(page.entries.size(), 5u);
    payload = JSONValue::object({{"hasMore", true}});
    page = co_await reader.readMessages("openclaw:agent:main:main", 1);
    EXPECT_TRUE(page.entries.empty());
    EXPECT_TRUE(page.hasMore);
    // Stays empty if nothing is thrown, which then fails the comparison below.
    std::string failure;
    try {
      co_await reader.readMessages("pi:abc", 1);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, "任务 id 不属于 openclaw：pi:abc");
  });
  // The numbers fit 8 × n + 8 with n held between 1 and 40: 0 and 1 give 16, 40 and 100 give 328.
  // Five reads leave four limits, because the foreign task id is refused before any fetch.
  EXPECT_EQ(limits, (std::vector<int>{16, 328, 328, 16}));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::openclaw
