// The relay as a process of its own (mobrel-test-relay, its state in a file), killed with
// SIGKILL while a turn runs on the real pinned Codex and started again on the same port with
// the same file: every command the phone sent still gets its one result, nothing runs twice,
// and nothing but routing fields crossed either run of the relay in the clear.
//
// What a killed relay must not lose is what a real one keeps: the pairing, the commands it
// holds for the computer and has not seen acknowledged (one delivered to a link that the kill
// then cut, one queued while the computer was away), and the events it holds for a phone
// that was away when they came.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/relay_frames.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <csignal>
#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
using mobrel::testing::TestRelay;
using protocol::TaskStatus;

// One run of mobrel-test-relay: its address is the first line it prints.
struct RelayProcess {
  std::shared_ptr<kit::ChildProcess> process;
  std::string baseURL;
  fs::path record;
};

class RelayProcessRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The in-process relay of the fixture stays idle: the record checked is the process's.
    expectRelayTraffic = false;
    stateFile = root / "relay" / "relay.json";
    setModelScript([this](const FakeModelServer::Request& request, std::size_t) {
      std::lock_guard lock(answersMutex);
      for (const auto& [prompt, answer] : answers) {
        if (request.body.find(prompt) == std::string::npos) continue;
        if (prompt == slowPrompt) {
          // The turn streams its first words, holds until released, then answers.
          auto reply = FakeModelServer::slowAnswer("thinking-across-the-relay-kill");
          auto answered = FakeModelServer::textAnswer(answer).events;
          reply.afterHold.assign(answered.begin() + 1, answered.end());
          return reply;
        }
        return FakeModelServer::textAnswer(answer);
      }
      return FakeModelServer::textAnswer("ok");
    });
    relayRun = startRelay();
    const auto registered = onIo<protocol::AgentRegisterResponse>([this]() -> kit::Awaitable<protocol::AgentRegisterResponse> {
      core::RelayAPI api(relayRun->baseURL, std::make_shared<core::UncachedURLSession>(io.get_executor()));
      co_return co_await api.registerAgent();
    });
    seedAgentCredentials(relayRun->baseURL, {registered.agentId, registered.agentToken, registered.code});
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  void TearDown() override {
    // A stopped agent would not hear the fixture's SIGTERM.
    if (agent) agent->signal(SIGCONT);
    if (phone) phone->disconnect();
    // The relay is this test's child, not one the agent may leave behind: it goes first.
    if (relayRun) {
      relayRun->process->signal(SIGTERM);
      waitForExit(*relayRun);
      relayRun.reset();
    }
    if (!records.empty()) {
      std::vector<TestRelay::Traffic> traffic;
      for (const auto& file : records) {
        auto part = TestRelay::readRecord(file);
        EXPECT_FALSE(part.empty()) << "nothing crossed the relay run recorded in " << file;
        traffic.insert(traffic.end(), part.begin(), part.end());
      }
      checkRelayTraffic(traffic);
    }
    RoadTest::TearDown();
  }

  RelayProcess startRelay() {
    RelayProcess run;
    run.record = root / "relay" / ("record-" + std::to_string(records.size() + 1));
    records.push_back(run.record);
    run.process = kit::spawnProcess(
        io.get_executor(),
        kit::SpawnOptions{
            .executable = MOBREL_TEST_RELAY_EXECUTABLE,
            .arguments = {"--state", stateFile.string(), "--record", run.record.string()},
            .environment = agentEnvironment(),
            .workingDirectory = root,
            .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::inherit},
        });
    run.baseURL = printedRelayAddress(run.process);
    return run;
  }

  void waitForExit(RelayProcess& run) {
    auto child = run.process;
    onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  }

  // The phone's REST post alone: its event link stays as it is.
  protocol::CommandAccepted post(const protocol::Command& command) {
    return onIo<protocol::CommandAccepted>(
        [this, command]() -> kit::Awaitable<protocol::CommandAccepted> { co_return co_await phone->send(command); });
  }

  protocol::Command startCommand(const std::string& prompt, const std::string& answer) {
    secrets.insert(prompt);
    secrets.insert(answer);
    {
      std::lock_guard lock(answersMutex);
      answers[prompt] = answer;
    }
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    return phone->command(std::move(payload));
  }

  // Whether the relay run took in the agent's result for the command (read from its record,
  // opened with the phone's key).
  bool relayTookInResult(const RelayProcess& run, const std::string& commandId) const {
    for (const auto& traffic : TestRelay::readRecord(run.record)) {
      if (traffic.direction != TestRelay::Traffic::Direction::toRelay || !traffic.bytes.starts_with("{")) continue;
      try {
        const auto frame = protocol::decodeRelayFrame<protocol::AgentFrame>(traffic.bytes);
        const auto event = phone->sealer().openEvent(frame.event);
        if (event.kind == protocol::Event::Kind::commandResult && event.commandResult->commandId == commandId) return true;
      } catch (const std::exception&) {
      }
    }
    return false;
  }

  // Whether the relay run handed the command to the agent (from its record).
  static bool relayDelivered(const RelayProcess& run, const std::string& commandId) {
    for (const auto& traffic : TestRelay::readRecord(run.record)) {
      if (traffic.direction != TestRelay::Traffic::Direction::fromRelay || !traffic.bytes.starts_with("{")) continue;
      try {
        if (protocol::decodeRelayFrame<protocol::RelayFrame>(traffic.bytes).command.id == commandId) return true;
      } catch (const std::exception&) {
      }
    }
    return false;
  }

  std::size_t modelRequestsWith(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& request : model->requests()) count += request.body.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // The commands the relay's state file holds for the agent, not yet acknowledged.
  std::size_t heldForTheAgent() const {
    std::ifstream in(stateFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t held = 0;
    try {
      const auto state = boost::json::parse(text);
      for (const auto& entry : state.at("agents").as_array()) {
        if (const auto* queued = entry.as_object().if_contains("unacknowledged")) held += queued->as_array().size();
      }
    } catch (const std::exception&) {
      return SIZE_MAX;
    }
    return held;
  }

  void waitForAnswer(const std::string& taskId, const std::string& answer) {
    waitForTask(
        taskId, [&](const auto& task) { return task.status == TaskStatus::completed && task.lastMessage == answer; },
        "completed with \"" + answer + "\"");
  }

  fs::path stateFile;
  std::vector<fs::path> records;
  std::optional<RelayProcess> relayRun;
  std::mutex answersMutex;
  std::map<std::string, std::string> answers;
  std::string slowPrompt;
};

TEST_F(RelayProcessRoadTest, KilledMidTurnAndStartedAgainEveryResultArrivesOnce) {
  // The phone is away while the agent takes the first command: its result waits at the relay.
  phone->disconnect();
  slowPrompt = "ask-codex-across-the-relay-kill";
  const auto slow = startCommand(slowPrompt, "answered-across-the-relay-kill");
  ASSERT_TRUE(post(slow).delivered);
  ASSERT_TRUE(eventually([&] { return modelRequestsWith(slowPrompt) > 0; })) << "the turn never reached the model";
  ASSERT_TRUE(eventually([&] { return relayTookInResult(*relayRun, slow.id); })) << "the relay never took in the result";

  // The agent is held while a second command reaches its link, so that the kill cuts that
  // link before the agent can acknowledge it.
  ASSERT_EQ(::kill(agentProcess(), SIGSTOP), 0);
  const auto onTheCutLink = startCommand("ask-codex-on-the-cut-link", "reply-on-the-cut-link");
  EXPECT_TRUE(post(onTheCutLink).delivered);

  const auto firstURL = relayRun->baseURL;
  relayRun->process->signal(SIGKILL);
  waitForExit(*relayRun);
  relayRun = startRelay();
  EXPECT_EQ(relayRun->baseURL, firstURL) << "the relay came back elsewhere";

  // A third command while the agent is away from the new relay: it is queued there.
  const auto queued = startCommand("ask-codex-queued-at-the-new-relay", "reply-queued-at-the-new-relay");
  EXPECT_FALSE(post(queued).delivered);
  ASSERT_EQ(::kill(agentProcess(), SIGCONT), 0);
  model->release();

  // Every result arrives, each once; the phone's link replays what it missed.
  for (const auto* command : {&slow, &onTheCutLink, &queued}) {
    const auto& result = resultOf(command->id);
    EXPECT_TRUE(result.ok) << command->id << ": " << result.error.value_or("");
  }
  const auto taskOf = [&](const protocol::Command& command) { return view.results.at(command.id).taskId.value_or(""); };
  waitForAnswer(taskOf(slow), "answered-across-the-relay-kill");
  waitForAnswer(taskOf(onTheCutLink), "reply-on-the-cut-link");
  waitForAnswer(taskOf(queued), "reply-queued-at-the-new-relay");
  for (const auto* command : {&slow, &onTheCutLink, &queued}) {
    EXPECT_EQ(view.resultEvents[command->id], 1) << command->id << " was not answered exactly once as an event";
  }
  // The command on the cut link was never acknowledged to the killed relay: the new one
  // delivered it again, and the agent ran it once.
  EXPECT_TRUE(relayDelivered(*relayRun, onTheCutLink.id));
  // Nothing ran twice: each prompt reached the model once.
  EXPECT_EQ(modelRequestsWith(slowPrompt), 1u);
  EXPECT_EQ(modelRequestsWith("ask-codex-on-the-cut-link"), 1u);
  EXPECT_EQ(modelRequestsWith("ask-codex-queued-at-the-new-relay"), 1u);
  EXPECT_TRUE(eventually([&] { return heldForTheAgent() == 0; })) << "the relay still holds commands for the agent";

  // The road goes on through the relay started again.
  const auto after = startCommand("ask-codex-after-the-relay-kill", "reply-after-the-relay-kill");
  const auto& result = resultOf(send(after));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  waitForAnswer(*result.taskId, "reply-after-the-relay-kill");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
