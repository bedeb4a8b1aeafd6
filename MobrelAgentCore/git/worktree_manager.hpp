// Gives a task started from the phone with the worktree option a git worktree of its own
// ("<repo>/.claude/worktrees/<6 hex>" on the branch "mobrel/<6 hex>"), remembers it in
// "mobrel-worktrees.json" so merges and removals work after a restart, merges it back into
// the branch it was made from as one commit, and, once done with it, moves its folder and its
// git folder ("<repo>/.git/worktrees/<n>") to the user's trash together or not at all (nothing
// of it is ever deleted; no other worktree of the repository is touched).
//
// An actor: operations run one at a time on its strand, but every git command is an await,
// so a creation, a merge and a removal may interleave; `busy_` keeps two merges or removals
// of one worktree apart. Values read back from the archive are checked (absolute paths,
// well-formed branch names, object ids) before they reach git, and go after
// "--end-of-options" where git takes it.
#pragma once

#include "MobrelAgentCore/git/worktree_git.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

class WorktreeManager : public kit::WorktreeManaging, public std::enable_shared_from_this<WorktreeManager> {
 public:
  struct Options {
    std::optional<std::filesystem::path> archiveURL;  // absent: records in memory only
    std::map<std::string, std::string> environment;   // added to git's environment
    std::optional<GitRunner> runner;                  // absent: the standard worktree runner
    std::function<std::uint32_t()> randomName;        // absent: the secure random source
    // Whose freedesktop trash takes a worktree the agent is done with; absent: the user's
    // ($XDG_DATA_HOME, else ~/.local/share), read at each removal.
    std::optional<std::filesystem::path> trashHome;
    kit::Executor executor;
  };

  static constexpr int nameAttempts = 8;

  // Why a merged worktree stayed, for the phone after "已经合并到 <branch>，但 ".
  static constexpr std::string_view keptWithoutTrashReason =
      "废纸篓和 worktree 不在同一个磁盘上，移不进去，所以 worktree 没有删除，也没丢东西；不要它的话，在电脑上自己把它挪走或删掉";
  static constexpr std::string_view keptTrashFailedReason =
      "没能把 worktree 移到废纸篓，所以没有删除，也没丢东西；稍后再合并一次";
  // A worktree the user locked ("git worktree lock").
  static constexpr std::string_view keptByGitReason =
      "这个 worktree 在电脑上被锁定了（git worktree lock），所以没有删除；不要它的话，先在电脑上解锁，再合并一次";

  // The phone's text for a merge whose worktree went to the trash holding what is in no
  // commit (`paths`: ignored, untracked or changed files, repositories of the agent's own), or
  // whose staged versions in no commit and no file were kept under `stagedRefs`; empty when
  // there is nothing to say.
  static std::string mergedNote(std::string_view baseBranch, const std::vector<std::string>& paths,
                                const std::vector<std::string>& stagedRefs = {});
  // Where the staged versions that no commit and no file holds were kept.
  static std::string stagedKeptNote(const std::vector<std::string>& refs);
  // git's paths for the phone: the first few, "、" between them, then " 等 N 个" when there
  // are more.
  static std::string namedPaths(const std::vector<std::string>& paths);

  static std::shared_ptr<WorktreeManager> create(Options options);
  ~WorktreeManager();

  // kit::WorktreeManaging
  kit::Awaitable<std::optional<kit::WorktreeCreation>> createWorktree(std::string projectPath) override;
  kit::Awaitable<std::string> removeWorktree(kit::ManagedWorktree worktree) override;
  kit::Awaitable<std::optional<kit::ManagedWorktree>> managedWorktree(std::string folder) override;
  kit::Awaitable<kit::WorktreeMergeOutcome> mergeWorktree(kit::ManagedWorktree worktree, std::string title) override;

  // The records as loaded or made (for tests and diagnostics).
  kit::Awaitable<std::vector<kit::ManagedWorktree>> records();

  static GitRunner standardRunner(std::map<std::string, std::string> environment);

 private:
  explicit WorktreeManager(Options options);

  kit::Awaitable<std::optional<kit::WorktreeCreation>> create(std::string projectPath);
  kit::Awaitable<void> ensureExcluded(const std::string& root, const std::string& commonGitDirectory,
                                      const std::string& relative);
  std::optional<kit::ManagedWorktree> record(const std::string& path) const;
  kit::Awaitable<std::string> remove(kit::ManagedWorktree worktree);
  // git's own removal of a worktree made a moment ago (at `path`, on `branch` at `baseCommit`),
  // with nothing of anyone's in it yet.
  kit::Awaitable<void> undoCreation(const std::string& repository, const std::string& path, const std::string& branch,
                                    const std::string& baseCommit);
  struct Retirement {
    std::optional<std::string> keptReason;  // nullopt: the worktree is gone; else why it stayed
    std::vector<std::string> uncommitted;   // what went (or would have gone) in no commit
    std::optional<std::string> stagedRef;   // where staged versions in no commit and no file went
  };
  // The worktree the agent is done with goes to the trash, its git folder (index, logs, the
  // stores of the submodules it set up) first and then its folder, all or nothing; its branch
  // goes while it still names `branchAt`, and its record goes. A folder already gone leaves
  // the git folder to go alone. Nothing else of the repository is touched.
  kit::Awaitable<Retirement> retire(const kit::ManagedWorktree& worktree, const std::optional<std::string>& gitDirectory,
                                    const std::vector<std::string>& pinned, const std::string& branchAt);
  // The branch goes while it still names `branchAt`, and so does the record.
  kit::Awaitable<void> forget(const kit::ManagedWorktree& worktree, const std::string& branchAt);
  // What the worktree's index holds that neither its HEAD nor its folder does (a version
  // staged, then changed again or deleted), kept as a commit on HEAD under a ref of our own
  // ("refs/mobrel/staged/<name>"); nullopt when there is none or it could not be kept.
  kit::Awaitable<std::optional<std::string>> keepStaged(const kit::ManagedWorktree& worktree,
                                                        const std::vector<std::string>& pinned);
  // A commit that joins no branch, made with our own name so that no identity needs setting
  // up; nullopt when git could not make it.
  kit::Awaitable<std::optional<std::string>> commitOfOurOwn(const std::string& repository, const std::string& tree,
                                                            const std::vector<std::string>& parents,
                                                            const std::string& message);
  // A worktree's own git directory in the repository ("<repo>/.git/worktrees/<n>"), found by
  // the path git keeps there back to the folder; nullopt when git no longer knows it.
  static std::optional<std::string> owningGitDirectory(const std::string& repository, const std::string& path);
  std::optional<std::string> owningGitDirectory(const kit::ManagedWorktree& worktree) const {
    return owningGitDirectory(worktree.repository, worktree.path);
  }
  // What every git command run in the worktree puts first: its git directory and folder as
  // the manager knows them (whatever its ".git" file says now), every configured filter off.
  kit::Awaitable<std::vector<std::string>> pinnedArguments(const kit::ManagedWorktree& worktree,
                                                           const std::string& gitDirectory);
  // What lies in the worktree in no commit: changed, untracked and ignored paths (a folder
  // once) and repositories of their own, as git's bytes; empty when git cannot say.
  kit::Awaitable<std::vector<std::string>> uncommittedPaths(const kit::ManagedWorktree& worktree,
                                                            const std::vector<std::string>& pinned);
  // Clears the index bits that hide edits from git (assume-unchanged, and skip-worktree where
  // the file is there), so the merge sees every edit.
  kit::Awaitable<void> clearHidingBits(const kit::ManagedWorktree& worktree, const std::vector<std::string>& pinned);
  // Refuses a worktree whose branch was moved from outside: its files still stand for the
  // commit it named before, and committing them would undo the difference.
  kit::Awaitable<void> refuseMovedBranch(const kit::ManagedWorktree& worktree, const std::vector<std::string>& pinned);
  // Untracked folders in the worktree that are git repositories of their own, as git's bytes
  // (they go back to git as pathspecs).
  kit::Awaitable<std::vector<std::string>> embeddedRepositories(const kit::ManagedWorktree& worktree,
                                                                const std::vector<std::string>& pinned);
  // Every folder below the worktree, tracked ones included, that holds a ".git" of its own
  // (links are not followed): the worktree cannot go without losing it.
  kit::Awaitable<std::vector<std::string>> nestedRepositories(const kit::ManagedWorktree& worktree);
  // Refuses a tree that would bring the base branch a gitlink its ".gitmodules" does not
  // declare: it names a commit that only a folder of the worktree holds.
  kit::Awaitable<void> refuseUndeclaredGitlinks(const kit::ManagedWorktree& worktree, const std::string& baseHead,
                                                const std::string& tree);
  // Refuses a tree whose submodule commits the user's checkout of that submodule lacks: they
  // would live only in the worktree's stores.
  kit::Awaitable<void> refuseGitlinksTheUserLacks(const kit::ManagedWorktree& worktree, const std::string& baseHead,
                                                  const std::string& tree);
  // Refuses a fast-forward of `checkout` that would overwrite what lies there in no commit
  // (an ignored file of the user's, a file in the way of a new folder).
  kit::Awaitable<void> refuseOverwrites(const kit::ManagedWorktree& worktree, const std::string& checkout,
                                        const std::string& baseHead, const std::string& commit);
  kit::Awaitable<kit::WorktreeMergeOutcome> mergeBack(kit::ManagedWorktree worktree, std::string title);
  // `mergeFrom` is what the worktree head is merged into: the base head, or a stand-in for it
  // that also descends from what an earlier merge brought over.
  kit::Awaitable<std::optional<std::string>> makeMergeCommit(const kit::ManagedWorktree& worktree,
                                                             const std::string& baseHead,
                                                             const std::string& mergeFrom,
                                                             const std::string& worktreeHead,
                                                             const std::string& label);
  kit::Awaitable<std::string> mergeStartingPoint(const kit::ManagedWorktree& worktree, const std::string& baseHead,
                                                 const std::string& worktreeHead);
  // A record as callers get it: with what an earlier kept merge brought over.
  kit::ManagedWorktree withMergeRecord(kit::ManagedWorktree worktree) const;
  kit::Awaitable<void> updateTarget(const std::string& commit, const kit::ManagedWorktree& worktree,
                                    const std::string& baseHead);

  void load();
  void saveArchive();
  std::string drawName();

  Options options_;
  WorktreeGit git_;
  kit::Strand strand_;
  std::map<std::string, kit::ManagedWorktree> records_;
  std::set<std::string> busy_;
  // Per worktree path, what the last merge that kept it did, so the next merge brings over
  // only what came after.
  struct MergeRecord {
    std::string head;                  // the worktree's head it brought over
    std::optional<std::string> into;   // the base branch's commit that holds it
  };
  std::map<std::string, MergeRecord> merges_;
  // File walks and moves to the trash run here, off the strand.
  std::unique_ptr<kit::BlockingPool> blocking_;
};

// A record from the archive that is safe to hand to git: absolute paths, branch names that
// git would accept ("mobrel/" + 6 hex digits for the worktree's own) and a full object id.
bool isPlausibleWorktreeRecord(const kit::ManagedWorktree& worktree);

}  // namespace mobrel::core
