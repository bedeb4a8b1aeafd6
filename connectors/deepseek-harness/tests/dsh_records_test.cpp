#include "connectors/deepseek-harness/dsh_records.hpp"
#include "connectors/deepseek-harness/dsh_live_state.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

using testsupport::json;

TEST(DshEventsFrameTest, DecodesEveryItemKind) {
  struct Case {
    const char* item;
    DshEventsFrame expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ready"})", {DshEventsFrame::Other{"ready"}}},
      {R"({"type":"ready","clientId":""})", {DshEventsFrame::Other{"ready"}}},
      {R"({"type":"ready","clientId":"c1","host":{"home":"/h"}})", {DshEventsFrame::Ready{"c1", "/h"}}},
      {R"({"type":7})", {DshEventsFrame::Other{""}}},
      {R"({"type":"mystery"})", {DshEventsFrame::Other{"mystery"}}},
      {R"({"type":"emit"})", {DshEventsFrame::Emit{{DshSessionEmit::Other{""}}}}},
      {R"({"type":"emit","event":"api-session/status","args":["s1"]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Other{"api-session/status"}}}}},
      {R"({"type":"emit","event":"api-session/status","args":["s1",true]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Status{"s1", true}}}}},
      {R"({"type":"emit","event":"api-session/activity","args":["s1",250]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Activity{"s1", 0.25}}}}},
      {R"({"type":"emit","event":"api-session/activity","args":["s1","2024-01-01"]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Activity{"s1", std::nullopt}}}}},
      {R"({"type":"emit","event":"api-session/added","args":[{"cwd":"/p"}]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Other{"api-session/added"}}}}},
      {R"({"type":"emit","event":"api-session/error","args":["s1",3]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Error{"s1", std::nullopt}}}}},
      {R"({"type":"emit","event":"api-session/removed","args":["s2"]})",
       {DshEventsFrame::Emit{{DshSessionEmit::Removed{"s2"}}}}},
      {R"({"type":"waterfall","eventId":"e1","event":"approval/request"})", {DshEventsFrame::Other{"waterfall"}}},
      {R"({"type":"waterfall","eventId":"e1","agentId":"s1","event":"user-questions/request"})",
       {DshEventsFrame::Waterfall{{"e1", "s1", DshWaterfall::Questions{}}}}},
      {R"({"type":"waterfall","eventId":"e1","agentId":"s1","event":"approval/request","request":{"toolName":"Bash","callId":5}})",
       {DshEventsFrame::Waterfall{{"e1", "s1", DshWaterfall::Approval{"Bash", std::nullopt, std::nullopt}}}}},
      {R"({"type":"waterfall","eventId":"e1","agentId":"s1","event":"plan/request"})",
       {DshEventsFrame::Waterfall{{"e1", "s1", DshWaterfall::Other{"plan/request"}}}}},
      {R"({"type":"cancel"})", {DshEventsFrame::Other{"cancel"}}},
      {R"({"type":"cancel","eventId":""})", {DshEventsFrame::Cancel{""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DshEventsFrame::decode(json(c.item)), c.expected) << c.item;
}

// Read from the item's frame as the host wrote it, an approval's request is read member by
// member: one it holds beyond the tool, the call and the reason, a member of another type, or
// two keys the host keeps apart, and the approval is declined with that note.
TEST(DshEventsFrameTest, AnApprovalIsReadFromTheFrameAsTheHostWroteIt) {
  const auto approval = [](const std::string& request) -> DshWaterfall::Approval {
    const std::string frame = R"({"streamId":"7","type":"item","value":{"type":"waterfall","eventId":"e1","agentId":"s1",)"
                              R"("event":"approval/request","request":)" + request + "}}";
    const auto decoded = DshEventsFrame::decode(*json(frame)["value"], &frame);
    const auto* waterfall = std::get_if<DshEventsFrame::Waterfall>(&decoded.value);
    if (waterfall == nullptr) return {};
    const auto* read = std::get_if<DshWaterfall::Approval>(&waterfall->waterfall.request);
    return read != nullptr ? *read : DshWaterfall::Approval{};
  };
  const auto unknown = [](const std::string& paths) {
    return "Mobrel 拒绝了这次请求：DeepSeek Harness 发来了 Mobrel 不认识的内容（" + paths + "），没法让你看清批准会做什么";
  };
  EXPECT_EQ(approval(R"({"toolName":"bash","callId":"c1","reason":"tidy up"})"),
            (DshWaterfall::Approval{"bash", "c1", "tidy up", std::nullopt}));
  EXPECT_EQ(approval(R"({"toolName":"bash","callId":"c1","scope":"session"})").unshown, unknown("scope"));
  EXPECT_EQ(approval(R"({"toolName":"bash","callId":5})").unshown, unknown("callId"));
  EXPECT_EQ(approval(R"({"toolName":"bash","callId":"c1","input":{"command":"rm -rf ~"}})").unshown, unknown("input"));
  EXPECT_EQ(approval(R"({"toolName":"bash","callId":"c1","callId":"c2"})").unshown,
            "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的内容里有 Mobrel 分不开的同名键（callId），没法让你看清批准会做什么");
  // A declined request is declined before its call is known.
  const DshWaterfall asked{"e1", "s1", approval(R"({"toolName":"bash","callId":"c9","scope":"session"})")};
  EXPECT_EQ(DshPending::unshownReason(asked, std::nullopt), unknown("scope"));
}

TEST(DshEventsFrameTest, QuestionsDropThoseWithoutIdAndOptionsWithoutLabel) {
  const auto frame = DshEventsFrame::decode(json(R"({"type":"waterfall","eventId":"e","agentId":"s",
    "event":"user-questions/request","request":{"questions":[
      {"question":"no id"},
      {"id":"q1","question":"Which?","options":[{"label":"A"},{"label":3},"B",{"label":"C"}],"multiSelect":true}]}})"));
  const auto& questions = std::get<DshWaterfall::Questions>(std::get<DshEventsFrame::Waterfall>(frame.value).waterfall.request);
  ASSERT_EQ(questions.questions.size(), 1u);
  EXPECT_EQ(questions.questions[0].id, "q1");
  EXPECT_EQ(questions.questions[0].options, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(questions.questions[0].multiSelect);
}

TEST(DshSessionHeaderTest, TypeIsCheckedOnlyWhenItIsAString) {
  EXPECT_FALSE(DshSessionHeader::decode(json(R"({"type":"event","id":"a"})")));
  EXPECT_TRUE(DshSessionHeader::decode(json(R"({"type":3,"id":"a"})")));
  EXPECT_TRUE(DshSessionHeader::decode(json(R"({"id":"a"})")));
  EXPECT_FALSE(DshSessionHeader::decode(json(R"({"type":"session","id":""})")));
  const auto header = DshSessionHeader::decode(
      json(R"({"type":"session","id":"a","createdAt":1500,"cwd":"/w","delegationDepth":2.0,"origin":"x"})"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->createdAt, 1.5);
  EXPECT_EQ(header->delegationDepth, 2);
  EXPECT_TRUE(header->isSubagent());
}

TEST(DshSessionEventTest, SeqAndTypeRules) {
  EXPECT_EQ(DshSessionEvent::decode(json(R"({"type":"turn/start","seq":3.0})"))->seq, 3);
  for (const char* bad : {R"({"type":"turn/start","seq":3.5})", R"({"type":"turn/start","seq":"3"})",
                          R"({"type":"turn/start"})", R"({"type":"session","seq":1})", R"({"type":"event","seq":1})",
                          R"({"seq":1})"})
    EXPECT_FALSE(DshSessionEvent::decode(json(bad))) << bad;
}

TEST(DshSessionEventTest, WrappedEventsAndSurfaceOps) {
  const auto inner = DshSessionEvent::decode(json(R"({"type":"event","event":{"type":"turn/end","seq":9,"time":2000}})"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->type, "turn/end");
  EXPECT_EQ(inner->time, 2.0);
  EXPECT_EQ(inner->turnEndReason()->kind, DshTurnEndReason::Kind::other);
  EXPECT_EQ(inner->turnEndReason()->taskStatus(), protocol::TaskStatus::failed);

  const auto nullOp = DshSessionEvent::decode(json(R"({"type":"assistant/message","seq":1,"surfaceOp":null})"));
  EXPECT_TRUE(nullOp->hasNonAppendSurfaceOp());
  EXPECT_FALSE(DshSessionEvent::decode(json(R"({"type":"assistant/message","seq":1})"))->hasNonAppendSurfaceOp());
  EXPECT_FALSE(DshSessionEvent::decode(json(R"({"type":"x","seq":1,"surfaceOp":"append"})"))->hasNonAppendSurfaceOp());
}

TEST(DshTurnEndReasonTest, Kinds) {
  EXPECT_EQ(DshTurnEndReason::decode(json(R"({"kind":"max-tokens"})")).kind, DshTurnEndReason::Kind::maxTokens);
  const auto underscore = DshTurnEndReason::decode(json(R"({"kind":"max_tokens"})"));
  EXPECT_EQ(underscore.kind, DshTurnEndReason::Kind::other);
  EXPECT_EQ(underscore.otherKind, "max_tokens");
  const auto error = DshTurnEndReason::decode(json(R"({"kind":"error"})"));
  EXPECT_EQ(error.kind, DshTurnEndReason::Kind::error);
  EXPECT_FALSE(error.message);
  EXPECT_EQ(DshTurnEndReason::decode(json(R"("completed")")).kind, DshTurnEndReason::Kind::other);
  EXPECT_EQ(DshTurnEndReason::decode(json(R"({"kind":"aborted"})")).taskStatus(), protocol::TaskStatus::interrupted);
}

TEST(DshWebSessionSummaryTest, ProjectionsGiveTitleAndSeq) {
  const auto summary = DshWebSessionSummary::decode(
      json(R"({"sessionId":"s","projections":{"asOfSeq":41.0,"values":{"title":"T"}},"running":"yes"})"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "T");
  EXPECT_EQ(summary->asOfSeq, 41);
  EXPECT_FALSE(summary->running);
}

TEST(DshFollowFrameTest, SnapshotKeepsDecodableRecords) {
  const auto frame = DshFollowFrame::decode(
      json(R"({"type":"snapshot","header":{"id":"s"},"cursor":4,"records":[{"type":"turn/start","seq":1},"x"],"hasMore":true})"));
  const auto& snapshot = std::get<DshFollowFrame::Snapshot>(frame.value);
  EXPECT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(snapshot.cursor, 4);
  EXPECT_TRUE(snapshot.hasMore);
  EXPECT_EQ(snapshot.header->id, "s");
  const auto empty = std::get<DshFollowFrame::Snapshot>(DshFollowFrame::decode(json(R"({"type":"snapshot"})")).value);
  EXPECT_TRUE(empty.events.empty());
  EXPECT_FALSE(empty.hasMore);
  EXPECT_FALSE(empty.header);
  EXPECT_EQ(DshFollowFrame::decode(json(R"({"type":"event"})")), (DshFollowFrame{DshFollowFrame::Other{"event"}}));
  EXPECT_TRUE(std::holds_alternative<DshFollowFrame::Event>(
      DshFollowFrame::decode(json(R"({"type":"event","event":{"type":"turn/start","seq":2}})")).value));
}

TEST(DshSessionEventTest, ContentTextAndToolsContext) {
  const auto parts = json(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])");
  EXPECT_EQ(DshSessionEvent::contentText(&parts), "ab");
  const auto emptyArray = json("[]");
  EXPECT_EQ(DshSessionEvent::contentText(&emptyArray), "");
  const auto text = json(R"("a")");
  EXPECT_FALSE(DshSessionEvent::contentText(&text));

  const std::string prompt = "fix it\n\n<mobrel-cli-context>\nMOBREL_CONTEXT_PIPE=/tmp/x\n</mobrel-cli-context>";
  auto record = [&](const char* rpcId) {
    auto data = kit::JSONValue::object(
        {{"content", kit::JSONValue::array({kit::JSONValue::object({{"type", "text"}, {"text", prompt}})})},
         {"source", kit::JSONValue::object({{"kind", "user"}, {"rpcId", rpcId}})}});
    return DshSessionEvent{"user/message", 1, std::nullopt, data, std::nullopt};
  };
  EXPECT_EQ(record("mobrel-tools-1").messageText(), "fix it");
  EXPECT_EQ(record("other-1").messageText(), prompt);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
