// The transcript reader over real transcript files: lines to entries, the page window read
// from the end, and the guarded deletion.
#include "connectors/claude/claude_message_reader.hpp"
#include "connectors/claude/claude_session_history.hpp"
#include "connectors/claude/claude_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace mobrel::connectors::claude {
namespace {

namespace fs = std::filesystem;
using kit::JSONValue;
using protocol::Message;

constexpr const char* kSession = "0b6b3c1e-7f55-4d43-9a43-3d8f1f0e2a11";

void writeAll(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::string field(int number, std::string_view bytes) {
  std::string out(1, static_cast<char>((number << 3) | 2));
  out += static_cast<char>(bytes.size());
  out += bytes;
  return out;
}

std::vector<std::pair<std::string, Message::Role>> shape(const std::vector<kit::TranscriptEntry>& entries) {
  std::vector<std::pair<std::string, Message::Role>> out;
  for (const auto& entry : entries) out.emplace_back(entry.message.id, entry.message.role);
  return out;
}

TEST(ClaudeTranscriptLineTest, LinesToEntries) {
  using R = Message::Role;
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, R>> expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"summary","summary":"x"})", {}},
      {R"({"type":"system","content":"x"})", {}},
      {R"({"type":"custom-title","customTitle":"x"})", {}},
      {R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})", {}},
      {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"Hi"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","name":"Read","input":{"file_path":"/w/src/a.c"}}]}})",
       {{"a", R::agent}, {"a#1", R::tool}, {"a#2", R::tool}}},
      {R"({"type":"user","message":{"content":"hello"}})", {{"line-7", R::user}}},
      {R"({"role":"user","content":"hello"})", {{"line-7", R::user}}},
      {R"({"role":5,"content":"hello"})", {}},
      {R"({"type":"user","isSidechain":true,"message":{"content":"x"}})", {}},
      {R"({"type":"user","isMeta":true,"message":{"content":"x"}})", {}},
      {R"({"type":"user","message":{"content":"<system-reminder>only for the model"}})", {}},
      {R"({"type":"assistant","message":{"model":"<synthetic>","content":"No response"}})", {}},
      {"not json", {}},
      {"[1]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(ClaudeMessageReader::parseLine(c.line, 7, false)), c.expected) << c.line;

  const auto tools = ClaudeMessageReader::parseLine(cases[4].line, 0, false);
  EXPECT_EQ(tools[1].message.text, "$ ls");
  EXPECT_EQ(tools[2].message.text, "调用 Read：a.c");
}

TEST(ClaudeTranscriptLineTest, IllFormedUTF8IsReadLossily) {
  // A byte that is not UTF-8 inside a text, and one in a key: each becomes U+FFFD and the
  // line is still read; a line that is not JSON either stays unread.
  auto entries = ClaudeMessageReader::parseLine("{\"type\":\"user\",\"message\":{\"content\":\"caf\xE9 ok\"}}", 0, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.text, "caf\xEF\xBF\xBD ok");
  entries = ClaudeMessageReader::parseLine("{\"type\":\"user\",\"x\xFF\":1,\"message\":{\"content\":\"\xE6\x97\xA5\"}}", 0, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.text, "\xE6\x97\xA5");
  EXPECT_TRUE(ClaudeMessageReader::parseLine("{\"type\":\"user\",\xFF", 0, false).empty());
}

TEST(ClaudeTranscriptLineTest, TimesTextsAndImages) {
  auto entries = ClaudeMessageReader::parseLine(R"({"type":"user","message":{"content":"hi"}})", 0, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.createdAt, "1970-01-01T00:00:00Z");
  entries = ClaudeMessageReader::parseLine(
      R"({"type":"user","timestamp":"2026-03-01T10:00:05.750Z","message":{"content":"a<system-reminder>x</system-reminder>b"}})", 0, false);
  EXPECT_EQ(entries[0].message.createdAt, "2026-03-01T10:00:05Z");
  EXPECT_EQ(entries[0].message.text, "ab");

  const std::string png = base64(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
  const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + png + R"("}})";
  entries = ClaudeMessageReader::parseLine(R"({"type":"user","message":{"content":[)" + image + "]}}", 0, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].images.size(), 1u);
  entries = ClaudeMessageReader::parseLine(R"({"type":"assistant","message":{"content":[)" + image + "]}}", 0, false);
  EXPECT_TRUE(entries.empty());
  entries = ClaudeMessageReader::parseLine(
      R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"@@"}}]}})", 0, false);
  EXPECT_TRUE(entries.empty());
}

TEST(ClaudeTranscriptLineTest, ThinkingOnlyWhenNarration) {
  const std::string narration = base64(field(2, field(1, field(8, "narration"))));
  const std::string other = base64(field(2, field(1, field(8, "internal"))));
  auto block = [](const std::string& signature) {
    return JSONValue::parse(R"({"type":"thinking","thinking":"  I look at it  ","signature":")" + signature + "\"}");
  };
  EXPECT_EQ(claudeThinkingText(block(narration)), "I look at it");
  // Padding is optional.
  std::string unpadded = narration;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_EQ(claudeThinkingText(block(unpadded)), "I look at it");
  EXPECT_EQ(claudeThinkingText(block(other)), std::nullopt);
  EXPECT_EQ(claudeThinkingText(block("!!")), std::nullopt);
  EXPECT_EQ(claudeThinkingText(JSONValue::parse(R"({"type":"thinking","thinking":"x"})")), std::nullopt);

  const auto line = R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"Done"},{"type":"thinking","thinking":"Because","signature":")" +
                    narration + R"("},{"type":"thinking","thinking":"hidden","signature":")" + other + "\"}]}}";
  const auto entries = ClaudeMessageReader::parseLine(line, 0, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message.text, "Done\nBecause");
  // The session's last assistant text follows the same rule.
  EXPECT_EQ(claudeAssistantText(JSONValue::parse(line)), "Done\nBecause");
  EXPECT_EQ(claudeAssistantText(JSONValue::parse(
                R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hidden","signature":")" + other + "\"}]}}")),
            std::nullopt);
}

TEST(ClaudeTranscriptLineTest, ProtobufWalk) {
  EXPECT_EQ(protobufLengthDelimitedField(1, ""), std::nullopt);
  EXPECT_EQ(protobufLengthDelimitedField(1, field(1, "a") + field(1, "b")), "b");
  // A varint field, then a fixed 64-bit one, then ours.
  EXPECT_EQ(protobufLengthDelimitedField(3, std::string("\x08\x96\x01", 3) + std::string("\x11", 1) + std::string(8, 'x') + field(3, "c")), "c");
  EXPECT_EQ(protobufLengthDelimitedField(1, std::string("\x0a\x05" "ab", 4)), std::nullopt);  // length past the end
  EXPECT_EQ(protobufLengthDelimitedField(1, std::string("\x0b", 1)), std::nullopt);           // group start
  EXPECT_EQ(protobufLengthDelimitedField(9, field(1, "a")), std::nullopt);
}

TEST(ClaudeTranscriptLineTest, ToolSummaries) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"command":"ls\n  -la"})", "$ ls -la"},
      {R"({"file_path":"/w/src/main.c"})", "调用 T：main.c"},
      {R"({"notebook_path":"/w/n.ipynb"})", "调用 T：n.ipynb"},
      {R"({"pattern":"foo  bar"})", "调用 T：foo bar"},
      {R"({"url":"https://x.test/a"})", "调用 T：https://x.test/a"},
      {R"({"command":"   ","description":"d"})", "调用 T：d"},
      {R"({"other":1})", "调用 T"},
  };
  for (const auto& c : cases) {
    const auto input = JSONValue::parse(c.input);
    EXPECT_EQ(claudeToolUseSummary("T", &input), c.expected) << c.input;
  }
  EXPECT_EQ(claudeToolUseSummary("T", nullptr), "调用 T");
}

class ClaudeMessageReaderTest : public ::testing::Test {
 protected:
  fs::path projects() const { return dir.path() / ".claude" / "projects"; }
  ClaudeMessageReader reader() const {
    return ClaudeMessageReader([home = dir.path() / ".claude"] { return ClaudePaths(home); });
  }
  std::string taskId() const { return std::string("claude:") + kSession; }
  mobrel::testing::TempDirectory dir{"claude-reader"};
};

std::string userLine(int n) {
  return R"({"type":"user","uuid":"u)" + std::to_string(n) + R"(","timestamp":"2026-03-01T10:00:00Z","message":{"content":"question )" +
         std::to_string(n) + "\"}}\n";
}
std::string assistantLine(int n, const std::string& padding = "") {
  return R"({"type":"assistant","uuid":"a)" + std::to_string(n) +
         R"(","message":{"content":[{"type":"text","text":"answer see /w/src/f.png )" + padding +
         R"("},{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})" "\n";
}

TEST_F(ClaudeMessageReaderTest, FailuresForThePhone) {
  const auto failure = [&](const std::string& id) {
    try {
      (void)reader().read(id, 10);
      return std::string("no failure");
    } catch (const kit::ConnectorError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(failure(taskId()), "没找到这个会话的记录文件");  // no projects folder
  fs::create_directories(projects() / "p");
  EXPECT_EQ(failure(taskId()), "没找到这个会话的记录文件");
  EXPECT_EQ(failure("claude:../p/x"), "没找到这个会话的记录文件");
  fs::create_directories(projects() / "p" / (std::string(kSession) + ".jsonl"));
  EXPECT_EQ(failure(taskId()), "读不到会话记录文件");
  EXPECT_NE(failure("codex:x"), "no failure");
}

TEST_F(ClaudeMessageReaderTest, FirstListedProjectFolderWins) {
  writeAll(projects() / "a" / (std::string(kSession) + ".jsonl"), userLine(1));
  writeAll(projects() / "b" / (std::string(kSession) + ".jsonl"), userLine(2));
  const auto found = ClaudeMessageReader::findTranscript(projects(), kSession);
  ASSERT_TRUE(found);
  const auto page = reader().read(taskId(), 10);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.id, found->parent_path().filename() == "a" ? "u1" : "u2");
}

TEST_F(ClaudeMessageReaderTest, PageFromTheEndEqualsTheWholeFile) {
  // Large enough that the page comes from a window inside the file: 1200 exchanges, each
  // about 1 KiB, with a line without "uuid" near the end.
  std::string text;
  const std::string padding(900, 'p');
  for (int n = 0; n < 1200; ++n) text += userLine(n) + assistantLine(n, padding);
  text += "\n\n" R"({"type":"user","message":{"content":"no uuid"}})" "\n";
  text += userLine(1200);
  const auto path = projects() / "p" / (std::string(kSession) + ".jsonl");
  writeAll(path, text);

  // What the whole file gives, line by line.
  std::vector<kit::TranscriptEntry> all;
  std::size_t index = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      for (auto& entry : ClaudeMessageReader::parseLine(std::string_view(text).substr(start, end - start), index, false))
        all.push_back(std::move(entry));
      ++index;
    }
    start = end + 1;
  }
  for (int limit : {1, 5, 40}) {
    auto expected = kit::TranscriptWindow::latest(all, limit);
    const auto page = reader().read(taskId(), limit);
    EXPECT_EQ(shape(page.entries), shape(expected.entries)) << limit;
    EXPECT_TRUE(page.hasMore);
  }
  const auto page = reader().read(taskId(), 3);
  ASSERT_EQ(page.entries.size(), 4u);
  EXPECT_EQ(page.entries[2].message.id, "line-" + std::to_string(index - 2));
  EXPECT_EQ(page.entries[2].message.text, "no uuid");
  // Path candidates only for the page's agent messages.
  EXPECT_EQ(page.entries[0].message.role, Message::Role::agent);
  EXPECT_FALSE(page.entries[0].pathCandidates.empty());

  // A short transcript: everything, nothing older.
  writeAll(path, userLine(1) + assistantLine(1));
  const auto small = reader().read(taskId(), 40);
  EXPECT_EQ(small.entries.size(), 3u);
  EXPECT_FALSE(small.hasMore);
}

TEST_F(ClaudeMessageReaderTest, DeleteRemovesOnlyTheCheckedFile) {
  const auto failure = [&](const std::string& id) {
    try {
      ClaudeMessageReader::deleteTranscript(id, projects());
      return std::string();
    } catch (const kit::ConnectorError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(failure("not-a-uuid"), "会话 id 不合法");
  EXPECT_EQ(failure(kSession), "");  // no projects folder: nothing to delete
  writeAll(projects(), "a file");
  EXPECT_EQ(failure(kSession), "会话记录目录不可用，不能删除");
  fs::remove(projects());

  const std::string name = std::string(kSession) + ".jsonl";
  // A transcript that is a link: refused, the link and its target stay.
  const auto outside = dir.path() / "outside" / "precious.txt";
  writeAll(outside, "keep");
  fs::create_directories(projects() / "p");
  fs::create_symlink(outside, projects() / "p" / name);
  EXPECT_EQ(failure(kSession), "会话记录路径不安全，不能删除");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(projects() / "p" / name));
  fs::remove(projects() / "p" / name);

  // A project folder that is a link to a folder elsewhere is not looked into.
  const auto elsewhere = dir.path() / "elsewhere";
  writeAll(elsewhere / name, "theirs");
  fs::create_directory_symlink(elsewhere, projects() / "linked");
  EXPECT_EQ(failure(kSession), "");
  EXPECT_TRUE(fs::exists(elsewhere / name));

  // The real one goes.
  writeAll(projects() / "q" / name, userLine(1));
  EXPECT_EQ(failure(kSession), "");
  EXPECT_FALSE(fs::exists(projects() / "q" / name));
  EXPECT_TRUE(fs::exists(elsewhere / name));
}

TEST_F(ClaudeMessageReaderTest, ToolResultsAnsweredAtTheComputer) {
  const auto path = projects() / "p" / (std::string(kSession) + ".jsonl");
  writeAll(path, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_a","name":"Bash","input":{}}]}})" "\n"
                 R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_b","content":"ok"}]}})" "\n");
  EXPECT_FALSE(ClaudeSessionHistory::hasToolResult("", path, projects()));
  EXPECT_FALSE(ClaudeSessionHistory::hasToolResult("toolu_a", path, projects()));  // only asked for
  EXPECT_TRUE(ClaudeSessionHistory::hasToolResult("toolu_b", path, projects()));
  EXPECT_FALSE(ClaudeSessionHistory::hasToolResult("toolu_b", dir.path() / "elsewhere.jsonl", projects()));
  // A result older than the last 256 KiB does not count.
  std::string text = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_c","content":"ok"}]}})" "\n";
  while (text.size() < 300 * 1024) text += R"({"type":"summary","summary":"padding padding padding padding"})" "\n";
  writeAll(path, text);
  EXPECT_FALSE(ClaudeSessionHistory::hasToolResult("toolu_c", path, projects()));
}

}  // namespace
}  // namespace mobrel::connectors::claude
