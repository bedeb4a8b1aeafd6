/*
 * Tests what a connector does when it overrides nothing, how task ids are built and taken apart,
 * and the values that describe managed worktrees, project folder failures and opened files. The
 * connector tests use a fake that records its calls, so an empty record shows that a default
 * refused the request, and a filled one that it passed the request on to the plain operation.
 * Coroutines run on an io_context local to the test, and no dispatcher is involved.
 */
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

// A connector that keeps every default of the contract.
class PlainConnector : public FakeConnector {
 public:
  // The kind decides the prefix of the ids this connector hands out, hence "pi:new-1" below.
  PlainConnector() : FakeConnector(ConnectorKind::pi) {}
};

// A refusal is expected as soon as either optional holds a value. An empty model string counts as
// a choice too, so presence is tested and not content.
struct ModelDefaultCase {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool refused;
};

class ConnectorContractModels : public ::testing::TestWithParam<ModelDefaultCase> {};

// Runs both operations for each selection. Without a choice the call has to arrive at the plain
// operation with path, prompt and images unchanged; with one it must be refused before anything is
// recorded, so the user's choice is never dropped silently.
TEST_P(ConnectorContractModels, DefaultsRefuseAnyChoiceAndOtherwiseCallThePlainOperation) {
  boost::asio::io_context io;
  const auto& c = GetParam();
  PlainConnector connector;
  const ModelSelection selection{.model = c.model, .effort = c.effort};
  std::string startError;
  std::string followError;
  const LocalImages images{fs::path("/img.png")};
  runCo(io, [&]() -> Awaitable<void> {
    try {
      const auto outcome = co_await connector.startTaskWithModel("/p", "prompt", images, selection);
      EXPECT_EQ(outcome.taskId, "pi:new-1");
    } catch (const ConnectorError& e) {
      startError = e.message();
      // The refusal is fixed wording without user content, so it is not marked private, and it
      // offers no diagnosis.
      EXPECT_FALSE(e.containsPrivateDetail());
      EXPECT_FALSE(e.diagnosis());
    }
    try {
      // A try block of its own, so the follow-up is tested even when the start above was refused.
      co_await connector.followUpWithModel("pi:t", "more", LocalImages(), selection);
    } catch (const ConnectorError& e) {
      followError = e.message();
    }
  });
  if (c.refused) {
    EXPECT_EQ(startError, "这个 agent 不能从手机选模型");
    EXPECT_EQ(followError, "这个 agent 不能从手机换模型");
    EXPECT_TRUE(connector.calls.empty());
  } else {
    EXPECT_EQ(startError, "");
    EXPECT_EQ(followError, "");
    ASSERT_EQ(connector.ops(), (std::vector<std::string>{"startTask", "followUp"}));
    EXPECT_EQ(connector.calls[0].path, "/p");
    EXPECT_EQ(connector.calls[0].prompt, "prompt");
    EXPECT_EQ(connector.calls[0].images, (LocalImages{"/img.png"}));
    EXPECT_EQ(connector.calls[1].taskId, "pi:t");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectorContractModels,
                         ::testing::Values(ModelDefaultCase{std::nullopt, std::nullopt, false},
                                           ModelDefaultCase{std::nullopt, "high", true},
                                           ModelDefaultCase{"", std::nullopt, true},
                                           ModelDefaultCase{"gpt-5", "low", true}));

// The default deletion refuses known, empty and malformed ids alike, so it answers before looking
// at the id. The merge hook's default has nothing to do and only needs to return.
TEST(ConnectorContract, DefaultDeletionRefusesEveryTaskAndMergeHookReturns) {
  boost::asio::io_context io;
  PlainConnector connector;
  std::vector<std::string> errors;
  const std::vector<std::string> ids{"pi:known", "", "nonsense"};
  runCo(io, [&]() -> Awaitable<void> {
    for (const auto& id : ids) {
      try {
        // The qualified name bypasses virtual dispatch and calls the base class's default,
        // whatever the fake does in its place.
        co_await connector.TaskConnector::deleteTask(id);
      } catch (const ConnectorError& e) {
        errors.push_back(e.message());
      }
    }
    co_await connector.TaskConnector::didMergeWorktree("pi:x");
  });
  EXPECT_EQ(errors, std::vector<std::string>(3, "这个 Agent 不支持删除电脑端会话"));
}

// The prefix and one colon are put in front, and nothing in the own id is escaped: "a:b:c" becomes
// "pi:a:b:c". Reading an id back must therefore split at the first colon only.
TEST(ConnectorContract, TaskIdsCarryTheKindPrefixAndTheOwnIdUnchanged) {
  PlainConnector pi;
  EXPECT_EQ(pi.taskId("abc"), "pi:abc");
  EXPECT_EQ(pi.taskId("a:b:c"), "pi:a:b:c");
  EXPECT_EQ(makeTaskId(ConnectorKind::acp, "agent-1:s9"), "acp:agent-1:s9");
}

// The kind is the text before the first colon, matched with exact case, and something has to
// follow the colon. So "acp:agent-1:s9" gives acp, while "codex:" and "Codex:t1" give no kind.
TEST(ConnectorContract, KindOfATaskId) {
  const std::vector<std::pair<std::string, std::optional<ConnectorKind>>> cases{
      {"codex:t1", ConnectorKind::codex}, {"acp:agent-1:s9", ConnectorKind::acp}, {"dsh:x", ConnectorKind::dsh},
      {"codex:", std::nullopt},           {"codex", std::nullopt},                 {"Codex:t1", std::nullopt},
      {"foo:t1", std::nullopt},           {":t1", std::nullopt},                   {"", std::nullopt},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(connectorKindFromTaskId(id), kind) << id;
}

// Only denied folder access gets the permission text; each other diagnosis in the table falls back
// to "does not exist", even one of an unknown kind. The diagnosis itself is carried along
// unchanged in both cases.
TEST(ConnectorContract, ProjectFolderErrorNamesDeniedAccessApartFromEveryOtherKind) {
  const auto denied = FailureDiagnosis::folderAccessDenied(FailureDiagnosis::Folder::documents);
  const std::vector<std::pair<FailureDiagnosis, std::string>> cases{
      {denied, "Mobrel 没有权限读取项目目录：/Users/a/p"},
      {FailureDiagnosis::projectMissing(), "项目目录不存在：/Users/a/p"},
      {FailureDiagnosis::agentNotInstalled(), "项目目录不存在：/Users/a/p"},
      {FailureDiagnosis::usageLimit(std::nullopt), "项目目录不存在：/Users/a/p"},
      {FailureDiagnosis{.kind = FailureDiagnosis::Kind::unknownText("odd")}, "项目目录不存在：/Users/a/p"},
  };
  for (const auto& [diagnosis, text] : cases) {
    const auto error = ConnectorError::projectFolder(diagnosis, "/Users/a/p");
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(error.what(), text);
    EXPECT_EQ(error.diagnosis(), diagnosis);
    EXPECT_EQ(diagnosisOf(error), diagnosis);
  }
}

// Pins the stored form. The keys come out in alphabetical order, not in the order of the fields,
// and decoding the text gives an equal value.
TEST(HostServiceValues, ManagedWorktreeCodesExactlyItsFiveKeys) {
  const ManagedWorktree worktree{.path = "/r/.claude/worktrees/t",
                                 .repository = "/r",
                                 .branch = "mobrel/t",
                                 .baseBranch = "main",
                                 .baseCommit = "abc"};
  const std::string text = ProtocolJSON::encode(worktree);
  EXPECT_EQ(text,
            R"({"baseBranch":"main","baseCommit":"abc","branch":"mobrel/t","path":"/r/.claude/worktrees/t","repository":"/r"})");
  EXPECT_EQ(ProtocolJSON::decode<ManagedWorktree>(text), worktree);
  for (const char* key : {"path", "repository", "branch", "baseBranch", "baseCommit"}) {
    auto tree = ProtocolJSON::parse(text);
    tree.as_object().erase(key);
    // Removes one key at a time from a complete object: each of them is required, so a partial
    // record is an error and not a worktree with empty fields.
    EXPECT_THROW(ProtocolJSON::decode<ManagedWorktree>(ProtocolJSON::encode(tree)), DecodingError) << key;
  }
  WorktreeCreation a{.workingDirectory = "/w", .worktree = worktree};
  WorktreeCreation b = a;
  EXPECT_EQ(a, b);
  // Changes a nested field, to show that comparing two creations looks inside their worktrees.
  b.worktree.baseCommit = "def";
  EXPECT_NE(a, b);
}

// A file is opened only when the given path is its real path. Links are refused both as the last
// part and higher up, as are folders, absent files and relative paths.
TEST(HostServiceValues, OpenedFileTakesOnlyARegularFileAtItsRealPath) {
  TempFolder dir;
  const auto file = dir.path() / "a.png";
  // The temporary stream is closed at the end of the statement, so all five bytes are in the file
  // before it is opened below.
  std::ofstream(file) << "bytes";
  fs::create_symlink(file, dir.path() / "link.png");
  fs::create_directories(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "via");
  std::ofstream(dir.path() / "sub" / "b.png") << "b";

  auto opened = OpenedFile::openRegular(file.string());
  ASSERT_TRUE(opened);
  // This holds only while TempFolder hands out a path without links in it, because a link above
  // the file would be refused.
  EXPECT_EQ(opened->path(), file.string());
  EXPECT_EQ(opened->size(), 5);
  EXPECT_FALSE(OpenedFile::openRegular((dir.path() / "link.png").string()));        // a link at the name
  EXPECT_FALSE(OpenedFile::openRegular((dir.path() / "via" / "b.png").string()));   // a link above it
  EXPECT_FALSE(OpenedFile::openRegular((dir.path() / "sub").string()));             // a folder
  EXPECT_FALSE(OpenedFile::openRegular((dir.path() / "missing.png").string()));
  EXPECT_FALSE(OpenedFile::openRegular("relative.png"));
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
