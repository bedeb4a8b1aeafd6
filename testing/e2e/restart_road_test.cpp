// The agent stopped (SIGTERM) or killed (SIGKILL) while a turn is under way on each of Codex,
// Claude Code, an ACP agent (codex-acp) and Pi, all real and pinned, behind one loopback fake
// model that holds every turn mid-answer; then started again. Every kind must come out alike:
// nothing of a turn keeps running once the agent has gone, the restarted agent's first
// snapshot lists every task the phone knew, and every cut-off turn shows `interrupted`.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_chat_completions.hpp"
#include "testing/fake_messages_api.hpp"
#include "testing/process_run.hpp"
#include "testing/recorded_child_groups.hpp"

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace chat = mobrel::testing::FakeChatCompletions;
namespace messages = mobrel::testing::messages;
namespace piPeer = mobrel::connectors::pi::testing::peer;
using mobrel::testing::FakeModelServer;
using protocol::TaskSource;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;
using Reply = FakeModelServer::Reply;

// How long the processes of a killed agent's turns may take to end: they are killed with it.
constexpr auto kOrphanBound = std::chrono::seconds(10);

struct Peer {
  std::string name;
  TaskSource source;
  std::optional<std::string> connectorId;
  std::string prompt;
};

std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return std::to_string(pid) + " (" + name + ")";
}

class RestartRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setModelScript([](const Request& request, std::size_t) -> Reply {
      if (request.method == "GET") return Reply{.contentType = "application/json", .events = {R"({"data": [], "models": []})"}};
      if (chat::isChatCompletion(request)) {
        const auto body = request.json();
        const auto* tools = body["tools"];
        // Pi's title of a session, asked for without tools.
        if (!tools || !tools->arrayValue() || tools->arrayValue()->empty()) return chat::textAnswer("Restart title");
        return chat::slowAnswer("held-pi-start");
      }
      if (request.target.find("/messages") != std::string::npos) {
        return messages::messagesScript([](const Request&, std::size_t) { return messages::slowText("held-claude-start"); })(
            request, 0);
      }
      return FakeModelServer::slowAnswer("held-responses-start");
    });
    peers.push_back({.name = "codex", .source = TaskSource::codex, .prompt = "restart-held-codex"});
    if (auto claude = mobrel::testing::pinnedClaudeExecutable()) {
      for (const auto& [name, value] : mobrel::testing::claudePeerEnvironment(home, messages::baseURL(*model))) {
        if (name != "HOME" && name != "PATH") extraAgentEnvironment[name] = value;
      }
      extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
      peers.push_back({.name = "claude", .source = TaskSource::claude, .prompt = "restart-held-claude"});
    }
    if (auto codexAcp = connectors::acp::testing::codexAcpBinary()) {
      const auto acpHome = root / "codex-acp";
      connectors::acp::testing::writeCodexAcpConfig(acpHome, model->baseURL());
      const auto manifests = home / ".mobrel" / "agents";
      fs::create_directories(manifests);
      fs::permissions(home / ".mobrel", fs::perms::owner_all);
      fs::permissions(manifests, fs::perms::owner_all);
      const auto manifest = manifests / "codex-agent.json";
      std::ofstream(manifest) << kit::JSONValue::object({
                                                            {"id", "codex-agent"},
                                                            {"name", "Codex ACP"},
                                                            {"command", *codexAcp},
                                                            {"env", kit::JSONValue::object({{"CODEX_HOME", acpHome.string()}})},
                                                        })
                                     .jsonText();
      fs::permissions(manifest, fs::perms::owner_read | fs::perms::owner_write);
      peers.push_back({.name = "codex-acp", .source = TaskSource::acp, .connectorId = "codex-agent", .prompt = "restart-held-acp"});
    }
    if (auto pi = piPeer::pinnedPi()) {
      fs::create_directories(home / ".local" / "bin");
      fs::create_symlink(*pi, home / ".local" / "bin" / "pi");
      piPeer::writeFakeModelAgent(home, model->baseURL());
      extraEnvironment["PATH"] = bin.string() + ":" + piPeer::nodeBinDirectory().value_or("") + ":/usr/local/bin:/usr/bin:/bin";
      extraEnvironment["PI_OFFLINE"] = "1";
      peers.push_back({.name = "pi", .source = TaskSource::pi, .prompt = "restart-held-pi"});
    }
    for (const auto& peer : peers) secrets.insert(peer.prompt);
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  void TearDown() override {
    if (model) model->release();
    RoadTest::TearDown();
  }

  // A connector may still be coming up right after the first snapshot: a refused start is
  // tried again.
  std::string startOn(const Peer& peer) {
    protocol::CommandStartTask payload;
    payload.source = peer.source;
    payload.connectorId = peer.connectorId;
    payload.projectPath = project.string();
    payload.prompt = peer.prompt;
    for (int attempt = 0;; ++attempt) {
      const auto& result = resultOf(send(phone->command(payload)));
      if (result.ok && result.taskId) return *result.taskId;
      if (attempt == 60) throw std::runtime_error(peer.name + " refused the start: " + result.error.value_or("(no error text)"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  bool modelSaw(const std::string& prompt) const {
    for (const auto& request : model->requests()) {
      if (request.body.find(prompt) != std::string::npos) return true;
    }
    return false;
  }

  // Every peer's turn started from the phone and held by the model mid-answer.
  void holdATurnOnEachPeer() {
    std::string names;
    for (const auto& peer : peers) names += " " + peer.name;
    std::fprintf(stderr, "[ road ] a turn held on:%s\n", names.c_str());
    for (const auto& peer : peers) {
      const auto id = startOn(peer);
      tasks[peer.name] = id;
      waitForTask(id, [](const protocol::TaskRecord& task) { return task.status == TaskStatus::running; }, peer.name + " running");
      ASSERT_TRUE(eventually([&] { return modelSaw(peer.prompt); })) << peer.name << "'s turn never reached the model";
    }
  }

  // Whatever the phone is sent within `span`.
  void readEventsFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return;
      try {
        view.apply(onIo<protocol::Event>([this, left]() -> kit::Awaitable<protocol::Event> { co_return co_await phone->nextEvent(left); },
                                         left));
      } catch (const phone::PhoneTimeout&) {
        return;
      }
    }
  }

  void startAgainAndCheckEveryTask() {
    view = PhoneView{};
    const auto upgrades = relay->upgradeCount();
    startAgent();
    waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the restarted agent's snapshot");
    std::set<std::string> listed;
    for (const auto& task : view.firstSnapshot->tasks) listed.insert(task.id);
    for (const auto& [name, id] : tasks) EXPECT_TRUE(listed.contains(id)) << name << "'s task is missing from the first snapshot";
    for (const auto& [name, id] : tasks) {
      try {
        waitForTask(id, [](const protocol::TaskRecord& task) { return task.status == TaskStatus::interrupted; },
                    name + "'s cut-off turn shown interrupted");
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }
    // And so it stays: no later scan takes the cut-off turn for a finished or running one.
    readEventsFor(std::chrono::seconds(3));
    for (const auto& [name, id] : tasks) {
      const auto* task = view.task(id);
      EXPECT_TRUE(task && task->status == TaskStatus::interrupted)
          << name << " is " << (task ? protocol::toRawValue(task->status) : "gone") << " later on";
    }
  }

  std::vector<Peer> peers;
  std::map<std::string, std::string> tasks;  // peer name -> task id
};

TEST_F(RestartRoadTest, AStopInTheMiddleOfEveryKindsTurnLeavesNothingRunningAndEveryTurnInterrupted) {
  holdATurnOnEachPeer();
  // SIGTERM; the agent must end cleanly and leave no process behind (the fixture checks).
  stopAgent();
  startAgainAndCheckEveryTask();
}

TEST_F(RestartRoadTest, AKillInTheMiddleOfEveryKindsTurnTakesTheTurnsProcessesWithIt) {
  holdATurnOnEachPeer();
  const auto processes = descendantsOf(agent->pid());
  ASSERT_FALSE(processes.empty());
  // The agent itself, not its keeper.
  auto child = agent;
  ASSERT_EQ(::kill(agentProcess(), SIGKILL), 0);
  (void)onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  agent.reset();
  // The model still holds every turn: only the agent's death can end them.
  std::vector<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + kOrphanBound;
  do {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    left.clear();
    for (const pid_t pid : processes) {
      if (alive(pid)) left.push_back(commandOf(pid));
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << "still running " << kOrphanBound.count()
                            << " s after the agent was killed: " << ::testing::PrintToString(left);
  for (const pid_t pid : processes) {
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  startAgainAndCheckEveryTask();
}

// The state folder follows HOME, the instance port an environment variable: a command run with
// another port and the same folder must not take the running agent for a killed one and end
// its turns' processes.
TEST_F(RestartRoadTest, ACommandOnAnotherPortWithTheSameStateFolderIsRefusedAndLeavesTheTurnsRunning) {
  holdATurnOnEachPeer();
  std::map<pid_t, std::string> recorded;
  for (const pid_t leader : mobrel::testing::recordedGroups(data / "Mobrel" / "child-groups")) recorded[leader] = commandOf(leader);
  ASSERT_FALSE(recorded.empty()) << "the running agent recorded none of its children";
  std::vector<std::string> environment;
  for (const auto& [name, value] : agentEnvironment()) {
    environment.push_back(name + "=" + (name == "MOBREL_INSTANCE_PORT" ? std::to_string(freePort()) : value));
  }
  const auto second = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environment);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("mobrel-agent 已在这台电脑上运行（进程 " + std::to_string(agent->pid()) + "）"), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  for (const auto& [leader, command] : recorded) EXPECT_TRUE(alive(leader)) << command << " was ended";
  readEventsFor(std::chrono::seconds(2));
  for (const auto& [name, id] : tasks) {
    const auto* task = view.task(id);
    EXPECT_TRUE(task && task->status == TaskStatus::running)
        << name << "'s turn is " << (task ? protocol::toRawValue(task->status) : "gone");
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
