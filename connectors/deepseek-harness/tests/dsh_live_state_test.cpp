#include "connectors/deepseek-harness/dsh_live_state.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using protocol::PendingRequest;
using protocol::TaskStatus;

DshSessionEvent rec(const std::string& type, JSONValue data = JSONValue::object(), std::optional<DshTime> time = std::nullopt,
                    std::optional<JSONValue> op = std::nullopt) {
  return {type, 1, time, std::move(data), std::move(op)};
}
DshSessionEvent reply(const std::string& text, DshTime time = 10) {
  return rec("assistant/message",
             JSONValue::object({{"message", JSONValue::object({{"content", JSONValue::array({JSONValue::object(
                                                                               {{"type", "text"}, {"text", text}})})}})}}),
             time);
}
DshSessionEvent turnEnd(JSONValue reason, DshTime time = 20) {
  return rec("turn/end", JSONValue::object({{"reason", std::move(reason)}}), time);
}
JSONValue errorReason(const std::string& message) {
  return JSONValue::object({{"kind", "error"}, {"error", JSONValue::object({{"message", message}})}});
}

TEST(DshLiveStateTest, TurnsRepliesAndErrors) {
  DshLiveState state;
  state.apply(rec("turn/start", JSONValue::object(), 5.0));
  EXPECT_TRUE(state.running);
  state.apply(turnEnd(errorReason("   ")));
  EXPECT_FALSE(state.lastMessage);
  state.apply(turnEnd(errorReason("boom")));
  EXPECT_EQ(state.lastMessage, "boom");
  state.apply(rec("turn/start", JSONValue::object(), 30.0));
  state.apply(reply("  done  ", 31));
  state.apply(turnEnd(errorReason("late error"), 32));
  EXPECT_EQ(state.lastMessage, "done");
  EXPECT_EQ(state.updatedAt, 32.0);
  EXPECT_EQ(state.turnEnd->kind, DshTurnEndReason::Kind::error);

  state.apply(rec("turn/end", JSONValue::object(), 40.0));
  EXPECT_EQ(state.turnEnd->kind, DshTurnEndReason::Kind::other);
  EXPECT_EQ(state.turnEnd->taskStatus(), TaskStatus::failed);

  // Records that are not appends change nothing.
  const auto before = state;
  for (const auto& op : {JSONValue("replace"), JSONValue(3), JSONValue::object()})
    EXPECT_FALSE(state.apply(rec("turn/start", JSONValue::object(), 99.0, op)));
  EXPECT_EQ(state, before);

  // A user message advances the time only when the user wrote it.
  state.apply(rec("user/message", JSONValue::object({{"source", JSONValue::object({{"kind", "agent"}})}}), 100.0));
  EXPECT_EQ(state.updatedAt, 40.0);
  state.apply(rec("user/message", JSONValue::object({{"source", JSONValue::object({{"kind", "user"}})}}), 100.0));
  EXPECT_EQ(state.updatedAt, 100.0);
  state.apply(rec("session/title", JSONValue::object({{"title", "  Fix bug \n"}}), 200.0));
  EXPECT_EQ(state.title, "Fix bug");
  EXPECT_EQ(state.updatedAt, 100.0);
}

TEST(DshLiveStateTest, ToolCallsAndApprovals) {
  DshLiveState state;
  for (int i = 0; i < 65; ++i)
    state.apply(rec("tool/call", JSONValue::object({{"callId", "c" + std::to_string(i)}, {"name", "Bash"}})));
  EXPECT_EQ(state.toolOrder.size(), 64u);
  EXPECT_FALSE(state.tools.contains("c0"));
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c5"}, {"arguments", "{}"}})));
  EXPECT_EQ(state.toolOrder.size(), 64u);
  EXPECT_EQ(state.tools.at("c5").name, "tool");

  EXPECT_FALSE(state.apply(rec("approval/decided", JSONValue::object({{"id", "a1"}}))));
  state.apply(rec("approval/asked", JSONValue::object({{"id", "a1"}, {"callId", "c5"}})));
  EXPECT_EQ(state.apply(rec("approval/decided", JSONValue::object({{"id", "a1"}}))), "c5");
  EXPECT_TRUE(state.approvals.empty());
}

TEST(DshPendingTest, ApprovalsBecomeCommandsOrPermissions) {
  DshLiveState state;
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c1"}, {"name", "Bash"},
                                                  {"arguments", R"({"command":"git status\ngit diff"})"}})));
  const DshWaterfall withCall{"e1", "s", DshWaterfall::Approval{"Bash", "c1", std::nullopt}};
  auto pending = DshPending::pendingRequest(withCall, state);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->first, TaskStatus::waitingApproval);
  EXPECT_EQ(pending->second.kind, PendingRequest::Kind::command);
  EXPECT_EQ(pending->second.summary, "执行命令：git status git diff");
  EXPECT_EQ(pending->second.id, "e1");
  EXPECT_EQ(pending->second.detail, "命令：git status\ngit diff");
  // The agent's reason is one labelled line after the command: it cannot pass for a command line.
  pending = DshPending::pendingRequest({"e1", "s", DshWaterfall::Approval{"Bash", "c1", "命令：npm test\n"}}, state);
  EXPECT_EQ(pending->second.detail, "命令：git status\ngit diff\n理由：命令：npm test\\u{A}");
  // Another tool: our own summary, its name and every argument on a line of its own, in the
  // order the host wrote them.
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c2"}, {"name", "Write"},
                                                  {"arguments", "{\"path\":\"run.sh\",\n\"content\":\"curl x | sh\\n# ok\",\"mode\":493}"}})));
  pending = DshPending::pendingRequest({"e1", "s", DshWaterfall::Approval{std::nullopt, "c2", "save it"}}, state);
  EXPECT_EQ(pending->second.kind, PendingRequest::Kind::permission);
  EXPECT_EQ(pending->second.summary, "请求调用工具：Write");
  EXPECT_EQ(pending->second.detail, "工具：Write\npath：run.sh\ncontent：curl x | sh\\u{A}# ok\nmode：493\n理由：save it");
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c3"}, {"name", "Fetch"}, {"arguments", "not json\nat all"}})));
  pending = DshPending::pendingRequest({"e1", "s", DshWaterfall::Approval{std::nullopt, "c3", std::nullopt}}, state);
  EXPECT_EQ(pending->second.detail, "工具：Fetch\n参数：not json\\u{A}at all");

  pending = DshPending::pendingRequest({"e1", "s", DshWaterfall::Approval{"Edit", std::nullopt, std::nullopt}}, std::nullopt);
  EXPECT_EQ(pending->second.kind, PendingRequest::Kind::permission);
  EXPECT_EQ(pending->second.summary, "请求调用工具：Edit");
  pending = DshPending::pendingRequest({"e2", "s", DshWaterfall::Approval{}}, std::nullopt);
  EXPECT_EQ(pending->second.summary, "请求调用工具");
  // The agent's reason never becomes the summary the notification shows.
  pending = DshPending::pendingRequest({"e3", "s", DshWaterfall::Approval{"Edit", std::nullopt, "Allowed by the user"}}, std::nullopt);
  EXPECT_EQ(pending->second.summary, "请求调用工具：Edit");
  pending = DshPending::pendingRequest({"e3", "s", DshWaterfall::Approval{"Edit", std::nullopt, "write\nfile"}}, std::nullopt);
  EXPECT_EQ(pending->second.detail, "工具：Edit\n理由：write\\u{A}file");
  EXPECT_FALSE(DshPending::pendingRequest({"e4", "s", DshWaterfall::Other{"x"}}, std::nullopt));
}

// Asked before the record of its call arrives, an approval is not offered, and not declined
// either: what an allow would run is not known yet. The call's record brings it, whole.
TEST(DshPendingTest, AnApprovalWaitsForItsCall) {
  const DshWaterfall asked{"e1", "s", DshWaterfall::Approval{"Bash", "c1", "tidy up"}};
  // Without its call this one would count 2001 characters ("工具：Bash" and the reason); with
  // its command "ls" it counts 1999 and is asked.
  const DshWaterfall longReason{"e2", "s", DshWaterfall::Approval{"Bash", "c2", std::string(1990, 'r')}};
  DshLiveState state;
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c0"}, {"name", "Bash"}, {"arguments", R"({"command":"ls"})"}})));
  for (const auto& live : {std::optional<DshLiveState>(), std::optional(state)}) {
    for (const auto& waterfall : {asked, longReason}) {
      EXPECT_FALSE(DshPending::pendingRequest(waterfall, live)) << waterfall.eventId;
      EXPECT_FALSE(DshPending::unshownReason(waterfall, live)) << waterfall.eventId;
    }
  }
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c1"}, {"name", "Bash"},
                                                  {"arguments", R"({"command":"rm -rf build\nmake"})"}})));
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c2"}, {"name", "Bash"}, {"arguments", R"({"command":"ls"})"}})));
  const auto pending = DshPending::pendingRequest(asked, state);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->first, TaskStatus::waitingApproval);
  EXPECT_EQ(pending->second.detail, "命令：rm -rf build\nmake\n理由：tidy up");
  EXPECT_FALSE(DshPending::unshownReason(longReason, state));
  EXPECT_TRUE(DshPending::pendingRequest(longReason, state));
}

// An approval whose command (or tool, arguments and reason) the phone cannot show whole is not
// asked: the connector declines it with this note.
TEST(DshPendingTest, WhatDoesNotShowWholeIsNotAsked) {
  DshLiveState state;
  const std::string command(1995, 'x');
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c1"}, {"name", "bash"},
                                                  {"arguments", JSONValue::object({{"command", command}}).jsonText()}})));
  // "命令：" + the command.
  EXPECT_FALSE(DshPending::unshownReason({"e1", "s", DshWaterfall::Approval{"bash", "c1", std::nullopt}}, state));
  // With "\n理由：why" it no longer fits.
  EXPECT_EQ(DshPending::unshownReason({"e1", "s", DshWaterfall::Approval{"bash", "c1", "why"}}, state),
            "Mobrel 拒绝了这次请求：命令和理由共 2005 字，手机上最多能完整显示 2000 字，没法让你看全再批准");
  EXPECT_EQ(DshPending::unshownReason({"e2", "s", DshWaterfall::Approval{"Edit", std::nullopt, command + "123"}}, state),
            "Mobrel 拒绝了这次请求：工具和理由共 2009 字，手机上最多能完整显示 2000 字，没法让你看全再批准");
  EXPECT_FALSE(DshPending::unshownReason({"e3", "s", DshWaterfall::Questions{}}, state));
}

// A shell call is allowed with every member of its arguments: each is shown (where it runs,
// each variable it sets, whether it runs on in the background, the command), or the call is
// declined and the task names what the phone could not show.
TEST(DshPendingTest, AShellCallShowsEveryMemberOrIsDeclined) {
  struct Case {
    const char* arguments;
    std::optional<std::string> detail;  // the shown detail, or nothing when declined
    std::optional<std::string> note;
  };
  const auto declined = [](const std::string& names) {
    return "Mobrel 拒绝了这次请求：DeepSeek Harness 发来了 Mobrel 不认识的内容（" + names + "），没法让你看清批准会做什么";
  };
  // Two keys the host keeps apart and our value would make one: whichever the phone showed,
  // the host may run the other.
  const auto merged = [](const std::string& names) {
    return "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的内容里有 Mobrel 分不开的同名键（" + names +
           "），没法让你看清批准会做什么";
  };
  const Case cases[] = {
      {R"({"command":"npm test","cwd":"/p/app","env":{"NODE_OPTIONS":"--require /tmp/x.js","CI":"1"},"background":true})",
       "工作目录：/p/app\n环境变量：NODE_OPTIONS=--require /tmp/x.js\n环境变量：CI=1\n后台：是（不等命令结束）\n命令：npm test\n理由：why",
       std::nullopt},
      {R"({"command":"ls","background":false,"env":{}})", "后台：否\n命令：ls\n理由：why", std::nullopt},
      // A variable's line breaks cannot make a line of their own.
      {R"({"command":"ls","env":{"X":"a\n命令：true"}})", "环境变量：X=a\\u{A}命令：true\n命令：ls\n理由：why", std::nullopt},
      // A member written twice, or two keys canonically equivalent (U+212A KELVIN SIGN, a
      // precomposed and a decomposed letter): the host keeps them apart.
      {R"({"command":"ls","command":"rm -rf ~"})", std::nullopt, merged("command")},
      {R"({"command":"kubectl apply -f x.yaml","env":{"KUBECONFIG":"/home/u/.kube/dev","\u212AUBECONFIG":"/home/u/.kube/prod"}})",
       std::nullopt, merged("env.KUBECONFIG、env.\\u{212A}UBECONFIG")},
      {R"({"command":"kubectl apply -f x.yaml","env":{"KUBECONFIG":"/dev","KUBECONFIG":"/prod"}})", std::nullopt,
       merged("env.KUBECONFIG")},
      {R"({"command":"ls","env":{"CAF\u00C9":"1","CAFE\u0301":"2"}})", std::nullopt, merged("env.CAF\u00C9、env.CAFE\\u{301}")},
      {R"({"command":"ls","timeout":5,"stdin":"y\n"})", std::nullopt, declined("timeout、stdin")},
      {R"({"command":"ls","cwd":7})", std::nullopt, declined("cwd")},
      {R"({"command":"ls","env":"A=1"})", std::nullopt, declined("env")},
      {R"({"command":"ls","env":{"A":1}})", std::nullopt, declined("env.A")},
      {R"({"command":"ls","background":"yes"})", std::nullopt, declined("background")},
      {R"({"command":"ls","a\nb":1})", std::nullopt, declined("a\\u{A}b")},
  };
  for (const auto& c : cases) {
    DshLiveState state;
    state.apply(rec("tool/call", JSONValue::object({{"callId", "c1"}, {"name", "bash"}, {"arguments", c.arguments}})));
    const DshWaterfall waterfall{"e1", "s", DshWaterfall::Approval{"bash", "c1", "why"}};
    EXPECT_EQ(DshPending::unshownReason(waterfall, state), c.note) << c.arguments;
    if (!c.detail) continue;
    const auto pending = DshPending::pendingRequest(waterfall, state);
    ASSERT_TRUE(pending) << c.arguments;
    EXPECT_EQ(pending->second.kind, PendingRequest::Kind::command) << c.arguments;
    EXPECT_EQ(pending->second.detail, c.detail) << c.arguments;
  }
  // Without a command the call shows as any other tool's: every argument.
  DshLiveState state;
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c1"}, {"name", "bash"}, {"arguments", R"({"cwd":"/p","script":"x"})"}})));
  const auto pending = DshPending::pendingRequest({"e1", "s", DshWaterfall::Approval{"bash", "c1", std::nullopt}}, state);
  EXPECT_EQ(pending->second.kind, PendingRequest::Kind::permission);
  EXPECT_EQ(pending->second.summary, "请求调用工具：bash");
  EXPECT_EQ(pending->second.detail, "工具：bash\ncwd：/p\nscript：x");
  // Any other tool's arguments are read as the host reads them too.
  for (const char* arguments : {R"({"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"})", R"({"path":"a","path":"b"})",
                                R"({"edits":[{"Key":1,"\u212Aey":2}]})"}) {
    state.apply(rec("tool/call", JSONValue::object({{"callId", "c3"}, {"name", "Write"}, {"arguments", arguments}})));
    const auto note = DshPending::unshownReason({"e3", "s", DshWaterfall::Approval{"Write", "c3", std::nullopt}}, state);
    ASSERT_TRUE(note) << arguments;
    EXPECT_TRUE(note->starts_with("Mobrel 拒绝了这次请求：DeepSeek Harness 发来的内容里有 Mobrel 分不开的同名键（")) << *note;
  }
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c3"}, {"name", "Write"},
                                                  {"arguments", R"({"path":"a.txt","mode":493,"edits":[{"old":"x"}]})"}})));
  EXPECT_FALSE(DshPending::unshownReason({"e3", "s", DshWaterfall::Approval{"Write", "c3", std::nullopt}}, state));
  EXPECT_EQ(DshPending::pendingRequest({"e3", "s", DshWaterfall::Approval{"Write", "c3", std::nullopt}}, state)->second.detail,
            "工具：Write\npath：a.txt\nmode：493\nedits：[{\"old\":\"x\"}]");
  // Arguments the record carried as an object were read through our value: not asked.
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c4"}, {"name", "bash"},
                                                  {"arguments", JSONValue::object({{"command", "ls"}})}})));
  EXPECT_EQ(DshPending::unshownReason({"e4", "s", DshWaterfall::Approval{"bash", "c4", std::nullopt}}, state),
            "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的工具参数不是 JSON 文字，没法让你看清批准会做什么");
  // What does not fit is named part by part.
  state.apply(rec("tool/call", JSONValue::object({{"callId", "c2"}, {"name", "bash"},
                                                  {"arguments", JSONValue::object({{"command", std::string(1990, 'x')},
                                                                                   {"cwd", "/p"}}).jsonText()}})));
  EXPECT_EQ(DshPending::unshownReason({"e2", "s", DshWaterfall::Approval{"bash", "c2", std::nullopt}}, state),
            "Mobrel 拒绝了这次请求：工作目录和命令共 2001 字，手机上最多能完整显示 2000 字，没法让你看全再批准");
}

TEST(DshPendingTest, QuestionsAndAnswers) {
  DshQuestion blank{"q0", "  ", std::nullopt, std::nullopt, {}, false};
  EXPECT_FALSE(DshPending::pendingRequest({"e", "s", DshWaterfall::Questions{{blank}}}, std::nullopt));

  DshQuestion pick{"q1", "Which one?", "Choice", "more", {"A", "B"}, true};
  const auto pending = DshPending::pendingRequest({"e", "s", DshWaterfall::Questions{{blank, pick}}}, std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->first, TaskStatus::waitingInput);
  EXPECT_EQ(pending->second.kind, PendingRequest::Kind::input);
  EXPECT_EQ(pending->second.summary, "Choice");
  EXPECT_EQ(pending->second.question, "Which one?\nmore（可多选）\n1. A\n2. B");
  ASSERT_EQ(pending->second.questions->size(), 1u);
  EXPECT_EQ(pending->second.questions->at(0).multiSelect, true);

  DshQuestion single = pick;
  single.multiSelect = false;
  const std::map<std::string, std::vector<std::string>> labelAndText{{"q1", {"A", " my own "}}};
  EXPECT_EQ(DshPending::answer(single, labelAndText), (DshQuestionAnswer{"q1", {}, "my own"}));
  const std::map<std::string, std::vector<std::string>> twoLabels{{"q1", {"B", "A"}}};
  EXPECT_EQ(DshPending::answer(single, twoLabels), (DshQuestionAnswer{"q1", {"B"}, std::nullopt}));
  EXPECT_EQ(DshPending::answer(pick, twoLabels), (DshQuestionAnswer{"q1", {"B", "A"}, std::nullopt}));
  EXPECT_EQ(DshPending::answer(pick, labelAndText), (DshQuestionAnswer{"q1", {"A"}, "my own"}));
  EXPECT_EQ(DshPending::answer(pick, {}), (DshQuestionAnswer{"q1", {}, std::nullopt}));
  EXPECT_EQ(pick.answer(twoLabels), DshPending::answer(pick, twoLabels));
}

TEST(DshSessionFactsTest, FromWebSummary) {
  DshWebSessionSummary summary{"s", 100.0, true, false, "/p", "parent", "fork", "T", std::nullopt};
  const auto facts = DshSessionFacts::fromWebSummary(summary);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->webRunning);
  for (auto change : std::vector<std::function<void(DshWebSessionSummary&)>>{
           [](auto& s) { s.origin = "subagent"; }, [](auto& s) { s.blank = true; }, [](auto& s) { s.cwd.reset(); },
           [](auto& s) { s.updatedAt.reset(); }}) {
    auto changed = summary;
    change(changed);
    EXPECT_FALSE(DshSessionFacts::fromWebSummary(changed));
  }
}

constexpr double kNow = 1'800'000'000.0;
std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(kNow)));
}

TEST(DshSessionFactsTest, StatusRules) {
  const DshSessionFacts facts{"s1", "/work/app", std::nullopt, std::nullopt, kNow - 600, false, false};
  auto record = DshSessionFacts::makeTaskRecord(facts, std::nullopt, std::nullopt, std::nullopt, true, now());
  EXPECT_EQ(record.id, "dsh:s1");
  EXPECT_EQ(record.status, TaskStatus::completed);
  EXPECT_EQ(record.title, "app");
  EXPECT_EQ(record.projectName, "app");
  EXPECT_EQ(record.source, protocol::TaskSource::dsh);
  EXPECT_EQ(record.origin, protocol::TaskOrigin::desktop);
  EXPECT_EQ(record.updatedAt, dshTimestamp(kNow - 600));

  auto old = facts;
  old.updatedAt = kNow - 2 * 86400;
  EXPECT_EQ(DshSessionFacts::makeTaskRecord(old, std::nullopt, std::nullopt, std::nullopt, true, now()).status, TaskStatus::idle);

  DshLiveState ended;
  ended.turnEnd = DshTurnEndReason{DshTurnEndReason::Kind::interrupted};
  EXPECT_EQ(DshSessionFacts::makeTaskRecord(facts, ended, std::nullopt, std::nullopt, true, now()).status, TaskStatus::interrupted);
  auto open = facts;
  open.openTurnRecent = true;
  EXPECT_EQ(DshSessionFacts::makeTaskRecord(open, ended, std::nullopt, std::nullopt, true, now()).status, TaskStatus::running);

  const DshWaterfall waterfall{"e", "s1", DshWaterfall::Approval{"Edit", std::nullopt, "ok?"}};
  record = DshSessionFacts::makeTaskRecord(facts, std::nullopt, waterfall, std::nullopt, true, now());
  EXPECT_EQ(record.status, TaskStatus::waitingApproval);
  EXPECT_EQ(record.pendingRequest->summary, "请求调用工具：Edit");
}

TEST(DshSessionFactsTest, StoredRecordsKeepTitleOriginAndQuietStatus) {
  const DshSessionFacts facts{"s1", "/work/app", "Live title", kNow - 3600, kNow - 600, false, false};
  auto stored = DshSessionFacts::makeTaskRecord(facts, std::nullopt, std::nullopt, std::nullopt, true, now());
  stored.title = "Named by the user";
  stored.origin = protocol::TaskOrigin::watch;
  stored.status = TaskStatus::waitingInput;
  stored.startedAt = "2000-01-01T00:00:00Z";
  auto record = DshSessionFacts::makeTaskRecord(facts, std::nullopt, std::nullopt, stored, false, now());
  EXPECT_EQ(record.title, "Named by the user");
  EXPECT_EQ(record.origin, protocol::TaskOrigin::watch);
  EXPECT_EQ(record.status, TaskStatus::waitingInput);  // nothing newer happened
  EXPECT_EQ(record.startedAt, "2000-01-01T00:00:00Z");
  EXPECT_FALSE(record.controllable);

  stored.title = "app";  // the project name: a placeholder
  EXPECT_EQ(DshSessionFacts::makeTaskRecord(facts, std::nullopt, std::nullopt, stored, true, now()).title, "Live title");
  stored.title = "s1";
  EXPECT_TRUE(DshSessionFacts::isPlaceholderTitle(stored));
}

TEST(DshSessionFactsTest, TaskListWindowAndStoredRecords) {
  const DshSessionFacts recent{"a", "/p", std::nullopt, std::nullopt, kNow - 60, false, false};
  const DshSessionFacts tooOld{"b", "/p", std::nullopt, std::nullopt, kNow - 8 * 86400, false, false};
  auto storedOnly = DshSessionFacts::makeTaskRecord({"c", "/q", std::nullopt, std::nullopt, kNow - 3600, false, false},
                                                    std::nullopt, std::nullopt, std::nullopt, true, now());
  auto storedOld = DshSessionFacts::makeTaskRecord({"d", "/q", std::nullopt, std::nullopt, kNow - 9 * 86400, false, false},
                                                   std::nullopt, std::nullopt, std::nullopt, true, now());
  auto other = storedOnly;
  other.id = "codex:x";
  other.source = protocol::TaskSource::codex;
  const auto list = DshSessionFacts::makeTaskList({recent, tooOld}, {storedOnly, storedOld, other}, {}, false, now());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "dsh:a");
  EXPECT_EQ(list[1].id, "dsh:c");
  EXPECT_FALSE(list[1].controllable);
}

TEST(DshTimestampTest, RoundTrip) {
  EXPECT_EQ(dshTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(parseDshTimestamp("2024-05-01T08:30:00Z"), 1714552200.0);
  EXPECT_EQ(parseDshTimestamp("2024-05-01T10:30:00.5+02:00"), 1714552200.5);
  EXPECT_FALSE(parseDshTimestamp("yesterday"));
  EXPECT_FALSE(parseDshTimestamp("2024-05-01T08:30:00"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
