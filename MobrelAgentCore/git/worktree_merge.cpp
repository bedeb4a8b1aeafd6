// Merging a task's worktree back into the branch it was made from, as one commit whose only
// parent is that branch's head; the base branch moves by a fast-forward where it is checked
// out, else by a reference update guarded by its old value.
#include "MobrelAgentCore/git/worktree_manager.hpp"

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <system_error>

namespace mobrel::core {

using kit::ConnectorError;
using kit::ManagedWorktree;

namespace {

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

kit::Awaitable<kit::WorktreeMergeOutcome> WorktreeManager::mergeBack(ManagedWorktree worktree, std::string title) {
  if (!exists(worktree.path)) throw ConnectorError("这个会话的 worktree 已经不在了");
  if (!busy_.insert(worktree.path).second) throw ConnectorError("这个 worktree 正在处理，请稍后");

  std::exception_ptr failure;
  kit::WorktreeMergeOutcome outcome = kit::WorktreeMergeOutcome::merged;
  try {
    const auto& repository = worktree.repository;
    const auto& branch = worktree.branch;
    const auto& baseBranch = worktree.baseBranch;

    // The record may come from the archive: only well-formed names reach git.
    if (!isPlausibleWorktreeRecord(worktree)) throw ConnectorError("这个会话的 worktree 已经不在了");
    const auto format = co_await git_.output({"check-ref-format", "--branch", baseBranch}, repository);
    if (!format || *format != baseBranch) throw ConnectorError("分支 " + baseBranch + " 已经不在了，没法合并");

    const auto version = co_await git_.checkedOutput({"version"}, repository, "读不了 git 版本");
    const auto numbers = WorktreeGit::versionNumbers(version);
    if (numbers.size() < 2 || numbers[0] < 2 || (numbers[0] == 2 && numbers[1] < 38)) {
      throw ConnectorError(
          "这台电脑的 git 太旧了（需要 2.38 或更新），装新版 Xcode 命令行工具或 Homebrew 的 git 后再试");
    }
    const auto label = WorktreeGit::sessionLabel(title);

    const auto gitDirectory = co_await git_.checkedOutput({"rev-parse", "--path-format=absolute", "--git-dir"},
                                                          worktree.path, "读不了 worktree 的 git 目录");
    const auto unmerged = co_await git_.checkedOutput({"ls-files", "-u"}, worktree.path, "读不了 worktree 的状态");
    if (!unmerged.empty() || WorktreeGit::hasOperationInProgress(gitDirectory)) {
      throw ConnectorError("worktree 里还有没解决完的合并或 rebase，先让 agent 处理完");
    }
    const auto head = co_await git_.output({"symbolic-ref", "-q", "HEAD"}, worktree.path);
    if (head != "refs/heads/" + branch) throw ConnectorError("worktree 当前不在 " + branch + " 分支上，没法合并");

    const auto status = co_await git_.checkedOutput({"status", "--porcelain", "--untracked-files=all"}, worktree.path,
                                                    "读不了 worktree 的状态");
    // A repository the agent cloned or made inside the worktree would be committed as a bare
    // reference to commits that exist only in that folder: it stays out of the commit, and
    // the worktree stays with it.
    std::vector<std::string> embedded;
    if (!status.empty()) {
      embedded = co_await embeddedRepositories(worktree);
      std::vector<std::string> add{"add", "-A"};
      if (!embedded.empty()) {
        add.insert(add.end(), {"--", "."});
        for (const auto& path : embedded) add.push_back(":(exclude,literal)" + path);
      }
      co_await git_.checkedOutput(add, worktree.path, "暂存 worktree 的改动失败");
      const auto staged = co_await git_.raw({"diff", "--cached", "--quiet"}, worktree.path);
      if (staged.status != 0) {
        co_await git_.checkedOutput({"-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m", label},
                                    worktree.path, "提交 worktree 里的改动失败：这台电脑的 git 可能没设置用户名和邮箱");
      }
    }

    const auto baseHead = co_await git_.output(
        {"rev-parse", "--verify", "-q", "--end-of-options", "refs/heads/" + baseBranch + "^{commit}"}, repository);
    if (!baseHead || !isObjectId(*baseHead)) throw ConnectorError("分支 " + baseBranch + " 已经不在了，没法合并");
    const auto worktreeHead = co_await git_.checkedOutput({"rev-parse", "HEAD"}, worktree.path, "读不了 worktree 的提交");
    if (!isObjectId(worktreeHead)) throw ConnectorError("读不了 worktree 的提交");
    const auto mergeFrom = co_await mergeStartingPoint(worktree, *baseHead, worktreeHead);
    const auto mergeBase = co_await git_.checkedOutput({"merge-base", "--end-of-options", mergeFrom, worktreeHead},
                                                       repository, "找不到和 " + baseBranch + " 共同的起点");
    if (mergeBase != worktreeHead) {
      const auto commit = co_await makeMergeCommit(worktree, *baseHead, mergeFrom, worktreeHead, label);
      if (commit) co_await updateTarget(*commit, worktree, *baseHead);
    }

    // The base branch holds the worktree's work now. The removal must not take anything that
    // is in no commit: what ignore rules keep out, or an embedded repository.
    std::optional<std::string> keptReason;
    if (!embedded.empty()) {
      keptReason = std::string(keptForEmbeddedRepositoryReason);
    } else if (const auto ignored = co_await ignoredFiles(worktree); !ignored.empty()) {
      keptReason = std::string(keptForIgnoredFilesReason);
    }
    if (keptReason) {
      platform::log("worktrees")->error("worktree {} 没删掉，分支与记录先留着", platform::privateText(worktree.path));
    } else {
      keptReason = co_await removeOrKeep(worktree, false, worktreeHead);
    }
    if (keptReason) {
      mergedHeads_.insert_or_assign(worktree.path, worktreeHead);
      saveArchive();
      outcome = kit::WorktreeMergeOutcome(kit::WorktreeMergeOutcome::mergedButKept, std::move(*keptReason));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  busy_.erase(worktree.path);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

kit::Awaitable<std::vector<std::string>> WorktreeManager::embeddedRepositories(const ManagedWorktree& worktree) {
  // Listed file by file, git names an untracked folder only when it is a repository of its
  // own, with a trailing "/".
  const std::vector<std::string> arguments{"ls-files", "--others", "--exclude-standard", "-z"};
  const auto listed = co_await git_.raw(arguments, worktree.path);
  if (listed.status != 0) {
    WorktreeGit::logFailure(listed, arguments);
    throw ConnectorError(WorktreeGit::failureMessage(listed, "读不了 worktree 的状态"));
  }
  std::vector<std::string> out;
  for (auto& path : splitNulSeparated(listed.standardOutput)) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
      out.push_back(std::move(path));
    }
  }
  co_return out;
}

kit::Awaitable<std::string> WorktreeManager::mergeStartingPoint(const ManagedWorktree& worktree,
                                                                const std::string& baseHead,
                                                                const std::string& worktreeHead) {
  // After a merge that kept the worktree, the base branch holds that merge as a commit of its
  // own, with no link to the worktree's history: merged from the original fork point again,
  // the lines the first merge brought over would conflict with themselves. A stand-in for the
  // base head that has the head of that merge as a second parent makes it the merge base, so
  // only what came after is merged. The stand-in joins no branch.
  const auto merged = mergedHeads_.find(worktree.path);
  if (merged == mergedHeads_.end()) co_return baseHead;
  const std::string mergedHead = merged->second;
  try {
    const auto ancestor = co_await git_.raw({"merge-base", "--is-ancestor", "--end-of-options", mergedHead, worktreeHead},
                                            worktree.repository);
    // History rewritten in the worktree since: merge from the fork point as at first.
    if (ancestor.status != 0) co_return baseHead;
    const auto standIn = co_await git_.raw({"-c", "user.name=Mobrel", "-c", "user.email=mobrel@localhost", "commit-tree",
                                            "--no-gpg-sign", baseHead + "^{tree}", "-p", baseHead, "-p", mergedHead,
                                            "-m", "mobrel: merged before"},
                                           worktree.repository);
    const auto commit = WorktreeGit::trimmed(standIn.standardOutput);
    if (standIn.status == 0 && isObjectId(commit)) co_return commit;
    WorktreeGit::logFailure(standIn, {"commit-tree"});
  } catch (...) {
  }
  co_return baseHead;
}

kit::Awaitable<std::optional<std::string>> WorktreeManager::makeMergeCommit(const ManagedWorktree& worktree,
                                                                            const std::string& baseHead,
                                                                            const std::string& mergeFrom,
                                                                            const std::string& worktreeHead,
                                                                            const std::string& label) {
  const auto& repository = worktree.repository;
  const std::vector<std::string> mergeArguments{"merge-tree", "--write-tree", "--end-of-options", mergeFrom, worktreeHead};
  const auto merged = co_await git_.raw(mergeArguments, repository);
  if (merged.status == 1) {
    throw ConnectorError("和 " + worktree.baseBranch + " 的最新代码有冲突，可以让 agent 先把它合进来");
  }
  if (merged.status != 0) {
    WorktreeGit::logFailure(merged, mergeArguments);
    throw ConnectorError(WorktreeGit::failureMessage(merged, "算合并结果失败"));
  }
  const auto output = lines(merged.standardOutput);
  if (output.empty()) throw ConnectorError("算合并结果失败：git 没给出结果");
  const std::string tree = output.front();
  if (!isObjectId(tree)) throw ConnectorError("算合并结果失败：git 没给出结果");

  const auto baseTree = co_await git_.output({"rev-parse", "--verify", "-q", "--end-of-options", baseHead + "^{tree}"}, repository);
  if (baseTree == tree) co_return std::nullopt;

  const auto signing = co_await git_.output({"config", "--bool", "commit.gpgsign"}, repository);
  const bool sign = signing == "true";
  // commit-tree takes no "--end-of-options" in every git this runs with; its tree and parent
  // are object ids checked above.
  std::vector<std::string> commitArguments{"commit-tree", tree, "-p", baseHead};
  if (sign) commitArguments.push_back("-S");
  commitArguments.push_back("-m");
  commitArguments.push_back(label);
  const auto committed = co_await git_.raw(commitArguments, repository);
  if (committed.status != 0) {
    WorktreeGit::logFailure(committed, commitArguments);
    if (WorktreeGit::isIndexLocked(committed)) throw ConnectorError(std::string(WorktreeGit::lockMessage));
    if (sign) throw ConnectorError("生成合并提交失败：电脑上可能需要确认 git 签名");
    throw ConnectorError("生成合并提交失败：这台电脑的 git 可能没设置用户名和邮箱");
  }
  const auto commit = WorktreeGit::trimmed(committed.standardOutput);
  if (!isObjectId(commit)) throw ConnectorError("生成合并提交失败：这台电脑的 git 可能没设置用户名和邮箱");
  co_return commit;
}

kit::Awaitable<void> WorktreeManager::updateTarget(const std::string& commit, const ManagedWorktree& worktree,
                                                   const std::string& baseHead) {
  const auto& repository = worktree.repository;
  const auto& baseBranch = worktree.baseBranch;
  const std::string baseRef = "refs/heads/" + baseBranch;
  const auto checkouts = co_await git_.listWorktrees(repository);
  const auto checkout = std::find_if(checkouts.begin(), checkouts.end(),
                                     [&](const WorktreeGit::Checkout& c) { return c.branch == baseRef; });
  const std::string moved = "分支 " + baseBranch + " 刚刚有了新提交，请再试一次";

  if (checkout != checkouts.end()) {
    const auto gitDirectory = co_await git_.checkedOutput({"rev-parse", "--path-format=absolute", "--git-dir"},
                                                          checkout->path, "读不了 " + baseBranch + " 所在目录的 git 目录");
    if (WorktreeGit::hasOperationInProgress(gitDirectory)) {
      throw ConnectorError("电脑上 " + baseBranch + " 所在的目录正在合并或 rebase，先在电脑上处理完");
    }
    const std::vector<std::string> mergeArguments{"merge", "--ff-only", "--no-autostash", "-q", "--end-of-options", commit};
    const auto merged = co_await git_.raw(mergeArguments, checkout->path);
    if (merged.status == 0) co_return;
    const auto now = co_await git_.output({"rev-parse", "--verify", "-q", "--end-of-options", baseRef + "^{commit}"}, repository);
    if (now == baseHead) {
      WorktreeGit::logFailure(merged, mergeArguments);
      if (WorktreeGit::isIndexLocked(merged)) throw ConnectorError(std::string(WorktreeGit::lockMessage));
      throw ConnectorError("电脑上 " + baseBranch + " 有未提交的改动和这次合并冲突，先在电脑上处理一下");
    }
    throw ConnectorError(moved);
  }

  const auto common = co_await git_.checkedOutput({"rev-parse", "--path-format=absolute", "--git-common-dir"},
                                                  repository, "读不了仓库的 git 目录");
  if (WorktreeGit::isBranchBusyElsewhere(common, baseBranch)) {
    throw ConnectorError("分支 " + baseBranch + " 正在别处 rebase 或 bisect，先在电脑上处理完");
  }
  const std::vector<std::string> updateArguments{"update-ref", "-m", "mobrel: merge " + worktree.branch,
                                                 "--end-of-options", baseRef, commit, baseHead};
  const auto updated = co_await git_.raw(updateArguments, repository);
  if (updated.status != 0) {
    WorktreeGit::logFailure(updated, updateArguments);
    if (WorktreeGit::isIndexLocked(updated)) throw ConnectorError(std::string(WorktreeGit::lockMessage));
    throw ConnectorError(moved);
  }
}

}  // namespace mobrel::core
