#include "connectors/codex/desktop_bridge_router.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using D = CodexBridgeRouter::Delivery;
using F = CodexBridgeRouter::Failure;

JSONValue j(std::string_view text) { return JSONValue::parse(text); }

std::vector<D> ok(CodexBridgeRouter::AgentResult result) {
  if (auto* failure = std::get_if<F>(&result)) ADD_FAILURE() << "refused: " << toRawValue(*failure);
  auto* deliveries = std::get_if<std::vector<D>>(&result);
  return deliveries ? *deliveries : std::vector<D>{};
}

F refused(CodexBridgeRouter::AgentResult result) {
  auto* failure = std::get_if<F>(&result);
  EXPECT_NE(failure, nullptr);
  return failure ? *failure : F::notReady;
}

// A router past the desktop's handshake, with an agent session "s1".
struct ReadyRouter : ::testing::Test {
  CodexBridgeRouter router;
  void SetUp() override {
    auto up = router.fromDesktop(j(R"({"id":1,"method":"initialize","params":{}})"));
    ASSERT_EQ(up, std::vector<D>{D::upstream(j(R"({"id":"mobrel-1","method":"initialize","params":{}})"))});
    auto back = router.fromUpstream(j(R"({"id":"mobrel-1","result":{"userAgent":"x"}})"));
    ASSERT_EQ(back, std::vector<D>{D::desktop(j(R"({"id":1,"result":{"userAgent":"x"}})"))});
    router.connectAgent("s1");
  }
  void serverRequest(std::string_view text) { router.fromUpstream(j(text)); }
};

TEST(CodexBridgeRouter, RenumbersRequestsOfBothSidesAndRestoresTheirIds) {
  CodexBridgeRouter router;
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"thread/start"})"), "s")), F::notReady);
  router.fromDesktop(j(R"({"id":7,"method":"initialize"})"));
  EXPECT_FALSE(router.initializeResult());
  router.fromUpstream(j(R"({"id":"mobrel-1","error":{"code":1,"message":"no"}})"));
  EXPECT_FALSE(router.initializeResult()) << "an error answer fills no cache";
  router.fromDesktop(j(R"({"id":8,"method":"initialize"})"));
  router.fromUpstream(j(R"({"id":"mobrel-2","result":{"v":2}})"));
  ASSERT_TRUE(router.initializeResult());
  EXPECT_EQ(*router.initializeResult(), j(R"({"v":2})"));

  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"thread/start"})"), "s")), F::staleSession);
  router.connectAgent("s");
  EXPECT_EQ(ok(router.fromAgent(j(R"({"id":"a","method":"thread/start"})"), "s")),
            std::vector<D>{D::upstream(j(R"({"id":"mobrel-3","method":"thread/start"})"))});
  EXPECT_EQ(ok(router.fromAgent(j(R"({"id":1,"method":"turn/start"})"), "s")),
            std::vector<D>{D::upstream(j(R"({"id":"mobrel-4","method":"turn/start"})"))});
  EXPECT_EQ(router.fromUpstream(j(R"({"id":"mobrel-4","result":{}})")),
            std::vector<D>{D::agent("s", j(R"({"id":1,"result":{}})"))});
  EXPECT_EQ(router.fromUpstream(j(R"({"id":"mobrel-3","result":{}})")),
            std::vector<D>{D::agent("s", j(R"({"id":"a","result":{}})"))});
  EXPECT_TRUE(router.fromUpstream(j(R"({"id":"mobrel-3","result":{}})")).empty()) << "answered twice";
  EXPECT_TRUE(router.fromUpstream(j(R"({"id":"mobrel-99","result":{}})")).empty());
}

TEST_F(ReadyRouter, RefusesWhatTheAgentMayNotSend) {
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"model/list"})"), "s1")), F::forbiddenMethod);
  EXPECT_EQ(refused(router.fromAgent(j(R"({"method":"turn/start"})"), "s1")), F::forbiddenMethod);
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"initialize"})"), "s1")), F::forbiddenMethod);
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"turn/start"})"), "s0")), F::staleSession);
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":123,"result":{}})"), "s1")), F::unknownApproval);
  EXPECT_EQ(router.outboundCount(), 0u);
}

TEST_F(ReadyRouter, LimitsOutstandingRequests) {
  for (int i = 0; i < 1024; ++i) router.fromDesktop(JSONValue::object({{"id", i}, {"method", "thread/list"}}));
  EXPECT_EQ(router.fromDesktop(j(R"({"id":"x","method":"thread/list"})")),
            std::vector<D>{D::desktop(j(
                R"({"id":"x","error":{"code":-32000,"message":"Codex bridge request limit exceeded"}})"))});
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":1,"method":"turn/start"})"), "s1")), F::tooManyRequests);
  EXPECT_EQ(router.fromDesktop(j(R"({"method":"initialized"})")), std::vector<D>{D::upstream(j(R"({"method":"initialized"})"))})
      << "notifications are not limited";
}

TEST_F(ReadyRouter, ApprovalsReachBothSidesAndEitherSideAnswers) {
  const auto approval = j(R"({"id":5,"method":"item/fileChange/requestApproval","params":{"threadId":"t","turnId":"u"}})");
  EXPECT_EQ(router.fromUpstream(approval), (std::vector<D>{D::desktop(approval), D::agent("s1", approval)}));
  EXPECT_EQ(ok(router.fromAgent(j(R"({"id":5,"result":{"decision":"accept"}})"), "s1")),
            (std::vector<D>{D::upstream(j(R"({"id":5,"result":{"decision":"accept"}})")),
                            D::desktop(j(R"({"method":"serverRequest/resolved","params":{"requestId":5,"threadId":"t"}})"))}));
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":5,"result":{}})"), "s1")), F::unknownApproval);
  EXPECT_TRUE(router.fromDesktop(j(R"({"id":5,"result":{}})")).empty()) << "already answered";

  const auto question = j(R"({"id":"q","method":"item/tool/requestUserInput","params":{}})");
  router.fromUpstream(question);
  EXPECT_EQ(router.fromDesktop(j(R"({"id":"q","result":{"answers":{}}})")),
            (std::vector<D>{D::upstream(j(R"({"id":"q","result":{"answers":{}}})")),
                            D::agent("s1", j(R"({"method":"serverRequest/resolved","params":{"requestId":"q","threadId":""}})"))}));

  const auto other = j(R"({"id":9,"method":"account/chatgptAuthTokens/refresh","params":{}})");
  EXPECT_EQ(router.fromUpstream(other), std::vector<D>{D::desktop(other)});
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":9,"result":{}})"), "s1")), F::unknownApproval);
  EXPECT_EQ(router.pendingServerRequestCount(), 1u);
}

TEST_F(ReadyRouter, IdsAndNumbersPassUnchanged) {
  // 2^63 and 2^64-1 are above the signed range; the same id must come back.
  const auto big = j(R"({"id":18446744073709551615,"method":"item/tool/requestUserInput","params":{"n":9223372036854775808}})");
  auto deliveries = router.fromUpstream(big);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].message.jsonText(), big.jsonText());
  EXPECT_NE(deliveries[0].message.jsonText().find("18446744073709551615"), std::string::npos);
  EXPECT_NE(deliveries[0].message.jsonText().find("9223372036854775808"), std::string::npos);
  auto answer = ok(router.fromAgent(j(R"({"id":18446744073709551615,"result":{}})"), "s1"));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].message.jsonText(), R"({"id":18446744073709551615,"result":{}})");
  EXPECT_EQ(answer[1].message.jsonText(),
            R"({"method":"serverRequest/resolved","params":{"requestId":18446744073709551615,"threadId":""}})");
  // 7 and "7" are different ids.
  router.fromUpstream(j(R"({"id":7,"method":"item/commandExecution/requestApproval"})"));
  EXPECT_EQ(refused(router.fromAgent(j(R"({"id":"7","result":{}})"), "s1")), F::unknownApproval);
}

TEST_F(ReadyRouter, EvictedRequestsAreNotReplayedButStayAnswerable) {
  for (int i = 0; i < 129; ++i) {
    router.fromUpstream(JSONValue::object({{"id", i}, {"method", "item/commandExecution/requestApproval"},
                                           {"params", JSONValue::object({{"threadId", "t"}})}}));
  }
  EXPECT_EQ(router.pendingServerRequestCount(), 128u);
  auto replay = router.connectAgent("s2");
  ASSERT_EQ(replay.size(), 128u);
  EXPECT_EQ(*replay.front()["id"], JSONValue(1));
  // The oldest was pushed out, but the turn upstream still waits for it.
  auto answer = router.fromDesktop(j(R"({"id":0,"result":{"decision":"decline"}})"));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.front(), D::upstream(j(R"({"id":0,"result":{"decision":"decline"}})")));
  EXPECT_TRUE(router.fromDesktop(j(R"({"id":0,"result":{}})")).empty()) << "but only once";
}

TEST_F(ReadyRouter, ARepeatedRequestIdIsReplayedOnce) {
  serverRequest(R"({"id":3,"method":"item/permissions/requestApproval","params":{"threadId":"t"}})");
  serverRequest(R"({"id":3,"method":"item/permissions/requestApproval","params":{"threadId":"t","v":2}})");
  EXPECT_EQ(router.serverRequestOrder().size(), 1u);
  auto replay = router.connectAgent("s2");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(*replay[0].lookup({"params", "v"}), JSONValue(2));
  ok(router.fromAgent(j(R"({"id":3,"result":{}})"), "s2"));
  EXPECT_TRUE(router.serverRequestOrder().empty());
}

TEST_F(ReadyRouter, TurnCompletionForgetsItsRequestsAndReplayListsRunningTurns) {
  serverRequest(R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"A","turnId":"U"}})");
  serverRequest(R"({"id":2,"method":"item/commandExecution/requestApproval","params":{"threadId":"A"}})");
  serverRequest(R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"threadId":"A","turnId":"V"}})");
  serverRequest(R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"B","turnId":"U"}})");
  const auto startedB = j(R"({"method":"turn/started","params":{"threadId":"B","turn":{"id":"U"}}})");
  const auto startedA = j(R"({"method":"turn/started","params":{"threadId":"A","turn":{"id":"U"}}})");
  EXPECT_EQ(router.fromUpstream(startedB), (std::vector<D>{D::desktop(startedB), D::agent("s1", startedB)}));
  router.fromUpstream(startedA);
  const auto completed = j(R"({"method":"turn/completed","params":{"threadId":"A","turn":{"id":"U"}}})");
  router.fromUpstream(completed);
  auto replay = router.connectAgent("s2");
  ASSERT_EQ(replay.size(), 3u);
  EXPECT_EQ(replay[0], startedB);
  EXPECT_EQ(*replay[1]["id"], JSONValue(3));
  EXPECT_EQ(*replay[2]["id"], JSONValue(4));
  router.fromUpstream(j(R"({"method":"serverRequest/resolved","params":{"requestId":3}})"));
  EXPECT_EQ(router.pendingServerRequestCount(), 1u);
}

TEST_F(ReadyRouter, ANewAgentSessionDropsTheOldOnesAnswers) {
  ok(router.fromAgent(j(R"({"id":1,"method":"thread/read"})"), "s1"));
  router.fromDesktop(j(R"({"id":1,"method":"thread/read"})"));
  router.connectAgent("s2");
  EXPECT_TRUE(router.fromUpstream(j(R"({"id":"mobrel-2","result":{}})")).empty());
  EXPECT_EQ(router.fromUpstream(j(R"({"id":"mobrel-3","result":{}})")), std::vector<D>{D::desktop(j(R"({"id":1,"result":{}})"))});
  router.forgetAgent();
  EXPECT_FALSE(router.agentSession());
  const auto note = j(R"({"method":"thread/started","params":{}})");
  EXPECT_EQ(router.fromUpstream(note), std::vector<D>{D::desktop(note)});
}

TEST_F(ReadyRouter, MessagesThatFitNoRuleAreDropped) {
  EXPECT_TRUE(router.fromDesktop(j(R"({"id":42,"result":{}})")).empty());
  EXPECT_TRUE(router.fromDesktop(j(R"([1,2])")).empty());
  EXPECT_EQ(router.fromUpstream(j(R"([1,2])")), std::vector<D>{D::desktop(j("[1,2]"))});
  EXPECT_EQ(router.fromUpstream(j(R"({"id":1,"method":5})")), std::vector<D>{D::desktop(j(R"({"id":1,"method":5})"))});
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
