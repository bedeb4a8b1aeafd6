// A phone worktree end to end against real git: the start road makes the worktree through a
// worktree service that drives git (argv only, never a shell), the store shows the task
// under its repository, and the merge command merges it back with the task's title as the
// commit message.
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

// Takes one phone-requested worktree through its whole life in a throwaway repository: start, the
// agent's commit, merge and clean-up. runGit spawns a single git process and gathers what it
// prints, git packs loose arguments for it, and GitWorktrees builds the service from those two.
// The test hands that service to the dispatcher, so both commands reach git through it. The
// service's map ties the steps together: a creation fills it, a removal empties it, and a
// successful merge ends in a removal.
struct GitOutput {
  bool ok = false;
  std::string out;
};

// The parameters are taken by value because a coroutine keeps copies of them in its frame, so they
// outlive the caller's temporaries while the child runs. HOME and GIT_CONFIG_NOSYSTEM keep the
// machine's own git settings out of the result, and the four identity variables let a commit work
// with no configured user. Standard error is dropped, so a failed command shows only as ok being
// false.
Awaitable<GitOutput> runGit(std::vector<std::string> arguments, std::string folder, std::string home) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto child = spawnProcess(executor, SpawnOptions{
                                          .executable = "/usr/bin/git",
                                          .arguments = std::move(arguments),
                                          .environment = std::map<std::string, std::string>{
                                              {"HOME", home},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"GIT_CONFIG_NOSYSTEM", "1"},
                                              {"GIT_AUTHOR_NAME", "Test"},
                                              {"GIT_AUTHOR_EMAIL", "test@example.com"},
                                              {"GIT_COMMITTER_NAME", "Test"},
                                              {"GIT_COMMITTER_EMAIL", "test@example.com"},
                                          },
                                          .workingDirectory = folder,
                                          .stdio = {.input = Stdio::null, .output = Stdio::pipe, .error = Stdio::null},
                                      });
  GitOutput result;
  while (auto chunk = co_await readChunk(*child->standardOutput())) result.out += *chunk;
  // The pipe is read to its end before the wait: a child blocked on a full pipe would never exit,
  // and the wait would never return.
  const auto status = co_await child->wait();
  result.ok = status.succeeded();
  co_return result;
}

// Arguments as separate argv elements. A plain function, so the argument list is built
// outside any co_await operand.
template <class... Args>
Awaitable<GitOutput> git(const std::string& folder, const std::string& home, const Args&... args) {
  // The references are used up here, before anything suspends: each argument becomes its own
  // string, and folder and home are copied into runGit's parameters.
  return runGit(std::vector<std::string>{std::string(args)...}, folder, home);
}

// Git ends its answers with a newline, so "main\n" gives "main". Without a newline find returns
// npos and the whole text comes back; empty text stays empty.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The worktree service, as small as the test needs, on real git.
class GitWorktrees : public WorktreeManaging {
 public:
  explicit GitWorktrees(std::string home) : home_(std::move(home)) {}

  // Answers nullopt when git finds no work tree around the folder, and throws when the worktree
  // cannot be added. A folder deep inside a repository is first resolved to the repository's top.
  Awaitable<std::optional<WorktreeCreation>> createWorktree(std::string projectPath) override {
    const auto top = co_await git(projectPath, home_, "rev-parse", "--show-toplevel");
    if (!top.ok) co_return std::nullopt;
    const std::string repository = firstLine(top.out);
    const auto base = co_await git(repository, home_, "rev-parse", "--abbrev-ref", "HEAD");
    const auto commit = co_await git(repository, home_, "rev-parse", "HEAD");
    // The counter goes up before it is used, so the first worktree is t1 on branch mobrel/t1, the
    // name the test expects.
    const std::string name = "t" + std::to_string(++made_);
    ManagedWorktree worktree{.path = repository + "/.claude/worktrees/" + name,
                             .repository = repository,
                             .branch = "mobrel/" + name,
                             .baseBranch = firstLine(base.out),
                             .baseCommit = firstLine(commit.out)};
    const auto added =
        co_await git(repository, home_, "worktree", "add", "-b", worktree.branch, worktree.path, worktree.baseCommit);
    if (!added.ok) throw std::runtime_error("git worktree add failed");
    // Recorded only after git succeeded, so managedWorktree does not answer for a folder whose
    // creation failed.
    managed_[worktree.path] = worktree;
    co_return WorktreeCreation{.workingDirectory = worktree.path, .worktree = worktree};
  }
  Awaitable<std::string> removeWorktree(ManagedWorktree worktree) override {
    // Without --force git refuses to remove a worktree that holds modified or untracked files. The
    // branch itself is left in place.
    co_await git(worktree.repository, home_, "worktree", "remove", "--force", worktree.path);
    managed_.erase(worktree.path);
    co_return std::string();
  }
  // The lookup compares the path text exactly, so another spelling of the same folder is not
  // found.
  Awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) override {
    auto found = managed_.find(folder);
    if (found == managed_.end()) co_return std::nullopt;
    co_return found->second;
  }
  // Runs in the repository's main checkout, so the branch checked out there receives the merge.
  // --no-ff matters: with no new commit on main git would just fast-forward, and there would be no
  // merge commit to carry the title.
  Awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) override {
    // The title is one argument of its own: nothing in it is ever read by a shell.
    const auto merged = co_await git(worktree.repository, home_, "merge", "--no-ff", "-m", title, worktree.branch);
    if (!merged.ok) throw std::runtime_error("git merge failed");
    // Comes after the check, so a failed merge leaves the worktree and its map entry as they were.
    co_await removeWorktree(worktree);
    co_return WorktreeMergeOutcome::merged;
  }

 private:
  std::string home_;
  int made_ = 0;
  std::map<std::string, ManagedWorktree> managed_;
};

using DispatcherGit = DispatcherFixture;

TEST_F(DispatcherGit, PhoneWorktreeIsMadeAndMergedBackWithTheTitleAsOneArgument) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  auto service = std::make_shared<GitWorktrees>(home.string());
  auto o = options();
  o.worktrees = service;
  make(std::move(o));

  // A worktree starts from a commit, so the new repository needs a first one before the start
  // command.
  std::ofstream(app / "README") << "hello\n";
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_TRUE((co_await git(app.string(), home.string(), "init", "-q", "-b", "main")).ok);
    EXPECT_TRUE((co_await git(app.string(), home.string(), "add", "README")).ok);
    EXPECT_TRUE((co_await git(app.string(), home.string(), "commit", "-q", "-m", "initial")).ok);
  });

  auto start = startPayload(TaskSource::codex, app.string());
  start.worktree = true;
  const auto started = dispatch(command(start, "start"));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  const std::string worktree = (app / ".claude" / "worktrees" / "t1").string();
  ASSERT_EQ(codex->calls.at(0).path, worktree);
  ASSERT_TRUE(fs::is_directory(worktree));

  // The agent's work in the worktree, and the task as its connector reports it.
  std::ofstream(fs::path(worktree) / "feature.txt") << "done\n";
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_TRUE((co_await git(worktree, home.string(), "add", "feature.txt")).ok);
    EXPECT_TRUE((co_await git(worktree, home.string(), "commit", "-q", "-m", "work")).ok);
  });
  auto task = record(*started.taskId, TaskStatus::completed, worktree);
  // Holds command substitutions, quotes and words shaped like git options. As the single value
  // after -m, even --abort stays plain text.
  task.title = "fix $(touch pwned); `touch pwned2` \"quoted\" && echo -m --abort";
  add(task);
  // The record went in with the worktree as its folder; the store answers with the repository as
  // the project and keeps the worktree apart.
  ASSERT_EQ(store->task(*started.taskId)->projectPath, app.string());
  ASSERT_EQ(store->task(*started.taskId)->worktreePath, worktree);

  const auto merged = dispatch(command(Command::MergeWorktree{.taskId = *started.taskId}, "merge"));
  ASSERT_TRUE(merged.ok) << merged.error.value_or("");
  EXPECT_TRUE(fs::exists(app / "feature.txt"));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_TRUE(store->isHidden(*started.taskId));
  std::string message;
  runCo(io, [&]() -> Awaitable<void> {
    // The newest commit on main is the merge commit, and %B prints its message unwrapped.
    message = (co_await git(app.string(), home.string(), "log", "-1", "--format=%B")).out;
  });
  EXPECT_EQ(firstLine(message), task.title);
  // Had a shell run the title, the touched files would most likely lie in the repository, the
  // worktree or the test's own working directory.
  for (const auto& folder : {app, fs::path(worktree), fs::current_path()}) {
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned2"));
  }
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
