// The git layer under the worktree manager: every command goes through one runner with a
// fixed list of leading options (the working-changes base options plus no hooks), in one of
// three styles (an optional answer, a required answer with a failure text, or the raw
// result); failures become texts for the phone and one error log line under "worktrees".
// Also the small file tests on a git directory (merge, rebase, bisect under way).
//
// Holds no state; runs on its caller's context. The file tests are synchronous and never fail.
#pragma once

#include "MobrelAgentCore/git/git_runner.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct WorktreeGit {
  struct Checkout {
    std::string path;
    std::optional<std::string> branch;  // "refs/heads/<name>"
    bool operator==(const Checkout&) const = default;
  };

  static constexpr std::string_view lockMessage = "仓库正被别的 git 操作占用（index.lock），稍后再试";

  GitRunner run;

  static const std::vector<std::string>& leadingArguments();

  // The trimmed standard output on exit 0 when it is not blank; nullopt otherwise.
  kit::Awaitable<std::optional<std::string>> output(std::vector<std::string> arguments, std::string directory) const;
  // The trimmed standard output on exit 0; otherwise logs and throws failureText +
  // "（git 退出码 N）" (or the lock message).
  kit::Awaitable<std::string> checkedOutput(std::vector<std::string> arguments, std::string directory,
                                            std::string failureText) const;
  // The result itself, leading options in front.
  kit::Awaitable<GitOutput> raw(std::vector<std::string> arguments, std::string directory) const;
  kit::Awaitable<std::vector<Checkout>> listWorktrees(std::string directory) const;

  static std::vector<Checkout> parseWorktreeList(std::string_view porcelain);
  static void logFailure(const GitOutput& output, const std::vector<std::string>& arguments);
  static bool isIndexLocked(const GitOutput& output);
  // failureText + "（git 退出码 N）", or the lock message.
  static std::string failureMessage(const GitOutput& output, std::string_view failureText);
  static bool hasOperationInProgress(const std::string& gitDirectory);
  static bool isRebasingOrBisecting(const std::string& gitDirectory, std::string_view branch);
  static bool isBranchBusyElsewhere(const std::string& commonGitDirectory, std::string_view branch);
  static std::vector<int> versionNumbers(std::string_view versionText);
  static std::string sessionLabel(std::string_view title);
  static std::string trimmed(std::string_view text);
};

}  // namespace mobrel::core
