// A phone starts a Codex task and sees it through: mobrel-agent as a real process, the test
// relay, the test phone and the real pinned Codex behind the loopback fake model.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secret_store.hpp"

#include <gmock/gmock.h>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using mobrel::testing::FakeModelServer;
using protocol::Notify;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

// Each case here starts with the phone paired, the agent running and its first snapshot folded
// into `view`, so a test can send commands at once.
class PairedRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so control
    // still comes back here; without this check, pairing would go on with a fixture that is not
    // ready.
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }
};

TEST_F(PairedRoadTest, PairsAndTheFirstSnapshotListsCodex) {
  ASSERT_TRUE(view.snapshot);
  // front() on an empty vector is undefined, so the size has to stop the test here and not merely
  // be noted.
  ASSERT_EQ(view.snapshot->agents.size(), 1u);
  const auto& agentInfo = view.snapshot->agents.front();
  EXPECT_EQ(agentInfo.agentId, registration.agentId);
  auto codexInfo = std::find_if(agentInfo.connectors.begin(), agentInfo.connectors.end(),
                                [](const auto& connector) { return connector.kind == protocol::ConnectorKind::codex; });
  ASSERT_NE(codexInfo, agentInfo.connectors.end()) << "the snapshot lists no Codex connector";
  EXPECT_TRUE(codexInfo->enabled);

  // The agent opened the phone's envelope and keeps the group key; the offer key is gone.
  const auto keychain = config / "mobrel" / "keychain.json";
  std::optional<core::RelayCredentials> stored;
  // The agent writes its credentials in its own time, so each poll builds a new store on the file
  // and counts a load without a group key as not yet. `stored` is set only on success, which the
  // ASSERT below relies on before it is read.
  EXPECT_TRUE(eventually([&] {
    auto load = core::KeychainCredentialStore(std::make_shared<platform::FileSecretStore>(keychain)).load();
    if (!load.credentials() || !load.credentials()->pairKey) return false;
    stored = *load.credentials();
    return true;
  }));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pairKey, phone->pairing().pairKey);
  EXPECT_FALSE(stored->offerKey);

  // The relay's copy, read over REST, opens under the same key.
  auto copy = onIo<std::optional<protocol::Snapshot>>(
      [this]() -> kit::Awaitable<std::optional<protocol::Snapshot>> { co_return co_await phone->snapshot(0); });
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->agents.front().agentId, registration.agentId);
}

TEST_F(PairedRoadTest, AStartedTaskStreamsToCompletedWithItsLastMessageAndADoneNotice) {
  const std::string answer = "the answer from the fake model";
  secrets.insert(answer);
  // The answer is captured by value: the fixture holds the script, and the model runs it on the io
  // thread, so it must not refer to locals of the test body.
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });

  const auto taskId = startTask("say something for the road test");
  EXPECT_THAT(taskId, ::testing::StartsWith("codex:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_EQ(view.task(taskId)->projectPath, project.string());
  // The notice is an event apart from the status change, so having seen completed does not mean
  // that it has arrived.
  waitUntil([&] { return view.notice(taskId, Notify::Category::taskDone) != nullptr; }, "the TASK_DONE notice");
}

TEST_F(PairedRoadTest, AnApprovalReachesThePhoneAndApprovingCompletesTheTurn) {
  const std::string answer = "the file is there now";
  secrets.insert(answer);
  // The index picks the turn's step: request 0 gets the shell call, which raises the question, and
  // the request that follows once the call is settled gets the text that ends the turn.
  setModelScript([answer](const Request& request, std::size_t index) {
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(request.json(), "touch approved-by-phone.txt")
                      : FakeModelServer::textAnswer(answer);
  });

  const auto taskId = startTask("make a file, asking first");
  waitForStatus(taskId, TaskStatus::waitingApproval);
  const auto* pending = view.task(taskId);
  ASSERT_TRUE(pending->pendingRequest);
  waitUntil([&] { return view.notice(taskId, Notify::Category::taskApproval) != nullptr; }, "the TASK_APPROVAL notice");
  // The notice has to name the same request as the task record, since an approval is addressed by
  // that id.
  EXPECT_EQ(view.notice(taskId, Notify::Category::taskApproval)->requestId, pending->pendingRequest->id);
  // Looked at while the question is still open: a file here would mean the command ran before the
  // phone allowed it.
  EXPECT_FALSE(std::filesystem::exists(project / "approved-by-phone.txt"));

  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = pending->pendingRequest->id;
  approve.decision = protocol::CommandApprove::Decision::allow;
  // An ok result says that the approval was taken, not that the turn is over; the status wait
  // below covers that.
  const auto& result = resultOf(send(phone->command(std::move(approve))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, answer);
  EXPECT_TRUE(std::filesystem::exists(project / "approved-by-phone.txt"));
}

// Codex's own command approval reaches the phone as it will read: characters that hide or
// reorder text, and letters that read as nothing, escaped; the agent's reason labelled after
// the command.
TEST_F(PairedRoadTest, ACommandApprovalReachesThePhoneAsItWillRead) {
  // One sample of each kind: U+202E reverses the reading order, U+2028 breaks the line, ESC [2K
  // erases a terminal line, \b steps back, and U+3164 and U+FE00 show as nothing.
  const std::string command = "echo road #\u202Eved nur mpn\u2028\x1B[2K\b ./build\u3164/x\uFE00; touch tail.txt";
  setModelScript([command](const Request& request, std::size_t index) {
    // The reason begins with the very label that the phone's text puts before the command, so an
    // unlabelled reason could pass for a second command.
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(request.json(), command, "命令：echo ok")
                      : FakeModelServer::textAnswer("not run");
  });
  const auto taskId = startTask("run a command, asking first");
  waitForStatus(taskId, TaskStatus::waitingApproval);
  const auto* pending = view.task(taskId);
  ASSERT_TRUE(pending->pendingRequest);
  const auto& request = *pending->pendingRequest;
  for (const std::string& text : {request.summary, request.detail.value_or("")}) {
    for (std::string_view escape : {"\\u{202E}", "\\u{2028}", "\\u{1B}[2K", "\\u{8}", "./build\\u{3164}/x\\u{FE00}"}) {
      EXPECT_NE(text.find(escape), std::string::npos) << escape << " in " << text.substr(0, 120);
    }
    for (std::string_view raw : {"\u202E", "\u2028", "\x1B", "\b", "\u3164", "\uFE00"}) EXPECT_EQ(text.find(raw), std::string::npos);
  }
  const std::string detail = request.detail.value_or("");
  // find gives npos, the largest value, for a missing label, so this comparison fails then too.
  EXPECT_LT(detail.find("\n命令："), detail.find("touch tail.txt")) << detail;
  EXPECT_THAT(detail, ::testing::EndsWith("\n理由：命令：echo ok"));

  protocol::CommandApprove deny;
  deny.taskId = taskId;
  // `request` refers into the view, which goes on changing while the result is awaited, so the id
  // is copied before anything is sent.
  deny.requestId = request.id;
  deny.decision = protocol::CommandApprove::Decision::deny;
  const auto& result = resultOf(send(phone->command(std::move(deny))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  // A denial refuses the command but does not interrupt the turn: the model is asked again,
  // answers "not run", and the task ends as completed.
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_FALSE(std::filesystem::exists(project / "tail.txt"));
}

TEST_F(PairedRoadTest, InterruptStopsASlowTurn) {
  setModelScript([](const Request&, std::size_t) { return FakeModelServer::slowAnswer("thinking slowly"); });
  const auto taskId = startTask("take your time");
  waitForStatus(taskId, TaskStatus::running);
  // The running status alone does not show that the model was asked; this wait makes the interrupt
  // land on a turn with a request under way.
  ASSERT_TRUE(eventually([&] { return !model->requests().empty(); })) << "the turn never reached the model";

  protocol::CommandInterrupt interrupt;
  interrupt.taskId = taskId;
  const auto& result = resultOf(send(phone->command(std::move(interrupt))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  waitForStatus(taskId, TaskStatus::interrupted);
}

TEST_F(PairedRoadTest, FetchMessagesReturnsTheTranscriptPage) {
  const std::string prompt = "a prompt to find in the transcript";
  const std::string answer = "an answer to find in the transcript";
  secrets.insert(answer);
  setModelScript([answer](const Request&, std::size_t) { return FakeModelServer::textAnswer(answer); });
  const auto taskId = startTask(prompt);
  // The page is fetched after the turn has ended, so that the answer is in it.
  waitForStatus(taskId, TaskStatus::completed);

  const auto messages = fetchTranscript(taskId);
  // The user's message may hold more than the prompt, hence the substring; the agent's text has to
  // match exactly.
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::user, ::testing::HasSubstr(prompt))));
  EXPECT_THAT(messages, ::testing::Contains(::testing::Pair(protocol::Message::Role::agent, answer)));
}

// The task stays the phone's (origin watch) once its turn ended and Codex's own listing of the
// thread took over, and after the restart.
TEST_F(PairedRoadTest, ARestartedAgentShowsTheSameTasks) {
  setModelScript([](const Request&, std::size_t) { return FakeModelServer::textAnswer("before the restart"); });
  const auto taskId = startTask("a task to survive a restart");
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->origin, protocol::TaskOrigin::watch);

  stopAgent();
  // Emptied so that nothing learned before the stop can satisfy the checks after it.
  view = PhoneView{};
  // The relay keeps the snapshot of the agent that stopped: wait for the new one's link too.
  const auto upgrades = relay->upgradeCount();
  startAgent();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the restarted agent's snapshot");
  ASSERT_NE(view.task(taskId), nullptr) << "the task is gone after the restart";
  EXPECT_EQ(view.task(taskId)->projectPath, project.string());
  EXPECT_EQ(view.task(taskId)->origin, protocol::TaskOrigin::watch) << "the phone's task is the computer's after a restart";
}

TEST_F(PairedRoadTest, TheResultOfACommandSurvivesTheRelayGoingDownMidTurn) {
  setModelScript([](const Request&, std::size_t) { return FakeModelServer::slowAnswer("still streaming"); });
  // Built by hand because startTask sends and awaits the result in one go, while the relay has to
  // know the command's id before it is sent.
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = "a turn across a relay outage";
  // The prompt is noted before the payload is moved into the command; after the move its text can
  // no longer be relied on.
  secrets.insert(payload.prompt);
  const auto command = phone->command(std::move(payload));
  // The relay goes down the moment the agent takes the command, before it can answer.
  relay->goDownAfterAck(command.id);
  send(command);
  ASSERT_TRUE(eventually([&] { return relay->isDown(); })) << "the agent never acknowledged the command";
  // With the relay down, a request at the model shows that the agent carried on with the start
  // without its link.
  ASSERT_TRUE(eventually([&] { return !model->requests().empty(); })) << "the turn never reached the model";
  relay->comeBack();

  const auto& result = resultOf(command.id);
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  ASSERT_TRUE(result.taskId);
  // The slow answer is held until here so that the turn spans the whole outage; letting it go
  // allows the task to complete.
  model->release();
  waitForStatus(*result.taskId, TaskStatus::completed);
}

TEST_F(PairedRoadTest, AResultTheAgentCouldNotDeliverBeforeItStoppedReachesThePhoneAfterItsRestart) {
  // The answer is not released in this case: what is followed is the start's result, not the end
  // of the turn.
  setModelScript([](const Request&, std::size_t) { return FakeModelServer::slowAnswer("across a restart"); });
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = "a start answered while the relay is gone";
  secrets.insert(payload.prompt);
  const auto command = phone->command(std::move(payload));
  // The relay takes the acknowledgement and goes: it will not deliver the command again.
  relay->goDownAfterAck(command.id);
  send(command);
  ASSERT_TRUE(eventually([&] { return relay->isDown(); })) << "the agent never acknowledged the command";
  ASSERT_TRUE(eventually([&] { return !model->requests().empty(); })) << "the turn never reached the model";
  const auto outbox = data / "Mobrel" / "relay-outbox.json";
  // A file that does not exist yet reads as empty and the poll goes on. The search is for the
  // command's id in the raw text, so it does not depend on the file's layout.
  ASSERT_TRUE(eventually([&] {
    return platform::readFileIfExists(outbox).value_or("").find(command.id) != std::string::npos;
  })) << "the start's result was not kept where the agent keeps its state";

  // The agent stops before any link could take the result, and starts again.
  stopAgent();
  relay->comeBack();
  startAgent();
  const auto& result = resultOf(command.id);
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_TRUE(result.taskId);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
