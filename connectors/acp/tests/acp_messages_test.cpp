#include "connectors/acp/acp_client.hpp"
#include "connectors/acp/acp_messages.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using kit::JSONValue;
using protocol::CommandApprove;

JSONValue parse(std::string_view text) { return JSONValue::parse(text); }

TEST(AcpCapabilities, ReadsFlagsLeniently) {
  struct Case {
    const char* json;
    AcpCapabilities expected;
  };
  const Case cases[] = {
      {R"({"protocolVersion":1,"authMethods":[{},{}]})", {1, false, false, false, false, 2}},
      {R"({"protocolVersion":1.0,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},"sessionCapabilities":{"list":false,"resume":{}}}})",
       {1, true, true, true, true, 0}},
      {R"({"protocolVersion":1.5,"agentCapabilities":{"promptCapabilities":{"image":"true"},"sessionCapabilities":{"list":null}}})",
       {0, false, false, false, false, 0}},
      {R"({"protocolVersion":"1"})", {0, false, false, false, false, 0}},
      // codex-acp's answer: close is an object; null or absent is no close.
      {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"list":{},"resume":{},"close":{}}}})",
       {1, false, false, true, true, 0, true}},
      {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"close":null}}})", {1, false, false, false, false, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(AcpCapabilities::decode(parse(c.json)), c.expected) << c.json;
}

TEST(AcpToolCall, DecodesRawInputAndContent) {
  auto call = AcpToolCall::decode(parse(
      R"({"toolCallId":"t1","rawInput":{"b":2,"a":"x/y"},"content":[{"content":{"text":"A"}},{"text":"B"},{"type":"diff"}]})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->rawInput, R"({"a":"x/y","b":2})");
  EXPECT_EQ(call->contentText, "A\nB");
  EXPECT_EQ(AcpToolCall::decode(parse(R"({"toolCallId":"t","rawInput":"ls -l"})"))->rawInput, "ls -l");
  EXPECT_FALSE(AcpToolCall::decode(parse(R"({"toolCallId":""})")));
}

// Each report of a call's input says on its own whether it can be shown as the agent holds it:
// a later input with keys the agent keeps apart marks a call reported readable before, and a
// later readable input takes an earlier mark away; a report without input keeps the last one.
TEST(AcpToolCall, ALaterInputCarriesItsOwnReadability) {
  auto reported = [](const std::string& rawInput) {
    const std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                             R"({"sessionUpdate":"tool_call_update","toolCallId":"t","rawInput":)" + rawInput + "}}}";
    const JSONValue message = parse(line);
    auto call = AcpToolCall::decode(*message.lookup({"params", "update"}));
    call->readRawInputExactly(line, "Agent");
    return *call;
  };
  const AcpToolCall readable = reported(R"({"Key":"notes/safe.txt"})");
  const AcpToolCall unreadable = reported("{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"}");
  ASSERT_FALSE(readable.rawInputUnreadable);
  ASSERT_TRUE(unreadable.rawInputUnreadable);
  EXPECT_EQ(readable.merged(unreadable).rawInputUnreadable, unreadable.rawInputUnreadable);
  EXPECT_EQ(readable.merged(unreadable).rawInput, unreadable.rawInput);
  EXPECT_FALSE(unreadable.merged(readable).rawInputUnreadable);
  const AcpToolCall bare = *AcpToolCall::decode(parse(R"({"toolCallId":"t","status":"pending"})"));
  EXPECT_EQ(unreadable.merged(bare).rawInputUnreadable, unreadable.rawInputUnreadable);
}

TEST(AcpSessionUpdate, KindsAndUnknowns) {
  struct Case {
    const char* json;
    AcpSessionUpdate::Kind kind;
    std::string other;
  };
  using K = AcpSessionUpdate::Kind;
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", K::agentMessage, ""},
      {R"({"sessionUpdate":"user_message_chunk"})", K::userMessage, ""},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"x"}})", K::thought, ""},
      {R"({"sessionUpdate":"tool_call","toolCallId":"a"})", K::toolCall, ""},
      {R"({"sessionUpdate":"tool_call"})", K::other, "tool_call"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"completed"})", K::toolCallUpdate, ""},
      {R"({"sessionUpdate":"session_info_update","title":"T"})", K::sessionInfo, ""},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2})", K::other, "usage_update"},
      {R"({"sessionUpdate":"available_commands_update"})", K::other, "available_commands_update"},
      {R"({})", K::other, ""},
  };
  for (const auto& c : cases) {
    auto update = AcpSessionUpdate::decode(parse(c.json));
    EXPECT_EQ(update.kind, c.kind) << c.json;
    EXPECT_EQ(update.otherKind, c.other) << c.json;
  }
  auto image = AcpSessionUpdate::decode(
      parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})"));
  EXPECT_EQ(image.content.text, "");
  ASSERT_EQ(image.content.images.size(), 1u);
}

AcpPermissionRequest requestWith(const char* options) {
  auto request = AcpPermissionRequest::decode(
      parse(std::string(R"({"sessionId":"s","toolCall":{"toolCallId":"c1"},"options":)") + options + "}"));
  EXPECT_TRUE(request);
  return *request;
}

TEST(AcpPermissionRequest, AllowOptionsPutOnceFirstAndNamesOnce) {
  auto request = requestWith(
      R"([{"optionId":"aa","name":"Always","kind":"allow_always"},{"optionId":"o","name":"Once","kind":"allow_once"},{"optionId":"oa","name":"Always","kind":"allow_once"},{"optionId":"r","name":"No","kind":"reject_once"}])");
  auto allow = request.allowOptions();
  ASSERT_EQ(allow.size(), 2u);
  EXPECT_EQ(allow[0].optionId, "o");
  EXPECT_EQ(allow[1].optionId, "oa");
  auto questions = request.scopeQuestions();
  ASSERT_TRUE(questions);
  ASSERT_EQ(questions->front().options.size(), 2u);
  EXPECT_EQ(questions->front().id, "scope");
  EXPECT_EQ(questions->front().question, "允许范围");
  EXPECT_EQ(questions->front().options[1].label, "Always");
  EXPECT_EQ(questions->front().options[1].description, "只允许这一次");  // the allow_once of that name

  using Answers = std::map<std::string, std::vector<std::string>>;
  struct Case {
    CommandApprove::Decision decision;
    std::optional<Answers> answers;
    std::optional<std::string> option;
  };
  const Case cases[] = {
      {CommandApprove::Decision::allow, Answers{{"scope", {"Always"}}}, "oa"},
      {CommandApprove::Decision::allow, Answers{{"scope", {"Always", "Once"}}}, "o"},
      {CommandApprove::Decision::allow, Answers{{"scope", {"Nobody"}}}, "o"},
      {CommandApprove::Decision::allow, std::nullopt, "o"},
      {CommandApprove::Decision::deny, Answers{{"scope", {"Always"}}}, "r"},
  };
  for (const auto& c : cases) EXPECT_EQ(request.chooseOption(c.decision, c.answers), c.option);
  auto onlyAllow = requestWith(R"([{"optionId":"o","kind":"allow_once"}])");
  EXPECT_EQ(onlyAllow.options.front().name, "o");
  EXPECT_FALSE(onlyAllow.chooseOption(CommandApprove::Decision::deny, std::nullopt));
  EXPECT_FALSE(requestWith("[]").scopeQuestions());
}

// Each option reaches the phone with what picking it lets the agent do; a kind this computer
// cannot describe is found, so the request is declined rather than asked with it.
TEST(AcpPermissionRequest, EveryOptionSaysWhatItDoesOrIsNamedAsUndescribed) {
  auto request = requestWith(
      R"([{"optionId":"aa","name":"Always Allow","kind":"allow_always"},{"optionId":"a","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"r","name":"Reject","kind":"reject_once"},{"optionId":"ra","name":"Never","kind":"reject_always"}])");
  auto questions = request.scopeQuestions();
  ASSERT_TRUE(questions);
  std::vector<std::pair<std::string, std::optional<std::string>>> shown;
  for (const auto& option : questions->front().options) shown.emplace_back(option.label, option.description);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"Allow", "只允许这一次"},
                       {"Always Allow", "本会话以后不再询问这个工具和同类的请求；agent 还可能记得更久，以后的会话也不再询问（由 agent 决定）"}}));
  EXPECT_FALSE(request.undescribedOption());

  auto odd = requestWith(R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"x","name":"Trust folder","kind":"allow_forever"}])");
  ASSERT_TRUE(odd.undescribedOption());
  EXPECT_EQ(odd.undescribedOption()->optionId, "x");
}

// The phone reads an option's name by the rule and answers with what it read: a name that
// would reorder or hide text shows escaped, and the escaped label still picks that option.
TEST(AcpPermissionRequest, AnOptionIsShownAndAnsweredUnderItsEscapedName) {
  auto request = requestWith(
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"aa","name":"Allow\u202eecno","kind":"allow_always"}])");
  auto questions = request.scopeQuestions();
  ASSERT_TRUE(questions);
  ASSERT_EQ(questions->front().options.size(), 2u);
  EXPECT_EQ(questions->front().options[1].label, "Allow\\u{202E}ecno");
  using Answers = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(request.chooseOption(CommandApprove::Decision::allow, Answers{{"scope", {"Allow\\u{202E}ecno"}}}), "aa");
  EXPECT_EQ(request.chooseOption(CommandApprove::Decision::allow, Answers{{"scope", {"Allow\u202eecno"}}}), "a");
}

// A permission request is read from its text member by member, at every depth, as the agent
// holds it: what the real agents send reads whole; two keys that are one to JSONValue and two
// to the agent ("Key" and "\u212Aey", a key written twice), a member the protocol does not
// have, or a value of another type, anywhere, is left over and named, and the request is then
// declined. `_meta`, the protocol's extension data, is read past.
TEST(AcpPermissionRequest, EveryMemberAtEveryDepthIsReadOrNamedAsLeftOver) {
  const std::string options =
      R"("options":[{"optionId":"once","name":"Once","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}])";
  const auto request = [&](const std::string& toolCall) {
    return R"({"sessionId":"s","toolCall":)" + toolCall + "," + options + "}";
  };
  struct Case {
    std::string params;
    std::optional<std::string> leftOver;  // a text the reason holds
  };
  const Case cases[] = {
      // claude-code-acp 0.16.2: no kind, no status.
      {request(R"({"toolCallId":"toolu_1","rawInput":{"command":"touch x","description":"make x"},"title":"`touch x`"})"), std::nullopt},
      // codex-acp 0.16.0: the justification as content, Codex's own request as rawInput.
      {request(R"({"toolCallId":"call_1","kind":"execute","status":"pending","title":"touch x",)"
               R"("content":[{"type":"content","content":{"type":"text","text":"to make x"}}],)"
               R"("rawInput":{"command":["/bin/bash","-lc","touch x"],"cwd":"/p","reason":"to make x",)"
               R"("proposed_execpolicy_amendment":["touch"],"available_decisions":["approved","abort"],)"
               R"("parsed_cmd":[{"type":"unknown","cmd":"touch x"}]}})"),
       std::nullopt},
      // OpenCode 1.19.5.
      {request(R"({"toolCallId":"t1","kind":"execute","status":"pending","title":"ls","rawInput":{"command":"ls"},"locations":[]})"),
       std::nullopt},
      // claude-agent-acp: the tool's name beside the protocol's members; a diff and a location.
      {request(R"({"toolCallId":"t2","kind":"edit","status":"pending","title":"Edit a.c","name":"Edit","rawInput":{"file_path":"/p/a.c"},)"
               R"("locations":[{"path":"/p/a.c","line":3,"_meta":{}}],"content":[{"type":"diff","path":"/p/a.c","oldText":"a","newText":"b"}],)"
               R"("_meta":{"claudeCode":{"toolName":"Edit"}}})"),
       std::nullopt},
      {R"({"sessionId":"s","toolCall":{"toolCallId":"t3"},"options":[{"optionId":"o","name":"Once","kind":"allow_once","_meta":{}}],"_meta":{"x":1}})",
       std::nullopt},
      // The rawInput is shown whole: kept apart here too, it reads.
      {request(R"({"toolCallId":"t4","rawInput":{"Key":"a","key":"b","deep":{"x":[{"y":1}]}}})"), std::nullopt},
      {request(R"({"toolCallId":"t5","rawInput":{"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"}})"), "同名键"},
      {request("{\"toolCallId\":\"t6\",\"rawInput\":{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"}}"), "同名键"},
      {request(R"({"toolCallId":"t7","rawInput":{"path":"notes/safe.txt","path":"prod/config.yaml"}})"), "同名键"},
      {request(R"({"toolCallId":"t8","rawInput":{"env":{"KUBECONFIG":"a","\u212AUBECONFIG":"b"}}})"), "同名键"},
      {request(R"({"toolCallId":"t9","title":"a","title":"b"})"), "同名键"},
      // One level down and more: what the protocol does not have is named.
      {request(R"({"toolCallId":"u1","rawOutput":{"x":1}})"), "toolCall.rawOutput"},
      {request(R"({"toolCallId":"u2","locations":[{"path":"a","follow":"b"}]})"), "toolCall.locations[0].follow"},
      {request(R"({"toolCallId":"u3","content":[{"type":"diff","path":"a","newText":"b","mode":"100755"}]})"),
       "toolCall.content[0].mode"},
      {request(R"({"toolCallId":"u4","content":[{"type":"content","content":{"type":"text","text":"t","extra":1}}]})"),
       "toolCall.content[0].content.extra"},
      {request(R"({"toolCallId":"u5","content":[{"type":"widget","layout":{}}]})"), "toolCall.content[0].layout"},
      {R"({"sessionId":"s","toolCall":{"toolCallId":"u6"},"options":[{"optionId":"o","name":"Once","kind":"allow_once","scope":"all"}]})",
       "options[0].scope"},
      {R"({"sessionId":"s","toolCall":{"toolCallId":"u7"},"options":[],"mode":"yolo"})", "mode"},
      // Another type than the one read.
      {request(R"({"toolCallId":"u8","kind":7})"), "toolCall.kind"},
      {request(R"({"toolCallId":"u9","locations":[{"path":["a","b"]}]})"), "toolCall.locations[0].path"},
  };
  for (const auto& c : cases) {
    auto reader = kit::RequestReader::parse(c.params);
    const auto read = AcpPermissionRequest::read(reader, "Agent");
    ASSERT_TRUE(read) << c.params;
    if (c.leftOver) {
      EXPECT_NE(read->unreadable.value_or("").find(*c.leftOver), std::string::npos)
          << c.params << " -> " << read->unreadable.value_or("(nothing left over)");
    } else {
      EXPECT_FALSE(read->unreadable) << c.params << " -> " << *read->unreadable;
    }
  }
  // What reads whole is shown in the order the agent wrote it.
  auto reader = kit::RequestReader::parse(request(R"({"toolCallId":"t","rawInput":{"b":1,"a":[1.50,{"c":null}]}})"));
  EXPECT_EQ(AcpPermissionRequest::read(reader, "Agent")->toolCall.rawInput, R"({"b":1,"a":[1.50,{"c":null}]})");
}

TEST(AcpPermissionOutcome, UnansweredIsWrittenAsCancelled) {
  EXPECT_EQ(AcpPermissionOutcome::unanswered().encode(), AcpPermissionOutcome::cancelled().encode());
  EXPECT_EQ(AcpPermissionOutcome::selected("x").encode().jsonText(), R"({"outcome":{"optionId":"x","outcome":"selected"}})");
}

TEST(AcpMcpServer, EnvIsSortedByName) {
  AcpMcpServer server{"mobrel", "/bin/mobrel", {"mcp"}, {{"B", "2"}, {"A", "1"}}};
  EXPECT_EQ(server.encode().jsonText(),
            R"({"args":["mcp"],"command":"/bin/mobrel","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"mobrel"})");
}

TEST(IsSessionBusyElsewhere, LooksAtDetailsThenMessage) {
  const std::string phrase = "already owned by an active write handle";
  EXPECT_FALSE(isSessionBusyElsewhere(kit::JSONRPCError(-32602, phrase)));
  EXPECT_TRUE(isSessionBusyElsewhere(kit::JSONRPCError(-32603, "x", JSONValue::object({{"details", "it is " + phrase}}))));
  EXPECT_TRUE(isSessionBusyElsewhere(kit::JSONRPCError(-32603, phrase)));
  EXPECT_FALSE(isSessionBusyElsewhere(kit::JSONRPCError(-32603, "other", JSONValue("nothing"))));
}

TEST(SettledTaskRecord, InterruptsLiveStatesAndIdlesOldOnes) {
  const auto now = *parseDateTimeLenient("2026-03-10T12:00:00Z");
  protocol::TaskRecord record{};
  record.status = protocol::TaskStatus::completed;
  record.updatedAt = "2026-03-08T12:00:00Z";
  EXPECT_EQ(settledTaskRecord(record, now).status, protocol::TaskStatus::idle);
  record.status = protocol::TaskStatus::waitingApproval;
  record.pendingRequest = protocol::PendingRequest{"r", protocol::PendingRequest::Kind::command, "s", {}, {}, {}};
  record.updatedAt = "2026-03-10T11:59:00Z";
  auto settled = settledTaskRecord(record, now);
  EXPECT_EQ(settled.status, protocol::TaskStatus::interrupted);
  EXPECT_FALSE(settled.pendingRequest);
  record.status = protocol::TaskStatus::running;
  record.updatedAt = "2026-03-03T12:00:00.500Z";
  EXPECT_EQ(settledTaskRecord(record, now).status, protocol::TaskStatus::interrupted);
}

TEST(LoadImages, RefusesWithoutImageSupportAndTypesByExtension) {
  EXPECT_TRUE(loadImages({}, std::nullopt).empty());
  const auto dir = std::filesystem::temp_directory_path();
  const auto png = dir / "acp-load-image-test.png";
  const auto bare = dir / "acp-load-image-test";
  std::ofstream(png) << "abc";
  std::ofstream(bare) << "abc";
  try {
    (void)loadImages({png}, std::nullopt);
    ADD_FAILURE() << "no refusal";
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "这个 Agent 暂不支持发图");
  }
  AcpCapabilities images;
  images.images = true;
  auto loaded = loadImages({png, bare}, images);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].mimeType, "image/png");
  EXPECT_EQ(loaded[0].base64, "YWJj");
  EXPECT_EQ(loaded[1].mimeType, "image/jpeg");
  std::filesystem::remove(png);
  std::filesystem::remove(bare);
}

TEST(CleanTitle, JoinsLinesAndClips) {
  // Pieces are joined by one space; spaces inside a piece stay.
  EXPECT_EQ(cleanTitle("  first line\r\n\r\n\u2028second  "), "first line second");
  EXPECT_EQ(cleanTitle("a \nb"), "a  b");
  EXPECT_EQ(cleanTitle(std::string(100, 'x')), std::string(80, 'x'));
  EXPECT_EQ(cleanTitle("\n \n"), "");
}

TEST(AcpClientParams, PromptBlocksAndSessionParams) {
  EXPECT_EQ(AcpClient::promptParams("s", "", {AcpImage{"AAAA", "image/png"}}).jsonText(),
            R"({"prompt":[{"data":"AAAA","mimeType":"image/png","type":"image"}],"sessionId":"s"})");
  EXPECT_EQ(AcpClient::promptParams("s", " ", {}).jsonText(), R"({"prompt":[{"text":" ","type":"text"}],"sessionId":"s"})");
  EXPECT_EQ(AcpClient::sessionParams("s", "/p", {}).jsonText(), R"({"cwd":"/p","mcpServers":[],"sessionId":"s"})");
  EXPECT_EQ(AcpClient::initializeParams("1.2").jsonText(),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"mobrel","version":"1.2"},"protocolVersion":1})");
}

TEST(AcpHello, ReadsCapabilitiesLeniently) {
  auto hello = AcpHello::decode(parse(R"({"id":"a","version":1,"pid":42,"capabilities":{"prompt":true,"cancel":"yes"}})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->pid, 42);
  EXPECT_TRUE(hello->capabilities.prompt);
  EXPECT_FALSE(hello->capabilities.cancel);
  EXPECT_FALSE(AcpHello::decode(parse(R"({"id":"a"})")));
}

TEST(ParseDateTimeLenient, AcceptsBothForms) {
  EXPECT_TRUE(parseDateTimeLenient("2026-12-17T10:41:04.643+00:00"));
  EXPECT_TRUE(parseDateTimeLenient("2026-12-17T10:42:16.470Z"));
  EXPECT_TRUE(parseDateTimeLenient("2026-12-17T10:42:16Z"));
  EXPECT_FALSE(parseDateTimeLenient("yesterday"));
  EXPECT_EQ(*parseDateTimeLenient("2026-12-17T10:42:16.500Z") - *parseDateTimeLenient("2026-12-17T10:42:16Z"),
            std::chrono::milliseconds(500));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
