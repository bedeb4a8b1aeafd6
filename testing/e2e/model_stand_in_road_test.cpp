// The README's way to see a Codex task finish without an account: the model stand-in
// (mobrel-test-model) started as a person starts it, the lines it prints put into
// ~/.codex/config.toml as they are, and a task from the phone on the real pinned Codex ends
// with the stand-in's answer.
#include "testing/e2e/road_fixture.hpp"

#include <csignal>
#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::TaskStatus;

TEST_F(RoadTest, ACodexTaskFinishesOnTheModelStandInWithTheConfigItPrints) {
  const std::string reply = "stand-in-answer-for-the-readme-road";
  secrets.insert(reply);
  // A free port: the default one may be taken on a shared machine.
  auto standIn = kit::spawnProcess(
      io.get_executor(),
      kit::SpawnOptions{.executable = MOBREL_TEST_MODEL_EXECUTABLE,
                        .arguments = {"--port", "0", "--reply", reply},
                        .environment = agentEnvironment(),
                        .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::inherit}});
  // A failed check below must not leave it running.
  struct KillOnExit {
    std::shared_ptr<kit::ChildProcess> child;
    ~KillOnExit() {
      if (child) child->signal(SIGKILL);
    }
  } guard{standIn};
  const std::string printed = onIo<std::string>([standIn]() -> kit::Awaitable<std::string> {
    std::string text;
    while (text.find("wire_api") == std::string::npos || !text.ends_with('\n')) {
      auto chunk = co_await kit::readChunk(*standIn->standardOutput());
      if (!chunk) break;
      text += *chunk;
    }
    co_return text;
  });
  const auto firstLine = printed.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << printed;
  const std::string baseURL = printed.substr(0, firstLine);
  EXPECT_TRUE(baseURL.starts_with("http://127.0.0.1:") && baseURL.ends_with("/v1")) << baseURL;
  // Everything after the address is what the person pastes: nothing else goes into the file.
  const std::string lines = printed.substr(firstLine + 1);
  EXPECT_NE(lines.find("base_url = \"" + baseURL + "\""), std::string::npos) << lines;
  std::ofstream(home / ".codex" / "config.toml", std::ios::trunc) << lines;

  pairAndStartAgent();
  const auto taskId = startTask("say something, stand-in");
  waitForStatus(taskId, TaskStatus::completed);
  const auto messages = fetchTranscript(taskId);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [&](const auto& message) { return message.second.find(reply) != std::string::npos; }))
      << "the stand-in's answer is not in the transcript";
  EXPECT_TRUE(model->requests().empty()) << "the task went to the fixture's model, not to the stand-in";

  standIn->signal(SIGTERM);
  const auto status =
      onIo<kit::ExitStatus>([standIn]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await standIn->wait(); });
  EXPECT_TRUE(status.succeeded()) << status.description();
  guard.child.reset();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
