// The client against the real, pinned Codex app-server (installed by scripts/setup into the
// test-peers cache), run offline: its model provider is a loopback fake of the streaming
// Responses API.
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "platform/process_tree.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
using Event = CodexAppServerEvent;
using N = CodexNotification;
using namespace testing::peer;

// Runs one client and one fake model server on a shared io_context. A test calls startModel first,
// then inside run goes through startReady, startThread, startTurn and usually finishTurn. These
// helpers take events from the single stream in `events`, and an event taken by one is gone for
// the next.
class CodexRealPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codex = pinnedCodex();
    if (!codex) {
      // Skipping returns from SetUp and leaves the test body out, but TearDown still runs, with
      // `client` and `model` null and `root` empty. Its checks depend on that.
      GTEST_SKIP() << kPinnedCodexMissing;
    }
    root = fs::temp_directory_path() / ("codex-peer-" + std::to_string(std::random_device()()));
    home = root / "home";
    project = root / "project";
    fs::create_directories(home / ".codex");
    fs::create_directories(project);
  }

  void TearDown() override {
    // Covers a body that left early through co_return or an exception, before its own stop.
    if (client) mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await client->stop(); });
    if (model) model->stop();
    client.reset();
    // Until the stopped child has been reaped and the fake has closed: nothing is left parked.
    io.restart();
    // The run ends as soon as the context has no work left; the timeout is only an upper bound.
    io.run_for(mobrel::testing::kTestTimeout);
    if (!root.empty()) {
      std::error_code ignored;
      // An empty root means SetUp was skipped. The error_code overload keeps a failed removal from
      // throwing out of TearDown.
      fs::remove_all(root, ignored);
    }
  }

  void startModel(FakeModelServer::Script script) {
    // The fake has to be started first because its base URL is written into config.toml.
    model = FakeModelServer::start(io.get_executor(), std::move(script));
    // Only what this test needs; docs/codex-peer.md lists these keys for the pinned version.
    const auto environment = offlineCodexHome(home, home / ".codex", model->baseURL());
    // The fixture keeps its own pointer to the launcher so that tests can ask it for the child's
    // pid.
    launcher = std::make_shared<RecordingLauncher>(
        CodexSubprocessLauncher(*codex, {"app-server"}, environment, project));
    client = std::make_unique<CodexAppServer>(io.get_executor(), launcher, config, kit::RealClock::shared());
  }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body), {.threads = 2}); }

  Awaitable<Event> next() {
    auto event = co_await events->pop();
    // Throwing ends the loops built on this method, which would otherwise have no event to wait
    // for.
    if (!event) throw std::runtime_error("the event stream ended");
    co_return std::move(*event);
  }

  Awaitable<void> startReady() {
    // The stream is taken before activation so that the Ready event can't be missed. Events before
    // Ready are dropped, and an exit of the child fails the test at once.
    events = co_await client->events();
    co_await client->activate();
    for (;;) {
      Event event = co_await next();
      if (auto* exited = std::get_if<Event::Exited>(&event.value)) {
        throw std::runtime_error("codex app-server exited: " + exited->exit.reason.value_or("no reason"));
      }
      if (std::holds_alternative<Event::Ready>(event.value)) co_return;
    }
  }

  Awaitable<std::string> startThread() {
    JSONValue params = JSONValue::object({{"cwd", project.string()}, {"approvalPolicy", "on-request"}});
    const JSONValue result = co_await client->request("thread/start", std::move(params));
    const JSONValue* id = result.lookup({"thread", "id"});
    if (!id || !id->stringValue()) throw std::runtime_error("thread/start gave no thread id: " + result.jsonText());
    co_return *id->stringValue();
  }

  Awaitable<void> startTurn(const std::string& threadId, std::string_view text) {
    // The answer only confirms the request; the turn's text and end arrive later as events, which
    // finishTurn collects.
    JSONValue params = JSONValue::object(
        {{"threadId", threadId}, {"input", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})}});
    (void)co_await client->request("turn/start", std::move(params));
  }

  // Collects the agent's text until its turn completes; answers approvals with `decision`.
  struct TurnOutcome {
    std::string text;
    N::TurnCompleted completed;
    std::vector<CodexServerRequest> approvals;
  };
  // Deltas and completions of other threads are ignored, but a server request is recorded and
  // answered whatever its thread. Deltas are joined in order of arrival: "Hello " and "world" give
  // "Hello world". A failed turn also ends in TurnCompleted, so callers must check its status.
  Awaitable<TurnOutcome> finishTurn(const std::string& threadId, std::string decision = "accept") {
    TurnOutcome outcome;
    for (;;) {
      Event event = co_await next();
      if (auto* r = std::get_if<Event::ServerRequest>(&event.value)) {
        outcome.approvals.push_back(r->request);
        JSONValue answer = JSONValue::object({{"decision", decision}});
        co_await client->respond(r->request.key, std::move(answer));
        continue;
      }
      if (auto* exited = std::get_if<Event::Exited>(&event.value)) {
        throw std::runtime_error("codex app-server exited mid-turn: " + exited->exit.reason.value_or("no reason"));
      }
      auto* n = std::get_if<Event::Notification>(&event.value);
      if (!n) continue;
      if (auto* delta = std::get_if<N::AgentMessageDelta>(&n->notification.value); delta && delta->threadId == threadId) {
        outcome.text += delta->delta;
      }
      if (auto* done = std::get_if<N::TurnCompleted>(&n->notification.value); done && done->threadId == threadId) {
        outcome.completed = *done;
        co_return outcome;
      }
    }
  }

  // Declared first and so destroyed last, since the model and the client below are built on its
  // executor.
  boost::asio::io_context io;
  std::optional<std::string> codex;
  fs::path root, home, project;
  std::shared_ptr<FakeModelServer> model;
  std::shared_ptr<RecordingLauncher> launcher;
  // The restart test expects this restartDelay back as `restartingIn`, so the two values must
  // change together.
  CodexAppServer::Configuration config{.clientVersion = "0.0.1", .requestTimeout = 15, .restartDelay = 0.1, .exitGrace = 2};
  std::unique_ptr<CodexAppServer> client;
  CodexAppServer::EventStream events;
};

TEST_F(CodexRealPeerTest, ATurnRunsToCompletion) {
  startModel([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("Hello from the fake model"); });
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startThread();
    EXPECT_EQ(co_await client->controlledThreads(), std::vector<std::string>(1, thread));
    co_await startTurn(thread, "Say hello");
    const TurnOutcome outcome = co_await finishTurn(thread);
    EXPECT_EQ(outcome.text, "Hello from the fake model");
    EXPECT_EQ(outcome.completed.status.value, CodexTurnStatus::Case::completed);
    // The thread is still open, but with its turn over it no longer counts as running.
    EXPECT_TRUE((co_await client->runningThreads()).empty());
    co_await client->stop();
  });
  ASSERT_FALSE(model->requests().empty());
  EXPECT_EQ(model->requests().front().target, "/v1/responses");
}

// Codex ends the MCP servers it started with SIGTERM to each one's process group and then waits
// until the group is empty, at most 2 s, before it reaps them: the `mobrel` tool server leaves
// its group as it ends, so the group is empty while Codex still holds it unreaped, and Codex's
// shutdown has nothing to wait out. Codex is held stopped meanwhile, so that it cannot reap
// the server before the group is looked at.
TEST_F(CodexRealPeerTest, TheToolServersGroupIsEmptyOnceItEndsBeforeCodexReapsIt) {
  // Atomic because the model script writes it while the context runs on two threads.
  std::atomic<bool> offered{false};
  startModel([&offered](const FakeModelServer::Request& request, std::size_t) {
    const auto names = toolNames(request.json());
    if (std::find(names.begin(), names.end(), "mcp__mobrel") != names.end()) offered = true;
    return FakeModelServer::textAnswer("Done");
  });
  // Replaces the config.toml that startModel wrote, adding the tool server. It must happen before
  // startReady, because the app-server child is to start with this configuration.
  writeFakeModelConfig(home / ".codex", model->baseURL(), CodexApprovals::onRequest,
                       "[mcp_servers.mobrel]\ncommand = \"" MOBREL_CLI_EXECUTABLE "\"\nargs = [\"mcp\"]\n"
                       "[mcp_servers.mobrel.env]\nMOBREL_TOOLS_URL = \"http://127.0.0.1:9\"\nMOBREL_TASK_TOKEN = \"t\"\n");
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startThread();
    co_await startTurn(thread, "Say done");
    (void)co_await finishTurn(thread);
    // Its tools were offered: the server had answered Codex, so it was serving.
    EXPECT_TRUE(offered.load());
    const int app = launcher->lastPid();
    int server = -1;
    // descendantsOf also returns deeper levels, hence the check that the parent is the app-server
    // itself.
    for (const auto& process : descendantsOf(app)) {
      if (process.parent == app && process.name == "mobrel") server = process.pid;
    }
    EXPECT_GT(server, 0) << "no tool server below codex";
    // EXPECT doesn't end the body, and ASSERT can't be used in a coroutine because it contains a
    // plain return. Going on with -1 would make `-server` 1 and send the signals below to process
    // 1.
    if (server <= 0) co_return;
    // The server leads its own group, so a signal to `-server` reaches that group and not Codex.
    EXPECT_EQ(::getpgid(server), server) << "Codex starts its MCP servers in groups of their own";

    EXPECT_EQ(::kill(app, SIGSTOP), 0);
    // kill returns before every thread has necessarily stopped, so each one's state is read from
    // /proc: 'T' is stopped, 't' is stopped by a tracer. A thread whose stat can't be read is
    // passed over, while an error in listing the directory counts as not stopped yet.
    const auto everyThreadStopped = [app] {
      std::error_code error;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(app) + "/task", error)) {
        const auto stat = platform::readProcessStat(std::atoi(task.path().filename().c_str()));
        if (stat && stat->state != 'T' && stat->state != 't') return false;
      }
      return !error;
    };
    EXPECT_TRUE(co_await mobrel::testing::eventually(everyThreadStopped));
    // What Codex sends at its shutdown.
    EXPECT_EQ(::kill(-server, SIGTERM), 0);
    // The entry must still be there but no longer alive: an ended process stays in /proc until its
    // parent reaps it, and the parent is stopped.
    EXPECT_TRUE(co_await mobrel::testing::eventually([server] {
      const auto stat = platform::readProcessStat(server);
      return stat && !stat->alive();
    })) << "the tool server did not end on SIGTERM";
    // Signal 0 sends nothing and only checks that a target exists. An unreaped process still in
    // the group would make the call succeed, so ESRCH shows the group is empty. Clearing errno
    // keeps an earlier value from passing the check.
    errno = 0;
    EXPECT_EQ(::kill(-server, 0), -1) << "the ended server still holds its group: Codex would wait 2 s on it";
    EXPECT_EQ(errno, ESRCH);
    // A stopped process can't act on a shutdown request, so Codex has to run again before the
    // client stops it.
    EXPECT_EQ(::kill(app, SIGCONT), 0);
    co_await client->stop();
  });
}

TEST_F(CodexRealPeerTest, AnApprovedCommandRuns) {
  startModel([](const FakeModelServer::Request& request, std::size_t) {
    const JSONValue body = request.json();
    // Codex calls the model twice in this turn. The first request has no tool output and gets the
    // shell call; the second carries the command's result and gets the closing text.
    if (hasToolOutput(body)) return FakeModelServer::textAnswer("The file is there");
    return shellCall(body, "touch approved.txt");
  });
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startThread();
    co_await startTurn(thread, "Create approved.txt");
    const TurnOutcome outcome = co_await finishTurn(thread, "accept");
    EXPECT_EQ(outcome.approvals.size(), 1u);
    // Guards the indexing below, as a failed EXPECT lets the body continue.
    if (outcome.approvals.size() != 1u) co_return;
    EXPECT_EQ(outcome.approvals[0].kind.value, CodexServerRequest::Kind::Case::commandExecution);
    EXPECT_EQ(outcome.approvals[0].threadId, thread);
    EXPECT_EQ(outcome.completed.status.value, CodexTurnStatus::Case::completed);
    EXPECT_EQ(outcome.text, "The file is there");
    EXPECT_TRUE((co_await client->pendingServerRequests()).empty());
    co_await client->stop();
  });
  // The configured sandbox is read-only, so the file shows that the approved command ran outside
  // it, in the thread's working directory.
  EXPECT_TRUE(fs::exists(project / "approved.txt"));
}

TEST_F(CodexRealPeerTest, AUsageLimitFailsTheTurnWithItsErrorInfo) {
  // The configuration sets both retry counts to 0, so the first refusal ends the turn.
  startModel([](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::usageLimit(); });
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startThread();
    co_await startTurn(thread, "Anything");
    const TurnOutcome outcome = co_await finishTurn(thread);
    EXPECT_EQ(outcome.completed.status.value, CodexTurnStatus::Case::failed);
    EXPECT_EQ(outcome.completed.errorInfo, "usageLimitExceeded") << outcome.completed.error.value_or("");
    co_await client->stop();
  });
}

TEST_F(CodexRealPeerTest, AChildKilledMidTurnIsRestartedAndItsThreadResumed) {
  startModel([](const FakeModelServer::Request&, std::size_t index) {
    // Only the first request gets the slow answer, which leaves time to kill the child mid-turn.
    // Later ones are answered at once.
    if (index == 0) return FakeModelServer::slowAnswer("Thinking");
    return FakeModelServer::textAnswer("Back again");
  });
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startThread();
    co_await startTurn(thread, "Take your time");
    for (;;) {  // the turn is under way once the first words stream in
      Event event = co_await next();
      auto* n = std::get_if<Event::Notification>(&event.value);
      if (n && std::holds_alternative<N::AgentMessageDelta>(n->notification.value)) break;
    }
    EXPECT_EQ(co_await client->runningThreads(), std::vector<std::string>(1, thread));
    const int pid = launcher->lastPid();
    EXPECT_GT(pid, 0);
    // lastPid gives -1 when no child is known, and kill with -1 would signal every process this
    // user may signal.
    if (pid <= 0) co_return;
    ::kill(pid, SIGKILL);

    bool exited = false;
    std::vector<std::string> resumed;
    // Ends at the first ResumingAfterRestart that names a thread. The exit must have been seen by
    // then, which `exited` records for the check after the loop.
    while (resumed.empty()) {
      Event event = co_await next();
      if (auto* x = std::get_if<Event::Exited>(&event.value)) {
        // For a child ended by a signal, the status is expected to be the signal's number.
        EXPECT_EQ(x->exit.status, SIGKILL);
        EXPECT_EQ(x->restartingIn, 0.1);
        exited = true;
      }
      if (auto* r = std::get_if<Event::ResumingAfterRestart>(&event.value)) resumed = r->threadIds;
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(resumed, std::vector<std::string>{thread});
    // The first child is generation 1 and its replacement is 2, so exactly one restart took place.
    EXPECT_EQ(co_await client->generation(), 2);
    // The resumed thread takes a new turn on the new server.
    JSONValue resumeParams = JSONValue::object({{"threadId", thread}});
    // The new process has to load the thread before it can take a turn on it.
    const auto resume = co_await client->request("thread/resume", std::move(resumeParams));
    EXPECT_NE(resume.lookup({"thread", "id"}), nullptr) << resume.jsonText();
    co_await startTurn(thread, "Go on");
    const TurnOutcome outcome = co_await finishTurn(thread);
    EXPECT_EQ(outcome.text, "Back again");
    co_await client->stop();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
