/*
 * Checks the life of a task's worktree: creation on a branch of its own, the merge into the base
 * branch as one commit, and the move of what is left to the trash. The tests run real git and look
 * at the repository, the worktree folder, the trash and the archive file afterwards. Where timing
 * matters, a runner wrapped around the standard one acts just before or after a chosen git
 * command, which puts a change by someone else at an exact point of a merge. Refusals are compared
 * by their full text, because that is what the user gets to read.
 */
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

// The listing of what is in no commit, the merge's and the removal's last look before the
// worktree goes.
bool isTheLastListing(const std::vector<std::string>& arguments) {
  // The racing runners below recognise the moment by this one argument, so the manager's command
  // line and this check have to change together.
  return std::find(arguments.begin(), arguments.end(), "--ignored") != arguments.end();
}

// The private HOME of the base fixture also holds the trash, so nothing a test removes reaches the
// trash of the machine.
class WorktreeTest : public GitFixture {
 protected:
  std::shared_ptr<WorktreeManager> manager(std::optional<GitRunner> runner = std::nullopt) {
    // Every manager made here uses the same archive file. A second manager therefore stands for
    // the program after a restart, knowing only what the first one wrote down.
    return WorktreeManager::create({.archiveURL = archive(),
                                    .runner = std::move(runner),
                                    .trashHome = trashHome(),
                                    .executor = io.get_executor()});
  }
  fs::path trashHome() const { return root / "home" / ".local" / "share"; }
  // Where the trash keeps an item that went in under `name`, and what it wrote about it.
  fs::path trashed(const std::string& name) const { return trashHome() / "Trash" / "files" / name; }
  std::string trashInfo(const std::string& name) const {
    return read(trashHome() / "Trash" / "info" / (name + ".trashinfo"));
  }
  static std::string nameOf(const ManagedWorktree& w) { return fs::path(w.path).filename().string(); }
  fs::path archive() const { return root / "state" / "mobrel-worktrees.json"; }
  // Gives nothing when no worktree can be made there. Tests that expect one dereference the result
  // at once.
  std::optional<kit::WorktreeCreation> create(const std::shared_ptr<WorktreeManager>& m, const fs::path& project) {
    return await([&] { return m->createWorktree(project.string()); });
  }
  WorktreeMergeOutcome merge(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w, std::string title) {
    return await([&] { return m->mergeWorktree(w, title); });
  }
  // Gives the text of the refusal, or a fixed text when the merge goes through, which no expected
  // message equals.
  std::string mergeFailure(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w) {
    try {
      merge(m, w, "t");
    } catch (const kit::ConnectorError& error) {
      return error.message();
    }
    return "(no failure)";
  }
  bool branchExists(const fs::path& repo, const std::string& branch) {
    // The full reference name keeps a tag or a commit id of the same spelling from counting as the
    // branch.
    return gitIn(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).status == 0;
  }
  bool isRecorded(const std::shared_ptr<WorktreeManager>& m, const ManagedWorktree& w) {
    // The lookup also answers for folders inside a worktree, so the path is compared as well.
    const auto found = await([&] { return m->managedWorktree(w.path); });
    return found && found->path == w.path;
  }
  // An embedded repository with one commit that exists nowhere else.
  std::string makeNestedRepository(const fs::path& folder) {
    // Its commit is in no other repository, so the returned id can show later whether the folder
    // was kept whole.
    fs::create_directories(folder);
    EXPECT_EQ(gitIn(folder, {"init", "-q", "-b", "main"}).status, 0);
    write(folder / "lib.c", "int lib;\n");
    commitAll(folder, "only copy");
    return gitOut(folder, {"rev-parse", "HEAD"});
  }
  // The agent's first merge is kept: just before the worktree would go, the agent writes a
  // file and the user locks the worktree (the test unlocks it before the next merge).
  std::shared_ptr<WorktreeManager> managerWithALateWrite(std::string& lateInto) {
    const auto real = WorktreeManager::standardRunner({});
    // lateInto is held by reference: the test fills it after the creation to arm the runner, and
    // an empty string means nothing happens. The string must outlive the manager's use of the
    // runner.
    GitRunner racing = [&lateInto, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
      if (!lateInto.empty() && isTheLastListing(arguments)) {
        write(fs::path(lateInto) / "late.txt", "late\n");
        // The file is there before the listing runs, and the lock makes git refuse the removal
        // that follows, so the merge ends as merged but kept.
        EXPECT_EQ(gitIn(lateInto, {"worktree", "lock", lateInto}).status, 0);
        // Cleared so that it happens once; later merges with this manager run undisturbed.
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
  // "mobrel/" is seven characters long, so substr(7) leaves the six hex digits, which also name
  // the folder.
  EXPECT_EQ(w.path, (repo / ".claude/worktrees" / w.branch.substr(7)).string());
  // The task works in the subfolder it was started for, while the record holds the worktree's
  // root.
  EXPECT_EQ(made->workingDirectory, w.path + "/app");
  EXPECT_EQ(w.repository, repo.string());
  EXPECT_EQ(w.baseBranch, "main");
  EXPECT_EQ(w.baseCommit, gitOut(repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(fs::exists(made->workingDirectory + "/main.c"));
  // The exclusion goes into the repository's own info/exclude, which is not tracked, so no file of
  // the project changes. The status check below shows that it works.
  EXPECT_EQ(read(repo / ".git/info/exclude").find("/.claude/worktrees/\n") != std::string::npos, true);
  EXPECT_EQ(gitOut(repo, {"status", "--porcelain"}), "") << "the worktree folder shows in the main checkout";

  // A second one adds no second exclude line; both are found from inside and through a link.
  const auto second = create(m, repo);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->workingDirectory, second->worktree.path);
  const auto exclude = read(repo / ".git/info/exclude");
  // The first and the last occurrence are the same, so the line is there once although two
  // worktrees were made.
  EXPECT_EQ(exclude.find("/.claude/worktrees/"), exclude.rfind("/.claude/worktrees/"));
  fs::create_symlink(w.path, root / "link");
  // The question comes through a symbolic link and for a subfolder, and must still lead to the
  // record with the real path.
  EXPECT_EQ(await([&] { return m->managedWorktree((root / "link" / "app").string()); }), w);
  // The main checkout contains the worktree folders but is itself no managed worktree.
  EXPECT_EQ(await([&] { return m->managedWorktree(repo.string()); }), std::nullopt);

  // The archive brings them back after a restart.
  EXPECT_EQ(await([&] { return manager()->managedWorktree(made->workingDirectory); }), w);
}

TEST_F(WorktreeTest, NoWorktreeWhereGitCannotGiveOneAndNothingLeftBehind) {
  auto m = manager();
  fs::create_directories(root / "plain");
  EXPECT_FALSE(create(m, root / "plain"));
  // Without a commit there is nothing a new branch could start from.
  EXPECT_FALSE(create(m, makeRepository("empty", {})));
  const auto detached = makeRepository("detached", {{"a", "a\n"}});
  ASSERT_EQ(gitIn(detached, {"checkout", "-q", "--detach"}).status, 0);
  // A detached HEAD names no branch to merge back into later.
  EXPECT_FALSE(create(m, detached));

  const auto repo = makeRepository("repo", {{"a", "a\n"}});
  // The folder holds nothing tracked, so a fresh checkout would not contain it and the task would
  // have no working directory. Here the worktree has to be taken back, and the next checks look
  // for a left-over branch, folder or record.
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
  // Gives a copy of the good record with one thing changed.
  auto tampered = [&](auto change) {
    auto w = good;
    change(w);
    return w;
  };
  // The records with bad values point at the repository, a folder that exists, so that it is the
  // value and not a missing folder that gets them dropped. Values with a leading dash would be
  // read by git as options.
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
  // The file itself is rewritten without the dropped records, not just the list in memory, so they
  // do not come back at the next start.
  EXPECT_EQ(read(archive()), protocol::ProtocolJSON::encode(boost::json::value(
                                 boost::json::object{{"version", 1}, {"worktrees", boost::json::array{good.toJSON()}}})));

  // An archive without a version field gives no records and no exception.
  write(archive(), R"({"worktrees":[]})");
  EXPECT_TRUE(await([&] { return manager()->records(); }).empty());
}

// The task's work arrives as a single commit, whether the agent committed it or left it lying, and
// the user's own open edits survive next to it.
TEST_F(WorktreeTest, AMergeCommitsPendingWorkAndMovesTheCheckedOutBaseByOneCommit) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"notes.txt", "mine\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "committed.txt", "c\n");
  commitAll(w.path, "agent commit");
  write(fs::path(w.path) / "pending.txt", "p\n");
  // An uncommitted edit in a file that the merge does not touch must not get in its way.
  write(repo / "notes.txt", "user's own uncommitted edit\n");
  const auto before = gitOut(repo, {"rev-parse", "HEAD"});

  // The title is trimmed and otherwise taken literally. If a shell ever saw it, the substitution
  // would run and leave the file "pwned".
  EXPECT_EQ(merge(m, w, "  fix $(touch pwned) \"quoted\"  "), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "HEAD^"}), before);
  // %P lists all parents, so equality with one id rules out a merge commit.
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P"}), before) << "one parent";
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s"}), "fix $(touch pwned) \"quoted\"");
  EXPECT_TRUE(fs::exists(repo / "committed.txt"));
  EXPECT_TRUE(fs::exists(repo / "pending.txt"));
  EXPECT_EQ(read(repo / "notes.txt"), "user's own uncommitted edit\n");
  EXPECT_FALSE(fs::exists(w.path));
  EXPECT_FALSE(branchExists(repo, w.branch));
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  // After a complete merge nothing is left to find: folder, branch and record are gone.
  EXPECT_TRUE(await([&] { return m->records(); }).empty());
}

TEST_F(WorktreeTest, ABaseNotCheckedOutMovesByAGuardedUpdateAndNothingToMergeJustRemoves) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  // main is now checked out nowhere, so it can move as a bare reference without any files to
  // update.
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "-b", "elsewhere"}).status, 0);
  write(fs::path(w.path) / "new.txt", "n\n");
  EXPECT_EQ(merge(m, w, ""), WorktreeMergeOutcome::merged);
  // An empty title is replaced by a default label.
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s", "main"}), "Mobrel 会话");
  EXPECT_EQ(gitOut(repo, {"show", "main:new.txt"}), "n");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "HEAD"}), w.baseCommit) << "the user's checkout did not move";

  const auto idle = create(m, repo)->worktree;
  const auto mainHead = gitOut(repo, {"rev-parse", "main"});
  // The worktree holds no change, so it is retired without an empty commit on the base.
  EXPECT_EQ(merge(m, idle, "nothing"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), mainHead);
  EXPECT_FALSE(fs::exists(idle.path));
}

TEST_F(WorktreeTest, ConflictsAndADirtyBaseAreReportedAndTheBaseStays) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "a.txt", "theirs\n");
  // Both sides change the same line of a.txt, the agent's without a commit, and the user's is
  // already on main.
  write(repo / "a.txt", "ours\n");
  commitAll(repo, "user change");
  // Taken after the user's commit, since the check is that the merge leaves main where the user
  // put it.
  const auto head = gitOut(repo, {"rev-parse", "main"});
  EXPECT_EQ(mergeFailure(m, w), "和 main 的最新代码有冲突，可以让 agent 先把它合进来");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
  EXPECT_TRUE(fs::exists(w.path));

  // Made from the new main, so the commits themselves do not conflict. What stands in the way is
  // an untracked file in the user's checkout, which a fast-forward would have to overwrite.
  const auto second = create(m, repo)->worktree;
  write(fs::path(second.path) / "b.txt", "agent\n");
  write(repo / "b.txt", "user's untracked file in the way\n");
  EXPECT_EQ(mergeFailure(m, second), "电脑上 main 有未提交的改动和这次合并冲突，先在电脑上处理一下");
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
  EXPECT_TRUE(fs::exists(second.path));
  // A refused merge takes nothing away, so it can be tried again once the way is clear.
  EXPECT_TRUE(branchExists(repo, second.branch));
}

TEST_F(WorktreeTest, AfterTheMergeTheBranchGoesOnlyWhileItStillNamesTheMergedCommit) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // Empty until the worktree exists, which keeps the runner from acting during the creation.
  std::string worktreePath;
  const auto real = WorktreeManager::standardRunner({});
  // The agent commits once more just before the worktree goes.
  GitRunner racing = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (isTheLastListing(arguments) && !worktreePath.empty()) {
      // This runs after the base branch has taken the merge and before the folder goes, so the new
      // commit is on the task's branch alone.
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
  // The merge itself counts as complete. The folder may go, but the branch may not, because it now
  // names a commit that main does not have.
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
  // The branch in the record is no longer the one checked out, so the folder's files belong to
  // another line of work.
  ASSERT_EQ(gitIn(w.path, {"checkout", "-q", "-b", "other"}).status, 0);
  EXPECT_EQ(mergeFailure(m, w), "worktree 当前不在 " + w.branch + " 分支上，没法合并");
}

TEST_F(WorktreeTest, ARemovalTakesFolderBranchAndRecordButSkipsAWorktreeThatIsBeingMerged) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // Declared before the runner, which calls back into it. It is filled after the runner exists and
  // before the first git command runs.
  std::shared_ptr<WorktreeManager> m;
  std::optional<ManagedWorktree> removeDuringMerge;
  const auto real = WorktreeManager::standardRunner({});
  GitRunner runner = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    // The merge asks git for its version after it has claimed the worktree, which makes that
    // command a point in the middle of it.
    if (removeDuringMerge && std::find(arguments.begin(), arguments.end(), "version") != arguments.end()) {
      auto worktree = *removeDuringMerge;
      // Reset before the call, because the removal could run git through this same runner and set
      // it off again.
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

  // Now nothing holds the worktree, so the removal takes effect and the unsaved file goes to the
  // trash with the folder.
  const auto other = create(m, repo)->worktree;
  write(fs::path(other.path) / "unsaved.txt", "u\n");
  await([&] { return m->removeWorktree(other); });
  EXPECT_FALSE(fs::exists(other.path));
  EXPECT_EQ(read(trashed(nameOf(other)) / "unsaved.txt"), "u\n");
  // The agent made no commit here, so the branch names nothing that would be lost with it.
  EXPECT_FALSE(branchExists(repo, other.branch));
  EXPECT_TRUE(await([&] { return m->records(); }).empty());
  // The archive keeps its form with an empty list instead of being deleted.
  EXPECT_EQ(read(archive()), R"({"version":1,"worktrees":[]})");
}

// A repository the agent made inside its worktree cannot be merged as files, and as a gitlink it
// would point at a commit the base does not have. It is therefore left out, named in the note and
// kept in the trash.
TEST_F(WorktreeTest, AnEmbeddedRepositoryStaysOutOfTheMergeAndGoesToTheTrashWithTheWorktree) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"lib/old.c", "int old;\n"}});
  auto m = manager();
  struct Case {
    std::string name;
    std::string folder;  // where the agent makes a repository of its own
    std::string named;   // as the phone is told
  };
  // The note names both the untracked parent folder and the repository inside it. In the last case
  // the byte E9 is not valid UTF-8 by itself, so the note shows U+FFFD while the folder on disk
  // keeps its real name.
  const std::vector<Case> cases{
      {"an untracked folder", "vendor/lib", "vendor/、vendor/lib/"},
      // git walks into lib/ as into any tracked folder and lists neither lib/.git nor a change.
      {"a tracked folder", "lib", "lib/"},
      {"a folder named in another encoding", std::string("caf\xe9") + "/lib", "caf\uFFFD/、caf\uFFFD/lib/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = create(m, repo)->worktree;
    const auto nestedHead = makeNestedRepository(fs::path(w.path) / c.folder);
    // A branch beside main shows later that the inner repository's references went along, not just
    // its files.
    ASSERT_EQ(gitIn(fs::path(w.path) / c.folder, {"branch", "-q", "experiment"}).status, 0);
    write(fs::path(w.path) / "work.txt", c.name + "\n");

    // The work outside the inner repository is merged as usual, so the outcome is a full merge
    // with a note and not a refusal.
    const auto outcome = merge(m, w, c.name);
    EXPECT_EQ(outcome, WorktreeMergeOutcome::merged);
    EXPECT_THAT(outcome.note, ::testing::EndsWith("：" + c.named));
    EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), c.name);
    // 160000 is the mode of a gitlink in a tree listing; it must appear nowhere in main.
    EXPECT_EQ(gitOut(repo, {"ls-tree", "-r", "main"}).find("160000"), std::string::npos)
        << "the base branch names a commit that only the worktree's folder holds";
    const auto inTrash = trashed(nameOf(w)) / c.folder;
    EXPECT_EQ(gitOut(inTrash, {"rev-parse", "experiment"}), nestedHead);
    EXPECT_FALSE(fs::exists(w.path));
    EXPECT_FALSE(isRecorded(m, w));
  }
}

// A gitlink counts as a submodule when main's own .gitmodules declares it. What the worktree
// declares does not help, because the commit would still exist only there.
TEST_F(WorktreeTest, AGitlinkTheBaseDoesNotDeclareIsRefusedAndTheBaseStays) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  // The text ends with the path, and is the same for the three ways the gitlink got in.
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
         // Adding a folder that is a repository stages a gitlink to its HEAD rather than its
         // files.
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
         // The url leads back into the worktree itself, so nobody else could fetch the commit from
         // it.
         write(worktree / ".gitmodules", "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = ./vendor/lib\n");
         commitAll(worktree, "agent declares its clone");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is refused, so main stays put and each new worktree starts from the same commit.
    const auto head = gitOut(repo, {"rev-parse", "main"});
    const auto w = create(m, repo)->worktree;
    write(fs::path(w.path) / "work.txt", "w\n");
    c.prepare(w.path);
    EXPECT_EQ(mergeFailure(m, w), refusal);
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
    // The inner repository is still in place for the agent to act on the advice in the message.
    EXPECT_TRUE(fs::exists(fs::path(w.path) / "vendor" / "lib" / ".git"));
    EXPECT_TRUE(branchExists(repo, w.branch));
  }
}

TEST_F(WorktreeTest, AGitlinkTheBaseDeclaresIsMergedOnceTheUsersCheckoutOfItHasTheCommit) {
  const auto library = makeRepository("library", {{"lib.c", "int v1;\n"}});
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // git refuses local paths as a submodule source by default, so this one command allows the file
  // protocol.
  ASSERT_EQ(gitIn(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "vendor/lib"}).status, 0);
  commitAll(repo, "submodule");
  // Committed after the submodule was added: the checkout under repo/vendor/lib knows v1 and not
  // yet v2.
  write(library / "lib.c", "int v2;\n");
  commitAll(library, "v2");
  const auto v2 = gitOut(library, {"rev-parse", "HEAD"});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  // Writes the gitlink straight into the index, so the worktree needs no checkout of the submodule
  // to ask for v2.
  ASSERT_EQ(gitIn(w.path, {"update-index", "--cacheinfo", "160000," + v2 + ",vendor/lib"}).status, 0);
  const auto head = gitOut(repo, {"rev-parse", "main"});

  EXPECT_EQ(mergeFailure(m, w),
            "worktree 里子模块的提交在电脑上 main 那边的这个子模块里找不到，合并过去会指向只有这个 worktree 才有的提交，所以没有合并；先让 agent 把它推到子模块的远端，或在电脑上把它取进这个子模块，再合并一次：vendor/lib");
  // Had main moved, it would name a commit that the user's copy of the submodule cannot check out.
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);

  // The fetch just brings the commit into the user's copy; it need not be checked out there for
  // the merge to go in.
  ASSERT_EQ(gitIn(repo / "vendor" / "lib", {"fetch", "-q", "origin"}).status, 0);
  EXPECT_EQ(merge(m, w, "bump"), WorktreeMergeOutcome::merged);
  // For a gitlink, main:vendor/lib resolves to the recorded commit itself.
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main:vendor/lib"}), v2);
}

// git treats ignored files as expendable and would overwrite them in a fast-forward without a
// word, so the manager has to look for them before main moves.
TEST_F(WorktreeTest, AFastForwardThatWouldOverwriteAnIgnoredFileOfTheUsersIsRefused) {
  struct Case {
    std::string name;
    std::string ignoredInTheWay;  // the user's, in the checked-out base
    std::function<void(const fs::path&)> agent;
  };
  // Three ways for a path the user ignores to become part of the merge; in the last one the user's
  // file stands where the agent needs a folder.
  const std::vector<Case> cases{
      {"the agent stops ignoring it", "config.local",
       [](const fs::path& worktree) {
         // The new .gitignore leaves out config.local, so the merge picks the file up as pending
         // work.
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
    // The position in the list gives repo-0, repo-1 and repo-2, so no case sees the files of
    // another.
    const auto repo = makeRepository("repo-" + std::to_string(&c - cases.data()),
                                     {{"a.txt", "a\n"}, {".gitignore", "config.local\nbuild\n"}});
    auto m = manager();
    const auto w = create(m, repo)->worktree;
    write(repo / c.ignoredInTheWay, "the user's own, in no commit\n");
    c.agent(w.path);
    const auto head = gitOut(repo, {"rev-parse", "main"});

    // The message names the user's path that is in the way: for the last case "build", not
    // "build/out.txt".
    EXPECT_EQ(mergeFailure(m, w),
              "电脑上 main 所在的目录里有被 git 忽略、不在任何提交里的文件，这次合并会覆盖它们，所以 main 没有动；先在电脑上把它们挪走，再合并一次：" +
                  c.ignoredInTheWay);
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
    EXPECT_EQ(read(repo / c.ignoredInTheWay), "the user's own, in no commit\n");
    EXPECT_TRUE(isRecorded(m, w));

    // Moved away, the next merge goes in.
    fs::rename(repo / c.ignoredInTheWay, root / ("moved-" + c.ignoredInTheWay));
    // The refusal left worktree, branch and record as they were, so the same merge can simply be
    // repeated.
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
  // Each case brings its own setup and its own check of what must still be there, so further
  // reasons for git to refuse can be added as entries.
  const std::vector<Case> cases{
      {"a locked worktree",
       [&](const fs::path& worktree) {
         write(worktree / "locked.txt", "l\n");
         // git does not remove a locked worktree without extra force, and the manager respects
         // that rather than moving the folder itself.
         ASSERT_EQ(gitIn(repo, {"worktree", "lock", worktree.string()}).status, 0);
       },
       [&](const fs::path& worktree) { EXPECT_TRUE(fs::exists(worktree / "locked.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = create(m, repo)->worktree;
    c.prepare(w.path);
    const auto outcome = merge(m, w, c.name);
    // The base already has the work at this point. The outcome says so, and the reason tells why
    // the folder is still there.
    EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
    EXPECT_EQ(outcome.keptReason, WorktreeManager::keptByGitReason);
    ASSERT_TRUE(fs::exists(w.path));
    c.check(w.path);
    // Branch and record stay with the folder, so the task can go on and be merged again.
    EXPECT_TRUE(branchExists(repo, w.branch));
    EXPECT_TRUE(isRecorded(m, w));
  }
}

TEST_F(WorktreeTest, IgnoredFilesGoToTheTrashWithTheWorktreeAndThePhoneIsToldWhich) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {".gitignore", "node_modules/\n*.log\n.env\nout/\n"}});
  // This is git's default place for a user's global ignores below HOME, so the *.swp rule applies
  // without being in the repository.
  write(root / "home" / ".config" / "git" / "ignore", "*.swp\n");  // the user's global ignores
  std::string path;
  // A dev server's log written after git listed what is in no commit.
  const auto real = WorktreeManager::standardRunner({});
  // Unlike the other racing runners this one acts after the command: the listing is already made
  // when the log appears. The arguments are passed as a copy because they are looked at again
  // afterwards.
  GitRunner late = [&path, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    auto result = co_await real(arguments, std::move(directory));
    if (!path.empty() && isTheLastListing(arguments)) write(fs::path(path) / "server.log", "written late\n");
    co_return result;
  };
  auto m = manager(late);
  const auto w = create(m, repo)->worktree;
  // Arms the runner, after the creation is done.
  path = w.path;
  write(fs::path(path) / "work.txt", "w\n");
  write(fs::path(path) / "node_modules" / "pkg" / "index.js", "module.exports = 1;\n");
  write(fs::path(path) / ".env", "SECRET=1\n");
  write(fs::path(path) / ".work.txt.swp", "swap\n");
  write(fs::path(path) / "out" / "report.md", "# report\n");

  const auto outcome = merge(m, w, "with dependencies");
  EXPECT_EQ(outcome, WorktreeMergeOutcome::merged);
  // Ignored folders are named once as a whole and not file by file. server.log is absent because
  // it was written after the listing, yet it must be in the trash too, as checked below.
  EXPECT_EQ(outcome.note,
            "已经合并到 main；worktree 里还有不在任何提交里的文件（被 git 忽略的、没提交的，或 agent 自己建的 git 仓库），它们随 worktree 一起移到了废纸篓，要用的话从那里找回：.env、.work.txt.swp、node_modules/、out/");
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(branchExists(repo, w.branch));
  EXPECT_TRUE(await([&] { return m->records(); }).empty());

  const auto inTrash = trashed(nameOf(w));
  EXPECT_EQ(read(inTrash / ".env"), "SECRET=1\n");
  EXPECT_EQ(read(inTrash / "out" / "report.md"), "# report\n");
  EXPECT_EQ(read(inTrash / "node_modules" / "pkg" / "index.js"), "module.exports = 1;\n");
  EXPECT_EQ(read(inTrash / "server.log"), "written late\n");
  // The .trashinfo file records where the folder came from, which is what a file manager needs to
  // restore it. The date varies, so just the beginning is compared.
  EXPECT_THAT(trashInfo(nameOf(w)), ::testing::StartsWith("[Trash Info]\nPath=" + path + "\nDeletionDate="));
}

TEST_F(WorktreeTest, TheTrashNoteNamesTheFirstFewPathsAndCountsThemAll) {
  const std::string start =
      "已经合并到 dev；worktree 里还有不在任何提交里的文件（被 git 忽略的、没提交的，或 agent 自己建的 git 仓库），它们随 worktree 一起移到了废纸篓，要用的话从那里找回：";
  // Seven paths: five are named, and the number at the end is the total of seven, not the two left
  // out.
  EXPECT_EQ(WorktreeManager::mergedNote("dev", {"a/", "b", "c", "d", "e", "f", "g"}),
            start + "a/、b、c、d、e 等 7 个");
  // A single path gets no count, and a byte that is not valid UTF-8 is replaced so that the note
  // stays valid text.
  EXPECT_EQ(WorktreeManager::mergedNote("dev", {std::string("caf\xe9.env")}), start + "caf\uFFFD.env");
}

// A folder can be moved by renaming only within one file system. Where the trash lies on another
// one, the worktree stays in place instead of being copied or deleted.
TEST_F(WorktreeTest, AWorktreeOnAFileSystemWithoutTheTrashIsKept) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  const auto elsewhere = fs::path("/dev/shm") / ("mobrel-trash-" + std::to_string(::getpid()));
  // The repository is in the temporary folder and the trash in /dev/shm, so the rename between
  // them fails.
  auto m = WorktreeManager::create({.archiveURL = archive(), .trashHome = elsewhere, .executor = io.get_executor()});
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "work.txt", "w\n");
  const auto outcome = merge(m, w, "no trash");
  // Removed before the checks, which look at the outcome, the repository and the worktree and no
  // longer at this folder.
  fs::remove_all(elsewhere);
  EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(outcome.keptReason, WorktreeManager::keptWithoutTrashReason);
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_EQ(read(fs::path(w.path) / "work.txt"), "w\n");
  EXPECT_TRUE(branchExists(repo, w.branch));
  EXPECT_TRUE(isRecorded(m, w));
}

TEST_F(WorktreeTest, ABaseBranchThatMovesDuringTheMergeStaysWhereItWentAndTheWorktreeIsKept) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // The commit that wins the race; main must still name it after the refused merge.
  std::string racingCommit;
  std::string moveBefore;  // the subcommand before which someone else commits to main
  const auto real = WorktreeManager::standardRunner({});
  GitRunner racing = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    if (!moveBefore.empty() && std::find(arguments.begin(), arguments.end(), moveBefore) != arguments.end()) {
      // Cleared first, so that the race happens once and the repeated merge below runs
      // undisturbed.
      moveBefore.clear();
      // A commit with main's own tree and main as its parent: the branch moves, but no file
      // differs, so a checkout of main stays clean and the race is the sole reason to refuse. It
      // runs through gitOut and thus not through this runner.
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
    // The worktree's base is the branch checked out at its creation, so main has to be checked out
    // again for both rounds.
    ASSERT_EQ(gitIn(repo, {"checkout", "-q", "main"}).status, 0);
    const auto w = create(m, repo)->worktree;
    // Detaching leaves main checked out nowhere, which leads the manager to update the reference
    // instead of fast-forwarding.
    if (!checkedOut) ASSERT_EQ(gitIn(repo, {"checkout", "-q", "--detach"}).status, 0);
    // A name of its own for each round, since the first one's file is on main by the time of the
    // second.
    const std::string work = checkedOut ? "fast-forwarded.txt" : "updated.txt";
    write(fs::path(w.path) / work, "w\n");
    // The command that would move main in this round. Acting right before it means the manager has
    // already worked out its commit on the old main.
    moveBefore = checkedOut ? "--ff-only" : "update-ref";
    EXPECT_EQ(mergeFailure(m, w), "分支 main 刚刚有了新提交，请再试一次");
    // main names the other person's commit, neither overwritten nor with the task's work on top.
    EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), racingCommit);
    EXPECT_TRUE(fs::exists(w.path));
    EXPECT_TRUE(branchExists(repo, w.branch));
    EXPECT_EQ(await([&] { return m->managedWorktree(w.path); }), w);

    // The phone merges again and it goes in on top of the other commit.
    EXPECT_EQ(merge(m, w, "again"), WorktreeMergeOutcome::merged);
    // The repeated merge is built anew on the moved branch, with that commit as its single parent.
    EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P", "main"}), racingCommit);
    EXPECT_EQ(gitOut(repo, {"show", "main:" + work}), "w");
  }
}

// After a kept merge the task goes on in the same worktree. The next merge has to start from what
// was already brought over, or the agent's new edit would conflict with its own earlier one.
TEST_F(WorktreeTest, ASecondMergeAfterAKeptOneBringsOverOnlyTheNewChanges) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  std::string lateInto;
  const auto real = WorktreeManager::standardRunner({});
  auto m = managerWithALateWrite(lateInto);
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "a.txt", "one\n");
  lateInto = w.path;
  const auto first = merge(m, w, "first");
  // The late file and the lock keep the worktree, while a.txt is already on main.
  EXPECT_EQ(first, WorktreeMergeOutcome::mergedButKept);
  EXPECT_EQ(first.keptReason, WorktreeManager::keptByGitReason);
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "one");
  // Without this the second merge would end as kept too.
  ASSERT_EQ(gitIn(repo, {"worktree", "unlock", w.path}).status, 0);

  // The user changes the base meanwhile; the agent edits the very lines it merged.
  write(repo / "b.txt", "user\n");
  // main moves on, so the second merge cannot simply replace what is there.
  commitAll(repo, "user change");
  const auto mainBefore = gitOut(repo, {"rev-parse", "main"});
  // Seen from the first base, main went from "a" to "one" and the worktree from "a" to "two",
  // which is a conflict. Seen from the first merge, just the worktree changed.
  write(fs::path(w.path) / "a.txt", "two\n");

  // After a restart, from the archive.
  auto restarted = manager();
  // The new manager knows of the first merge from the archive alone, and w is still the record as
  // it was at creation.
  EXPECT_EQ(merge(restarted, w, "second"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "two");
  EXPECT_EQ(gitOut(repo, {"show", "main:b.txt"}), "user");
  // The file written while the first merge was ending was not in it, and comes over with the
  // second.
  EXPECT_EQ(gitOut(repo, {"show", "main:late.txt"}), "late");
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%P", "main"}), mainBefore) << "one parent";
  EXPECT_FALSE(fs::exists(w.path));
}

// The opposite case: the first merge is recorded but main no longer contains it. Taking just the
// changes since then would silently leave a.txt behind.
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
  ASSERT_EQ(gitIn(repo, {"worktree", "unlock", w.path}).status, 0);

  // The user takes the first merge off the base branch and commits something else there.
  ASSERT_EQ(gitIn(repo, {"reset", "-q", "--hard", before}).status, 0);
  // main is now the starting commit plus this one, with nothing of the first merge in its history.
  write(repo / "b.txt", "user\n");
  commitAll(repo, "user change");

  EXPECT_EQ(merge(manager(), w, "second"), WorktreeMergeOutcome::merged);
  // The agent did not touch a.txt again, so "one" can be here only if the merge noticed that the
  // earlier one is gone.
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "one") << "the first merge's work is on no branch";
  EXPECT_EQ(gitOut(repo, {"show", "main:late.txt"}), "late");
  EXPECT_EQ(gitOut(repo, {"show", "main:b.txt"}), "user");
}

// The reader and the manager have to agree on where a task begins: once a merge is recorded, the
// view leaves out what the base already has.
TEST_F(WorktreeTest, AfterAKeptMergeTheChangesViewShowsOnlyWhatIsNotOnTheBaseYet) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  std::string lateInto;
  auto m = managerWithALateWrite(lateInto);
  const auto w = create(m, repo)->worktree;
  // The user commits meanwhile, so the merge is a commit of its own, not the worktree's.
  write(repo / "user.txt", "u\n");
  // main has a commit that the worktree lacks, so the two histories differ and the view cannot
  // find the merged work by looking for a shared commit alone.
  commitAll(repo, "user change");
  const auto before = gitOut(repo, {"rev-parse", "main"});
  write(fs::path(w.path) / "a.txt", "merged\n");
  lateInto = w.path;
  ASSERT_EQ(merge(m, w, "first"), WorktreeMergeOutcome::mergedButKept);
  write(fs::path(w.path) / "b.txt", "new\n");

  const WorkingChangesReader reader{.run = WorkingChangesReader::defaultRunner(),
                                    .now = [] { return std::chrono::system_clock::time_point(); }};
  const auto paths = [&] {
    // The record is fetched anew for each reading. It carries what the manager noted at the merge,
    // which w, returned by the creation, does not.
    const auto found = await([&] { return m->managedWorktree(w.path); });
    EXPECT_TRUE(found);
    const auto changes = await([&] { return reader.read(w.path, found); });
    EXPECT_EQ(changes.mergeTarget, "main");
    std::vector<std::string> out;
    for (const auto& file : changes.files) out.push_back(file.path);
    return out;
  };
  // a.txt is merged and gone from the view; b.txt was edited since, and late.txt was never part of
  // the merge.
  EXPECT_THAT(paths(), ::testing::ElementsAre("b.txt", "late.txt"));

  // Reset behind that merge, the base lacks it again, and so does the view.
  ASSERT_EQ(gitIn(repo, {"reset", "-q", "--hard", before}).status, 0);
  // With the merge off main a.txt is unmerged again, although the record of that merge still
  // exists.
  EXPECT_THAT(paths(), ::testing::ElementsAre("a.txt", "b.txt", "late.txt"));
}

TEST_F(WorktreeTest, AMergeReadsGitRightUnderAHostileUserConfiguration) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {".gitignore", "config.local\n"}});
  // Written before the creation, so all that the manager reads from git happens under it: colours,
  // quoted names, a branch line in the status and hidden untracked files would each mislead a
  // simple parser.
  write(root / "home" / ".gitconfig",
        "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\trelative = true\n\trenames = copies\n"
        "[color]\n\tui = always\n\tdiff = always\n\tstatus = always\n"
        "[core]\n\tquotePath = true\n[status]\n\tbranch = true\n\tshowUntrackedFiles = no\n");
  auto m = manager();
  const auto made = create(m, repo)->worktree;
  // An untracked name with a space and a non-ASCII letter: the settings would hide it from the
  // status or print it in quotes.
  write(fs::path(made.path) / "new file ü.txt", "n\n");
  write(fs::path(made.path) / "config.local", "agent's\n");
  ASSERT_EQ(gitIn(made.path, {"add", "-f", "config.local"}).status, 0);
  // Ignored in the user's checkout and added by force in the worktree, so the search for files in
  // the way must work under these settings too.
  write(repo / "config.local", "the user's\n");
  EXPECT_EQ(mergeFailure(m, made),
            "电脑上 main 所在的目录里有被 git 忽略、不在任何提交里的文件，这次合并会覆盖它们，所以 main 没有动；先在电脑上把它们挪走，再合并一次：config.local");

  fs::remove(repo / "config.local");
  EXPECT_EQ(merge(m, made, "hostile"), WorktreeMergeOutcome::merged);
  EXPECT_EQ(gitOut(repo, {"show", "main:new file ü.txt"}), "n");
  EXPECT_FALSE(fs::exists(made.path));
}

// A worktree is held for the whole length of a merge or removal. A second request is turned away
// at once rather than queued, so it cannot act on a folder that is half gone.
TEST_F(WorktreeTest, AMergeOrRemovalUnderWayKeepsASecondMergeOut) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  std::shared_ptr<WorktreeManager> m;
  std::optional<ManagedWorktree> mergeDuring;
  std::string during;  // the subcommand during which a second merge comes in
  std::string secondMerge;
  const auto real = WorktreeManager::standardRunner({});
  GitRunner runner = [&, real](std::vector<std::string> arguments, std::string directory) -> kit::Awaitable<GitOutput> {
    // The named argument picks a command in the middle of the operation under test; the second
    // merge is started from within it.
    if (mergeDuring && std::find(arguments.begin(), arguments.end(), during) != arguments.end()) {
      auto worktree = *mergeDuring;
      // Emptied before the call, so that git commands of the second merge cannot start a third.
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
  // The removal makes the listing with --ignored before the folder goes, so the worktree still
  // exists and the refusal is due to the hold on it.
  during = "--ignored";
  secondMerge.clear();
  await([&] { return m->removeWorktree(removing); });
  EXPECT_EQ(secondMerge, "这个 worktree 正在处理，请稍后");
  EXPECT_FALSE(fs::exists(removing.path));
}

// git can be told to overlook an edit or to store something else than the file holds. The merge
// must bring over the bytes on disk in either case, because the folder goes away afterwards.
TEST_F(WorktreeTest, EditsThatGitIsToldNotToSeeAreMergedWhole) {
  // A clean filter that keeps only the first three bytes of every file.
  const auto dropper = root / "drop-bytes.sh";
  write(dropper, "#!/bin/sh\nhead -c 3\n");
  fs::permissions(dropper, fs::perms::owner_all);
  // The first hook runs before the worktree exists and the second after the edit, as some settings
  // work at checkout and others on an index entry that is already there.
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo)> beforeCreation;
    std::function<void(const fs::path& worktree)> afterEdit;
  };
  const std::vector<Case> cases{
      {"core.ignoreStat in the user's configuration",
       [](const fs::path& repo) { ASSERT_EQ(gitIn(repo, {"config", "core.ignoreStat", "true"}).status, 0); },
       [](const fs::path&) {}},
      {"assume-unchanged set by hand", [](const fs::path&) {},
       [](const fs::path& worktree) {
         // From here on a status does not report the edit made just before.
         ASSERT_EQ(gitIn(worktree, {"update-index", "--assume-unchanged", "a.txt"}).status, 0);
       }},
      {"skip-worktree set by hand", [](const fs::path&) {},
       [](const fs::path& worktree) {
         ASSERT_EQ(gitIn(worktree, {"update-index", "--skip-worktree", "a.txt"}).status, 0);
       }},
      {"a clean filter that drops bytes",
       [&](const fs::path& repo) {
         ASSERT_EQ(gitIn(repo, {"config", "filter.drop.clean", dropper.string()}).status, 0);
       },
       [](const fs::path& worktree) { write(worktree / ".gitattributes", "a.txt filter=drop\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repo = makeRepository("repo-" + std::to_string(&c - cases.data()), {{"a.txt", "a\n"}});
    c.beforeCreation(repo);
    auto m = manager();
    const auto w = create(m, repo)->worktree;
    write(fs::path(w.path) / "a.txt", "the agent's whole edit\n");
    c.afterEdit(w.path);
    EXPECT_EQ(merge(m, w, c.name), WorktreeMergeOutcome::merged);
    // cat-file prints the stored bytes, with no conversion that could hide a difference.
    EXPECT_EQ(gitOut(repo, {"cat-file", "blob", "main:a.txt"}), "the agent's whole edit");
    EXPECT_EQ(read(trashed(nameOf(w)) / "a.txt"), "the agent's whole edit\n");
  }
}

// The agent can write anything in its folder, including the ".git" file that tells git where to
// look. The manager must go on using the git folder it created, so that the agent's configuration
// has no say.
TEST_F(WorktreeTest, NoProgramTheAgentConfiguredRunsAndItsGitFolderIsNotTheOneRead) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  const auto marker = root / "the-agent-ran-this";
  const auto program = root / "agent-filter.sh";
  write(program, "#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  const fs::path path = w.path;
  write(path / "work.txt", "w\n");
  // Applies the filter to all files, so that any adding of files under the agent's configuration
  // would run the program.
  write(path / ".gitattributes", "* filter=agent\n");
  // A git folder of the agent's own, whose configuration names its program, and the
  // worktree's ".git" file pointed at it.
  ASSERT_EQ(gitIn(path, {"--git-dir=.agent-git", "init", "-q"}).status, 0);
  ASSERT_EQ(gitIn(path, {"--git-dir=.agent-git", "config", "core.bare", "false"}).status, 0);
  // HEAD names the expected branch, so a check of the branch alone would not notice the swap.
  ASSERT_EQ(gitIn(path, {"--git-dir=.agent-git", "symbolic-ref", "HEAD", "refs/heads/" + w.branch}).status, 0);
  ASSERT_EQ(gitIn(path, {"--git-dir=.agent-git", "config", "filter.agent.clean", program.string()}).status, 0);
  // A filter can be given as a command for each file or as a long-running process; both are set,
  // so that neither way goes untested.
  ASSERT_EQ(gitIn(path, {"--git-dir=.agent-git", "config", "filter.agent.process", program.string()}).status, 0);
  write(path / ".git", "gitdir: .agent-git\n");

  EXPECT_EQ(merge(m, w, "own git folder"), WorktreeMergeOutcome::merged);
  EXPECT_FALSE(fs::exists(marker)) << "git ran the agent's filter";
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
  EXPECT_FALSE(fs::exists(path));
  // The agent's folder is part of what is in no commit, and goes to the trash like the rest.
  EXPECT_TRUE(fs::exists(trashed(nameOf(w)) / ".agent-git" / "config"));
}

// The files in a worktree do not follow when its branch is moved from outside. Compared with the
// new commit they would look like a wish to undo the user's change.
TEST_F(WorktreeTest, ABranchMovedUnderItsWorktreeIsRefusedAndTheBaseKeepsItsWork) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  write(fs::path(w.path) / "work.txt", "w\n");
  commitAll(w.path, "the agent's commit");
  // The commit the folder was last on. The refusal has to find it too, since its text ends with
  // it.
  const auto agentHead = gitOut(w.path, {"rev-parse", "HEAD"});
  write(repo / "a.txt", "the user's newer work\n");
  commitAll(repo, "user");
  const auto head = gitOut(repo, {"rev-parse", "main"});
  // Moves the reference without touching the worktree: the branch now names main's commit, while
  // a.txt in the folder is still the old one.
  ASSERT_EQ(gitIn(repo, {"update-ref", "refs/heads/" + w.branch, "main"}).status, 0);

  // The message includes the complete command to move the branch back, and below the test does
  // what it says.
  EXPECT_EQ(mergeFailure(m, w),
            "分支 " + w.branch +
                " 在 worktree 外面被挪到了别的提交上，worktree 里的文件还是挪之前的，这样合并会撤掉别处的改动，所以没有合并；先在电脑上把分支挪回去再合并：git update-ref refs/heads/" +
                w.branch + " " + agentHead);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "the user's newer work");
  EXPECT_TRUE(fs::exists(w.path));

  // Moved back as the text says, it merges.
  ASSERT_EQ(gitIn(repo, {"update-ref", "refs/heads/" + w.branch, agentHead}).status, 0);
  EXPECT_EQ(merge(m, w, "moved back"), WorktreeMergeOutcome::merged);
  // Both sides are on main: the user's newer a.txt was not undone, and the agent's file came over.
  EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "the user's newer work");
  EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
}

// The worktree's own checkout of a submodule keeps its objects in the worktree's git folder. A
// commit made there would be lost if that folder were deleted, and on main it would be an id
// nobody can resolve.
TEST_F(WorktreeTest, ASubmoduleCommitOnlyTheWorktreeHasIsRefusedAndKeptThroughARemoval) {
  const auto library = makeRepository("library", {{"lib.c", "int v1;\n"}});
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  ASSERT_EQ(gitIn(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "vendor/lib"}).status, 0);
  commitAll(repo, "submodule");
  auto m = manager();
  const std::string refusal =
      "worktree 里子模块的提交在电脑上 main 那边的这个子模块里找不到，合并过去会指向只有这个 worktree 才有的提交，所以没有合并；先让 agent 把它推到子模块的远端，或在电脑上把它取进这个子模块，再合并一次：vendor/lib";

  // The agent sets the submodule up in its worktree and commits there.
  const auto w = create(m, repo)->worktree;
  // Until the update below this folder is empty in the new worktree.
  const auto sub = fs::path(w.path) / "vendor" / "lib";
  ASSERT_EQ(gitIn(w.path, {"-c", "protocol.file.allow=always", "submodule", "update", "--init", "-q"}).status, 0);
  write(sub / "lib.c", "int agents;\n");
  // The submodule's HEAD moves, and with it the gitlink that the merge would commit.
  commitAll(sub, "the agent's, only here");
  const auto only = gitOut(sub, {"rev-parse", "HEAD"});
  const auto head = gitOut(repo, {"rev-parse", "main"});
  // The superproject's main is compared with the user's copy of the submodule, not with the
  // worktree's, where the commit does exist.
  EXPECT_EQ(mergeFailure(m, w), refusal);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);

  // An id no repository has.
  const auto other = create(m, repo)->worktree;
  ASSERT_EQ(gitIn(other.path, {"update-index", "--cacheinfo", "160000," + std::string(40, 'e') + ",vendor/lib"}).status, 0);
  EXPECT_EQ(mergeFailure(m, other), refusal);
  EXPECT_EQ(gitOut(repo, {"rev-parse", "main"}), head);

  // The task's removal: the folder and its git folder, with the submodule's store, go to the
  // trash, the commit in it.
  await([&] { return m->removeWorktree(w); });
  // The removal does not ask whether the commit exists elsewhere; it moves everything, so that the
  // question need not be answered.
  EXPECT_FALSE(fs::exists(w.path));
  EXPECT_EQ(read(trashed(nameOf(w)) / "vendor" / "lib" / "lib.c"), "int agents;\n");
  // The store names its checkout relatively, as it stood before the trash: restored together,
  // they fit again.
  const auto modules = trashed(nameOf(w) + ".git") / "modules";
  // Both folders are given explicitly because they have moved apart in the trash. cat-file -e
  // prints nothing and exits with 0 if the object exists and is a commit.
  EXPECT_EQ(gitIn(modules, {"--git-dir=" + (modules / "vendor/lib").string(),
                                       "--work-tree=" + (trashed(nameOf(w)) / "vendor/lib").string(), "cat-file", "-e",
                                       only + "^{commit}"})
                .status,
            0)
      << "the agent's submodule commit went with the worktree's git folder";
  EXPECT_FALSE(isRecorded(m, w));
}

// A removal brings nothing to the base, so what no commit holds must be found again in the trash:
// ignored, hidden and untracked files alike.
TEST_F(WorktreeTest, ARemovedTaskWorktreeGoesToTheTrashWithEverythingInIt) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {".gitignore", ".env\n"}});
  auto m = manager();
  const auto w = create(m, repo)->worktree;
  const fs::path path = w.path;
  write(path / "committed.txt", "c\n");
  commitAll(path, "the agent's commit");
  write(path / ".env", "KEY=1\n");
  write(path / "b.txt", "hidden edit\n");
  // Marks b.txt so that git does not report the edit. Moving the folder as a whole keeps it
  // without needing to know about it.
  ASSERT_EQ(gitIn(path, {"update-index", "--skip-worktree", "b.txt"}).status, 0);
  write(path / "untracked.txt", "u\n");

  await([&] { return m->removeWorktree(w); });
  EXPECT_FALSE(fs::exists(path));
  const auto inTrash = trashed(nameOf(w));
  EXPECT_EQ(read(inTrash / ".env"), "KEY=1\n");
  EXPECT_EQ(read(inTrash / "b.txt"), "hidden edit\n");
  EXPECT_EQ(read(inTrash / "untracked.txt"), "u\n");
  EXPECT_THAT(trashInfo(nameOf(w)), ::testing::StartsWith("[Trash Info]\nPath=" + path.string() + "\nDeletionDate="));
  // The agent's commit stays on its branch; git forgot the worktree.
  EXPECT_EQ(gitOut(repo, {"log", "-1", "--format=%s", w.branch}), "the agent's commit");
  // git's own list no longer names the path, so a later checkout of the branch is not refused for
  // being in use.
  EXPECT_EQ(gitOut(repo, {"worktree", "list", "--porcelain"}).find(path.string()), std::string::npos);
  EXPECT_FALSE(isRecorded(m, w));
}

// git drops its notes about a worktree whose folder is missing when it prunes. For a folder on an
// unmounted drive that would take its HEAD and index too, so the manager may clear away its own
// entry and no other.
TEST_F(WorktreeTest, AUsersWorktreeWhoseFolderIsMissingKeepsItsGitStateThroughAMergeAndARemoval) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  // The user's own worktree on a drive that is not mounted now: its folder is missing, and the
  // commit it holds is on no branch.
  const auto experiment = root / "drive" / "experiment";
  // --detach puts no branch on it, so the commit below is reachable only through this worktree's
  // HEAD.
  ASSERT_EQ(gitIn(repo, {"worktree", "add", "-q", "--detach", experiment.string()}).status, 0);
  write(experiment / "idea.txt", "idea\n");
  commitAll(experiment, "the user's detached work");
  const auto detached = gitOut(experiment, {"rev-parse", "HEAD"});
  // Renaming the parent makes the path vanish as an unmounted drive would, and lets the test bring
  // it back later.
  fs::rename(root / "drive", root / "unmounted");
  const auto users = repo / ".git" / "worktrees" / "experiment";

  auto m = manager();
  // A worktree made and undone at once (the project's folder holds nothing git tracks).
  write(repo / "scratch" / "notes.txt", "n\n");
  // The undoing of a failed creation has to clean up as well, and must be just as careful with the
  // entries of others.
  EXPECT_FALSE(create(m, repo / "scratch"));
  // A detached HEAD file holds the commit id itself and a line end.
  EXPECT_EQ(read(users / "HEAD"), detached + "\n");
  // The three ways a worktree goes are the undone creation above, a merge and a removal; the last
  // two run through the same checks.
  const std::vector<std::pair<std::string, std::function<void(const ManagedWorktree&)>>> ways{
      {"a merge",
       [&](const ManagedWorktree& w) {
         write(fs::path(w.path) / "work.txt", "w\n");
         EXPECT_EQ(merge(m, w, "t"), WorktreeMergeOutcome::merged);
       }},
      {"a task's removal", [&](const ManagedWorktree& w) { await([&] { return m->removeWorktree(w); }); }},
  };
  for (const auto& [way, retire] : ways) {
    SCOPED_TRACE(way);
    const auto w = create(m, repo)->worktree;
    // Each worktree has a folder of its own under .git/worktrees, which carries the name of the
    // worktree's folder here.
    const auto own = repo / ".git" / "worktrees" / nameOf(w);
    ASSERT_TRUE(fs::exists(own / "HEAD"));
    retire(w);
    EXPECT_FALSE(fs::exists(w.path));
    EXPECT_EQ(read(users / "HEAD"), detached + "\n");
    EXPECT_TRUE(fs::exists(users / "index"));
    // rev-list --all also starts from the HEADs of other worktrees, so the commit is listed as
    // long as git still knows the user's one.
    EXPECT_NE(gitOut(repo, {"rev-list", "--all"}).find(detached), std::string::npos);
    // The task's own git folder went to the trash beside its folder, each with its note.
    EXPECT_FALSE(fs::exists(own));
    // In the trash the git folder is named after the worktree with ".git" added, so the two are
    // found side by side.
    EXPECT_TRUE(fs::exists(trashed(nameOf(w) + ".git") / "HEAD"));
    EXPECT_THAT(trashInfo(nameOf(w) + ".git"), ::testing::StartsWith("[Trash Info]\nPath=" + own.string() + "\n"));
    EXPECT_THAT(trashInfo(nameOf(w)), ::testing::StartsWith("[Trash Info]\nPath=" + w.path + "\n"));
  }
  // The drive is back: the user's worktree is as it was.
  fs::rename(root / "unmounted", root / "drive");
  // Status needs the link from the folder to its git folder and an intact index, so it succeeds
  // only if both survived.
  EXPECT_EQ(gitIn(experiment, {"status", "--porcelain"}).status, 0);
  EXPECT_EQ(gitOut(experiment, {"rev-parse", "HEAD"}), detached);
  EXPECT_EQ(read(experiment / "idea.txt"), "idea\n");
}

// Folder and git folder go to the trash together or not at all. Were just the git folder moved,
// the worktree would be left without its index and its submodule without its store.
TEST_F(WorktreeTest, AWorktreeThatCannotGoToTheTrashWholeKeepsItsGitFolderAndItsSubmoduleWorks) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  const auto library = makeRepository("library", {{"lib.c", "int v1;\n"}});
  const auto elsewhere = fs::path("/dev/shm") / ("mobrel-worktrees-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo)> beforeCreation;
    std::function<void(const ManagedWorktree&)> beforeRetiring;
    std::string_view reason;
  };
  const std::vector<Case> cases{
      {"the folder is on another file system, reached through a link",
       [&](const fs::path& repo) {
         fs::create_directories(elsewhere);
         fs::create_directories(repo / ".claude");
         // The manager makes its worktrees below this link and thus on the other file system,
         // while the repository's git folder and the trash stay on the first.
         fs::create_directory_symlink(elsewhere, repo / ".claude" / "worktrees");
       },
       [](const ManagedWorktree&) {}, WorktreeManager::keptWithoutTrashReason},
      // The git folder goes first and the folder's move fails after it: it comes back.
      {"every name the trash could give the folder is taken",
       [](const fs::path&) {},
       [&](const ManagedWorktree& w) {
         // Takes the plain name and then ".2" up to ".1000" by writing their .trashinfo files. The
         // name with ".git" stays free, so the git folder can go and has to be brought back when
         // the folder cannot follow.
         for (int n = 1; n <= 1000; ++n) {
           const auto name = n == 1 ? nameOf(w) : nameOf(w) + "." + std::to_string(n);
           write(trashHome() / "Trash" / "info" / (name + ".trashinfo"), "taken\n");
         }
       },
       WorktreeManager::keptTrashFailedReason},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository for each case, because the link of the first is part of its repository.
    const auto repo = makeRepository("repo" + std::to_string(++i), {{"a.txt", "a\n"}});
    ASSERT_EQ(gitIn(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "vendor/lib"}).status, 0);
    commitAll(repo, "submodule");
    c.beforeCreation(repo);
    auto m = manager();
    const auto w = create(m, repo)->worktree;
    const auto own = repo / ".git" / "worktrees" / nameOf(w);
    const auto sub = fs::path(w.path) / "vendor" / "lib";
    ASSERT_EQ(gitIn(w.path, {"-c", "protocol.file.allow=always", "submodule", "update", "--init", "-q"}).status, 0);
    // The submodule's store lies inside the worktree's git folder, so moving that folder would
    // take it along.
    ASSERT_TRUE(fs::exists(own / "modules" / "vendor" / "lib"));
    write(fs::path(w.path) / "work.txt", "w\n");
    c.beforeRetiring(w);

    const auto outcome = merge(m, w, "kept");
    EXPECT_EQ(outcome, WorktreeMergeOutcome::mergedButKept);
    // What the phone reads after "已经合并到 main，但 ": it says nothing was removed or lost.
    EXPECT_EQ(outcome.keptReason, c.reason);
    EXPECT_EQ(gitOut(repo, {"show", "main:work.txt"}), "w");
    // A removal meets the same obstacle as the merge, and must leave the worktree just as whole;
    // the checks below cover both attempts.
    await([&] { return m->removeWorktree(w); });

    for (const auto& [what, path] : {std::pair{"the folder", fs::path(w.path)}, std::pair{"its git folder", own},
                                     std::pair{"the submodule's store", own / "modules" / "vendor" / "lib"}}) {
      EXPECT_TRUE(fs::exists(path)) << what;
    }
    // Nothing half done stays in the trash either: neither the git folder nor its note, nor the
    // store by itself.
    EXPECT_FALSE(fs::exists(trashed(nameOf(w) + ".git")));
    EXPECT_FALSE(fs::exists(trashHome() / "Trash" / "info" / (nameOf(w) + ".git.trashinfo")));
    EXPECT_FALSE(fs::exists(trashed("modules")));
    // Works only if the submodule's link to its store still leads somewhere, so this tests the way
    // back and not just that the folders exist.
    EXPECT_EQ(gitIn(sub, {"status"}).status, 0);
    EXPECT_EQ(read(sub / "lib.c"), "int v1;\n");
    EXPECT_EQ(gitIn(w.path, {"status"}).status, 0);
    EXPECT_TRUE(branchExists(repo, w.branch));
    // The record remains, so the task is still known and can be retired later.
    EXPECT_TRUE(isRecorded(m, w));
  }
  std::error_code ignored;
  fs::remove_all(elsewhere, ignored);
}

// A staged version lives in the index alone once the file is changed again. Neither the merge
// commit nor the trashed folder holds it as a file, so it is kept under a reference, which also
// keeps git from collecting the objects.
TEST_F(WorktreeTest, AStagedVersionTheFolderNoLongerHoldsIsKeptUnderARefAndThePhoneIsToldWhere) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  auto m = manager();
  // Both ways give the note back as text, so one loop can check them.
  const std::vector<std::pair<std::string, std::function<std::string(const ManagedWorktree&)>>> ways{
      {"a merge", [&](const ManagedWorktree& w) { return merge(m, w, "t").note; }},
      {"a task's removal", [&](const ManagedWorktree& w) { return await([&] { return m->removeWorktree(w); }); }},
  };
  for (const auto& [way, retire] : ways) {
    SCOPED_TRACE(way);
    const auto w = create(m, repo)->worktree;
    const fs::path path = w.path;
    // The agent staged two versions, then changed one again and deleted the other.
    write(path / "a.txt", "staged\n");
    write(path / "new.txt", "staged new\n");
    // Records both versions in the index; the next two steps make the folder differ from it, once
    // by an edit and once by a deletion.
    ASSERT_EQ(gitIn(path, {"add", "a.txt", "new.txt"}).status, 0);
    write(path / "a.txt", "edited again\n");
    fs::remove(path / "new.txt");
    // One reference for each worktree, named after its folder, so that tasks do not overwrite each
    // other's.
    const std::string ref = "refs/mobrel/staged/" + nameOf(w);

    const auto note = retire(w);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(gitOut(repo, {"show", ref + ":a.txt"}), "staged");
    EXPECT_EQ(gitOut(repo, {"show", ref + ":new.txt"}), "staged new");
    // The sentence is the same for both ways; what comes before it says what happened to the
    // worktree.
    const std::string kept = "暂存过、后来又改掉的版本不在任何提交里，留在了仓库的 " + ref;
    if (way == "a merge") {
      EXPECT_EQ(note, "已经合并到 main；" + kept);
      EXPECT_EQ(gitOut(repo, {"show", "main:a.txt"}), "edited again");
    } else {
      EXPECT_EQ(note, "worktree 移到了废纸篓；" + kept);
    }
  }
  // A merge refused after the folder's versions were staged over it still says where it is.
  {
    // The conflict is found after the staged version has been put under its reference, so the
    // refusal has to mention it as well.
    const auto w = create(m, repo)->worktree;
    write(fs::path(w.path) / "a.txt", "staged\n");
    ASSERT_EQ(gitIn(w.path, {"add", "a.txt"}).status, 0);
    write(fs::path(w.path) / "a.txt", "the agent's\n");
    write(repo / "a.txt", "the user's\n");
    commitAll(repo, "conflicting");
    const std::string ref = "refs/mobrel/staged/" + nameOf(w);
    EXPECT_EQ(mergeFailure(m, w), "和 main 的最新代码有冲突，可以让 agent 先把它合进来；暂存过、后来又改掉的版本不在任何提交里，留在了仓库的 " + ref);
    EXPECT_EQ(gitOut(repo, {"show", ref + ":a.txt"}), "staged");
    // The folder keeps the agent's latest version; the refused merge did not put the staged one
    // back into it.
    EXPECT_EQ(read(fs::path(w.path) / "a.txt"), "the agent's\n");
  }
  // A staged version the folder still holds is committed (or trashed) with it: no ref, no word.
  const auto w = create(m, repo)->worktree;
  // Index and folder agree here, so nothing would be lost and the note stays empty.
  write(fs::path(w.path) / "b.txt", "staged and kept\n");
  ASSERT_EQ(gitIn(w.path, {"add", "b.txt"}).status, 0);
  EXPECT_EQ(merge(m, w, "t").note, "");
  EXPECT_EQ(gitOut(repo, {"show", "main:b.txt"}), "staged and kept");
  // rev-parse --verify -q exits with 1 for a name that does not exist, which tells an absent
  // reference from a git that failed in another way.
  EXPECT_EQ(gitIn(repo, {"rev-parse", "--verify", "-q", "refs/mobrel/staged/" + nameOf(w)}).status, 1);
}

TEST(WorktreeGitHelpers, ListingVersionsAndLabels) {
  using namespace std::string_literals;
  using Checkout = WorktreeGit::Checkout;
  // Blocks end with an empty field. The first line stands before any "worktree" and belongs to
  // none, a detached checkout has no branch, and the last block counts although its end is
  // missing.
  EXPECT_THAT(WorktreeGit::parseWorktreeList("branch refs/heads/x\0worktree /a\0HEAD 1\0branch refs/heads/main\0\0worktree /b\0detached\0\0worktree /c"s),
              ::testing::ElementsAre(Checkout{"/a", "refs/heads/main"}, Checkout{"/b", std::nullopt}, Checkout{"/c", std::nullopt}));
  // Reading stops after the version's own numbers, so the 154 in the brackets is not taken as a
  // fourth one.
  EXPECT_THAT(WorktreeGit::versionNumbers("git version 2.39.5 (Apple Git-154)"), ::testing::ElementsAre(2, 39, 5));
  // Stops at the first part that is not a number, which leaves two here; code that compares
  // versions must cope with lists of different length.
  EXPECT_THAT(WorktreeGit::versionNumbers("git version 2.45.windows.1"), ::testing::ElementsAre(2, 45));
  EXPECT_TRUE(WorktreeGit::versionNumbers("git version").empty());
  // A title of nothing but white space counts as empty.
  EXPECT_EQ(WorktreeGit::sessionLabel(" \n"), "Mobrel 会话");
  // Without any error output the exit code is all there is to add to the given text.
  EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{.status = 128}, "建 worktree 失败"), "建 worktree 失败（git 退出码 128）");
  // Another git holding the index is recognised by the lock file's name in the error output, and
  // that message then replaces the caller's text altogether.
  EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{.status = 128, .standardError = "fatal: .git/index.lock exists"}, "x"),
            WorktreeGit::lockMessage);
}

TEST(WorktreeGitHelpers, OperationsInProgressFromTheGitDirectory) {
  const auto dir = fs::temp_directory_path() / ("mobrel-gitdir-" + std::to_string(::getpid()));
  // A folder left by an earlier run with the same process id would spoil the first check.
  fs::remove_all(dir);
  fs::create_directories(dir / "worktrees" / "w1" / "rebase-merge");
  // The rebase folder belongs to a worktree, so it is no operation of the main checkout, whose own
  // folder is still empty.
  EXPECT_FALSE(WorktreeGit::hasOperationInProgress(dir.string()));
  write(dir / "worktrees" / "w1" / "rebase-merge" / "head-name", "refs/heads/main\n");
  // The worktrees below the git folder are searched as well: a branch being rebased there is in
  // use, although HEAD is detached during the rebase. head-name holds the full reference name.
  EXPECT_TRUE(WorktreeGit::isBranchBusyElsewhere(dir.string(), "main"));
  EXPECT_FALSE(WorktreeGit::isBranchBusyElsewhere(dir.string(), "other"));
  write(dir / "BISECT_START", "refs/heads/dev\n");
  EXPECT_TRUE(WorktreeGit::hasOperationInProgress(dir.string()));
  // A bisect notes the short name of the branch it started from, so the full reference name is no
  // match here, while the file's mere presence already counts as an operation in progress.
  EXPECT_FALSE(WorktreeGit::isRebasingOrBisecting(dir.string(), "dev"));
  write(dir / "BISECT_START", "dev\n");
  EXPECT_TRUE(WorktreeGit::isRebasingOrBisecting(dir.string(), "dev"));
  fs::remove_all(dir);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest
