/*
 * Checks how raw app-server JSON becomes typed values: notifications with a status code and thread
 * id, server requests with a kind, and errors with display text. Most tests feed a method name and
 * JSON params through one helper, then look at which variant alternative came out and what its
 * fields hold. Input with missing or wrongly typed members matters as much as good input, since it
 * must end in a raw fallback, an empty field or no status code. The tests share no mutable state,
 * so they can run in any order.
 */
#include "connectors/codex/codex_app_server_event.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using N = CodexNotification;
using protocol::TaskStatus;

// The result owns its notification, but callers that take a reference out of it must first store
// it in a local, as the tests below do.
N parse(std::string_view method, std::string_view params) { return N::parse(method, JSONValue::parse(params)); }

TEST(CodexEventModelTest, ThreadStatusNeedsAStatusObject) {
  const N active = parse("thread/status/changed", R"({"threadId":"t","status":{"type":"active"}})");
  ASSERT_TRUE(std::holds_alternative<N::ThreadStatusChanged>(active.value));
  EXPECT_EQ(std::get<N::ThreadStatusChanged>(active.value).status.value, CodexThreadStatus::Case::active);
  EXPECT_EQ(active.statusCode(), TaskStatus::running);
  EXPECT_EQ(active.threadId(), "t");

  // Here the status is a plain string instead of an object with a type. The word "active" is not
  // picked up from it: the alternative is still ThreadStatusChanged, but its status is unknown
  // with empty text, so no task status is reported.
  const N bare = parse("thread/status/changed", R"({"threadId":"t","status":"active"})");
  const auto& status = std::get<N::ThreadStatusChanged>(bare.value).status;
  EXPECT_EQ(status, (CodexThreadStatus{CodexThreadStatus::Case::unknown, ""}));
  EXPECT_EQ(bare.statusCode(), std::nullopt);
}

// An empty code means the notification says nothing about the task's state, which differs from any
// real status. Matching is case-sensitive: "active" gives running above, while "Active" gives no
// code.
TEST(CodexEventModelTest, StatusCodes) {
  struct Case {
    std::string_view method;
    std::string_view params;
    std::optional<TaskStatus> code;
  };
  // A turn/completed message does not by itself mean completed. The code follows the turn's own
  // status, so "inProgress" there still gives running, and a missing turn gives no code.
  const Case cases[] = {
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"notLoaded"}})", std::nullopt},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"idle"}})", TaskStatus::idle},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"systemError"}})", TaskStatus::failed},
      {"thread/status/changed", R"({"threadId":"t","status":{"type":"Active"}})", std::nullopt},
      {"turn/started", R"({"threadId":"t","turn":{"id":"u"}})", TaskStatus::running},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"inProgress"}})", TaskStatus::running},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"completed"}})", TaskStatus::completed},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"interrupted"}})", TaskStatus::interrupted},
      {"turn/completed", R"({"threadId":"t","turn":{"id":"u","status":"failed"}})", TaskStatus::failed},
      {"turn/completed", R"({"threadId":"t"})", std::nullopt},
      {"item/agentMessage/delta", R"({"threadId":"t","delta":"x"})", std::nullopt},
      {"error", R"({})", std::nullopt},
  };
  // The method and params are printed on failure because many rows share a method and could not be
  // told apart by it alone.
  for (const Case& c : cases) EXPECT_EQ(parse(c.method, c.params).statusCode(), c.code) << c.method << " " << c.params;
}

// The error may be an object with a message or a bare string, and both give text. The info is
// either a string taken as it is or the sole key of an object:
// {"httpConnectionFailed":{"status":502}} gives "httpConnectionFailed". With two keys, no keys or
// a number there is no info, yet the message survives.
TEST(CodexEventModelTest, TurnCompletedErrorAndErrorInfo) {
  struct Case {
    std::string_view error;
    std::optional<std::string> text;
    std::optional<std::string> info;
  };
  const Case cases[] = {
      {R"({"message":"limit","codexErrorInfo":"usageLimitExceeded"})", "limit", "usageLimitExceeded"},
      {R"({"message":"m","codexErrorInfo":{"httpConnectionFailed":{"status":502}}})", "m", "httpConnectionFailed"},
      {R"({"message":"m","codexErrorInfo":{"a":1,"b":2}})", "m", std::nullopt},
      {R"({"message":"m","codexErrorInfo":{}})", "m", std::nullopt},
      {R"({"message":"m","codexErrorInfo":7})", "m", std::nullopt},
      {R"("plain")", "plain", std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"message":5})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The error is spliced in as raw JSON, so each row must hold a complete JSON value. That is
    // why the plain string row carries its own quotes and the null row is the bare word.
    const std::string params = std::string(R"({"threadId":"t","turn":{"id":"u","status":"failed","error":)") +
                               std::string(c.error) + "}}";
    const N n = parse("turn/completed", params);
    const auto& done = std::get<N::TurnCompleted>(n.value);
    EXPECT_EQ(done.turnId, "u");
    EXPECT_EQ(done.status.value, CodexTurnStatus::Case::failed);
    EXPECT_EQ(done.error, c.text) << c.error;
    EXPECT_EQ(done.errorInfo, c.info) << c.error;
  }
  // With no turn at all the notification still parses as TurnCompleted, with an empty turn id and
  // an unknown status, rather than falling back to the raw form.
  const N bare = parse("turn/completed", R"({"threadId":"t"})");
  const auto& empty = std::get<N::TurnCompleted>(bare.value);
  EXPECT_EQ(empty.turnId, "");
  EXPECT_EQ(empty.status, (CodexTurnStatus{CodexTurnStatus::Case::unknown, ""}));
  EXPECT_FALSE(empty.error || empty.errorInfo);
}

// When a needed member is absent or has the wrong type, the notification is kept as Other with its
// method and params intact, so nothing received is lost. Examples are a numeric delta, a numeric
// item type, a missing threadId and params that are an array.
TEST(CodexEventModelTest, MissingRequiredMembersKeepTheRawNotification) {
  struct Case {
    std::string_view method;
    std::string_view params;
  };
  const Case cases[] = {
      {"item/agentMessage/delta", R"({"threadId":"t","delta":3})"},
      {"item/started", R"({"threadId":"t","item":{"id":"i","type":7}})"},
      {"item/completed", R"({"item":{"id":"i","type":"x"}})"},
      {"thread/started", R"({"threadId":"t"})"},
      {"turn/started", R"({"turn":{"id":"u"}})"},
      {"thread/status/changed", R"([])"},
      {"serverRequest/resolved", R"({"threadId":"t","requestId":1})"},
  };
  for (const Case& c : cases) {
    const N n = parse(c.method, c.params);
    // ASSERT ends the test here, because std::get on a different alternative would throw
    // std::bad_variant_access in the next line.
    ASSERT_TRUE(std::holds_alternative<N::Other>(n.value)) << c.method;
    EXPECT_EQ(std::get<N::Other>(n.value).method, c.method);
    EXPECT_EQ(std::get<N::Other>(n.value).params, JSONValue::parse(c.params));
    EXPECT_EQ(n.method(), c.method);
  }
  // The raw form still answers threadId() when the params carry one.
  EXPECT_EQ(parse("serverRequest/resolved", R"({"threadId":"t"})").threadId(), "t");
}

TEST(CodexEventModelTest, DeltasItemsAndErrors) {
  // Copied by value: parse returns a temporary, so a reference into its variant would dangle after
  // this statement. The params have no item id, which leaves itemId empty instead of rejecting the
  // delta.
  const auto delta = std::get<N::AgentMessageDelta>(parse("item/agentMessage/delta", R"({"threadId":"t","delta":"hi"})").value);
  EXPECT_EQ(delta.itemId, "");
  EXPECT_EQ(delta.delta, "hi");

  // Empty params are enough for an error notification, and a default message fills the gap so
  // there is text to show.
  const auto error = std::get<N::ServerError>(parse("error", "{}").value);
  EXPECT_EQ(error.message, "app-server 报错");
  EXPECT_EQ(parse("error", "{}").threadId(), std::nullopt);

  // Six change entries go in and four come out. The one without a path and the one whose path is a
  // number are dropped, while the rest keep their order. A missing kind becomes "update" and a
  // missing diff becomes empty, as a.txt shows.
  const N started = parse("item/started", R"({"threadId":"t","turnId":"u","item":{"id":"i","type":"fileChange","changes":[
      {"path":"a.txt"},{"kind":"add"},{"path":"b.txt","kind":"add","diff":"+x"},{"path":1},
      {"path":"/p/c.txt","kind":{"type":"update","move_path":"/q/d.txt"},"diff":"-c\n\nMoved to: /q/d.txt"},
      {"path":"/p/e.txt","kind":{"type":"delete"},"diff":"-e"}]}})");
  const auto& item = std::get<N::ItemStarted>(started.value);
  EXPECT_EQ(item.turnId, "u");
  // Must stop the test on a mismatch, since the indexing below is undefined beyond the end.
  ASSERT_EQ(item.item.changes.size(), 4u);
  EXPECT_EQ(item.item.changes[0], (CodexFileChange{"a.txt", "update", ""}));
  EXPECT_EQ(item.item.changes[1], (CodexFileChange{"b.txt", "add", "+x"}));
  // Codex's own shape: the kind an object, a move's destination in it.
  EXPECT_EQ(item.item.changes[2], (CodexFileChange{"/p/c.txt", "update", "-c\n\nMoved to: /q/d.txt", "/q/d.txt"}));
  EXPECT_EQ(item.item.changes[3], (CodexFileChange{"/p/e.txt", "delete", "-e"}));
  // The original item JSON stays reachable next to the extracted fields.
  EXPECT_EQ(*item.item.raw["type"]->stringValue(), "fileChange");

  // There is no top-level threadId here, so the id comes from the thread object itself.
  const N thread = parse("thread/started", R"({"thread":{"id":"th","cwd":"/p"}})");
  EXPECT_EQ(std::get<N::ThreadStarted>(thread.value).thread, JSONValue::parse(R"({"id":"th","cwd":"/p"})"));
  EXPECT_EQ(thread.threadId(), "th");
}

// User input is pending but is not an approval, so the two answers must be kept apart. An
// unrecognised method has no pending kind and keeps its name in otherMethod.
TEST(CodexEventModelTest, ServerRequestKinds) {
  using K = CodexServerRequest::Kind;
  using P = protocol::PendingRequest::Kind;
  struct Case {
    std::string_view method;
    K::Case kind;
    bool approval;
    std::optional<P> pending;
  };
  const Case cases[] = {
      {"item/commandExecution/requestApproval", K::Case::commandExecution, true, P::command},
      {"item/fileChange/requestApproval", K::Case::fileChange, true, P::fileChange},
      {"item/permissions/requestApproval", K::Case::permissions, true, P::permission},
      {"item/tool/requestUserInput", K::Case::userInput, false, P::input},
      {"mcpServer/elicitation/request", K::Case::other, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const K kind = K::fromMethod(c.method);
    EXPECT_EQ(kind.value, c.kind);
    EXPECT_EQ(kind.isApproval(), c.approval);
    EXPECT_EQ(kind.pendingKind(), c.pending);
  }
  EXPECT_EQ(K::fromMethod("mcpServer/elicitation/request").otherMethod, "mcpServer/elicitation/request");

  // Codex asks whether an MCP tool may run through an elicitation of its own kind; one that asks
  // for form fields or sends the user to a URL stays a question the phone cannot answer.
  const std::string elicitation = "mcpServer/elicitation/request";
  struct Elicitation {
    std::string_view params;
    K::Case kind;
  };
  // An elicitation counts as a tool approval when its approval kind is "mcp_tool_call" and it asks
  // for nothing more. Absent mode and schema are fine, but a schema with one property, a URL mode,
  // a missing marker or a different marker each give other.
  const Elicitation elicitations[] = {
      {R"({"serverName":"mobrel","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call","tool_name":"list_shares"},
           "message":"Allow?","requestedSchema":{"type":"object","properties":{}}})",
       K::Case::mcpToolCall},
      {R"({"serverName":"s","_meta":{"codex_approval_kind":"mcp_tool_call"}})", K::Case::mcpToolCall},
      {R"({"serverName":"s","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"},
           "requestedSchema":{"type":"object","properties":{"name":{"type":"string"}}}})",
       K::Case::other},
      {R"({"serverName":"s","mode":"url","url":"https://example.com","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
       K::Case::other},
      {R"({"serverName":"s","mode":"form","requestedSchema":{"type":"object","properties":{}}})", K::Case::other},
      {R"({"serverName":"s","_meta":{"codex_approval_kind":"something_else"}})", K::Case::other},
  };
  for (const auto& e : elicitations) {
    const auto made = CodexServerRequest::make(CodexRequestID::number(2), elicitation, JSONValue::parse(e.params), {});
    EXPECT_EQ(made.kind.value, e.kind) << e.params;
    EXPECT_EQ(made.kind.pendingKind().has_value(), e.kind == K::Case::mcpToolCall) << e.params;
  }
  // The params decide here: fromMethod with this same method name gave other above, while of with
  // these params gives an approval shown as a permission.
  EXPECT_EQ(K::of(elicitation, JSONValue::parse(elicitations[0].params)).pendingKind(), P::permission);
  EXPECT_TRUE(K::of(elicitation, JSONValue::parse(elicitations[0].params)).isApproval());
  const auto request = CodexServerRequest::make(CodexRequestID::number(1), "item/tool/requestUserInput",
                                                JSONValue::parse(R"({"threadId":"t","turnId":5,"itemId":"i"})"), {});
  EXPECT_EQ(request.threadId, "t");
  // A numeric turnId is treated as absent, not turned into "5", and the request keeps its other
  // ids.
  EXPECT_EQ(request.turnId, std::nullopt);
  EXPECT_EQ(request.itemId, "i");
}

TEST(CodexEventModelTest, ErrorTexts) {
  EXPECT_EQ(CodexAppServerError::timedOut("turn/start", 60).message(), "Codex turn/start 等了 60 秒没有应答");
  // Fractions of a second are cut off, not rounded: 2.9 is shown as 2.
  EXPECT_EQ(CodexAppServerError::timedOut("x", 2.9).message(), "Codex x 等了 2 秒没有应答");
  // Far more seconds than any built-in integer can hold. Only the reason is checked, so the
  // wording for such a value is left open.
  EXPECT_EQ(CodexAppServerError::timedOut("x", 1e300).reason(), CodexAppServerError::Reason::timedOut);
  EXPECT_EQ(CodexAppServerError::processExited("在途请求").message(), "Codex app-server 在 在途请求 应答前退出了");
  struct Silent : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  // An exception with an empty what() must still yield some text; which text is not fixed here.
  EXPECT_NE(describeError(Silent()), "");
  EXPECT_EQ(describeError(std::runtime_error("boom")), "boom");
  CodexAppServerError error(CodexAppServerError::Reason::notRunning, "x");
  error.setDiagnosis(protocol::FailureDiagnosis::agentNotInstalled());
  // The diagnosis set on the error is read back through the general kit function, not through a
  // member of the error class.
  EXPECT_EQ(kit::diagnosisOf(error), protocol::FailureDiagnosis::agentNotInstalled());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
