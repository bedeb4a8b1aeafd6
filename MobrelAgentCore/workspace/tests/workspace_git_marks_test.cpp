/*
 * Runs WorkspaceGitMarks against real repositories built by the git fixture and compares the
 * one-letter marks given to the children of a listed folder. An empty optional means that no marks
 * are made at all, which differs from a result with an empty map. Other tests cover what is
 * refused, that configured programs do not run, how the shared limiter counts, and how filter
 * settings become git arguments.
 */
#include "MobrelAgentCore/workspace/workspace_git_marks.hpp"

#include "MobrelAgentCore/git/tests/git_test_support.hpp"

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using gittest::gitIn;
using gittest::write;
using Marks = std::map<std::string, std::string>;

class WorkspaceGitMarksTest : public gittest::GitFixture {
 protected:
  // Each call gets a new limiter, so calls cannot use up each other's slots. An empty home stands
  // for root/home, which lies beside the test repositories, not inside them.
  std::optional<WorkspaceGitMarks::Result> marksOf(const std::filesystem::path& folder, std::string home = {}) {
    WorkspaceGitMarks git(WorkspaceGitMarks::makeRunner(), home.empty() ? (root / "home").string() : home,
                          std::make_shared<WorkspaceGitMarks::Limiter>());
    return await([&] { return git.marks(folder.string()); });
  }
};

TEST_F(WorkspaceGitMarksTest, MarksChildrenOfTheListedFolderOnly) {
  const auto repo = makeRepository("r", {{"a.txt", "a"}, {"src/x/y.c", "y"}, {"sub/in.txt", "i"}, {"side/s.txt", "s"},
                                         {"gone.txt", "g"}});
  write(repo / "a.txt", "changed");
  write(repo / "src/x/y.c", "changed");
  write(repo / "staged.txt", "new");
  ASSERT_EQ(gitIn(repo, {"add", "staged.txt"}).status, 0);
  std::filesystem::remove(repo / "gone.txt");
  write(repo / "side/s.txt", "changed");
  write(repo / "sub/new.txt", "n");
  auto top = marksOf(repo);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->repoRoot, repo.string());
  // Changes deeper down collapse onto the first path component: src/x/y.c marks src. The untracked
  // sub/new.txt makes sub M, because sub also holds a tracked file; a wholly untracked folder gets
  // ? in the next test.
  EXPECT_EQ(top->marks, (Marks{{"a.txt", "M"}, {"gone.txt", "D"}, {"side", "M"}, {"src", "M"}, {"staged.txt", "A"},
                               {"sub", "M"}}));
  auto sub = marksOf(repo / "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->marks, (Marks{{"new.txt", "?"}}));
}

TEST_F(WorkspaceGitMarksTest, NoCommitsStillMarksUntracked) {
  const auto repo = makeRepository("fresh", {});
  write(repo / "n.txt", "n");
  write(repo / "newdir/inner.txt", "i");
  auto marks = marksOf(repo);
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->marks, (Marks{{"n.txt", "?"}, {"newdir", "?"}}));
}

TEST_F(WorkspaceGitMarksTest, ConflictsWinOverOtherChanges) {
  const auto repo = makeRepository("c", {{"src/x/y.c", "base\n"}, {"src/z.c", "z\n"}});
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "-b", "other"}).status, 0);
  write(repo / "src/x/y.c", "other\n");
  commitAll(repo, "other");
  ASSERT_EQ(gitIn(repo, {"checkout", "-q", "main"}).status, 0);
  write(repo / "src/x/y.c", "main\n");
  commitAll(repo, "main");
  // The status is not asserted because a merge that ends in a conflict exits non-zero. Both
  // branches changed the same line of y.c.
  gitIn(repo, {"merge", "-q", "other"});
  write(repo / "src/z.c", "changed\n");
  auto marks = marksOf(repo);
  ASSERT_TRUE(marks);
  // src holds a conflicted file and a modified one, and a folder has room for one mark.
  EXPECT_EQ(marks->marks.at("src"), "U");
}

TEST_F(WorkspaceGitMarksTest, RefusesBroadRepositoriesAndUnsafeFilters) {
  EXPECT_FALSE(marksOf(root / "home"));  // no repository
  // A repository at the home folder, or above it.
  const auto repo = makeRepository("wide", {{"f.txt", "f"}});
  // With home at wide/user the repository lies above it, and with home at wide it is the same
  // folder. Both are refused, while the default home beside it is accepted.
  std::filesystem::create_directories(repo / "user");
  EXPECT_FALSE(marksOf(repo, (repo / "user").string()));
  EXPECT_FALSE(marksOf(repo, repo.string()));
  EXPECT_TRUE(marksOf(repo));
  // A filter driver that can be switched off is; a name that cannot makes no marks.
  ASSERT_EQ(gitIn(repo, {"config", "filter.lfs.clean", "false"}).status, 0);
  EXPECT_TRUE(marksOf(repo));
  ASSERT_EQ(gitIn(repo, {"config", "filter.bad name.clean", "false"}).status, 0);
  EXPECT_FALSE(marksOf(repo));
}

TEST_F(WorkspaceGitMarksTest, RunsNoProgramTheRepositoryConfigures) {
  const auto repo = makeRepository("hooked", {{"f.txt", "f"}});
  const auto witness = root / "ran";
  const auto script = root / "program.sh";
  write(script, "#!/bin/sh\ntouch '" + witness.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  for (const auto* key : {"core.fsmonitor", "diff.external", "core.pager"}) {
    ASSERT_EQ(gitIn(repo, {"config", key, script.string()}).status, 0);
  }
  write(repo / ".git/hooks/post-index-change", "#!/bin/sh\ntouch '" + witness.string() + "'\n");
  // Git skips hooks that are not executable, so without this the missing witness file would prove
  // nothing.
  std::filesystem::permissions(repo / ".git/hooks/post-index-change", std::filesystem::perms::owner_all);
  write(repo / "f.txt", "changed");
  auto marks = marksOf(repo);
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->marks.at("f.txt"), "M");
  EXPECT_FALSE(std::filesystem::exists(witness));
}

TEST_F(WorkspaceGitMarksTest, AFullLimiterAnswersAtOnce) {
  const auto repo = makeRepository("busy", {{"f.txt", "f"}});
  auto limiter = std::make_shared<WorkspaceGitMarks::Limiter>();
  // At 2 the call is turned away without marks. At 1 it is admitted, and the count must be back at
  // 1 afterwards, or finished calls would slowly block new ones.
  limiter->running = 2;
  WorkspaceGitMarks git(WorkspaceGitMarks::makeRunner(), (root / "home").string(), limiter);
  EXPECT_FALSE(await([&] { return git.marks(repo.string()); }));
  limiter->running = 1;
  EXPECT_TRUE(await([&] { return git.marks(repo.string()); }));
  EXPECT_EQ(limiter->running, 1);
}

TEST(WorkspaceGitFilterTest, ReadsDriverNames) {
  using V = std::vector<std::string>;
  const auto lfs = WorkspaceGitMarks::filterArguments(std::string("filter.lfs.clean\ngit-lfs clean\0filter.lfs.smudge\nx\0", 46));
  ASSERT_TRUE(lfs);
  // Both smudge-free commands are emptied and required is switched off, so git does not fail for
  // want of the driver.
  EXPECT_EQ(*lfs, (V{"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c", "filter.lfs.required=false"}));
  // git -c splits its argument at the first =, so a driver named a=b cannot be overridden this
  // way.
  EXPECT_FALSE(WorkspaceGitMarks::filterArguments(std::string("filter.a=b.clean\nx\0", 19)));
  EXPECT_FALSE(WorkspaceGitMarks::filterArguments(std::string("filter..clean\nx\0", 16)));
  std::string many;
  // The NUL is added as a one-character string because appending the literal would stop before it.
  for (int i = 0; i < 33; ++i) many += "filter.d" + std::to_string(i) + ".clean\nx" + std::string(1, '\0');
  EXPECT_FALSE(WorkspaceGitMarks::filterArguments(many));
  // No filters gives an empty argument list, which must stay distinct from the empty optional of a
  // refusal.
  EXPECT_EQ(WorkspaceGitMarks::filterArguments(""), V{});
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
