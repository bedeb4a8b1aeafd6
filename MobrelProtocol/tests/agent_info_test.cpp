/*
 * Pins the JSON form and the decoding rules of AgentInfo and of the types nested in it, from a
 * single model option up to the whole agent. Small builders make a valid value, a test changes
 * part of it, and the result goes through ProtocolJSON and back. The rules run on decoding only,
 * so a value that breaks them is first encoded without complaint and then refused on the way in.
 * In the case tables a path means that the input must fail there with the given text, and no path
 * means that it must decode. Where several rules are broken at once, the expected path fixes which
 * one is reported.
 */
#include "MobrelProtocol/agent_info.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using test::failsAt;
using test::failsWith;
using test::roundTrips;

// Leaves the optional members absent, apart from the id. The id is taken as given for any kind,
// which lets tests build pairs the decoder refuses, such as acp with "BAD".
ConnectorInfo connector(ConnectorKind kind, std::optional<std::string> id = std::nullopt) {
  return ConnectorInfo{.kind = kind,
                       .connectorId = std::move(id),
                       .displayName = "Agent",
                       .available = true,
                       .enabled = false,
                       .status = ConnectorInfo::Status::ok,
                       .taskCount = 0};
}

// The id is not checked here, so "bad id" can be built and encoded; the refusal comes when the
// text is decoded.
ModelOption model(std::string id) { return ModelOption{.id = std::move(id), .displayName = "Model"}; }

// Valid as it stands, with one connector and none of the optional flags, so a test that changes
// one member knows that this member causes the outcome.
AgentInfo agent() {
  return AgentInfo{.agentId = "agent-1",
                   .name = "Studio",
                   .platform = AgentPlatform::macos,
                   .online = true,
                   .lastSeenAt = "2025-03-01T08:05:09Z",
                   .appVersion = "1.4.0",
                   .connectors = {connector(ConnectorKind::codex)}};
}

// Takes the value by copy, so one base can serve a whole table without an edit leaking into the
// next case. Editing the JSON tree instead of the struct also reaches forms the struct cannot
// hold, such as a wrong type or an unknown status. as_object throws if the value is not an object.
std::string encodeEdited(json::value v, const std::function<void(json::object&)>& edit) {
  edit(v.as_object());
  return ProtocolJSON::encode(v);
}

// ---- ModelOption ----

TEST(ModelOptionTest, RoundTrip) {
  // Members come out in alphabetical order, not in the order they are declared, and absent efforts
  // and defaultEffort are left out instead of being written as null.
  EXPECT_EQ(ProtocolJSON::encode(model("gpt-5")), R"({"displayName":"Model","id":"gpt-5"})");
  auto m = model("gpt-5");
  m.efforts = std::vector<std::string>{"low", "high"};
  m.defaultEffort = "high";
  EXPECT_TRUE(roundTrips(m));
}

TEST(ModelOptionTest, Validation) {
  const std::string effortsText = "efforts must be 1...8 valid, unique values";
  const std::string defaultText = "defaultEffort must be one of efforts";
  struct Case {
    std::string json;
    std::optional<std::string> path;
    std::string text;
  };
  // Rows sit on either side of a limit: an id of 64 characters passes and one of 65 fails, 8
  // efforts pass and 9 fail. Null counts as absent for both optional members, and a defaultEffort
  // without efforts is refused because there is no list to contain it. Two rows break two rules
  // each and so fix the order: a bad id is reported before bad efforts, and bad efforts before a
  // default that is not among them.
  const std::vector<Case> cases{
      {R"({"id":"a","displayName":""})", std::nullopt, ""},
      {R"({"id":")" + std::string(64, 'x') + R"(","displayName":"d"})", std::nullopt, ""},
      {R"({"id":")" + std::string(65, 'x') + R"(","displayName":"d"})", "id", "invalid model id"},
      {R"({"id":"-a","displayName":"d"})", "id", "invalid model id"},
      {R"({"id":"a b","displayName":"d"})", "id", "invalid model id"},
      {R"({"id":"\u00e9","displayName":"d"})", "id", "invalid model id"},
      {R"({"id":"aZ9._:/-","displayName":"d"})", std::nullopt, ""},
      {R"({"id":"a","displayName":"d","efforts":["a","b","c","d","e","f","g","h"]})", std::nullopt, ""},
      {R"({"id":"a","displayName":"d","efforts":["a","b","c","d","e","f","g","h","i"]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","efforts":[]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","efforts":["low","low"]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","efforts":["Low"]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","efforts":[")" + std::string(17, 'e') + R"("]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","efforts":["-low"]})", "efforts", effortsText},
      {R"({"id":"a","displayName":"d","defaultEffort":"low"})", "defaultEffort", defaultText},
      {R"({"id":"a","displayName":"d","efforts":["low"],"defaultEffort":"high"})", "defaultEffort", defaultText},
      {R"({"id":"a","displayName":"d","efforts":["low"],"defaultEffort":"low"})", std::nullopt, ""},
      {R"({"id":"a","displayName":"d","efforts":["Low"],"defaultEffort":"high"})", "efforts", effortsText},
      {R"({"id":"","displayName":"d","efforts":[]})", "id", "invalid model id"},
      {R"({"id":"a","displayName":"d","efforts":null,"defaultEffort":null})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.path) {
      EXPECT_TRUE(failsWith<ModelOption>(c.json, *c.path, c.text)) << c.json;
    } else {
      EXPECT_NO_THROW((void)ProtocolJSON::decode<ModelOption>(c.json)) << c.json;
    }
  }
  // The wrong type is found while the list is read, so the path names the element, counted from
  // zero: "low" is at 0 and the number 2 at 1. The rule failures above name efforts as a whole.
  EXPECT_TRUE(failsAt<ModelOption>(R"({"id":"a","displayName":"d","efforts":["low",2]})", "efforts[1]"));
  EXPECT_TRUE(failsAt<ModelOption>(R"({"id":"a"})", "displayName"));
}

// ---- ConnectorInfo ----

TEST(ConnectorInfoTest, MinimalEncodingWritesFalseFlags) {
  // false and 0 are real values here and must be written; only absent optional members, such as
  // models or lastError, are dropped.
  EXPECT_EQ(ProtocolJSON::encode(connector(ConnectorKind::claude)),
            R"({"available":true,"displayName":"Agent","enabled":false,"kind":"claude","status":"ok","taskCount":0})");
  auto full = connector(ConnectorKind::acp, "gemini");
  full.status = ConnectorInfo::Status::degraded;
  full.taskCount = 3;
  full.lastError = "crashed";
  // An optional flag set to false must come back as false. If it were dropped on encoding it would
  // read back as absent, and the two values would no longer be equal.
  full.canStartTask = false;
  full.models = std::vector{model("a"), model("b")};
  full.canAutoApprove = true;
  full.canDeleteTasks = false;
  EXPECT_TRUE(roundTrips(full));
}

TEST(ConnectorInfoTest, Validation) {
  const std::string modelsText = "models must be 1...24 entries, unique by id";
  // Valid before any edit, so each row passes or fails through its own change. It is an acp
  // connector because that kind needs an id, which the id rows then break.
  const auto base = connector(ConnectorKind::acp, "gemini").toJSON();
  // Builds n entries with the ids m0, m1 and so on. With duplicate set, the second entry takes m0
  // as well: models(3, true) gives m0, m0, m2, which is within the count limit and so can only
  // fail on uniqueness.
  auto models = [](int n, bool duplicate = false) {
    json::array a;
    for (int i = 0; i < n; ++i) {
      a.push_back(json::object{{"id", duplicate && i == 1 ? "m0" : "m" + std::to_string(i)}, {"displayName", "M"}});
    }
    return a;
  };
  struct Case {
    std::string name;
    std::function<void(json::object&)> edit;
    std::optional<std::string> path;
    std::string text;
  };
  // A connector id of 32 characters passes and one of 33 fails. A leading hyphen is allowed here,
  // although a model id may not start with one. Rows that call models capture it by reference, so
  // they must run while it is still in scope.
  const std::vector<Case> cases{
      {"32-char id", [](json::object& o) { o["connectorId"] = std::string(32, 'a'); }, std::nullopt, ""},
      {"leading hyphen", [](json::object& o) { o["connectorId"] = "-a"; }, std::nullopt, ""},
      {"33-char id", [](json::object& o) { o["connectorId"] = std::string(33, 'a'); }, "connectorId",
       "kind acp needs a valid connectorId"},
      {"uppercase id", [](json::object& o) { o["connectorId"] = "Gemini"; }, "connectorId",
       "kind acp needs a valid connectorId"},
      {"underscore id", [](json::object& o) { o["connectorId"] = "a_b"; }, "connectorId",
       "kind acp needs a valid connectorId"},
      {"empty id", [](json::object& o) { o["connectorId"] = ""; }, "connectorId", "kind acp needs a valid connectorId"},
      {"no id", [](json::object& o) { o.erase("connectorId"); }, "connectorId", "kind acp needs a valid connectorId"},
      {"built-in with id",
       [](json::object& o) {
         o["kind"] = "codex";
         o["connectorId"] = "x";
       },
       "connectorId", "connectorId is only allowed for kind acp"},
      {"built-in with empty id",
       [](json::object& o) {
         o["kind"] = "codex";
         // An empty string still counts as an id, so a built-in kind refuses it.
         o["connectorId"] = "";
       },
       "connectorId", "connectorId is only allowed for kind acp"},
      {"built-in with null id",
       [](json::object& o) {
         o["kind"] = "codex";
         // Null overwrites the id inherited from base and counts as absent, which is what a
         // built-in kind requires.
         o["connectorId"] = nullptr;
       },
       std::nullopt, ""},
      {"24 models", [&](json::object& o) { o["models"] = models(24); }, std::nullopt, ""},
      {"25 models", [&](json::object& o) { o["models"] = models(25); }, "models", modelsText},
      {"no models", [&](json::object& o) { o["models"] = json::array{}; }, "models", modelsText},
      {"duplicate ids", [&](json::object& o) { o["models"] = models(3, true); }, "models", modelsText},
      {"null models", [&](json::object& o) { o["models"] = nullptr; }, std::nullopt, ""},
      {"task count -1", [](json::object& o) { o["taskCount"] = -1; }, "taskCount", "taskCount must be >= 0, got -1"},
      {"rule order: models, then task count, then id",
       [](json::object& o) {
         // Three rules are broken together and only the first one checked is reported, so
         // reordering the checks would change the error that callers see.
         o["models"] = json::array{};
         o["taskCount"] = -5;
         o["connectorId"] = "BAD";
       },
       "models", modelsText},
      {"rule order: task count before id",
       [](json::object& o) {
         // The models are absent and therefore pass, which leaves the count next in line; it hides
         // the bad id.
         o["taskCount"] = -5;
         o["connectorId"] = "BAD";
       },
       "taskCount", "taskCount must be >= 0, got -5"},
      {"degraded", [](json::object& o) { o["status"] = "degraded"; }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto text = encodeEdited(base, c.edit);
    if (c.path) {
      EXPECT_TRUE(failsWith<ConnectorInfo>(text, *c.path, c.text)) << c.name;
    } else {
      EXPECT_NO_THROW((void)ProtocolJSON::decode<ConnectorInfo>(text)) << c.name;
    }
  }
  EXPECT_TRUE(failsAt<ConnectorInfo>(encodeEdited(base, [](json::object& o) { o["status"] = "fine"; }), "status"));
  EXPECT_TRUE(failsAt<ConnectorInfo>(encodeEdited(base, [](json::object& o) { o["kind"] = "Acp"; }), "kind"));
  // 1.0 is a whole number but is held as a double, and taskCount takes integers only, so it is
  // refused instead of converted.
  EXPECT_TRUE(failsAt<ConnectorInfo>(encodeEdited(base, [](json::object& o) { o["taskCount"] = 1.0; }), "taskCount"));
  // A bad model fails while the models are read, before any rule of the connector.
  EXPECT_TRUE(failsWith<ConnectorInfo>(encodeEdited(base,
                                                    [](json::object& o) {
                                                      // A lone hyphen breaks the model id rule and -1
                                                      // breaks the connector's count rule. The reported
                                                      // path carries the index of the model, since the
                                                      // failure comes from the nested value.
                                                      o["models"] = json::array{json::object{{"id", "-"}, {"displayName", ""}}};
                                                      o["taskCount"] = -1;
                                                    }),
                                       "models[0].id", "invalid model id"));
}

TEST(ConnectorInfoTest, ConnectorRefAndHashing) {
  EXPECT_EQ(connector(ConnectorKind::acp, "x").connectorRef(), ConnectorRef::acp("x"));
  // A built-in kind drops the id when the reference is made, so a stray id cannot split one
  // connector into two identities.
  EXPECT_EQ(connector(ConnectorKind::codex, "x").connectorRef(), ConnectorRef(ConnectorKind::codex));
  auto a = connector(ConnectorKind::acp, "x");
  auto b = a;
  EXPECT_EQ(a.hashValue(), b.hashValue());
  // The flag goes from absent to false. Equality and the hash must both tell these two states
  // apart.
  b.canStartTask = false;
  EXPECT_NE(a, b);
  EXPECT_NE(a.hashValue(), b.hashValue());
}

// ---- HostCapabilities ----

TEST(HostCapabilitiesTest, AbsentMeansOffered) {
  const auto empty = ProtocolJSON::decode<HostCapabilities>("{}");
  EXPECT_EQ(empty, HostCapabilities{});
  EXPECT_TRUE(empty.supportsRemoteControl() && empty.supportsPreviews() && empty.supportsFetchFile() &&
              empty.supportsFetchChanges());
  // Absence is kept and not filled in: the accessors answer true, yet nothing is written back.
  EXPECT_EQ(ProtocolJSON::encode(empty), "{}");
  const auto some = ProtocolJSON::decode<HostCapabilities>(R"({"previews":false,"fetchFile":true})");
  EXPECT_FALSE(some.supportsPreviews());
  EXPECT_TRUE(some.supportsFetchFile());
  EXPECT_TRUE(some.supportsRemoteControl());
  // An explicit true is kept as well, though it gives the same answer as leaving fetchFile out.
  EXPECT_EQ(ProtocolJSON::encode(some), R"({"fetchFile":true,"previews":false})");
  EXPECT_NE(some, (HostCapabilities{.fetchFile = true}));
  EXPECT_TRUE(failsAt<HostCapabilities>(R"({"remoteControl":"yes"})", "remoteControl"));
}

// ---- AgentPlatform ----

TEST(AgentPlatformTest, OpenEnumeration) {
  EXPECT_EQ(AgentPlatform::fromRawValue("linux").caseValue(), AgentPlatform::linux);
  EXPECT_EQ(AgentPlatform::fromRawValue("windows").caseValue(), AgentPlatform::windows);
  // Matching is exact, so "macOS" is not recognised. Such text, the empty string included, becomes
  // the case other while the raw text is kept, which lets an unknown platform pass through
  // unchanged.
  for (const std::string text : {"macOS", "freebsd", "", "other"}) {
    const auto p = AgentPlatform::fromRawValue(text);
    EXPECT_EQ(p.caseValue(), AgentPlatform::other) << text;
    EXPECT_EQ(p.rawValue(), text);
  }
  auto a = agent();
  a.platform = AgentPlatform::fromRawValue("haiku");
  EXPECT_TRUE(roundTrips(a));
  EXPECT_NE(ProtocolJSON::encode(a).find(R"("platform":"haiku")"), std::string::npos);
  // Both values have the case other, so equality has to compare the raw text too.
  EXPECT_NE(AgentPlatform::fromRawValue("haiku"), AgentPlatform::fromRawValue("Haiku"));
}

// ---- AgentInfo ----

TEST(AgentInfoTest, RoundTrips) {
  EXPECT_TRUE(roundTrips(agent()));
  auto a = agent();
  // Two acp connectors may share one list because their ids differ.
  a.connectors.push_back(connector(ConnectorKind::acp, "gemini"));
  a.connectors.push_back(connector(ConnectorKind::acp, "opencode"));
  a.projectsRoot = "/Users/me/Projects";
  a.worktrees = true;
  a.capabilities = HostCapabilities{.remoteControl = false};
  a.workspace = true;
  a.canRemoveProjects = false;
  a.canRestartConnectors = true;
  a.canChooseProjectParent = true;
  EXPECT_TRUE(roundTrips(a));
  EXPECT_NE(ProtocolJSON::encode(a).find(R"("canRemoveProjects":false)"), std::string::npos);
}

TEST(AgentInfoTest, Validation) {
  const auto withConnectors = [](std::vector<ConnectorInfo> connectors) {
    auto a = agent();
    a.connectors = std::move(connectors);
    return ProtocolJSON::encode(a);
  };
  std::vector<ConnectorInfo> sixteen;
  // The ids run from a0 to a15, so the list is at the limit and free of duplicates. The 17th entry
  // added below first has another kind, which leaves the count as the only broken rule.
  for (int i = 0; i < 16; ++i) sixteen.push_back(connector(ConnectorKind::acp, "a" + std::to_string(i)));
  EXPECT_NO_THROW((void)ProtocolJSON::decode<AgentInfo>(withConnectors(sixteen)));
  auto seventeen = sixteen;
  seventeen.push_back(connector(ConnectorKind::codex));
  EXPECT_TRUE(failsWith<AgentInfo>(withConnectors(seventeen), "connectors", "at most 16 connectors, got 17"));
  // The count comes before uniqueness.
  seventeen.back() = sixteen.front();
  EXPECT_TRUE(failsWith<AgentInfo>(withConnectors(seventeen), "connectors", "at most 16 connectors, got 17"));

  const std::string uniqueText = "connectors must be unique by (kind, connectorId)";
  EXPECT_TRUE(failsWith<AgentInfo>(
      withConnectors({connector(ConnectorKind::claude), connector(ConnectorKind::claude)}), "connectors", uniqueText));
  // The repeated pair is not adjacent, so a check that compared only neighbours would miss it.
  EXPECT_TRUE(failsWith<AgentInfo>(withConnectors({connector(ConnectorKind::acp, "x"), connector(ConnectorKind::pi),
                                                   connector(ConnectorKind::acp, "x")}),
                                   "connectors", uniqueText));
  EXPECT_NO_THROW((void)ProtocolJSON::decode<AgentInfo>(
      withConnectors({connector(ConnectorKind::acp, "x"), connector(ConnectorKind::acp, "y")})));
  EXPECT_NO_THROW((void)ProtocolJSON::decode<AgentInfo>(withConnectors({})));

  const auto base = agent().toJSON();
  // For these flags a "no" is said by leaving the member out or by null; false is refused at the
  // flag itself. The lambdas capture flag by reference, which works because encodeEdited runs the
  // edit before it returns.
  for (const char* flag : {"worktrees", "workspace", "canRestartConnectors", "canChooseProjectParent"}) {
    EXPECT_TRUE(failsWith<AgentInfo>(encodeEdited(base, [&](json::object& o) { o[flag] = false; }), flag,
                                     std::string(flag) + " is only written as true"))
        << flag;
    EXPECT_NO_THROW((void)ProtocolJSON::decode<AgentInfo>(encodeEdited(base, [&](json::object& o) { o[flag] = true; })));
    EXPECT_NO_THROW((void)ProtocolJSON::decode<AgentInfo>(encodeEdited(base, [&](json::object& o) { o[flag] = nullptr; })));
  }
  // The true-only rules apply in order.
  EXPECT_TRUE(failsWith<AgentInfo>(encodeEdited(base,
                                                [](json::object& o) {
                                                  // canChooseProjectParent is set first, yet workspace
                                                  // is reported, so the order comes from the rules and
                                                  // not from the members in the text.
                                                  o["canChooseProjectParent"] = false;
                                                  o["workspace"] = false;
                                                }),
                                   "workspace", "workspace is only written as true"));
  const auto removable = ProtocolJSON::decode<AgentInfo>(
      encodeEdited(base, [](json::object& o) { o["canRemoveProjects"] = false; }));
  // Unlike the flags above, this one may be false on the wire. The optional must hold that false,
  // as an empty optional would not compare equal to it.
  EXPECT_EQ(removable.canRemoveProjects, false);
}

TEST(AgentInfoTest, NestedModelFailureHasTheFullPath) {
  auto a = agent();
  a.connectors = {connector(ConnectorKind::codex), connector(ConnectorKind::claude), connector(ConnectorKind::pi)};
  // Only the second model is bad, because of the space in its id, and it sits in the third
  // connector. Each level adds its own step to the path, counted from zero.
  a.connectors[2].models = std::vector{model("ok"), model("bad id")};
  EXPECT_TRUE(failsWith<AgentInfo>(ProtocolJSON::encode(a), "connectors[2].models[1].id", "invalid model id"));
}

TEST(AgentInfoTest, EncodingDoesNotValidate) {
  auto a = agent();
  // This false breaks the true-only rule, and the id below breaks the connector's rule. Decoding
  // reports the connector, because nested values are read before the agent's own rules run.
  a.worktrees = false;
  a.connectors = {connector(ConnectorKind::acp, "BAD")};
  const auto text = ProtocolJSON::encode(a);
  EXPECT_NE(text.find(R"("worktrees":false)"), std::string::npos);
  EXPECT_TRUE(failsWith<AgentInfo>(text, "connectors[0].connectorId", "kind acp needs a valid connectorId"));
}

TEST(AgentInfoTest, EqualityAndHashing) {
  auto a = agent();
  auto b = agent();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  b.canRemoveProjects = false;
  EXPECT_NE(a, b);
  EXPECT_NE(a.hashValue(), b.hashValue());
  // Starting again from a isolates each change; without the reset, the earlier difference would
  // make the next inequality hold by itself.
  b = a;
  // An empty capabilities object is not the same as no object, even though it sets no member.
  b.capabilities = HostCapabilities{};
  EXPECT_NE(a, b);
  b = a;
  b.connectors[0].taskCount = 1;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mobrel::protocol
