/*
 * Drives MCPServer with JSON-RPC lines and checks the exact reply text, with FakeToolsService
 * standing behind the tools. Most tests go through handleLine() one line at a time; the last uses
 * run() with a reader and a writer to check concurrency. Two kinds of failure are kept apart:
 * protocol errors come back as a JSON-RPC "error", while a tool that fails gives a normal "result"
 * marked isError. The fixture collects the server's log lines, so tests can also tell which
 * failures are logged.
 */
#include "tools/mcp_server.hpp"

#include "tools/mcp_tool_catalogue.hpp"
#include "tools/tests/fake_tools_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using testing::FakeToolsService;
using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days{std::chrono::January / 1 / 2026} + 0s;

class MCPServerTest : public ::testing::Test {
 protected:
  // The parameter hides the member of the same name: server() builds one with no service, and a
  // test that wants the fake must pass it in. The log callback captures the fixture, so the server
  // must not outlive the test.
  MCPServer server(std::shared_ptr<ToolsService> service = nullptr) {
    return MCPServer(MCPServer::Options{.version = "1.2.3",
                                        .service = std::move(service),
                                        .local = LocalContext{"/w/p", "/h", "/bin"},
                                        .cliPath = "/usr/local/bin/mobrel",
                                        .now = [] { return kNow; },
                                        .log = [this](const std::string& line) { logs.push_back(line); }});
  }
  std::optional<std::string> reply(const MCPServer& s, const std::string& line) { return s.handleLine(line); }
  // The arguments text is pasted in as raw JSON, so a test can send "null" or a wrongly typed
  // value. A missing reply makes value() throw, which fails the test.
  JSONValue call(const MCPServer& s, const std::string& tool, const std::string& arguments) {
    const auto line = reply(s, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + tool +
                                   R"(","arguments":)" + arguments + "}}");
    return JSONValue::parse(line.value());
  }
  // Reads the first content item only. It dereferences without checks, so it suits tool results
  // and not protocol errors, which have no "result".
  static std::string text(const JSONValue& response) {
    return *(*response.member("result")->member("content")->asArray())[0].member("text")->asString();
  }
  // Tests for the presence of the member, not its value: a successful result is expected to leave
  // isError out.
  static bool isError(const JSONValue& response) { return response.member("result")->member("isError") != nullptr; }

  std::shared_ptr<FakeToolsService> service = std::make_shared<FakeToolsService>();
  std::vector<std::string> logs;
};

// Blank lines, replies from the peer and notifications (a method without an id) get no answer,
// even when the method is unknown. Where the id can't be read or has a wrong type, the error
// carries a null id; otherwise the request's own id comes back, as with 3, "x" or the fractional
// 1.5. Tool names are case-sensitive, so "Share_file" is unknown.
TEST_F(MCPServerTest, ProtocolErrors) {
  const auto s = server();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{nope", R"({"error":{"code":-32700,"message":"Parse error: not valid JSON"},"id":null,"jsonrpc":"2.0"})"},
      {"[1]", R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"3", R"({"error":{"code":-32600,"message":"Invalid Request: expected a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nosuch"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":"nosuch"})", R"({"error":{"code":-32601,"message":"Method not found: nosuch"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":"x","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs a tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Share_file"}})", R"({"error":{"code":-32602,"message":"Unknown tool: Share_file"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares","arguments":[1]}})", R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(reply(s, line), expected) << line;
}

TEST_F(MCPServerTest, InitializeNegotiatesTheVersion) {
  const auto s = server();
  // Parses the full reply each time, so params may be any JSON text, including null.
  const auto version = [&](const std::string& params) {
    const auto r = JSONValue::parse(*reply(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}"));
    return *r.member("result")->member("protocolVersion")->asString();
  };
  EXPECT_EQ(version(R"({"protocolVersion":"2025-03-26"})"), "2025-03-26");
  // An unknown version is not an error: the server offers its own, and the client decides whether
  // to go on.
  EXPECT_EQ(version(R"({"protocolVersion":"1999-01-01"})"), "2025-06-18");
  EXPECT_EQ(version("null"), "2025-06-18");
  // Here params is left out altogether, which must work like null.
  const auto r = JSONValue::parse(*reply(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  EXPECT_EQ(*r.member("result")->member("serverInfo"), JSONValue(JSONValue::Object{{"name", "mobrel"}, {"version", "1.2.3"}}));
  EXPECT_TRUE(r.member("result")->member("instructions")->asString()->ends_with(
      " The same tools are available as a command-line program at /usr/local/bin/mobrel (see --help)."));
}

TEST_F(MCPServerTest, ToolsListInOrderWithSchemas) {
  const auto r = JSONValue::parse(*reply(server(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const auto& tools = *r.member("result")->member("tools")->asArray();
  // An assert, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(*t.member("name")->asString());
  EXPECT_EQ(names, (std::vector<std::string>{"share_preview", "share_file", "share_link", "stop_preview", "list_shares"}));
  // Nothing is marked required because `port` and `directory` are alternatives; the server checks
  // that choice itself when the tool is called.
  EXPECT_EQ(tools[0].member("inputSchema")->member("required"), nullptr);
  EXPECT_EQ(*tools[1].member("inputSchema")->member("required"), JSONValue(JSONValue::Array{"path"}));
  for (const auto& t : tools) EXPECT_EQ(*t.member("inputSchema")->member("additionalProperties"), JSONValue(false));
  // A tool without parameters still carries an empty properties object.
  EXPECT_EQ(*tools[4].member("inputSchema")->member("properties"), JSONValue::object());
}

TEST_F(MCPServerTest, ToolCallsReachTheService) {
  const auto s = server(service);
  // "~" expands to the context's home, so "~/shot.png" reaches the service as "/h/shot.png", and a
  // title of only spaces counts as none. The "Shot" in the reply comes from the scripted artifact,
  // not from the request.
  auto r = call(s, "share_file", R"({"path":"~/shot.png","title":"  "})");
  EXPECT_FALSE(isError(r));
  EXPECT_EQ(text(r), "Shared with the user's phone: \"Shot\" (file).");
  EXPECT_EQ(service->calls().back().argument, "/h/shot.png");
  EXPECT_EQ(service->calls().back().title, std::nullopt);

  service->artifact.kind = protocol::ArtifactKind::preview;
  service->artifact.port = 5173;
  // A port sent as a string of digits is accepted and passed on as the integer 5173. With a
  // command, the working directory and PATH are filled in from the local context.
  r = call(s, "share_preview", R"({"port":"5173","command":"npm run dev"})");
  EXPECT_EQ(text(r), "Shared with the user's phone: \"Shot\" (localhost:5173). The user opens it from this task in the "
                     "Mobrel app. Preview id: a1 (pass it to stop_preview to stop sharing).");
  EXPECT_EQ(service->calls().back().argument, R"({"command":"npm run dev","cwd":"/w/p","env":{"PATH":"/bin"},"port":5173})");
  // 5173.0 is a whole number and passes, while 5173.5 is refused in the next test.
  EXPECT_FALSE(isError(call(s, "share_preview", R"({"port":5173.0})")));

  EXPECT_EQ(text(call(s, "stop_preview", R"({"id":"p9"})")), "Stopped sharing preview p9.");
  // Null arguments are treated as an empty object, unlike the array refused in ProtocolErrors.
  EXPECT_EQ(text(call(s, "list_shares", "null")), "Nothing has been shared from this task yet.");
  // The artifact was turned into a preview above, so its list line shows the port and id.
  service->list = {service->artifact};
  EXPECT_EQ(text(call(s, "list_shares", "{}")),
            "Shared from this task, newest first:\n- [preview] \"Shot\" (localhost:5173), id a1");
}

TEST_F(MCPServerTest, BadArgumentsAreToolFailures) {
  const auto s = server(service);
  const std::string portMessage = "`port` must be an integer between 1 and 65535.";
  // The port cases sit just outside both ends of 1 to 65535 or have the wrong form. The later ones
  // fix which message wins: a lone `cwd` gets the complaint about `command`, not the general
  // advice given for "{}".
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"port":0})", portMessage},
      {R"({"port":65536})", portMessage},
      {R"({"port":5173.5})", portMessage},
      {R"({"port":"51 73"})", portMessage},
      {R"({"port":true})", portMessage},
      {R"({"port":1,"directory":"d","command":"c"})", "Give either `port` or `directory`, not both."},
      {R"({"command":"c"})", "`command` needs `port`: the port the dev server will listen on."},
      {R"({"cwd":"c"})", "`cwd` only applies together with `command`."},
      {R"({"cwd":"c","port":1})", "`cwd` only applies together with `command`."},
      {R"({"title":5,"port":1})", "`title` must be a string."},
      {"{}", "Give `port` (a web server on this computer, optionally with the `command` that starts it) or "
             "`directory` (a folder of static files)."},
  };
  for (const auto& [arguments, message] : cases) {
    const auto r = call(s, "share_preview", arguments);
    EXPECT_TRUE(isError(r)) << arguments;
    EXPECT_EQ(text(r), message) << arguments;
  }
  EXPECT_EQ(text(call(s, "share_file", "{}")), "`path` is required: the file to share.");
  // The fake records a call on entry, so an empty list proves that the arguments were refused
  // before the service was reached.
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(MCPServerTest, ServiceFailuresAndNoService) {
  // Without a service the server still answers, and the call gives a tool failure with the
  // explanation as its text.
  const auto none = server();
  const auto r = call(none, "list_shares", "{}");
  EXPECT_TRUE(isError(r));
  EXPECT_EQ(text(r), std::string(kMissingEnvironmentText));

  const auto s = server(service);
  service->failure = ToolsError::server(401, "denied");
  EXPECT_EQ(text(call(s, "list_shares", "{}")), "denied");
  // A refusal from the service goes to the caller only; the unreachable case below is also logged.
  EXPECT_TRUE(logs.empty());
  service->failure = ToolsError::unreachable("Connection refused");
  EXPECT_TRUE(isError(call(s, "list_shares", "{}")));
  // Exactly one line, which also shows that the earlier 401 added none; the assert guards logs[0].
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("mobrel mcp：list_shares 失败：连不上 Mobrel")) << logs[0];
}

TEST_F(MCPServerTest, ASlowCallDoesNotHoldUpAPing) {
  std::promise<void> release;
  // Shared because std::function needs a copyable callable, and a plain future can't be copied.
  auto released = release.get_future().share();
  // The call blocks here until the promise is set. The 20-second limit lets a broken server fail
  // the test without hanging it.
  service->during = [released] { released.wait_for(std::chrono::seconds(20)); };
  const auto s = server(service);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> input{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares"}})",
                                R"({"jsonrpc":"2.0","id":2,"method":"ping"})"};
  std::vector<std::string> out;
  // run() blocks until its input is used up and the work is done, so it gets its own thread while
  // the test watches the output.
  std::thread runner([&] {
    s.run(
        [&]() -> std::optional<std::string> {
          // An empty optional means end of input. It is reached while the first call may still be
          // blocked, so run() must wait for that call before it returns.
          if (input.empty()) return std::nullopt;
          auto line = input.front();
          input.pop_front();
          return line;
        },
        [&](const std::string& line) {
          std::lock_guard lock(mutex);
          out.push_back(line);
          changed.notify_all();
        });
  });
  {
    std::unique_lock lock(mutex);
    // The predicate covers a reply written before the wait starts, when the notification would be
    // missed.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !out.empty(); }));
    // The ping was sent second but must be answered first, as call 1 is still held.
    EXPECT_EQ(out[0], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  }
  // Only now can the first call finish, which fixes the order of the two replies.
  release.set_value();
  runner.join();
  // After the join nothing writes to out, so it is read without the lock. Two entries show that
  // the held call was answered although the input had ended.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with(R"({"id":1,)"));
}

}  // namespace
}  // namespace mobrel::tools
