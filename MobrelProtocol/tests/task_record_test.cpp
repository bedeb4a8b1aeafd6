/*
 * Checks how a TaskRecord is written as JSON and read back, and how the task ids of ACP sources
 * are built and split. The decoding tests take a record from one of two builders, change its JSON
 * through edited(), and expect the decoder to name a given path and, for validation rules, a given
 * text. Members are read first and validated afterwards, so some tests fix which of two errors is
 * reported. Equality, hashing, the connector reference and the working directory are checked on
 * records in memory.
 */
#include "MobrelProtocol/task_record.hpp"

#include "MobrelProtocol/tests/wire_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using test::failsAt;
using test::failsWith;
using test::roundTrips;

// The smallest record: the eleven required members and no optional one, so a test sets just the
// member it is about. RequiredMembers erases these same eleven in turn.
TaskRecord minimalTask() {
  return TaskRecord{.id = "codex:t1",
                    .agentId = "agent-1",
                    .source = TaskSource::codex,
                    .title = "Fix the build",
                    .projectPath = "/Users/me/app",
                    .projectName = "app",
                    .status = TaskStatus::running,
                    .origin = TaskOrigin::watch,
                    .controllable = false,
                    .startedAt = "2025-03-01T08:05:09Z",
                    .updatedAt = "2025-03-01T08:06:00Z"};
}

// Adds optional members to minimalTask(), with values that also satisfy the validation rules:
// source acp has a connectorId, and model and effort are well formed. Each call builds a new
// record, which the equality test relies on.
TaskRecord fullAcpTask() {
  auto t = minimalTask();
  // The session part contains a colon itself, so the id becomes acp:gemini:s:1.
  t.id = AcpTaskID::make("gemini", "s:1");
  t.source = TaskSource::acp;
  t.status = TaskStatus::waitingInput;
  t.lastMessage = "Which one?";
  // Question q1 has option A with a description and option B without one, so both forms pass
  // through the encoder. Later tests address B as options[1].
  t.pendingRequest = PendingRequest{
      .id = "r1",
      .kind = PendingRequest::Kind::input,
      .summary = "Choose",
      .detail = "details",
      .question = "free text?",
      .questions = std::vector{PendingQuestion::make("q1", "Pick", "Header", true,
                                                     {{.label = "A", .description = "first"}, {.label = "B"}})}};
  t.controllable = true;
  t.artifacts = std::vector{Artifact{.id = "a1", .kind = ArtifactKind::link, .title = "docs", .createdAt = "t",
                                     .url = "https://x/y"}};
  // False, not unset: an optional bool has three states, and a writer that dropped false would
  // turn this one into absent.
  t.outsideProject = false;
  t.worktreePath = "/Users/me/.worktrees/app-1";
  t.systemPermission = SystemPermissionNotice{.id = "n1", .detectedAt = "t", .dialogText = "allow?"};
  t.connectorId = "gemini";
  t.model = "gemini-2.5-pro";
  t.effort = "high";
  t.autoApprove = false;
  t.diagnosis = FailureDiagnosis::usageLimit("2025-03-02T00:00:00Z");
  return t;
}

// The encoding of `record` with `edit` applied to its object.
std::string edited(const TaskRecord& record, const std::function<void(json::object&)>& edit) {
  // The edit works on the JSON tree, not on the record, so it can produce input that a TaskRecord
  // cannot hold, such as a missing required member or a number as the title.
  json::value v = record.toJSON();
  edit(v.as_object());
  return ProtocolJSON::encode(v);
}

TEST(TaskRecordTest, MinimalRecordLeavesOptionalsOut) {
  // The whole text is compared, so this also fixes the alphabetical key order: agentId comes first
  // although id is declared before it. An unset optional gives no key at all, rather than a null.
  EXPECT_EQ(ProtocolJSON::encode(minimalTask()),
            R"({"agentId":"agent-1","controllable":false,"id":"codex:t1","origin":"watch","projectName":"app",)"
            R"("projectPath":"/Users/me/app","source":"codex","startedAt":"2025-03-01T08:05:09Z",)"
            R"("status":"running","title":"Fix the build","updatedAt":"2025-03-01T08:06:00Z"})");
  EXPECT_TRUE(roundTrips(minimalTask()));
}

TEST(TaskRecordTest, FullRecordRoundTrips) {
  const auto t = fullAcpTask();
  EXPECT_TRUE(roundTrips(t));
  const auto text = ProtocolJSON::encode(t);
  EXPECT_NE(text.find(R"("outsideProject":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("autoApprove":false)"), std::string::npos);
}

TEST(TaskRecordTest, RequiredMembers) {
  for (const char* key : {"id", "agentId", "source", "title", "projectPath", "projectName", "status", "origin",
                          "controllable", "startedAt", "updatedAt"}) {
    // Each pass starts from a new record with one key removed, so the failure can come only from
    // that key.
    EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(), [&](json::object& o) { o.erase(key); }), key)) << key;
  }
}

TEST(TaskRecordTest, FirstFailingMemberInDeclarationOrderDecides) {
  // title (4th) and status (7th) are both broken: title is read first.
  EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(),
                                         [](json::object& o) {
                                           o["title"] = 3;
                                           o["status"] = "sleeping";
                                         }),
                                  "title"));
  // A member that fails to read comes before every validation rule.
  EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(),
                                         [](json::object& o) {
                                           // The space makes this model invalid, but that is a
                                           // validation error. The empty diagnosis cannot be read
                                           // because it has no kind, and that is reported although
                                           // model is declared earlier.
                                           o["model"] = "bad model";
                                           o["diagnosis"] = json::object{};
                                         }),
                                  "diagnosis.kind"));
}

TEST(TaskRecordTest, UnknownEnumerationTextsFail) {
  // Matching is exact on case: running decodes and Running does not.
  EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(), [](json::object& o) { o["status"] = "Running"; }), "status"));
  // In these tests gemini is a connectorId, not a source; its tasks carry source acp.
  EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(), [](json::object& o) { o["source"] = "gemini"; }), "source"));
  EXPECT_TRUE(failsAt<TaskRecord>(edited(minimalTask(), [](json::object& o) { o["origin"] = "phone"; }), "origin"));
  EXPECT_TRUE(failsAt<TaskRecord>(edited(fullAcpTask(),
                                         [](json::object& o) {
                                           o["pendingRequest"].as_object()["kind"] = "approval";
                                         }),
                                  "pendingRequest.kind"));
}

TEST(TaskRecordTest, ValidationRules) {
  // One row of the table: the edit made to a minimal record and the outcome wanted. With a path,
  // both path and text must match; without one, text is not used.
  struct Case {
    std::string name;
    std::function<void(json::object&)> edit;
    std::optional<std::string> path;  // nullopt: decodes
    std::string text;
  };
  // Changes the source alone, which leaves a record without a connectorId; rows that need one call
  // this and then set it. They capture it by reference, which holds because the table is used only
  // inside this function.
  const auto acp = [](json::object& o) { o["source"] = "acp"; };
  // The rows approach limits from both sides: a model of 64 characters decodes and one of 65 does
  // not. A model may not start with a hyphen but may end with one, as Ab9._:/- does. The base
  // record has source codex, so a row that leaves the source alone tests the rule for sources
  // other than acp.
  const std::vector<Case> cases{
      {"empty model", [](json::object& o) { o["model"] = ""; }, "model", "invalid model id"},
      {"64-char model", [](json::object& o) { o["model"] = std::string(64, 'm'); }, std::nullopt, ""},
      {"65-char model", [](json::object& o) { o["model"] = std::string(65, 'm'); }, "model", "invalid model id"},
      {"hyphen model", [](json::object& o) { o["model"] = "-gpt"; }, "model", "invalid model id"},
      {"punctuation model", [](json::object& o) { o["model"] = "Ab9._:/-"; }, std::nullopt, ""},
      {"space model", [](json::object& o) { o["model"] = "gpt 5"; }, "model", "invalid model id"},
      {"non-ASCII model", [](json::object& o) { o["model"] = "gpt-\xC3\xA9"; }, "model", "invalid model id"},
      {"null model", [](json::object& o) { o["model"] = nullptr; }, std::nullopt, ""},
      {"empty effort", [](json::object& o) { o["effort"] = ""; }, "effort", "invalid effort"},
      {"uppercase effort", [](json::object& o) { o["effort"] = "High"; }, "effort", "invalid effort"},
      {"17-char effort", [](json::object& o) { o["effort"] = std::string(17, 'e'); }, "effort", "invalid effort"},
      {"effort without model", [](json::object& o) { o["effort"] = "low"; }, std::nullopt, ""},
      {"acp without connectorId", acp, "connectorId", "source acp needs a valid connectorId"},
      {"acp empty connectorId",
       [&](json::object& o) {
         acp(o);
         o["connectorId"] = "";
       },
       "connectorId", "source acp needs a valid connectorId"},
      {"acp uppercase connectorId",
       [&](json::object& o) {
         acp(o);
         o["connectorId"] = "Gemini";
       },
       "connectorId", "source acp needs a valid connectorId"},
      {"acp 33-char connectorId",
       [&](json::object& o) {
         acp(o);
         o["connectorId"] = std::string(33, 'a');
       },
       "connectorId", "source acp needs a valid connectorId"},
      {"acp leading hyphen",
       [&](json::object& o) {
         acp(o);
         // A connectorId may start with a hyphen, unlike a model or an effort, where -gpt and -x
         // are refused.
         o["connectorId"] = "-gemini";
       },
       std::nullopt, ""},
      {"codex with connectorId", [](json::object& o) { o["connectorId"] = "x"; }, "connectorId",
       "connectorId is only allowed for source acp"},
      {"codex with empty connectorId", [](json::object& o) { o["connectorId"] = ""; }, "connectorId",
       "connectorId is only allowed for source acp"},
      {"codex with null connectorId", [](json::object& o) { o["connectorId"] = nullptr; }, std::nullopt, ""},
      {"invalid model and misplaced connectorId",
       [](json::object& o) {
         // Both members break a rule. The model is checked before the connectorId, so the model is
         // the one reported.
         o["model"] = "";
         o["connectorId"] = "x";
       },
       "model", "invalid model id"},
      {"invalid effort and acp without id",
       [&](json::object& o) {
         acp(o);
         o["effort"] = "-x";
       },
       "effort", "invalid effort"},
      {"invalid model and invalid effort",
       [](json::object& o) {
         // The model is also checked before the effort, which completes the order: model, effort,
         // connectorId.
         o["model"] = "";
         o["effort"] = "";
       },
       "model", "invalid model id"},
  };
  for (const auto& c : cases) {
    const auto text = edited(minimalTask(), c.edit);
    if (c.path) {
      EXPECT_TRUE(failsWith<TaskRecord>(text, *c.path, c.text)) << c.name;
    } else {
      EXPECT_NO_THROW((void)ProtocolJSON::decode<TaskRecord>(text)) << c.name;
    }
  }
}

TEST(TaskRecordTest, NestedFailureCarriesItsPath) {
  const auto text = edited(fullAcpTask(), [](json::object& o) {
    // fullAcpTask() already has one artifact, so this one lands at index 1. It has id, kind and
    // title but no createdAt, the member that ends the expected path.
    o["artifacts"].as_array().push_back(json::object{{"id", "a2"}, {"kind", "image"}, {"title", "x"}});
  });
  EXPECT_TRUE(failsAt<TaskRecord>(text, "artifacts[1].createdAt"));
  const auto question = edited(fullAcpTask(), [](json::object& o) {
    o["pendingRequest"].as_object()["questions"].as_array()[0].as_object()["options"].as_array()[1].as_object().erase(
        "label");
  });
  EXPECT_TRUE(failsAt<TaskRecord>(question, "pendingRequest.questions[0].options[1].label"));
}

TEST(TaskRecordTest, InitStoresInvalidValuesAndTheyEncode) {
  auto t = minimalTask();
  // Assignment checks nothing: the spaces break the model rule, and a connectorId is not allowed
  // for source codex. Encoding does not check either, so the record is refused only when it is
  // decoded.
  t.model = "not a model";
  t.connectorId = "stray";
  const auto text = ProtocolJSON::encode(t);
  EXPECT_NE(text.find(R"("model":"not a model")"), std::string::npos);
  EXPECT_TRUE(failsWith<TaskRecord>(text, "model", "invalid model id"));
}

TEST(TaskRecordTest, EqualityDistinguishesAbsentFromFalse) {
  const auto base = minimalTask();
  auto other = base;
  other.updatedAt = "2025-03-01T08:07:00Z";
  EXPECT_NE(base, other);
  other = base;
  // base has no outsideProject at all, so this compares absent with false, not true with false.
  other.outsideProject = false;
  EXPECT_NE(base, other);
  // Unequal records may in general share a hash; this asks the hash to tell absent from false as
  // well.
  EXPECT_NE(base.hashValue(), other.hashValue());
  other = base;
  other.autoApprove = false;
  auto third = base;
  third.outsideProject = false;
  EXPECT_NE(other, third);  // same values, different fields
  // A hash that mixed in only the values that are set, and not which member they belong to, would
  // give these two the same result.
  EXPECT_NE(other.hashValue(), third.hashValue());
  auto a = fullAcpTask();
  auto b = fullAcpTask();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  // The change sits inside a list element, so equality has to look into the artifacts. Afterwards
  // b is reset from a, so that each following check has a single difference.
  b.artifacts->front().duration = 1.0;
  EXPECT_NE(a, b);
  b = a;
  // Option B had no description, and an empty one is a different value.
  b.pendingRequest->questions->front().options[1].description = "";
  EXPECT_NE(a, b);
  b = a;
  b.systemPermission->screenshot = Artifact{.id = "s", .kind = ArtifactKind::image, .title = "", .createdAt = ""};
  EXPECT_NE(a, b);
  // Four records are inserted and a appears twice, which leaves a, b and the minimal one. b still
  // differs from a by its screenshot.
  std::unordered_set<TaskRecord> set{a, b, a, minimalTask()};
  EXPECT_EQ(set.size(), 3u);
}

TEST(TaskRecordTest, PendingQuestionMultiSelect) {
  const auto off = PendingQuestion::make("q", "?", std::nullopt, false, {{.label = "a"}});
  // make() turns false into an absent multiSelect, so the key stays out of the text, while true is
  // kept.
  EXPECT_EQ(off.multiSelect, std::nullopt);
  EXPECT_EQ(ProtocolJSON::encode(off), R"({"id":"q","options":[{"label":"a"}],"question":"?"})");
  const auto on = PendingQuestion::make("q", "?", "H", true, {});
  EXPECT_EQ(ProtocolJSON::encode(on), R"({"header":"H","id":"q","multiSelect":true,"options":[],"question":"?"})");
  const auto decoded =
      ProtocolJSON::decode<PendingQuestion>(R"({"id":"q","multiSelect":false,"options":[],"question":"?"})");
  // Decoding does not fold false into absent as make() does: a false that was received stays and
  // is written again.
  EXPECT_EQ(decoded.multiSelect, false);
  EXPECT_EQ(ProtocolJSON::encode(decoded), R"({"id":"q","multiSelect":false,"options":[],"question":"?"})");
  EXPECT_TRUE(failsAt<PendingQuestion>(R"({"id":"q","question":"?"})", "options"));
}

TEST(TaskRecordTest, ConnectorRefAndWorkingDirectory) {
  const auto acp = fullAcpTask();
  EXPECT_EQ(acp.connectorRef(), ConnectorRef::acp("gemini"));
  auto pi = minimalTask();
  pi.source = TaskSource::pi;
  // The connectorId counts only for source acp. Here the reference has kind pi and no id, despite
  // the stray value.
  pi.connectorId = "stray";
  EXPECT_EQ(pi.connectorRef(), ConnectorRef(ConnectorKind::pi));
  EXPECT_EQ(pi.connectorRef().id(), std::nullopt);
  // The connector kind must have the same raw value as the source, so a source without a matching
  // kind fails here. For acp the record has no connectorId, and the kind still has to come out.
  for (auto source : allCases<TaskSource>()) {
    auto t = minimalTask();
    t.source = source;
    EXPECT_EQ(toRawValue(t.connectorRef().kind()), toRawValue(source));
  }
  EXPECT_EQ(pi.workingDirectory(), "/Users/me/app");
  // What counts is whether worktreePath is set, not whether it is empty: the empty string still
  // replaces the projectPath.
  pi.worktreePath = "";
  EXPECT_EQ(pi.workingDirectory(), "");
  EXPECT_EQ(acp.workingDirectory(), "/Users/me/.worktrees/app-1");
}

TEST(AcpTaskIDTest, Parse) {
  using Parts = AcpTaskID::Parts;
  // The connector ends at the first colon after the prefix and the rest is the session, so
  // acp:my-agent:a:b gives my-agent and a:b. Both parts must be non-empty, the prefix is matched
  // in lower case, and a connector with capitals or with 33 characters gives nullopt.
  const std::vector<std::pair<std::string, std::optional<Parts>>> cases{
      {"acp:my-agent:s1", Parts{"my-agent", "s1"}},
      {"acp:my-agent:a:b", Parts{"my-agent", "a:b"}},
      {"acp:-x:s", Parts{"-x", "s"}},
      {"acp:my-agent:", std::nullopt},
      {"acp::s1", std::nullopt},
      {"acp:my-agent", std::nullopt},
      {"ACP:my-agent:s1", std::nullopt},
      {"codex:abc:def", std::nullopt},
      {"acp:My-Agent:s1", std::nullopt},
      {"acp:" + std::string(33, 'a') + ":s", std::nullopt},
      {"", std::nullopt},
      {"acp", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(AcpTaskID::parse(id), expected) << id;
}

TEST(AcpTaskIDTest, MakeThenParseGivesThePartsBack) {
  // These connectors contain no colon, which keeps the split unambiguous even when the session has
  // some: a with the session ":" gives acp:a::, and that parses back to the same two parts. The
  // last connector has 32 characters, the longest length tested that is accepted.
  const std::vector<std::string> connectors{"a", "-", "my-agent-2", std::string(32, 'z')};
  const std::vector<std::string> sessions{"s", "a:b:c", ":", "::x", "sess ion/é"};
  for (const auto& connector : connectors) {
    for (const auto& session : sessions) {
      const auto id = AcpTaskID::make(connector, session);
      EXPECT_EQ(id, "acp:" + connector + ":" + session);
      EXPECT_EQ(AcpTaskID::parse(id), (AcpTaskID::Parts{connector, session})) << id;
    }
  }
  EXPECT_EQ(AcpTaskID::make("Bad Id", ""), "acp:Bad Id:");  // validates nothing
}

}  // namespace
}  // namespace mobrel::protocol
