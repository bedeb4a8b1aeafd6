// A phone drives Pi: mobrel-agent as a real process, the test relay, the test phone and the
// real pinned Pi (on Node 26) behind the loopback fake model's chat-completions API.
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_chat_completions.hpp"

#include <gmock/gmock.h>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
namespace chat = mobrel::testing::FakeChatCompletions;
namespace peer = mobrel::connectors::pi::testing::peer;
using protocol::TaskStatus;

// Each test starts with a phone already paired to a running agent whose home is set up for Pi
// against the fake model; where no pinned Pi is found, the tests skip.
class PiRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it must be
    // checked here before its half-built state is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pi = peer::pinnedPi();
    if (!pi) GTEST_SKIP() << peer::kPinnedPiMissing;
    // The agent finds pi where a user's installer puts it; Pi finds its Node first in PATH.
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(*pi, home / ".local" / "bin" / "pi");
    peer::writeFakeModelAgent(home, model->baseURL());
    // A process gets its environment when it is spawned, so both variables have to be set before
    // startAgent below.
    extraEnvironment["PATH"] = bin.string() + ":" + peer::nodeBinDirectory().value_or("") + ":/usr/local/bin:/usr/bin:/bin";
    extraEnvironment["PI_OFFLINE"] = "1";
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  }

  // Returns the new task's id, or an empty string if the result carries none. A refusal is thrown
  // because gtest's fatal assertions work only in functions returning void.
  std::string startPiTask(const std::string& prompt) {
    secrets.insert(prompt);
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::pi;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    if (!result.ok) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
    return result.taskId.value_or("");
  }

  std::optional<std::string> pi;
};

TEST_F(PiRoadTest, APiTaskCompletesAndAFollowUpContinuesTheSameSession) {
  const std::string firstAnswer = "pi answers the phone";
  const std::string secondAnswer = "pi remembers the session";
  secrets.insert(firstAnswer);
  secrets.insert(secondAnswer);
  setModelScript([=](const FakeModelServer::Request& request, std::size_t) {
    if (!chat::isChatCompletion(request)) return FakeModelServer::textAnswer("not for pi");
    // Only the newest user message picks the answer, since the second request may also carry the
    // first prompt: "pi road follow prompt" contains "follow", "pi road prompt one" does not.
    const bool followUp = chat::lastUserText(request.json()).find("follow") != std::string::npos;
    return chat::textAnswer(followUp ? secondAnswer : firstAnswer);
  });

  const auto taskId = startPiTask("pi road prompt one");
  ASSERT_THAT(taskId, ::testing::StartsWith("pi:"));
  waitForStatus(taskId, TaskStatus::completed);
  EXPECT_EQ(view.task(taskId)->lastMessage, firstAnswer);
  EXPECT_EQ(view.task(taskId)->projectPath, project.string());
  EXPECT_EQ(view.task(taskId)->source, protocol::TaskSource::pi);

  const std::string followPrompt = "pi road follow prompt";
  secrets.insert(followPrompt);
  protocol::CommandFollowUp followUp;
  followUp.taskId = taskId;
  followUp.prompt = followPrompt;
  const auto& result = resultOf(send(phone->command(std::move(followUp))));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, taskId);
  // The task is already completed from the first round, so waiting for the status alone could pass
  // at once with the old answer; the new last message marks the second round's end.
  waitUntil(
      [&] {
        const auto* task = view.task(taskId);
        return task && task->status == TaskStatus::completed && task->lastMessage == secondAnswer;
      },
      "the follow-up's answer");

  // The second round carried the first one: the same session went on.
  std::size_t chatRequests = 0;
  bool historyCarried = false;
  for (const auto& request : model->requests()) {
    if (!chat::isChatCompletion(request)) continue;
    ++chatRequests;
    // The follow-up prompt never contains the first answer, so finding that answer in the same
    // request body means Pi sent the earlier turn along. A fresh session would carry the prompt
    // alone.
    historyCarried = historyCarried || (chat::lastUserText(request.json()) == followPrompt &&
                                        request.body.find(firstAnswer) != std::string::npos);
  }
  EXPECT_EQ(chatRequests, 2u);
  EXPECT_TRUE(historyCarried);
  // Only one session file: the follow-up did not start a new session.
  std::size_t files = 0;
  // Session files lie one folder below this directory, hence the two loops; each comparison adds 1
  // for a .jsonl file and 0 for anything else.
  for (const auto& folder : fs::directory_iterator(home / ".pi" / "agent" / "sessions")) {
    for (const auto& file : fs::directory_iterator(folder.path())) files += file.path().extension() == ".jsonl";
  }
  EXPECT_EQ(files, 1u);
  // The relay's record is checked for plaintext when the test ends.
}

// The command is sent directly because startPiTask throws on the refusal expected here.
TEST_F(PiRoadTest, AModelChoiceIsRefusedWithoutStartingPi) {
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::pi;
  payload.projectPath = project.string();
  payload.prompt = "with a model";
  payload.model = "fake-model";
  const auto& result = resultOf(send(phone->command(std::move(payload))));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "这个 agent 不能从手机选模型");
  // The model has seen no request at all since the fixture began, so neither the agent's start nor
  // the refused command reached it.
  EXPECT_TRUE(model->requests().empty());
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
