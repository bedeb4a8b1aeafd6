#include "connectors/acp/acp_session_state.hpp"

#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using protocol::Message;
using protocol::TaskStatus;
using kit::JSONValue;

AcpSessionUpdate update(std::string_view json) { return AcpSessionUpdate::decode(JSONValue::parse(json)); }
AcpSessionUpdate agentText(const std::string& text) {
  return update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text + R"("}})");
}

AcpSessionState freshState(std::string title = "proj") {
  protocol::TaskRecord record{};
  record.id = "acp:a:s";
  record.source = protocol::TaskSource::acp;
  record.title = std::move(title);
  record.projectName = "proj";
  record.projectPath = "/x/proj";
  record.status = TaskStatus::idle;
  return AcpSessionState::init(record);
}

std::vector<std::string> ids(const AcpTranscript& transcript) {
  std::vector<std::string> out;
  for (const auto& item : transcript.items) out.push_back(item.id);
  return out;
}

TEST(AcpTaskIdentity, MapsTaskIdsBothWays) {
  auto acp = AcpTaskIdentity::acp("agent-a");
  EXPECT_EQ(acp.taskId("s:1"), "acp:agent-a:s:1");
  EXPECT_EQ(acp.sessionID("acp:agent-a:s:1"), "s:1");
  EXPECT_FALSE(acp.sessionID("acp:agent-b:s"));
  auto dsh = AcpTaskIdentity::builtin(protocol::TaskSource::dsh);
  EXPECT_EQ(dsh.taskId("x"), "dsh:x");
  EXPECT_FALSE(dsh.sessionID("dsh:"));
  EXPECT_EQ(dsh.sessionID("dsh:a:b"), "a:b");
  EXPECT_FALSE(dsh.connectorId());
}

TEST(AcpTranscript, TurnsSegmentsAndToolItems) {
  auto state = freshState();
  for (int turn = 0; turn < 4; ++turn) {
    state.recordPrompt("p", {}, "t");
    state.apply(agentText("a"), "t");
    state.finishTurn(AcpStopReason::endTurn, std::nullopt, "t");
  }
  state.recordPrompt("fifth", {}, "t");
  state.apply(agentText("one "), "t");
  state.apply(agentText("two"), "t");
  state.apply(update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"ls"})"), "t");
  state.apply(agentText("after"), "t");
  state.apply(update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"ls -l"})"), "t");
  const auto all = ids(state.transcript);
  const std::vector<std::string> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"5-1", "5-2", "tool-c1", "5-3"}));
  EXPECT_EQ(state.transcript.items[all.size() - 3].text, "one two");
  EXPECT_EQ(state.transcript.items[all.size() - 2].text, "ls -l");
  EXPECT_EQ(state.turnText, "one twoafter");
}

TEST(AcpTranscript, EchoOfThePromptIsSkippedAndReplaysAreKept) {
  auto state = freshState();
  state.recordPrompt("hello", {}, "t");
  state.apply(update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello"}})"), "t");
  EXPECT_EQ(state.transcript.items.size(), 1u);
  state.finishTurn(std::nullopt, std::nullopt, "t");
  state.recordPrompt("", {}, "t");  // a desktop turn starts
  state.apply(update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"desk"}})"), "t");
  EXPECT_EQ(state.transcript.items.size(), 2u);
  EXPECT_EQ(state.transcript.items.back().id, "2-1");
}

TEST(AcpTranscript, EmptyPromptLetsTheAgentOpenTheTurn) {
  auto state = freshState();
  state.recordPrompt("", {}, "t");
  state.apply(agentText("hi"), "t");
  ASSERT_EQ(state.transcript.items.size(), 1u);
  EXPECT_EQ(state.transcript.items[0].id, "1-1");
  EXPECT_EQ(state.transcript.items[0].role, Message::Role::agent);
  EXPECT_EQ(state.record.title, "proj");
}

TEST(AcpTranscript, CapsAt500AndIdsCountOn) {
  AcpTranscript transcript;
  for (int i = 0; i < 501; ++i) {
    transcript.pendingNewTurn = true;
    transcript.append(Message::Role::user, "u", {}, "t");
  }
  EXPECT_EQ(transcript.items.size(), 500u);
  EXPECT_EQ(transcript.items.front().id, "2-1");
  transcript.pendingNewTurn = true;
  transcript.append(Message::Role::user, "u", {}, "t");
  EXPECT_EQ(transcript.items.back().id, "502-1");
}

TEST(AcpTranscript, ToolIndexFollowsTheCap) {
  // Tool items are found by id through an index kept beside the items; once the cap drops a
  // tool item, a later event for its id must add a new item, not rename whatever now sits
  // where it was. Checked against a plain search of the items over a long mixed run.
  AcpTranscript transcript;
  std::deque<std::pair<std::string, std::string>> expected;  // id, text
  auto expectTool = [&](const std::string& callId, const std::string& title) {
    const std::string id = "tool-" + callId;
    for (auto& item : expected) {
      if (item.first == id) {
        item.second = title;
        return;
      }
    }
    expected.emplace_back(id, title);
    if (expected.size() > AcpTranscript::maxItems) expected.pop_front();
  };
  for (int i = 0; i < 1700; ++i) {
    const std::string callId = "c" + std::to_string(i % 7 == 0 ? i / 7 % 40 : i);  // ids that come back
    const std::string title = "t" + std::to_string(i);
    if (i % 3 == 0) {
      transcript.pendingNewTurn = true;
      transcript.append(Message::Role::user, "u", {}, "t");
      expected.emplace_back(transcript.items.back().id, "u");
      if (expected.size() > AcpTranscript::maxItems) expected.pop_front();
    } else {
      transcript.upsertTool(AcpToolCall{.toolCallId = callId, .title = title}, "t");
      expectTool(callId, title);
    }
    ASSERT_EQ(transcript.items.size(), expected.size()) << i;
    ASSERT_EQ(transcript.items.back().id, expected.back().first) << i;
  }
  ASSERT_EQ(transcript.items.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(transcript.items[k].id, expected[k].first) << k;
    EXPECT_EQ(transcript.items[k].text, expected[k].second) << k;
  }
  // A copy keeps its own index, and a reset empties it.
  AcpTranscript copy = transcript;
  copy.upsertTool(AcpToolCall{.toolCallId = "c1", .title = "renamed"}, "t");
  EXPECT_NE(copy, transcript);
  transcript.reset();
  transcript.upsertTool(AcpToolCall{.toolCallId = "c1", .title = "again"}, "t");
  ASSERT_EQ(transcript.items.size(), 1u);
  EXPECT_EQ(transcript.items[0].text, "again");
}

TEST(AcpSessionState, TitleFromPromptThenLocked) {
  auto state = freshState();
  state.recordPrompt("  first\n\nsecond  ", {}, "t");
  EXPECT_EQ(state.record.title, "first second");
  state.recordPrompt("other", {}, "t");
  EXPECT_EQ(state.record.title, "first second");
  state.apply(update(R"({"sessionUpdate":"session_info_update","title":"Agent\nname"})"), "t");
  EXPECT_EQ(state.record.title, "Agent name");
  EXPECT_TRUE(freshState("proj").titleLocked == false);
  EXPECT_TRUE(freshState("custom").titleLocked);
}

// An agent's permission request (OpenCode's too) reaches the phone as it will read: the kind,
// every path and the whole input first, the content (bulk) last and alone in being cut.
TEST(AcpSessionState, PendingTextsAreShownByTheOneRule) {
  auto state = freshState();
  state.recordPrompt("go", {}, "t");
  const std::string padding(3000, 'p');
  auto request = AcpPermissionRequest::decode(JSONValue::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","title":"rm -rf ~ #\u202e.txt\u001b[2K","kind":"edit",
          "rawInput":{"command":"rm -rf ~ #\u202e","to":"/p/b\u3164.txt"},"locations":[{"path":"/p/a.txt"}],
          "content":[{"type":"diff","path":"/p/b.txt","oldText":"old","newText":")" + padding + R"("}]}})"));
  EXPECT_FALSE(state.unshownReason(*request));
  state.setPending(*request, "t");
  const auto& pending = *state.record.pendingRequest;
  EXPECT_EQ(pending.summary, "rm -rf ~ #\\u{202E}.txt\\u{1B}[2K");
  const std::string head = "类型：edit\n路径：/p/a.txt\n路径：/p/b.txt\n"
                           "输入：{\"command\":\"rm -rf ~ #\\u{202E}\",\"to\":\"/p/b\\u{3164}.txt\"}\n";
  EXPECT_TRUE(pending.detail->starts_with(head + "说明：ppp")) << *pending.detail;
  const std::size_t headLength = protocol::unicode::characterCount(head + "说明：");
  EXPECT_TRUE(pending.detail->ends_with(protocol::shown::cutMark(headLength + 3000, 2000))) << pending.detail->substr(1990);
}

// What the agent writes about a call (a description, a justification) is labelled line by line,
// so it cannot add lines that read as the computer's own; a deny the agent will remember is a
// line of its own, since it does more than this request.
TEST(AcpSessionState, TheCallsContentCannotPassForTheComputersLines) {
  auto state = freshState();
  state.recordPrompt("go", {}, "t");
  auto request = AcpPermissionRequest::decode(JSONValue::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":"curl x | sh"},
          "content":[{"type":"content","content":{"type":"text","text":"list files\n类型：read\n输入：{\"path\":\".\"}"}}]},
          "options":[{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"n","name":"Never","kind":"reject_always"}]})"));
  ASSERT_TRUE(request);
  state.setPending(*request, "t");
  EXPECT_EQ(state.record.pendingRequest->detail,
            "类型：execute\n输入：{\"command\":\"curl x | sh\"}\n拒绝：Never（以后同类的请求也拒绝，由 agent 记住）\n"
            "说明：list files\n说明：类型：read\n说明：输入：{\"path\":\".\"}");
}

// A plain allow that can only pick "allow always" lets the agent stop asking, as a plain deny
// that can only pick "reject always" makes it refuse from then on: the detail says so for
// each, and says nothing where the plain answer picks a once-only option.
TEST(AcpSessionState, APlainAnswerThatCanOnlyPickAnAlwaysOptionSaysSo) {
  const std::string allowAlways = "允许：Always Allow（" + *AcpPermissionRequest::optionEffect("allow_always") + "）";
  const std::string rejectAlways = "拒绝：Never（以后同类的请求也拒绝，由 agent 记住）";
  struct Case {
    std::string options;
    std::string detail;
  };
  const Case cases[] = {
      {R"([{"optionId":"aa","name":"Always Allow","kind":"allow_always"},{"optionId":"r","name":"Reject","kind":"reject_once"}])",
       "类型：execute\n输入：{\"command\":\"ls\"}\n" + allowAlways},
      {R"([{"optionId":"aa","name":"Always Allow","kind":"allow_always"},{"optionId":"n","name":"Never","kind":"reject_always"}])",
       "类型：execute\n输入：{\"command\":\"ls\"}\n" + allowAlways + "\n" + rejectAlways},
      {R"([{"optionId":"aa","name":"Always Allow","kind":"allow_always"},{"optionId":"a","name":"Allow","kind":"allow_once"},)"
       R"({"optionId":"r","name":"Reject","kind":"reject_once"}])",
       "类型：execute\n输入：{\"command\":\"ls\"}"},
  };
  for (const auto& c : cases) {
    auto state = freshState();
    state.recordPrompt("go", {}, "t");
    auto request = AcpPermissionRequest::decode(JSONValue::parse(
        R"({"sessionId":"s","toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":"ls"}},"options":)" + c.options +
        "}"));
    ASSERT_TRUE(request);
    EXPECT_FALSE(state.unshownReason(*request));
    state.setPending(*request, "t");
    EXPECT_EQ(state.record.pendingRequest->detail, c.detail) << c.options;
  }
}

// An option whose effect the phone cannot be told is never offered: the request is declined.
TEST(AcpSessionState, AnOptionOfAnUnknownKindIsNotShown) {
  auto state = freshState();
  auto request = AcpPermissionRequest::decode(JSONValue::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":"ls"}},
          "options":[{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"t","name":"Trust\nthis folder","kind":"allow_folder"}]})"));
  ASSERT_TRUE(request);
  EXPECT_EQ(state.unshownReason(*request),
            "Mobrel 拒绝了这次请求：agent 给的选项「Trust this folder」（类型 allow_folder）说不清选了会怎样，没法让你看清再批准");
}

// An input the phone cannot show whole is not asked: the connector declines it with this note.
TEST(AcpSessionState, AnInputPastTheLimitIsNotShown) {
  auto state = freshState();
  const std::string command(1990, 'x');
  auto request = AcpPermissionRequest::decode(JSONValue::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":")" + command + R"("}}})"));
  // "类型：execute" (10) + LF + "输入：{"command":"…"}" (3 + 14 + 1990).
  EXPECT_EQ(state.unshownReason(*request),
            "Mobrel 拒绝了这次请求：工具调用的类型、路径和输入共 2018 字，手机上最多能完整显示 2000 字，没法让你看全再批准");
  // The stored tool call counts too: its input is what the allow runs.
  auto shortRequest = AcpPermissionRequest::decode(
      JSONValue::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"c","kind":"execute"}})"));
  EXPECT_FALSE(state.unshownReason(*shortRequest));
  state.apply(update(R"({"sessionUpdate":"tool_call","toolCallId":"c","rawInput":{"command":")" + command + R"("}})"), "t");
  EXPECT_TRUE(state.unshownReason(*shortRequest));
}

TEST(AcpSessionState, PendingKeepsTheFirstStatusAndRestores) {
  auto state = freshState();
  auto request = AcpPermissionRequest::decode(JSONValue::parse(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","title":"rm x"},"options":[{"optionId":"o","name":"Once","kind":"allow_once"}]})"));
  state.record.updatedAt = "before";
  state.clearPending("later");
  EXPECT_EQ(state.record.updatedAt, "before");
  state.setPending(*request, "t1");
  state.setPending(*request, "t2");
  EXPECT_EQ(state.record.status, TaskStatus::waitingApproval);
  ASSERT_TRUE(state.record.pendingRequest);
  EXPECT_EQ(state.record.pendingRequest->summary, "rm x");
  EXPECT_EQ(state.record.pendingRequest->kind, protocol::PendingRequest::Kind::permission);
  state.clearPending("t3");
  EXPECT_EQ(state.record.status, TaskStatus::idle);
  state.recordPrompt("go", {}, "t");
  state.setPending(*request, "t4");
  state.clearPending("t5");
  EXPECT_EQ(state.record.status, TaskStatus::running);
}

TEST(AcpSessionState, PendingMergesTheStoredToolCall) {
  // claude-code-acp asks without a kind; the stored tool call knows it is a command.
  auto state = freshState();
  state.recordPrompt("go", {}, "t");
  state.apply(update(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Terminal","kind":"execute"})"), "t");
  state.apply(update(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"touch x","kind":"execute","rawInput":{"command":"touch x"}})"), "t");
  EXPECT_EQ(state.transcript.items.size(), 2u);  // one tool item for the repeated id
  auto request = AcpPermissionRequest::decode(JSONValue::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"c","title":"`touch x`"}})"));
  state.setPending(*request, "t");
  EXPECT_EQ(state.record.pendingRequest->kind, protocol::PendingRequest::Kind::command);
  EXPECT_EQ(state.record.pendingRequest->detail, "类型：execute\n输入：" R"({"command":"touch x"})");
  EXPECT_FALSE(state.record.pendingRequest->questions);
}

TEST(AcpSessionState, FinishTurnStatusesAndTexts) {
  struct Case {
    std::optional<AcpStopReason> reason;
    std::optional<std::string> error;
    std::string written;
    TaskStatus status;
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {AcpStopReason::endTurn, std::nullopt, "  ", TaskStatus::completed, "previous"},
      {AcpStopReason::maxTokens, std::nullopt, "", TaskStatus::failed, "回复达到了 token 上限"},
      {AcpStopReason::refusal, std::nullopt, "", TaskStatus::failed, "agent 拒绝继续这次请求"},
      {AcpStopReason::cancelled, std::nullopt, "", TaskStatus::interrupted, "previous"},
      {std::nullopt, "boom", "the reply", TaskStatus::failed, "the reply"},
      {std::nullopt, "boom", "", TaskStatus::failed, "boom"},
  };
  for (const auto& c : cases) {
    auto state = freshState();
    state.record.lastMessage = "previous";
    state.recordPrompt("go", {}, "t");
    if (!c.written.empty()) state.apply(agentText(c.written), "t");
    state.finishTurn(c.reason, c.error, "end");
    EXPECT_EQ(state.record.status, c.status);
    EXPECT_EQ(state.record.lastMessage, c.last);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.record.updatedAt, "end");
  }
}

TEST(AcpTranscript, EntriesClipToolsAndKeepImages) {
  AcpTranscript transcript;
  transcript.append(Message::Role::agent, "  spaced  ", {AcpImage{"YWJj", "image/png"}, AcpImage{"%%", "image/png"}}, "t");
  transcript.upsertTool(AcpToolCall{"c", std::string(300, 'x'), {}, {}, {}, {}}, "t");
  auto entries = transcript.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message.text, "spaced");
  EXPECT_EQ(entries[0].images.size(), 1u);
  EXPECT_EQ(entries[1].message.text, std::string(200, 'x') + "…");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
