// A phone task in a fresh worktree, end to end: mobrel-agent as a real process, the test relay,
// the test phone and the real pinned Codex behind the loopback fake model. Codex writes a file
// in the worktree, the phone reads the task's working changes from the relay upload (opened
// with its own key), and merges the worktree back into the project's branch.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/working_changes.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;

class WorktreeRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    // The merge commits under the user's own git identity.
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Phone User\n\temail = phone@example.invalid\n";
    std::ofstream(project / "README") << "the project\n";
    ASSERT_EQ(git({"add", "README"}), 0);
    ASSERT_EQ(git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "readme"}), 0);
    pairAndStartAgent();
  }

};

TEST_F(WorktreeRoadTest, APhoneTaskInAWorktreeShowsItsChangesAndMergesBack) {
  const std::string note = "written by the agent in its worktree";
  secrets.insert(note);
  setModelScript([&](const Request& request, std::size_t index) {
    return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(request.json(),
                                                                            "printf '%s\\n' '" + note + "' > agent-note.txt")
                      : FakeModelServer::textAnswer("done");
  });
  const std::string prompt = "write a note in a worktree";
  secrets.insert(prompt);
  protocol::CommandStartTask start;
  start.source = protocol::TaskSource::codex;
  start.projectPath = project.string();
  start.prompt = prompt;
  start.worktree = true;
  const auto& started = resultOf(send(phone->command(std::move(start))));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const auto taskId = *started.taskId;

  waitForStatus(taskId, TaskStatus::waitingApproval);
  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = view.task(taskId)->pendingRequest->id;
  approve.decision = protocol::CommandApprove::Decision::allow;
  ASSERT_TRUE(resultOf(send(phone->command(std::move(approve)))).ok);
  waitForStatus(taskId, TaskStatus::completed);

  const auto* task = view.task(taskId);
  ASSERT_TRUE(task->worktreePath);
  const fs::path worktree = *task->worktreePath;
  EXPECT_EQ(worktree.parent_path(), fs::canonical(project) / ".claude" / "worktrees");
  EXPECT_EQ(fileText(worktree / "agent-note.txt"), note + "\n");
  EXPECT_FALSE(fs::exists(project / "agent-note.txt"));

  // The working changes, as the phone opens them from the relay.
  protocol::CommandFetchChanges fetch;
  fetch.taskId = taskId;
  const auto fetched = resultOf(send(phone->command(std::move(fetch))));
  ASSERT_TRUE(fetched.ok) << fetched.error.value_or("");
  ASSERT_TRUE(fetched.artifactId);
  const auto sealed = relay->artifact(registration.agentId, *fetched.artifactId);
  ASSERT_TRUE(sealed) << "nothing uploaded under the answered id";
  core::RelayCredentials phoneKey{.agentId = registration.agentId, .pairKey = phone->pairing().pairKey};
  const auto opened = core::RelayAPI::openUpload(protocol::asBytes(*sealed), *fetched.artifactId, phoneKey);
  const auto changes = protocol::ProtocolJSON::decode<protocol::WorkingChanges>(protocol::asText(opened));
  ASSERT_EQ(changes.files.size(), 1u);
  EXPECT_EQ(changes.files[0].path, "agent-note.txt");
  EXPECT_EQ(changes.files[0].status, protocol::ChangedFile::Status::untracked);
  EXPECT_EQ(changes.files[0].patch, "@@ -0,0 +1,1 @@\n+" + note + "\n");
  EXPECT_TRUE(changes.mergeTarget);
  EXPECT_EQ(changes.directory, worktree.string());

  // Merged back as one commit on the project's branch; the worktree and its branch are gone.
  protocol::CommandMergeWorktree merge;
  merge.taskId = taskId;
  const auto merged = resultOf(send(phone->command(std::move(merge))));
  ASSERT_TRUE(merged.ok) << merged.error.value_or("");
  EXPECT_EQ(fileText(project / "agent-note.txt"), note + "\n");
  EXPECT_FALSE(fs::exists(worktree));
  // The folder and its git folder are in the user's trash, where they can be put back.
  const auto name = worktree.filename().string();
  EXPECT_EQ(fileText(data / "Trash" / "files" / name / "agent-note.txt"), note + "\n");
  EXPECT_TRUE(fs::exists(data / "Trash" / "files" / (name + ".git") / "HEAD"));
  EXPECT_FALSE(fs::exists(fs::canonical(project) / ".git" / "worktrees" / name));
  EXPECT_EQ(git({"diff", "--quiet", "HEAD"}), 0) << "the user's checkout was left with changes";
  EXPECT_EQ(git({"rev-parse", "--verify", "-q", "HEAD~2"}), 0);
  EXPECT_NE(git({"rev-parse", "--verify", "-q", "HEAD~3"}), 0) << "more than one commit was added";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
