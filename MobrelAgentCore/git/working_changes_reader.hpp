// Reads the uncommitted state of a folder inside a git working tree into one WorkingChanges
// record: every changed, added, deleted, renamed, conflicted and untracked file below the
// folder, with line counts and diff hunks, measured from HEAD (git's empty tree before the
// first commit) or, for a task worktree, from the merge base with its target branch (from
// the head an earlier merge took, after one that kept the worktree).
//
// Nothing it runs writes to the repository or reaches outside it: every command switches off
// the file-system monitor, external diff and text-conversion drivers, colour, the pager, hooks,
// every transport protocol and lazy fetches, and every filter driver (a repository whose
// filters cannot be switched off is refused). Throws kit::ConnectorError with a text for the
// phone; the runner's own failures pass through unchanged.
#pragma once

#include "MobrelAgentCore/git/git_runner.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelProtocol/working_changes.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct WorkingChangesReader {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::string_view emptyTreeObject = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  static constexpr std::size_t maxPatchOutputBytes = 48u * 1024 * 1024;
  static constexpr std::size_t maxUntrackedFileBytes = 1'000'000;
  static constexpr std::size_t binarySniffBytes = 8000;
  static constexpr std::size_t maxFilterDrivers = 32;

  GitRunner run;
  Clock now;

  // In front of every command.
  static const std::vector<std::string>& baseArguments();
  // The runner the host uses: made once, 20 s, standard error discarded, no lazy fetch.
  static GitRunner defaultRunner();

  // `directory`: an absolute path with links resolved. Of `worktree` only baseBranch,
  // baseCommit, mergedHead and mergedInto are used.
  kit::Awaitable<protocol::WorkingChanges> read(std::string directory,
                                                std::optional<kit::ManagedWorktree> worktree) const;

  static kit::Awaitable<protocol::WorkingChanges> readWith(WorkingChangesReader reader, std::string directory,
                                                          std::optional<kit::ManagedWorktree> worktree);

  // ---- the parsing steps, pure ----
  // The output of one `diff --raw --numstat -p -z` as the name-status and numstat records
  // (NUL-separated, as those formats give them) and the patch text.
  struct CombinedDiff {
    std::string nameStatus;
    std::string numstat;
    std::string_view patch;
  };
  static CombinedDiff splitCombinedDiff(std::string_view output);
  // The overrides for the filter drivers named in `config --get-regexp -z` output; nullopt
  // when they cannot all be switched off.
  static std::optional<std::vector<std::string>> filterOverrides(std::string_view configOutput);
  static std::vector<protocol::ChangedFile> parseChanges(std::string_view numstat, std::string_view nameStatus);
  static void attachPatches(std::string_view patchOutput, std::vector<protocol::ChangedFile>& files);
  static protocol::ChangedFile untrackedFile(const std::string& directory, const std::string& path);
  static void applyPatchBudget(std::vector<protocol::ChangedFile>& files);
};

// A full object id (SHA-1 or SHA-256) in lowercase hexadecimal.
bool isObjectId(std::string_view text) noexcept;

}  // namespace mobrel::core
