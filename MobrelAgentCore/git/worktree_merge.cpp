// Merging a task's worktree back into the branch it was made from, as one commit whose only
// parent is that branch's head; the base branch moves by a fast-forward where it is checked
// out, else by a reference update guarded by its old value.
#include "MobrelAgentCore/git/worktree_manager.hpp"

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <set>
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

struct TreeChange {
  std::string newMode;
  std::string newId;
  char status = ' ';
  std::string path;  // git's bytes
};

// `diff-tree -r -z --no-renames` records: ":<old mode> <new mode> <old id> <new id> <status>",
// then the path.
std::vector<TreeChange> parseTreeChanges(std::string_view output) {
  std::vector<TreeChange> out;
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto header = pieces[i];
    if (header.empty() || header.front() != ':') continue;
    const auto firstSpace = header.find(' ');
    const auto secondSpace = header.find(' ', firstSpace + 1);
    const auto lastSpace = header.rfind(' ');
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos || lastSpace + 1 >= header.size()) {
      continue;
    }
    const auto thirdSpace = header.find(' ', secondSpace + 1);
    const auto fourthSpace = thirdSpace == std::string_view::npos ? thirdSpace : header.find(' ', thirdSpace + 1);
    out.push_back(TreeChange{.newMode = std::string(header.substr(firstSpace + 1, secondSpace - firstSpace - 1)),
                             .newId = fourthSpace == std::string_view::npos
                                          ? std::string()
                                          : std::string(header.substr(thirdSpace + 1, fourthSpace - thirdSpace - 1)),
                             .status = header[lastSpace + 1],
                             .path = std::string(pieces[i + 1])});
    ++i;
  }
  return out;
}

// What changes from one tree-ish to another, each path as git's bytes.
kit::Awaitable<std::vector<TreeChange>> treeChanges(const WorktreeGit& git, const std::string& repository,
                                                    const std::string& from, const std::string& to) {
  const std::vector<std::string> arguments{"diff-tree", "-r", "-z", "--no-renames", "--end-of-options", from, to};
  const auto listed = co_await git.raw(arguments, repository);
  if (listed.status != 0) {
    WorktreeGit::logFailure(listed, arguments);
    throw ConnectorError(WorktreeGit::failureMessage(listed, "算合并结果失败"));
  }
  co_return parseTreeChanges(listed.standardOutput);
}

}  // namespace

kit::Awaitable<kit::WorktreeMergeOutcome> WorktreeManager::mergeBack(ManagedWorktree worktree, std::string title) {
  if (!exists(worktree.path)) throw ConnectorError("这个会话的 worktree 已经不在了");
  if (!busy_.insert(worktree.path).second) throw ConnectorError("这个 worktree 正在处理，请稍后");

  std::exception_ptr failure;
  kit::WorktreeMergeOutcome outcome = kit::WorktreeMergeOutcome::merged;
  // Where staged versions that no commit and no file hold were kept, for the phone.
  std::vector<std::string> stagedRefs;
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

    // The worktree as the manager made it: git's own record of the folder, never what the
    // folder's ".git" file says now.
    const auto owned = owningGitDirectory(worktree);
    if (!owned) throw ConnectorError("git 已经不认这个 worktree 了（仓库里它的 git 目录不在了），没法合并");
    const auto& gitDirectory = *owned;
    const auto pinned = co_await pinnedArguments(worktree, gitDirectory);
    const auto in = [&pinned](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), pinned.begin(), pinned.end());
      return arguments;
    };
    const auto unmerged = co_await git_.checkedOutput(in({"ls-files", "-u"}), worktree.path, "读不了 worktree 的状态");
    if (!unmerged.empty() || WorktreeGit::hasOperationInProgress(gitDirectory)) {
      throw ConnectorError("worktree 里还有没解决完的合并或 rebase，先让 agent 处理完");
    }
    const auto head = co_await git_.output(in({"symbolic-ref", "-q", "HEAD"}), worktree.path);
    if (head != "refs/heads/" + branch) throw ConnectorError("worktree 当前不在 " + branch + " 分支上，没法合并");
    co_await refuseMovedBranch(worktree, pinned);
    co_await clearHidingBits(worktree, pinned);

    const auto status = co_await git_.checkedOutput(
        in({"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=dirty"}), worktree.path,
        "读不了 worktree 的状态");
    // A repository the agent cloned or made inside the worktree would be committed as a bare
    // reference to commits that exist only in that folder: it stays out of the commit (and
    // goes to the trash with the worktree).
    std::vector<std::string> embedded;
    if (!status.empty()) {
      // "add -A" puts the folder's versions in the index: a version staged and changed again
      // since would be left in no commit.
      if (auto kept = co_await keepStaged(worktree, pinned)) stagedRefs.push_back(std::move(*kept));
      embedded = co_await embeddedRepositories(worktree, pinned);
      std::vector<std::string> add{"add", "-A"};
      if (!embedded.empty()) {
        add.insert(add.end(), {"--", "."});
        for (const auto& path : embedded) add.push_back(":(exclude,literal)" + path);
      }
      co_await git_.checkedOutput(in(add), worktree.path, "暂存 worktree 的改动失败");
      const auto staged = co_await git_.raw(in({"diff", "--cached", "--quiet"}), worktree.path);
      if (staged.status != 0) {
        co_await git_.checkedOutput(in({"-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m", label}),
                                    worktree.path, "提交 worktree 里的改动失败：这台电脑的 git 可能没设置用户名和邮箱");
      }
    }

    const auto baseHead = co_await git_.output(
        {"rev-parse", "--verify", "-q", "--end-of-options", "refs/heads/" + baseBranch + "^{commit}"}, repository);
    if (!baseHead || !isObjectId(*baseHead)) throw ConnectorError("分支 " + baseBranch + " 已经不在了，没法合并");
    const auto worktreeHead = co_await git_.checkedOutput(in({"rev-parse", "HEAD"}), worktree.path, "读不了 worktree 的提交");
    if (!isObjectId(worktreeHead)) throw ConnectorError("读不了 worktree 的提交");
    const auto mergeFrom = co_await mergeStartingPoint(worktree, *baseHead, worktreeHead);
    const auto mergeBase = co_await git_.checkedOutput({"merge-base", "--end-of-options", mergeFrom, worktreeHead},
                                                       repository, "找不到和 " + baseBranch + " 共同的起点");
    // The base branch's commit that holds the worktree's work once this merge is done.
    std::string holding = *baseHead;
    if (mergeBase != worktreeHead) {
      const auto commit = co_await makeMergeCommit(worktree, *baseHead, mergeFrom, worktreeHead, label);
      if (commit) {
        co_await updateTarget(*commit, worktree, *baseHead);
        holding = *commit;
      }
    }
    // The base branch holds the worktree's work now. The folder goes to the trash with
    // whatever else it holds, and the phone is told what that is.
    auto retired = co_await retire(worktree, gitDirectory, pinned, worktreeHead);
    if (retired.stagedRef) stagedRefs.push_back(std::move(*retired.stagedRef));
    if (retired.keptReason) {
      merges_.insert_or_assign(worktree.path, MergeRecord{.head = worktreeHead, .into = holding});
      saveArchive();
      auto why = std::move(*retired.keptReason);
      if (!stagedRefs.empty()) why += "；" + stagedKeptNote(stagedRefs);
      outcome = kit::WorktreeMergeOutcome(kit::WorktreeMergeOutcome::mergedButKept, std::move(why));
    } else {
      outcome.note = mergedNote(baseBranch, retired.uncommitted, stagedRefs);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A merge that stopped after the index was kept under a ref says where it is.
  if (failure && !stagedRefs.empty()) {
    try {
      std::rethrow_exception(failure);
    } catch (const ConnectorError& error) {
      failure = std::make_exception_ptr(ConnectorError(error.message() + "；" + stagedKeptNote(stagedRefs),
                                                       error.containsPrivateDetail(), error.diagnosis()));
    } catch (...) {
    }
  }
  busy_.erase(worktree.path);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

kit::Awaitable<std::vector<std::string>> WorktreeManager::embeddedRepositories(const ManagedWorktree& worktree,
                                                                               const std::vector<std::string>& pinned) {
  // Listed file by file, git names an untracked folder only when it is a repository of its
  // own, with a trailing "/".
  auto arguments = pinned;
  arguments.insert(arguments.end(), {"ls-files", "--others", "--exclude-standard", "-z"});
  const auto listed = co_await git_.raw(arguments, worktree.path);
  if (listed.status != 0) {
    WorktreeGit::logFailure(listed, {"ls-files"});
    throw ConnectorError(WorktreeGit::failureMessage(listed, "读不了 worktree 的状态"));
  }
  std::vector<std::string> out;
  for (auto& path : splitNulSeparatedBytes(listed.standardOutput)) {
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
  const auto merged = merges_.find(worktree.path);
  if (merged == merges_.end()) co_return baseHead;
  const MergeRecord record = merged->second;
  const std::string& mergedHead = record.head;
  // Only while the base branch still holds that merge: reset behind it, the base lacks what it
  // brought over, and merged from the fork point that comes back. An archive from before the
  // commit was recorded cannot say.
  if (!record.into) co_return baseHead;
  try {
    const auto holds = co_await git_.raw({"merge-base", "--is-ancestor", "--end-of-options", *record.into, baseHead},
                                         worktree.repository);
    if (holds.status != 0) co_return baseHead;
    const auto ancestor = co_await git_.raw({"merge-base", "--is-ancestor", "--end-of-options", mergedHead, worktreeHead},
                                            worktree.repository);
    // History rewritten in the worktree since: merge from the fork point as at first.
    if (ancestor.status != 0) co_return baseHead;
    const auto baseTree = co_await git_.output({"rev-parse", "--verify", "-q", "--end-of-options", baseHead + "^{tree}"},
                                               worktree.repository);
    if (!baseTree || !isObjectId(*baseTree)) co_return baseHead;
    if (auto commit = co_await commitOfOurOwn(worktree.repository, *baseTree, {baseHead, mergedHead}, "mobrel: merged before")) {
      co_return *commit;
    }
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
  co_await refuseUndeclaredGitlinks(worktree, baseHead, tree);
  co_await refuseGitlinksTheUserLacks(worktree, baseHead, tree);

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
    co_await refuseOverwrites(worktree, checkout->path, baseHead, commit);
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

namespace mobrel::core {

kit::Awaitable<void> WorktreeManager::refuseUndeclaredGitlinks(const ManagedWorktree& worktree,
                                                               const std::string& baseHead, const std::string& tree) {
  std::vector<std::string> gitlinks;
  for (auto& change : co_await treeChanges(git_, worktree.repository, baseHead, tree)) {
    if (change.newMode == "160000") gitlinks.push_back(std::move(change.path));
  }
  if (gitlinks.empty()) co_return;

  // The submodules the base branch declares, by path. No ".gitmodules" declares none.
  std::set<std::string> declared;
  const auto modules = co_await git_.raw(
      {"config", "-z", "--blob", baseHead + ":.gitmodules", "--get-regexp", "^submodule\\..*\\.path$"},
      worktree.repository);
  if (modules.status == 0) {
    for (const auto& entry : splitNulSeparatedBytes(modules.standardOutput)) {
      const auto lineEnd = entry.find('\n');
      if (lineEnd == std::string::npos) continue;
      auto path = entry.substr(lineEnd + 1);
      while (!path.empty() && path.back() == '/') path.pop_back();
      declared.insert(std::move(path));
    }
  }
  std::vector<std::string> undeclared;
  for (auto& path : gitlinks) {
    if (!declared.count(path)) undeclared.push_back(std::move(path));
  }
  if (undeclared.empty()) co_return;
  // The paths come last: the phone's text is cut after 200 characters.
  throw ConnectorError("worktree 的提交里有被记成子模块的 git 仓库，" + worktree.baseBranch +
                       " 的 .gitmodules 里没有声明，合并过去会指向只在这个 worktree 里才有的提交，所以没有合并；先让 agent 用 git rm --cached 把它从提交里去掉，再合并一次：" +
                       WorktreeManager::namedPaths(undeclared));
}

kit::Awaitable<void> WorktreeManager::refuseOverwrites(const ManagedWorktree& worktree, const std::string& checkout,
                                                       const std::string& baseHead, const std::string& commit) {
  // git's fast-forward overwrites ignored files without a word (it refuses only for tracked
  // changes and for untracked files that are not ignored); an ignored file of the user's is in
  // no commit, so it would be gone for good.
  std::vector<std::string> added;
  std::set<std::string> deleted;
  for (auto& change : co_await treeChanges(git_, worktree.repository, baseHead, commit)) {
    if (change.status == 'A') added.push_back(std::move(change.path));
    if (change.status == 'D') deleted.insert(std::move(change.path));
  }
  if (added.empty()) co_return;

  // What stands where an added file goes: anything at its path, or something other than a
  // folder where it needs one (unless the merge deletes that file itself).
  auto inTheWay = co_await blocking_->run([root = std::filesystem::path(checkout), added = std::move(added),
                                           deleted = std::move(deleted)] {
    std::set<std::string> found;
    for (const auto& path : added) {
      std::error_code error;
      if (std::filesystem::exists(std::filesystem::symlink_status(root / path, error))) {
        found.insert(path);
        continue;
      }
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto folder = path.substr(0, slash);
        if (deleted.count(folder)) continue;
        const auto status = std::filesystem::symlink_status(root / folder, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
          found.insert(folder);
          break;
        }
      }
    }
    return std::vector<std::string>(found.begin(), found.end());
  });
  if (inTheWay.empty()) co_return;

  // git itself refuses to overwrite an untracked file that is not ignored, and a tracked one
  // with changes; only the ignored ones are refused here.
  std::vector<std::string> check{"--literal-pathspecs", "ls-files", "-z", "--others", "--ignored",
                                 "--exclude-standard", "--directory", "--"};
  check.insert(check.end(), inTheWay.begin(), inTheWay.end());
  const auto ignored = co_await git_.raw(check, checkout);
  if (ignored.status != 0) {
    WorktreeGit::logFailure(ignored, {"ls-files"});
    throw ConnectorError(WorktreeGit::failureMessage(ignored, "读不了 " + worktree.baseBranch + " 所在目录里被忽略的文件"));
  }
  const auto paths = splitNulSeparatedBytes(ignored.standardOutput);
  if (paths.empty()) co_return;
  const auto& base = worktree.baseBranch;
  throw ConnectorError("电脑上 " + base + " 所在的目录里有被 git 忽略、不在任何提交里的文件，这次合并会覆盖它们，所以 " + base +
                       " 没有动；先在电脑上把它们挪走，再合并一次：" + WorktreeManager::namedPaths(paths));
}

}  // namespace mobrel::core

namespace mobrel::core {

kit::Awaitable<void> WorktreeManager::refuseMovedBranch(const ManagedWorktree& worktree,
                                                        const std::vector<std::string>& pinned) {
  // Whatever moves the branch from inside the worktree (a commit, a reset, a rebase) goes
  // through its HEAD and is written in HEAD's log there; a move from outside is not. While the
  // index still differs from the commit the branch names, the files stand for the one before.
  const auto in = [&pinned](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), pinned.begin(), pinned.end());
    return arguments;
  };
  // Switched off, the log may lag behind the agent's own commits and tells nothing.
  const auto logging = co_await git_.output(in({"config", "--bool", "core.logAllRefUpdates"}), worktree.path);
  if (logging == "false") co_return;
  const auto now = co_await git_.output(in({"rev-parse", "--verify", "-q", "HEAD"}), worktree.path);
  const auto logged = co_await git_.output(in({"rev-parse", "--verify", "-q", "HEAD@{0}"}), worktree.path);
  // Without a log (core.logAllRefUpdates off) there is nothing to tell by.
  if (!now || !logged || *now == *logged || !isObjectId(*logged)) co_return;
  const auto index = co_await git_.raw(in({"diff", "--cached", "--quiet", "--ignore-submodules=dirty", "HEAD"}),
                                       worktree.path);
  if (index.status == 0) co_return;
  const std::string ref = "refs/heads/" + worktree.branch;
  // The command comes last: the phone's text is cut after 200 characters.
  throw ConnectorError("分支 " + worktree.branch +
                       " 在 worktree 外面被挪到了别的提交上，worktree 里的文件还是挪之前的，这样合并会撤掉别处的改动，所以没有合并；先在电脑上把分支挪回去再合并：git update-ref " +
                       ref + " " + *logged);
}

kit::Awaitable<void> WorktreeManager::clearHidingBits(const ManagedWorktree& worktree,
                                                      const std::vector<std::string>& pinned) {
  // "core.ignoreStat" marks every file git touches assume-unchanged, and "update-index" sets
  // either bit by hand: git then takes the file as unchanged whatever it holds. A file that
  // skip-worktree keeps out of the folder (a sparse checkout) keeps its bit: nothing stands
  // there to hide, and clearing it would read as a deletion.
  auto listing = pinned;
  listing.insert(listing.end(), {"ls-files", "-v", "-z"});
  const auto listed = co_await git_.raw(listing, worktree.path);
  if (listed.status != 0) {
    WorktreeGit::logFailure(listed, {"ls-files"});
    throw ConnectorError(WorktreeGit::failureMessage(listed, "读不了 worktree 的状态"));
  }
  std::vector<std::string> assumed;
  std::vector<std::string> skipped;
  for (auto& entry : splitNulSeparatedBytes(listed.standardOutput)) {
    if (entry.size() < 3 || entry[1] != ' ') continue;
    const char tag = entry[0];
    auto path = entry.substr(2);
    const bool skip = tag == 'S' || tag == 's';
    if (skip) {
      std::error_code error;
      if (std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(worktree.path) / path, error))) {
        skipped.push_back(path);
      }
    }
    if (tag >= 'a' && tag <= 'z') assumed.push_back(std::move(path));
  }
  if (!assumed.empty() || !skipped.empty()) {
    platform::log("worktrees")->info("worktree 里有 {} 个 assume-unchanged、{} 个 skip-worktree 的文件，合并前清掉这些标记",
                                     assumed.size(), skipped.size());
  }
  // In batches, to stay well inside the command line's limit.
  constexpr std::size_t batch = 500;
  for (const auto& [flag, paths] : {std::pair{"--no-assume-unchanged", &assumed}, std::pair{"--no-skip-worktree", &skipped}}) {
    for (std::size_t start = 0; start < paths->size(); start += batch) {
      auto clear = pinned;
      clear.insert(clear.end(), {"update-index", flag, "--"});
      const auto end = std::min(paths->size(), start + batch);
      clear.insert(clear.end(), paths->begin() + static_cast<std::ptrdiff_t>(start),
                   paths->begin() + static_cast<std::ptrdiff_t>(end));
      const auto cleared = co_await git_.raw(clear, worktree.path);
      if (cleared.status != 0) {
        WorktreeGit::logFailure(cleared, {"update-index"});
        throw ConnectorError(WorktreeGit::failureMessage(cleared, "清不掉 worktree 里藏起改动的标记"));
      }
    }
  }
}

kit::Awaitable<void> WorktreeManager::refuseGitlinksTheUserLacks(const ManagedWorktree& worktree,
                                                                 const std::string& baseHead, const std::string& tree) {
  // A submodule commit the agent made in the worktree lives in the worktree's own store of
  // that submodule; the base branch would name a commit the user's checkout cannot find.
  std::vector<std::string> missing;
  for (auto& change : co_await treeChanges(git_, worktree.repository, baseHead, tree)) {
    if (change.newMode != "160000") continue;
    const auto checkout = std::filesystem::path(worktree.repository) / change.path;
    bool has = false;
    std::error_code error;
    if (isObjectId(change.newId) && std::filesystem::exists(std::filesystem::symlink_status(checkout / ".git", error))) {
      const auto found = co_await git_.raw({"--git-dir=" + (checkout / ".git").string(), "cat-file", "-e",
                                            "--end-of-options", change.newId + "^{commit}"},
                                           checkout.string());
      has = found.status == 0;
    }
    if (!has) missing.push_back(std::move(change.path));
  }
  if (missing.empty()) co_return;
  const auto& base = worktree.baseBranch;
  throw ConnectorError("worktree 里子模块的提交在电脑上 " + base +
                       " 那边的这个子模块里找不到，合并过去会指向只有这个 worktree 才有的提交，所以没有合并；先让 agent 把它推到子模块的远端，或在电脑上把它取进这个子模块，再合并一次：" +
                       namedPaths(missing));
}

}  // namespace mobrel::core
