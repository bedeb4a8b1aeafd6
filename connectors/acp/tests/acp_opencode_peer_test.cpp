// The connector against the real, pinned OpenCode (opencode-ai@1.19.5, `opencode acp`), run
// offline against the loopback chat-completions fake, and the OpenCode reader on the history
// database those real turns wrote: a finished turn, a tool call asked for and allowed, a
// cancelled turn and a sub-agent's session.
#include "connectors/acp/opencode_session_reader.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"

#include "testing/fake_chat_completions.hpp"
#include "testing/fake_model_server.hpp"

#include <gmock/gmock.h>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

using codex::testing::eventually;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
namespace Chat = mobrel::testing::FakeChatCompletions;
using protocol::CommandApprove;
using protocol::Message;
using protocol::TaskStatus;

// Whether the request answers a tool call: its last message is the tool's result.
bool isToolRound(const JSONValue& body) {
  const JSONValue* messages = body["messages"];
  // Absent, non-array and empty messages all count as no tool round; the emptiness test must run
  // before back(), which is undefined on an empty array.
  if (!messages || !messages->arrayValue() || messages->arrayValue()->empty()) return false;
  const JSONValue* role = messages->arrayValue()->back()["role"];
  return role && role->stringValue() && *role->stringValue() == "tool";
}

// Gives each test its own home, project folder, fake model and connector, so the database the
// reader opens holds only what that test's turns wrote.
class OpenCodeTest : public testing::ConnectorFixture {
 protected:
  void SetUp() override {
    binary = testing::openCodeBinary();
    // The skip leaves SetUp before the model and connector exist. GoogleTest still runs TearDown,
    // which is why the teardown checks both pointers for null.
    if (!binary) GTEST_SKIP() << "the pinned opencode-ai@1.19.5 is missing: run scripts/setup";
    home = dir.path() / "h";
    project = dir.path() / "proj";
    std::filesystem::create_directories(home / ".config" / "opencode");
    std::filesystem::create_directories(project);
    // Stands in for the model, choosing an answer from the request alone. The order of the checks
    // matters, since one prompt can show up in several requests of a turn.
    model = FakeModelServer::start(io.get_executor(), [](const FakeModelServer::Request& request, std::size_t) {
      // GET requests are answered before json() is called on a body; the list is empty under both
      // keys.
      if (request.method == "GET") {
        return FakeModelServer::Reply{.contentType = "application/json", .events = {R"({"data": [], "models": []})"}};
      }
      const JSONValue body = request.json();
      // The first prompt of a session also asks, without tools, for the session's title.
      if (!body["tools"]) return Chat::textAnswer("Fake title");
      // Must come before the prompt checks: in a tool round the last user text is still "run a
      // command" or "start a sub job", so matching it again would ask for the same tool call
      // without end.
      if (isToolRound(body)) return Chat::textAnswer("the tool has run");
      const std::string prompt = Chat::lastUserText(body);
      if (prompt.find("run a command") != std::string::npos) {
        return Chat::toolCall("call_1", "bash", R"({"command": "touch made-by-opencode.txt", "description": "make a file"})");
      }
      // The parent's prompt "start a sub job" matches here. The sub-agent's own prompt, "say hi",
      // matches none of the phrases and falls through to the plain hello answer.
      if (prompt.find("sub job") != std::string::npos) {
        return Chat::toolCall("call_2", "task",
                              R"({"description": "sub job", "prompt": "say hi", "subagent_type": "general"})");
      }
      if (prompt.find("hold on") != std::string::npos) return Chat::slowAnswer("thinking");
      return Chat::textAnswer("hello from opencode");
    });
    // Written only after the fake has started, because the file needs its base URL. The path is
    // the one XDG_CONFIG_HOME below leads to.
    testing::writeOpenCodeConfig(home / ".config" / "opencode" / "opencode.json", model->baseURL());
    AcpAgentSpec spec;
    spec.id = "opencode";
    spec.name = "OpenCode";
    spec.executable = *binary;
    spec.arguments = {"acp"};
    // HOME and the four XDG folders all point into the test's directory, which keeps a developer's
    // own OpenCode settings and sessions out of the run. XDG_DATA_HOME must agree with the path
    // reader() builds.
    spec.environment = {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                        {"XDG_STATE_HOME", (home / ".local" / "state").string()},
                        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
                        {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"}};
    // The 600-second idle limit is longer than the 180 seconds the test may take, so idleness
    // cannot end the agent midway. The connector gets its own reader, on the same database path
    // the assertions use.
    makeConnector(spec, std::chrono::seconds(600), reader());
  }

  // The connector goes first, while the model can still answer it; then the fake stops, and
  // drain() runs the loop for up to 300 ms to finish what the closed connections left behind.
  void TearDown() override {
    ConnectorFixture::TearDown();
    if (model) model->stop();
    drain();
  }

  OpenCodeSessionReader reader() const { return OpenCodeSessionReader(home / ".local" / "share" / "opencode" / "opencode.db"); }

  std::optional<std::string> binary;
  std::filesystem::path home, project;
  std::shared_ptr<FakeModelServer> model;
};

// Keeps just role and text, in page order, so that expectations need not name ids or times.
std::vector<std::pair<Message::Role, std::string>> rolesAndTexts(const kit::TranscriptPage& page) {
  std::vector<std::pair<Message::Role, std::string>> out;
  for (const auto& entry : page.entries) out.emplace_back(entry.message.role, entry.message.text);
  return out;
}

TEST_F(OpenCodeTest, TheReaderReadsTheDatabaseRealTurnsWrote) {
  // Declared outside the coroutine because the database checks after runCo still need these ids.
  std::string finished, allowed, cancelled, parent;
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    // A finished turn.
    finished = (co_await connector->startTask(project.string(), "say hello", {})).taskId;
    co_await waitForStatus(finished, TaskStatus::completed);
    EXPECT_EQ(task(finished)->lastMessage, "hello from opencode");

    // A command the agent asks for, allowed from the phone.
    allowed = (co_await connector->startTask(project.string(), "run a command", {})).taskId;
    // The wait has to come before the approval, which dereferences the task's pendingRequest to
    // get the id it answers.
    co_await waitForStatus(allowed, TaskStatus::waitingApproval);
    (void)co_await connector->approve(allowed, task(allowed)->pendingRequest->id, CommandApprove::Decision::allow);
    co_await waitForStatus(allowed, TaskStatus::completed);
    // The file shows that the allowed command really ran, and ran in the project folder, since the
    // command names a relative path.
    EXPECT_TRUE(std::filesystem::exists(project / "made-by-opencode.txt"));

    // A turn cancelled while the model streams.
    cancelled = (co_await connector->startTask(project.string(), "hold on", {})).taskId;
    // Watches the fake's request log for the turn itself. The tools check passes over the title
    // request, which may carry the same prompt but is not the stream to be cancelled.
    auto streaming = [&] {
      for (const auto& request : model->requests()) {
        const JSONValue body = request.json();
        if (body["tools"] && Chat::lastUserText(body).find("hold on") != std::string::npos) return true;
      }
      return false;
    };
    co_await eventually(streaming, "the held stream");
    (void)co_await connector->interrupt(cancelled);
    co_await waitForStatus(cancelled, TaskStatus::interrupted);

    // A sub-agent's session under a top-level one.
    parent = (co_await connector->startTask(project.string(), "start a sub job", {})).taskId;
    // Completion spans several model requests: the task call, the sub-agent's "say hi" session,
    // then the parent's tool round.
    co_await waitForStatus(parent, TaskStatus::completed);

    // A follow-up looks the one session up in the database, finds it idle there, and runs.
    (void)co_await connector->followUp(finished, "say hello again", {});
    // A completed status alone proves nothing here, as the first turn already left the task
    // completed. The newest request must also carry the follow-up's prompt; the size check guards
    // back().
    auto again = [&] {
      auto record = task(finished);
      return record && record->status == TaskStatus::completed && model->requests().size() > 0 &&
             Chat::lastUserText(model->requests().back().json()) == "say hello again";
    };
    co_await eventually(again, "the follow-up's completed turn");
    // The connector is stopped before the checks below open the database, so they look at what the
    // turns left on disk.
    co_await connector->stop();
  }, {.timeout = std::chrono::seconds(180)});

  const auto recent = reader().recentSessions(std::chrono::system_clock::now());
  std::vector<std::string> ids;
  // Tasks were started as finished, allowed, cancelled, parent. Reversing that gives parent,
  // cancelled, allowed, finished, and the follow-up moves finished to the front.
  for (const auto& record : recent.tasks) ids.push_back(record.id);
  // Newest first (the follow-up made the first session the newest), and the sub-agent's
  // session is not among them.
  EXPECT_EQ(ids, (std::vector<std::string>{finished, parent, cancelled, allowed}));
  EXPECT_FALSE(recent.coverageStart);
  for (const auto& record : recent.tasks) {
    // This text comes from the fake's answer to the request without tools, so it shows that the
    // reader returns the stored title and not the prompt.
    EXPECT_EQ(record.title, "Fake title") << record.id;
    EXPECT_EQ(record.projectPath, project.string());
    EXPECT_EQ(record.connectorId, std::optional<std::string>("opencode"));
    EXPECT_EQ(record.origin, protocol::TaskOrigin::desktop);
  }
  auto status = [&](const std::string& id) {
    for (const auto& record : recent.tasks) {
      if (record.id == id) return record.status;
    }
    // An id that is not in the list yields running, a status none of the checks below expects, so
    // a missing session fails them.
    return TaskStatus::running;
  };
  EXPECT_EQ(status(finished), TaskStatus::completed);
  EXPECT_EQ(status(allowed), TaskStatus::completed);
  EXPECT_EQ(status(cancelled), TaskStatus::interrupted);

  // One session, looked up alone.
  const auto parts = protocol::AcpTaskID::parse(allowed);
  ASSERT_TRUE(parts);
  // The reader looks a session up by the agent's own session id, so the connector's task id is
  // parsed first to take that part out.
  const auto one = reader().session(parts->sessionId, std::chrono::system_clock::now());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, TaskStatus::completed);

  using ::testing::Contains;
  using ::testing::Pair;
  // ElementsAre demands exactly these four entries in this order: both turns belong to one session
  // and no extra message may appear. The limit of 20 is well above four.
  EXPECT_THAT(rolesAndTexts(reader().readMessagesNow(finished, 20)),
              ::testing::ElementsAre(Pair(Message::Role::user, "say hello"), Pair(Message::Role::agent, "hello from opencode"),
                                     Pair(Message::Role::user, "say hello again"),
                                     Pair(Message::Role::agent, "hello from opencode")));
  const auto tool = rolesAndTexts(reader().readMessagesNow(allowed, 20));
  EXPECT_THAT(tool, Contains(Pair(Message::Role::user, "run a command")));
  // The tool entry's text is left open with a wildcard; only its presence is required, and
  // Contains allows for other entries around it.
  EXPECT_THAT(tool, Contains(Pair(Message::Role::tool, ::testing::_)));
  EXPECT_THAT(tool, Contains(Pair(Message::Role::agent, "the tool has run")));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
