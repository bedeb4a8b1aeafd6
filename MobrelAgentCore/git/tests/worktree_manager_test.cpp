#include "MobrelAgentCore/git/worktree_manager.hpp"
#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>

#include <functional>

namespace mobrel::core::gittest {
namespace MOBREL_UNITY_ID {

using kit::ManagedWorktree;
using kit::WorktreeMergeOutcome;

class WorktreeTest : public GitFixture {
 protected:
  std::shared_ptr<WorktreeManager> manager(std::optional<GitRunner> runner = std::nullopt) {
    return WorktreeManager::create({.archiveURL = archive(), .runner = std::move(runner), .executor = io.get_executor()});
  }
  fs::path archive() const { return root / "state" / "mobrel-worktrees.json"; }
  std::optional<kit::WorktreeCreation> create(const std::shared_ptr<WorktreeManager>& m, const fs::path& project) {
    return await([&] { return m->createWorktree(project.string()); });
  }
  WorktreeMergeOutcome merge(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w, std::string title) {
    return await([&] { return m->mergeWorktree(w, title); });
  }
  std::string mergeFailure(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w) {
    try {
      merge(m, w, "t");
    } catch (const kit::ConnectorError& error) {
      return error.message();
    }
    return "(no failure)";
  }
  bool branchExists(const fs::path& repo, const std::string& branch) {
    return gitIn(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).status == 0;
  }
  bool isRecorded(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w) {
    const auto found = await([&] { return m->managedWorktree(w.path); });
    return found && found->path == w.path;
  }
  // An embedded repository with one commit that exists nowhere else.
  std::string makeNestedRepository(const fs::path& folder) {
    fs::create_directories(folder);
    EXPECT_EQ(gitIn(folder, {"init", "-q", "-b", "main"}).status, 0);
    write(folder / "lib.c", "int lib;\n");
    commitAll(folder, "only copy");
    return gitOut(folder, {"rev-parse", "HEAD"});
  }
  // The agent's first merge is kept because it writes a file just before the removal.
  std::shared_ptr<WorktreeManager> managerWithALateWrite(std::string& lateInto) {
    const auto real = WorktreeManager::standardRunner({});
    GitRunner racing = [&lateInto, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
      if (!lateInto.empty() && std::find(arguments.begin(), arguments.end(), "remove") != arguments.end()) {
        write(fs::path(lateInto) / "late.txt", "late\n");
        lateInto.clear();
      }
      co_return co_await real(std::move(arguments), std::move(directory));
    };
    return manager(racing);
  }
};

TEST_F(WorktreeTest, AWorktreeForASubfolderIsRecordedExcludedAndFoundFromInside) {
  const auto repo = makeRepository("repo", {{"app/main.c", "int main;\n"}, {"README", "r\n"}});
  auto m = manager();
  const auto made = create(m, repo / "app");
  ASSERT_TRUE(made);
  const auto& w = made->worktree;
  EXPECT_THAT(w.branch, ::testing::MatchesRegex("mobrel/[0-9a-f]{6}"));
  EXPECT_EQ(w.path, (repo / ".claude/worktrees" / w.branch.substr(7)).string());
  EXPECT_EQ(made->workingDirectory, w.path + "/app");
  EXPECT_EQ(w.repository, repo.string());
  EXPECT_EQ(w.baseBranch, "main");
  EXPECT_EQ(w.baseCommit, gitOut(repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(fs::exists(made->workingDirectory + "/main.c"));
  EXPECT_EQ(read(repo / ".git/info/exclude").find("/.claude/worktrees/\n") != std::string::npos, true);
  EXPECT_EQ(gitOut(repo, {"status", "--porcelain"}), "") << "the worktree folder shows in the main checkout";

  // A second one adds no second exclude line; both are found from inside and through a link.
  const auto second = create(m, repo);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->workingDirectory, second->worktree.path);
  const auto exclude = read(repo / ".git/info/exclude");
  EXPECT_EQ(exclude.find("/.claude/worktrees/"), exclude.rfind("/.claude/worktrees/"));
  fs::create_symlink(w.path, root / "link");
  EXPECT_EQ(await([&] { return m->managedWorktree((root / "link" / "app").string()); }), w);
  EXPECT_EQ(await([&] { return m->managedWorktree(repo.string()); }), std::nullopt);

  // The archive brings them back after a restart.
  EXPECT_EQ(await([&] { return manager()->managedWorktree(made->workingDirectory); }), w);
}

TEST_F(WorktreeTest, NoWorktreeWhereGitCannotGiveOneAndNothingLeftBehind) {
  auto m = manager();
  fs::create_directories(root / "plain");
  EXPECT_FALSE(create(m, root / "plain"));
  EXPECT_FALSE(create(m, makeRepository("empty", {})));
  const auto detached = makeRepository("detached", {{"a", "a\n"}});
  ASSERT_EQ(gitIn(detached, {"checkout", "-q", "--detach"}).status, 0);
  EXPECT_FALSE(create(m, detached));

  const auto repo = makeRepository("repo", {{"a", "a\n"}});
  write(repo / "untracked-only/file", "x\n");
  EXPECT_FALSE(create(m, repo / "untracked-only"));
  EXPECT_EQ(gitOut(repo, {"branch", "--list", "mobrel/*"}), "");
  EXPECT_TRUE(fs::is_empty(repo / ".claude/worktrees"));
  EXPECT_TRUE(await([&] { return m->records(); }).empty());
}

TEST_F(WorktreeTest, ArchiveRecordsWithGoneFoldersOrValuesGitWouldMisreadAreDropped) {
  const auto repo = makeRepository("repo", {{"a", "a\n"}});
  const auto made = create(manager(), repo);
  ASSERT_TRUE(made);
  const auto good = made->worktree;
  auto tampered = [&](auto change) {
    auto w = good;
    change(w);
    return w;
  };
  const std::vector<ManagedWorktree> records{
      good,
      tampered([](ManagedWorktree& w) { w.path += "-gone"; }),
      tampered([&](ManagedWorktree& w) { w.path = repo.string(); w.baseCommit = "--output=/tmp/x"; }),
      tampered([&](ManagedWorktree& w) { w.path = repo.string(); w.branch = "--force"; }),
      tampered([&](ManagedWorktree& w) { w.path = repo.string(); w.baseBranch = "-x"; }),
      tampered([&](ManagedWorktree& w) { w.path = repo.string(); w.repository = "relative"; }),
  };
  boost::json::array list;
  for (const auto& w : records) list.push_back(w.toJSON());
  write(archive(), protocol::ProtocolJSON::encode(boost::json::value(boost::json::object{{"version", 1}, {"worktrees", list}})));

  const auto kept = await([&] { return manager()->records(); });
  EXPECT_THAT(kept, ::testing::ElementsAre(good));
  EXPECT_EQ(read(archive()), protocol::ProtocolJSON::encode(boost::json::value(
                                 boost::json::object{{"version", 1}, {"worktrees", boost::json::array{good.toJSON()}}})));

  write(archive(), R"({"worktrees":[]})");
  EXPECT_TRUE(await([&] { return manager()->records(); }).empty());
}

TEST_F(WorktreeTest, AMergeCommitsPendingWorkAndMovesTheCheckedOutBaseByOneCommit) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"notes.txt", "mine\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "committed.txt", "c\n");
  commitAll(w.path, "agent commit");
  write(fs::path(w.path) / "pending.txt", "p\n");
  write(repo / "notes.txt", "user's own uncommitted edit\n");
  const auto before = gitOut(repo, {"rev-parse", "HEAD"});

  EXPECT_EQ(merge(m, w, "  fix $(touch pwned) \"quoted\"  "), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "HEAD^"}), before);
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P"}), before) << "one parent";
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s"}), "fix $(touch pwned) \"quoted\"");
  EXPECT_TRUE(fs::exists(repo / "committed.txt"));
  EXPECT_TRUE(fs::exists(repo / "pending.txt"));
  EXPECT_EQ(read(repo / "notes.txt"), "user's own uncommitted edit\n");
  EXPECT_FALSE(fs::exists(w.path));
  EXPECT_FALSE(branchExists(repo, w.branch));
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  EXPECT_TRUE(await([&] { return m->records(); }).empty());
}

TEST_F(WorktreeTest, ABaseNotCheckedOutMovesByAGuardedUpdateAndNothingToMergeJustRemoves) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "-b", "elsewhere"}).status, 0);
  write(fs::path(w.path) / "new.txt", "n\n");
  EXPECT_EQ(merge(m, w, ""), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s", "main"}), "Mobrel 会话");
  EXPECT_EQ(gitOut(repo, {"show", "main:new.txt"}), "n");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "HEAD"}), w.baseCommit) << "the user's checkout did not move";

  const auto idle = create(m, repo)->worktree;
  const auto mainHead = gitOut(repo, {"rev-parse", "main"});
  EXPECT_EQ(merge(m, idle, "nothing"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), mainHead);
  EXPECT_FALSE(fs::exists(idle.path));
}

TEST_F(WorktreeTest, ConflictsAndADirtyBaseAreReportedAndTheBaseStays) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "a.txt", "theirs\n");
  write(repo / "a.txt", "ours\n");
  commitAll(repo, "user change");
  const auto head = gitOut(repo, {"rev-parse", "main"});
  EXPECT_EQ(mergeFailure(m, w), "和 main 的最新代码有冲突，可以让 agent 先把它合进来");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
  EXPECT_TRUE(fs::exists(w.path));

  const auto second = create(m, repo)->worktree;
  write(fs::path(second.path) / "b.txt", "agent\n");
  write(repo / "b.txt", "user's untracked file in the way\n");
  EXPECT_EQ(mergeFailure(m, second), "电脑上 main 有未提交的改动和这次合并冲突，先在电脑上处理一下");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
  EXPECT_TRUE(fs::exists(second.path));
  EXPECT_TRUE(branchExists(repo, second.branch));
}

TEST_F(WorktreeTest, AfterTheMergeTheBranchGoesOnlyWhileItStillNamesTheMergedCommit) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  std::string worktreePath;
  const auto real = WorktreeManager::standardRunner({});
  // The agent commits once more just before the worktree is removed.
  GitRunner racing = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    const bool removal = std::find(arguments.begin(), arguments.end(), "remove") != arguments.end();
    if (removal && !worktreePath.empty()) {
      write(fs::path(worktreePath) / "late.txt", "late\n");
      commitAll(worktreePath, "late agent commit");
      worktreePath.clear();
    }
    co_return co_await real(std::move(arguments), std::move(directory));
  };
  auto m = manager(racing);
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "work.txt", "w\n");
  worktreePath = w.path;
  EXPECT_EQ(merge(m, w, "work"), WorktreeMergeOutcome::merged);
  EXPECT_TRUE(fs::exists(repo / "work.txt"));
  ASSERT_TRUE(branchExists(repo, w.branch)) << "the late commit was lost with the branch";
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s", w.branch}), "late agent commit");
}

TEST_F(WorktreeTest, AMergeOfAMissingWorktreeOrAnUnmergedOneIsRefused) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  auto w = create(m, repo)->worktree;
  auto gone = w;
  gone.path += "-gone";
  EXPECT_EQ(mergeFailure(m, gone), "这个会话的 worktree 已经不在了");
  ASSERT_EQ(gitIn(w.path, {"checkout", "-q", "-b", "other"}).status, 0);
  EXPECT_EQ(mergeFailure(m, w), "worktree 当前不在 " + w.branch + " 分支上，没法合并");
}

TEST_F(WorktreeTest, ARemovalTakesFolderBranchAndRecordButSkipsAWorktreeThatIsBeingMerged) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  std::shared_ptr<WorktreeManager> m;
  std::optional<ManagedWorktree> removeDuringMerge;
  const auto real = WorktreeManager::standardRunner({});
  GitRunner runner = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (removeDuringMerge && std::find(arguments.begin(), arguments.end(), "version") != arguments.end()) {
      auto worktree = *removeDuringMerge;
      removeDuringMerge.reset();
      co_await m->removeWorktree(worktree);  // the merge holds it: nothing happens
    }
    co_return co_await real(std::move(arguments), std::move(directory));
  };
  m = manager(runner);

  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "work.txt", "w\n");
  removeDuringMerge = w;
  EXPECT_EQ(merge(m, w, "kept together"), WorktreeMergeOutcome::merged);
  EXPECT_TRUE(fs::exists(repo / "work.txt")) << "the removal ran in the middle of the merge";

  const auto other = create(m, repo)->worktree;
  write(fs::path(other.path) / "unsaved.txt", "u\n");
  await([&] { return m->removeWorktree(other); });
  EXPECT_FALSE(fs::exists(other.path));
  EXPECT_FALSE(branchExists(repo, other.branch));
  EXPECT_TRUE(await([&] { return m->records(); }).empty());
  EXPECT_EQ(read(archive()), R"({"version":1,"worktrees":[]})");
}

TEST_F(WorktreeTest, AnEmbeddedRepositoryStaysOutOfTheMergeAndKeepsTheWorktree) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  // The agent clones or makes a repository inside its worktree and commits there.
  const auto nested = fs::path(w.path) / "vendor" / "lib";
  fs::create_directories(nested);
  ASSERT_EQ(gitIn(nested, {"init", "-q", "-b", "main"}).status, 0);
  write(nested / "lib.c", "int lib;\n");
  commitAll(nested, "only copy");
  const auto nestedHead = gitOut(nested, {"rev-parse", "HEAD"});
  write(fs::path(w.path) / "work.txt", "w\n");

  const auto outcome = merge(m, w, "with a clone");
  EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(outcome.keptReason, WorktreeManager::keptForEmbeddedRepositoryReason);
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_EQ(gitOut(repo, {"ls-tree", "-r", "main"}).find("160000"), std::string::npos)
      << "the base branch names a commit that only the worktree's folder holds";
  EXPECT_EQ(gitOut(nested, {"rev-parse", "HEAD"}), nestedHead);
  EXPECT_TRUE(branchExists(repo, w.branch));
  EXPECT_TRUE(isRecorded(m, w));
}

TEST_F(WorktreeTest, ARepositoryMadeInsideATrackedFolderKeepsTheWorktree) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"lib/old.c", "int old;\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  // git walks into lib/ as into any tracked folder: the new files are merged, lib/.git is not.
  const auto nested = fs::path(w.path) / "lib";
  const auto nestedHead = makeNestedRepository(nested);
  ASSERT_EQ(gitIn(nested, {"branch", "-q", "experiment"}).status, 0);

  for (const std::string title : {"first", "again"}) {
    SCOPED_TRACE(title);
    const auto outcome = merge(m, w, title);
    EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
    EXPECT_EQ(outcome.keptReason, WorktreeManager::keptForEmbeddedRepositoryReason);
    EXPECT_EQ(gitOut(repo, {"show", "main:lib/lib.c"}), "int lib;");
    ASSERT_TRUE(fs::exists(nested / ".git"));
    EXPECT_EQ(gitOut(nested, {"rev-parse", "experiment"}), nestedHead);
    EXPECT_TRUE(branchExists(repo, w.branch));
    EXPECT_TRUE(isRecorded(m, w));
  }
}

TEST_F(WorktreeTest, AGitlinkTheBaseDoesNotDeclareIsRefusedAndTheBaseStays) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const std::string refusal =
      "worktree 的提交里有被记成子模块的 git 仓库，main 的 .gitmodules 里没有声明，合并过去会指向只在这个 worktree 里才有的提交，所以没有合并；先让 agent 用 git rm --cached 把它从提交里去掉，再合并一次：vendor/lib";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases{
      {"staged by the agent and committed by the merge",
       [&](const fs::path& worktree) {
         makeNestedRepository(worktree / "vendor" / "lib");
         ASSERT_EQ(gitIn(worktree, {"add", "vendor/lib"}).status, 0);
       }},
      {"committed by the agent itself",
       [&](const fs::path& worktree) {
         makeNestedRepository(worktree / "vendor" / "lib");
         commitAll(worktree, "agent adds its clone");
       }},
      {"declared only in the worktree's own .gitmodules",
       [&](const fs::path& worktree) {
         makeNestedRepository(worktree / "vendor" / "lib");
         write(worktree / ".gitmodules", "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = ./vendor/lib\n");
         commitAll(worktree, "agent declares its clone");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = gitOut(repo, {"rev-parse", "main"});
    const auto w = create(m, repo)->worktree;
    write(fs::path(w.path) / "work.txt", "w\n");
    c.prepare(w.path);
    EXPECT_EQ(mergeFailure(m, w), refusal);
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
    EXPECT_TRUE(fs::exists(fs::path(w.path) / "vendor" / "lib" / ".git"));
    EXPECT_TRUE(branchExists(repo, w.branch));
  }
}

TEST_F(WorktreeTest, AGitlinkTheBaseDeclaresIsMerged) {
  const auto library = makeRepository("library", {{"lib.c", "int v1;\n"}});
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  ASSERT_EQ(gitIn(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "vendor/lib"}).status, 0);
  commitAll(repo, "submodule");
  write(library / "lib.c", "int v2;\n");
  commitAll(library, "v2");
  const auto v2 = gitOut(library, {"rev-parse", "HEAD"});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  ASSERT_EQ(gitIn(w.path, {"update-index", "--cacheinfo", "160000," + v2 + ",vendor/lib"}).status, 0);

  EXPECT_EQ(merge(m, w, "bump"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main:vendor/lib"}), v2);
}

TEST_F(WorktreeTest, ANestedRepositoryInAFolderNamedInAnotherEncodingStaysOutOfTheMerge) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  const auto nested = fs::path(w.path) / std::string("caf\xe9") / "lib";
  const auto nestedHead = makeNestedRepository(nested);
  write(fs::path(w.path) / "work.txt", "w\n");

  const auto outcome = merge(m, w, "latin-1 folder");
  EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(outcome.keptReason, WorktreeManager::keptForEmbeddedRepositoryReason);
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_EQ(gitOut(repo, {"ls-tree", "-r", "main"}).find("160000"), std::string::npos);
  EXPECT_EQ(gitOut(nested, {"rev-parse", "HEAD"}), nestedHead);
}

TEST_F(WorktreeTest, AFastForwardThatWouldOverwriteAnIgnoredFileOfTheUsersIsRefused) {
  struct Case {
    std::string name;
    std::string ignoredInTheWay;  // the user's, in the checked-out base
    std::function<void(const fs::path&)> agent;
  };
  const std::vector<Case> cases{
      {"the agent stops ignoring it", "config.local",
       [](const fs::path& worktree) {
         write(worktree / ".gitignore", "build\n");
         write(worktree / "config.local", "agent's\n");
       }},
      {"the agent adds it by force", "config.local",
       [&](const fs::path& worktree) {
         write(worktree / "config.local", "agent's\n");
         ASSERT_EQ(gitIn(worktree, {"add", "-f", "config.local"}).status, 0);
         commitAll(worktree, "forced");
       }},
      {"the agent makes a folder where the user's ignored file is", "build",
       [&](const fs::path& worktree) {
         write(worktree / "build" / "out.txt", "agent's\n");
         ASSERT_EQ(gitIn(worktree, {"add", "-f", "build/out.txt"}).status, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repo = makeRepository("repo-" + std::to_string(&c - cases.data()),
                                     {{"a.txt", "a\n"}, {".gitignore", "config.local\nbuild\n"}});
    auto m = manager();
    const auto w = create(m, repo)->worktree;
    write(repo / c.ignoredInTheWay, "the user's own, in no commit\n");
    c.agent(w.path);
    const auto head = gitOut(repo, {"rev-parse", "main"});

    EXPECT_EQ(mergeFailure(m, w),
              "电脑上 main 所在的目录里有被 git 忽略、不在任何提交里的文件，这次合并会覆盖它们，所以 main 没有动；先在电脑上把它们挪走，再合并一次：" +
                  c.ignoredInTheWay);
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
    EXPECT_EQ(read(repo / c.ignoredInTheWay), "the user's own, in no commit\n");
    EXPECT_TRUE(isRecorded(m, w));

    // Moved away, the next merge goes in.
    fs::rename(repo / c.ignoredInTheWay, root / ("moved-" + c.ignoredInTheWay));
    EXPECT_EQ(merge(m, w, "again"), WorktreeMergeOutcome::merged);
    EXPECT_NE(gitOut(repo, {"rev-parse", "main"}), head);
  }
}

TEST_F(WorktreeTest, AWorktreeGitRefusesToRemoveIsKeptWithWhatItHolds) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Case> cases{
      {"a locked worktree",
       [&](const fs::path& worktree) {
         write(worktree / "locked.txt", "l\n");
         ASSERT_EQ(gitIn(repo, {"worktree", "lock", worktree.string()}).status, 0);
       },
       [&](const fs::path& worktree) { EXPECT_TRUE(fs::exists(worktree / "locked.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = create(m, repo)->worktree;
    c.prepare(w.path);
    const auto outcome = merge(m, w, c.name);
    EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
    EXPECT_EQ(outcome.keptReason, WorktreeManager::keptByGitReason);
    ASSERT_TRUE(fs::exists(w.path));
    c.check(w.path);
    EXPECT_TRUE(branchExists(repo, w.branch));
    EXPECT_TRUE(isRecorded(m, w));
  }
}

TEST_F(WorktreeTest, IgnoredFilesKeepTheWorktreeUntilTheSameTaskIsMergedAgainWithNothingNew) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {".gitignore", "node_modules/\n*.log\n"}});
  write(root / "home" / ".config" / "git" / "ignore", "*.swp\n");  // the user's global ignores
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  const fs::path path = w.path;
  write(path / "work.txt", "w\n");
  write(path / "node_modules" / "pkg" / "index.js", "module.exports = 1;\n");
  write(path / "debug.log", "log\n");
  write(path / ".work.txt.swp", "swap\n");

  const auto first = merge(m, w, "with dependencies");
  EXPECT_EQ(first, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(first.keptReason,
            "worktree 里有 3 个被 git 忽略的文件或目录，它们不在任何提交里，没有合并过来，所以 worktree 先留着；不要它们的话，再合并一次这个任务，就会连同它们一起删除 worktree：.work.txt.swp、debug.log、node_modules/");
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_TRUE(fs::exists(path / "node_modules" / "pkg" / "index.js"));

  // Something new before the next merge: it is brought over, and the phone is told again what
  // stays; an ignored file the phone was not told about keeps the worktree too.
  write(path / "more.txt", "m\n");
  write(path / "later.log", "l\n");
  const auto second = merge(m, w, "more");
  EXPECT_EQ(second, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(second.keptReason, WorktreeManager::keptForIgnoredFilesReason(
                                   {".work.txt.swp", "debug.log", "later.log", "node_modules/"}));
  EXPECT_EQ(gitOut(repo, {"show", "main:more.txt"}), "m");
  ASSERT_TRUE(fs::exists(path / "later.log"));
  const auto mainHead = gitOut(repo, {"rev-parse", "main"});

  // Merged again with nothing new, after a restart: the worktree goes with them.
  auto restarted = manager();
  EXPECT_EQ(merge(restarted, w, "again"), WorktreeMergeOutcome::merged);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(branchExists(repo, w.branch));
  EXPECT_TRUE(await([&] { return restarted->records(); }).empty());
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), mainHead);
}

TEST_F(WorktreeTest, TheKeptReasonNamesTheFirstFewIgnoredPathsAndCountsThemAll) {
  EXPECT_EQ(WorktreeManager::keptForIgnoredFilesReason({"a/", "b", "c", "d", "e", "f", "g"}),
            "worktree 里有 7 个被 git 忽略的文件或目录，它们不在任何提交里，没有合并过来，所以 worktree 先留着；不要它们的话，再合并一次这个任务，就会连同它们一起删除 worktree：a/、b、c、d、e 等");
  EXPECT_EQ(WorktreeManager::keptForIgnoredFilesReason({std::string("caf\xe9.env")}),
            "worktree 里有 1 个被 git 忽略的文件或目录，它们不在任何提交里，没有合并过来，所以 worktree 先留着；不要它们的话，再合并一次这个任务，就会连同它们一起删除 worktree：caf\uFFFD.env");
}

TEST_F(WorktreeTest, ABaseBranchThatMovesDuringTheMergeStaysWhereItWentAndTheWorktreeIsKept) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  std::string racingCommit;
  std::string moveBefore;  // the subcommand before which someone else commits to main
  const auto real = WorktreeManager::standardRunner({});
  GitRunner racing = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (!moveBefore.empty() && std::find(arguments.begin(), arguments.end(), moveBefore) != arguments.end()) {
      moveBefore.clear();
      const auto commit = gitOut(repo, {"commit-tree", "main^{tree}", "-p", "main", "-m", "someone else"});
      EXPECT_EQ(gitIn(repo, {"update-ref", "refs/heads/main", commit}).status, 0);
      racingCommit = commit;
    }
    co_return co_await real(std::move(arguments), std::move(directory));
  };
  auto m = manager(racing);

  // Not checked out anywhere: a guarded reference update; checked out: a fast-forward.
  for (const bool checkedOut : {false, true}) {
    SCOPED_TRACE(checkedOut ? "checked out" : "not checked out");
    ASSERT_EQ(gitIn(repo, {"checkout", "-q", "main"}).status, 0);
    const auto w = create(m, repo)->worktree;
    if (!checkedOut) ASSERT_EQ(gitIn(repo, {"checkout", "-q", "--detach"}).status, 0);
    const std::string work = checkedOut ? "fast-forwarded.txt" : "updated.txt";
    write(fs::path(w.path) / work, "w\n");
    moveBefore = checkedOut ? "--ff-only" : "update-ref";
    EXPECT_EQ(mergeFailure(m, w), "分支 main 刚刚有了新提交，请再试一次");
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), racingCommit);
    EXPECT_TRUE(fs::exists(w.path));
    EXPECT_TRUE(branchExists(repo, w.branch));
    EXPECT_EQ(await([&] { return m->managedWorktree(w.path); }), w);

    // The phone merges again and it goes in on top of the other commit.
    EXPECT_EQ(merge(m, w, "again"), WorktreeMergeOutcome::merged);
    EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P", "main"}), racingCommit);
    EXPECT_EQ(gitOut(repo, {"show", "main:" + work}), "w");
  }
}

TEST_F(WorktreeTest, ASecondMergeAfterAKeptOneBringsOverOnlyTheNewChanges) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  std::string lateInto;
  const auto real = WorktreeManager::standardRunner({});
  // The agent writes a file just before the worktree would be removed, so the first merge keeps it.
  GitRunner racing = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (!lateInto.empty() && std::find(arguments.begin(), arguments.end(), "remove") != arguments.end()) {
      write(fs::path(lateInto) / "late.txt", "late\n");
      lateInto.clear();
    }
    co_return co_await real(std::move(arguments), std::move(directory));
  };
  auto m = manager(racing);
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "a.txt", "one\n");
  lateInto = w.path;
  const auto first = merge(m, w, "first");
  EXPECT_EQ(first, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(first.keptReason, "");
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "one");

  // The user changes the base meanwhile; the agent edits the very lines it merged.
  write(repo / "b.txt", "user\n");
  commitAll(repo, "user change");
  const auto mainBefore = gitOut(repo, {"rev-parse", "main"});
  write(fs::path(w.path) / "a.txt", "two\n");

  // After a restart, from the archive.
  auto restarted = manager();
  EXPECT_EQ(merge(restarted, w, "second"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "two");
  EXPECT_EQ(gitOut(repo, {"show", "main:b.txt"}), "user");
  EXPECT_EQ(gitOut(repo, {"show", "main:late.txt"}), "late");
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P", "main"}), mainBefore) << "one parent";
  EXPECT_FALSE(fs::exists(w.path));
}

TEST_F(WorktreeTest, ASecondMergeAfterTheBaseWasResetBehindTheFirstBringsTheFirstOneBack) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  std::string lateInto;
  auto m = managerWithALateWrite(lateInto);
  const auto w = create(m, repo)->worktree;
  const auto before = gitOut(repo, {"rev-parse", "main"});
  write(fs::path(w.path) / "a.txt", "one\n");
  lateInto = w.path;
  ASSERT_EQ(merge(m, w, "first"), WorktreeMergeOutcome::mergedButKept);
  ASSERT_EQ(gitOut(repo, {"show", "main:a.txt"}), "one");

  // The user takes the first merge off the base branch and commits something else there.
  ASSERT_EQ(gitIn(repo, {"reset", "-q", "--hard", before}).status, 0);
  write(repo / "b.txt", "user\n");
  commitAll(repo, "user change");

  EXPECT_EQ(merge(manager(), w, "second"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "one") << "the first merge's work is on no branch";
  EXPECT_EQ(gitOut(repo, {"show", "main:late.txt"}), "late");
  EXPECT_EQ(gitOut(repo, {"show", "main:b.txt"}), "user");
}

TEST_F(WorktreeTest, AfterAKeptMergeTheChangesViewShowsOnlyWhatIsNotOnTheBaseYet) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  std::string lateInto;
  auto m = managerWithALateWrite(lateInto);
  const auto w = create(m, repo)->worktree;
  // The user commits meanwhile, so the merge is a commit of its own, not the worktree's.
  write(repo / "user.txt", "u\n");
  commitAll(repo, "user change");
  const auto before = gitOut(repo, {"rev-parse", "main"});
  write(fs::path(w.path) / "a.txt", "merged\n");
  lateInto = w.path;
  ASSERT_EQ(merge(m, w, "first"), WorktreeMergeOutcome::mergedButKept);
  write(fs::path(w.path) / "b.txt", "new\n");

  const WorkingChangesReader reader{.run = WorkingChangesReader::defaultRunner(),
                                    .now = [] { return std::chrono::system_clock::time_point(); }};
  const auto paths = [&] {
    const auto found = await([&] { return m->managedWorktree(w.path); });
    EXPECT_TRUE(found);
    const auto changes = await([&] { return reader.read(w.path, found); });
    EXPECT_EQ(changes.mergeTarget, "main");
    std::vector<std::string> out;
    for (const auto& file : changes.files) out.push_back(file.path);
    return out;
  };
  EXPECT_THAT(paths(), ::testing::ElementsAre("b.txt", "late.txt"));

  // Reset behind that merge, the base lacks it again, and so does the view.
  ASSERT_EQ(gitIn(repo, {"reset", "-q", "--hard", before}).status, 0);
  EXPECT_THAT(paths(), ::testing::ElementsAre("a.txt", "b.txt", "late.txt"));
}

TEST_F(WorktreeTest, AMergeReadsGitRightUnderAHostileUserConfiguration) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {".gitignore", "config.local\n"}});
  write(root / "home" / ".gitconfig",
        "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\trelative = true\n\trenames = copies\n"
        "[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n"
        "[core]\n\tquotePath = true\n[status]\n\tbranch = true\n\tshowUntrackedFiles = no\n");
  auto m = manager();
  const auto made = create(m, repo)->worktree;
  write(fs::path(made.path) / "new file ü.txt", "n\n");
  write(fs::path(made.path) / "config.local", "agent's\n");
  ASSERT_EQ(gitIn(made.path, {"add", "-f", "config.local"}).status, 0);
  write(repo / "config.local", "the user's\n");
  EXPECT_EQ(mergeFailure(m, made),
            "电脑上 main 所在的目录里有被 git 忽略、不在任何提交里的文件，这次合并会覆盖它们，所以 main 没有动；先在电脑上把它们挪走，再合并一次：config.local");

  fs::remove(repo / "config.local");
  EXPECT_EQ(merge(m, made, "hostile"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"show", "main:new file ü.txt"}), "n");
  EXPECT_FALSE(fs::exists(made.path));
}

TEST_F(WorktreeTest, AMergeOrRemovalUnderWayKeepsASecondMergeOut) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  std::shared_ptr<WorktreeManager> m;
  std::optional<ManagedWorktree> mergeDuring;
  std::string during;  // the subcommand during which a second merge comes in
  std::string secondMerge;
  const auto real = WorktreeManager::standardRunner({});
  GitRunner runner = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (mergeDuring && std::find(arguments.begin(), arguments.end(), during) != arguments.end()) {
      auto worktree = *mergeDuring;
      mergeDuring.reset();
      try {
        co_await m->mergeWorktree(worktree, "second");
        secondMerge = "(no failure)";
      } catch (const kit::ConnectorError& error) {
        secondMerge = error.message();
      }
    }
    co_return co_await real(std::move(arguments), std::move(directory));
  };
  m = manager(runner);

  const auto merging = create(m, repo)->worktree;
  write(fs::path(merging.path) / "work.txt", "w\n");
  mergeDuring = merging;
  during = "version";
  EXPECT_EQ(merge(m, merging, "first"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(secondMerge, "这个 worktree 正在处理，请稍后");

  const auto removing = create(m, repo)->worktree;
  mergeDuring = removing;
  during = "remove";
  secondMerge.clear();
  await([&] { return m->removeWorktree(removing); });
  EXPECT_EQ(secondMerge, "这个 worktree 正在处理，请稍后");
  EXPECT_FALSE(fs::exists(removing.path));
}

TEST(WorktreeGitHelpers, ListingVersionsAndLabels) {
  using namespace std::string_literals;
  using Checkout = WorktreeGit::Checkout;
  EXPECT_THAT(WorktreeGit::parseWorktreeList("branch refs/heads/x\0worktree /a\0HEAD 1\0branch refs/heads/main\0\0worktree /b\0detached\0\0worktree /c"s),
              ::testing::ElementsAre(Checkout{"/a", "refs/heads/main"}, Checkout{"/b", std::nullopt}, Checkout{"/c", std::nullopt}));
  EXPECT_THAT(WorktreeGit::versionNumbers("git version 2.39.5 (Apple Git-154)"), ::testing::ElementsAre(2, 39, 5));
  EXPECT_THAT(WorktreeGit::versionNumbers("git version 2.45.windows.1"), ::testing::ElementsAre(2, 45));
  EXPECT_TRUE(WorktreeGit::versionNumbers("git version").empty());
  EXPECT_EQ(WorktreeGit::sessionLabel(" \n"), "Mobrel 会话");
  EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{.status = 128}, "建 worktree 失败"), "建 worktree 失败（git 退出码 128）");
  EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{.status = 128, .standardError = "fatal: .git/index.lock exists"}, "x"),
            WorktreeGit::lockMessage);
}

TEST(WorktreeGitHelpers, OperationsInProgressFromTheGitDirectory) {
  const auto dir = fs::temp_directory_path() / ("mobrel-gitdir-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "worktrees" / "w1" / "rebase-merge");
  EXPECT_FALSE(WorktreeGit::hasOperationInProgress(dir.string()));
  write(dir / "worktrees" / "w1" / "rebase-merge" / "head-name", "refs/heads/main\n");
  EXPECT_TRUE(WorktreeGit::isBranchBusyElsewhere(dir.string(), "main"));
  EXPECT_FALSE(WorktreeGit::isBranchBusyElsewhere(dir.string(), "other"));
  write(dir / "BISECT_START", "refs/heads/dev\n");
  EXPECT_TRUE(WorktreeGit::hasOperationInProgress(dir.string()));
  EXPECT_FALSE(WorktreeGit::isRebasingOrBisecting(dir.string(), "dev"));
  write(dir / "BISECT_START", "dev\n");
  EXPECT_TRUE(WorktreeGit::isRebasingOrBisecting(dir.string(), "dev"));
  fs::remove_all(dir);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest
