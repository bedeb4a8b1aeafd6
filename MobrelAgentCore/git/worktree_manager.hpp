// Gives a task started from the phone with the worktree option a git worktree of its own
// ("<repo>/.claude/worktrees/<6 hex>" on the branch "mobrel/<6 hex>"), remembers it in
// "mobrel-worktrees.json" so merges and removals work after a restart, merges it back into
// the branch it was made from as one commit, and removes it.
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
    kit::Executor executor;
  };

  static constexpr int nameAttempts = 8;

  // Why a merged worktree stayed, for the phone after "已经合并到 <branch>，但 ".
  // keptForIgnoredFilesReason(...) names what git ignores there; these texts are fixed.
  static constexpr std::string_view keptForUnlistedIgnoredFilesReason =
      "列不出 worktree 里被 git 忽略的文件，删除 worktree 可能丢掉找不回来的东西，所以没有删除；稍后再合并一次";
  static constexpr std::string_view keptForEmbeddedRepositoryReason =
      "worktree 里有 agent 自己建的 git 仓库，它没有合并进来，worktree 也没有删除；先在电脑上把它挪走，再合并一次";
  static constexpr std::string_view keptByGitReason =
      "git 不肯删除这个 worktree（里面可能有子模块，或者它被锁定了），所以没有删除；先在电脑上处理一下，再合并一次";

  // How many ignored paths the kept reason names before it only counts the rest.
  static constexpr std::size_t ignoredPathsNamed = 5;
  // The kept reason for ignored files (`ignored` as git lists them, folders once, not empty):
  // the first few and how many there are, and that merging the same task again removes the
  // worktree with them.
  static std::string keptForIgnoredFilesReason(const std::vector<std::string>& ignored);

  static std::shared_ptr<WorktreeManager> create(Options options);
  ~WorktreeManager();

  // kit::WorktreeManaging
  kit::Awaitable<std::optional<kit::WorktreeCreation>> createWorktree(std::string projectPath) override;
  kit::Awaitable<void> removeWorktree(kit::ManagedWorktree worktree) override;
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
  kit::Awaitable<void> remove(kit::ManagedWorktree worktree);
  // Whether the worktree is gone. With `mergedHead`, its branch is deleted only while it
  // still names that commit.
  kit::Awaitable<bool> removeWorktreeChecked(const kit::ManagedWorktree& worktree, bool force,
                                             std::optional<std::string> mergedHead = std::nullopt);
  // The same, giving nullopt when the worktree is gone, else why it stayed: empty for changes
  // in it, or a text for the phone when git would not remove it. Without the force, ignored
  // files go with the worktree only when git lists exactly `approvedIgnored` (the fingerprint
  // of what an earlier kept merge told the phone about).
  kit::Awaitable<std::optional<std::string>> removeOrKeep(const kit::ManagedWorktree& worktree, bool force,
                                                          std::optional<std::string> mergedHead,
                                                          std::optional<std::string> approvedIgnored = std::nullopt);
  // git's standard error of a refused removal goes to `refusal`.
  kit::Awaitable<bool> removeCheckout(const kit::ManagedWorktree& worktree, bool force, std::string* refusal = nullptr);
  // Files and folders in the worktree that ignore rules keep out of every commit (a folder
  // once, not its contents), as git's bytes; nullopt when git cannot say.
  kit::Awaitable<std::optional<std::vector<std::string>>> ignoredFiles(const kit::ManagedWorktree& worktree);
  // Untracked folders in the worktree that are git repositories of their own, as git's bytes
  // (they go back to git as pathspecs).
  kit::Awaitable<std::vector<std::string>> embeddedRepositories(const kit::ManagedWorktree& worktree);
  // Every folder below the worktree, tracked ones included, that holds a ".git" of its own
  // (links are not followed): the worktree cannot go without losing it.
  kit::Awaitable<std::vector<std::string>> nestedRepositories(const kit::ManagedWorktree& worktree);
  // Refuses a tree that would bring the base branch a gitlink its ".gitmodules" does not
  // declare: it names a commit that only a folder of the worktree holds.
  kit::Awaitable<void> refuseUndeclaredGitlinks(const kit::ManagedWorktree& worktree, const std::string& baseHead,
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

  // What the phone was told about ignored files, in a form fit for the archive: the same
  // listing gives the same text.
  static std::string ignoredFingerprint(const std::vector<std::string>& ignored);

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
    std::optional<std::string> ignored;  // the fingerprint of the ignored files it named
  };
  std::map<std::string, MergeRecord> merges_;
  // File walks run here, off the strand.
  std::unique_ptr<kit::BlockingPool> blocking_;
};

// A record from the archive that is safe to hand to git: absolute paths, branch names that
// git would accept ("mobrel/" + 6 hex digits for the worktree's own) and a full object id.
bool isPlausibleWorktreeRecord(const kit::ManagedWorktree& worktree);

}  // namespace mobrel::core
