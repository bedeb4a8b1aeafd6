#include "MobrelAgentCore/git/worktree_manager.hpp"

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/trash.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mobrel::core {

namespace fs = std::filesystem;
using kit::ConnectorError;
using kit::ManagedWorktree;

namespace {

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

bool isSafeBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
  if (name.back() == '/' || name.back() == '.') return false;
  if (name.size() >= 5 && name.substr(name.size() - 5) == ".lock") return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find("/.") != std::string_view::npos || name == "@") {
    return false;
  }
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::strchr(" ~^:?*[\\", c)) return false;
  }
  return true;
}

bool isOwnBranch(std::string_view branch) {
  constexpr std::string_view prefix = "mobrel/";
  if (branch.substr(0, prefix.size()) != prefix || branch.size() != prefix.size() + 6) return false;
  const auto name = branch.substr(prefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

std::shared_ptr<spdlog::logger> logger() { return platform::log("worktrees"); }

}  // namespace

bool isPlausibleWorktreeRecord(const ManagedWorktree& w) {
  return kit::PlatformPath::isAbsolute(w.path) && kit::PlatformPath::isAbsolute(w.repository) &&
         isOwnBranch(w.branch) && isSafeBranchName(w.baseBranch) && isObjectId(w.baseCommit);
}

GitRunner WorktreeManager::standardRunner(std::map<std::string, std::string> environment) {
  return makeGitRunner(GitRunnerOptions{.extendSearchPath = true,
                                        .environment = std::move(environment),
                                        .captureStandardError = true,
                                        .timeout = std::chrono::seconds(120),
                                        .timeoutMessage = "git 操作超时"});
}

std::shared_ptr<WorktreeManager> WorktreeManager::create(Options options) {
  return std::shared_ptr<WorktreeManager>(new WorktreeManager(std::move(options)));
}

WorktreeManager::WorktreeManager(Options options)
    : options_(std::move(options)),
      strand_(kit::makeStrand(options_.executor)),
      blocking_(std::make_unique<kit::BlockingPool>(kit::BlockingPool::Options{.threads = 1, .maxInFlight = 1})) {
  git_.run = options_.runner ? *options_.runner : standardRunner(options_.environment);
  load();
}

WorktreeManager::~WorktreeManager() = default;

std::string WorktreeManager::namedPaths(const std::vector<std::string>& paths) {
  constexpr std::size_t named = 5;
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < named; ++i) {
    if (i > 0) out += "、";
    out += kit::decodeUTF8Lossy(paths[i]);
  }
  if (paths.size() > named) out += " 等 " + std::to_string(paths.size()) + " 个";
  return out;
}

std::string WorktreeManager::stagedKeptNote(const std::vector<std::string>& refs) {
  std::string named;
  for (const auto& ref : refs) named += (named.empty() ? "" : "、") + ref;
  return "暂存过、后来又改掉的版本不在任何提交里，留在了仓库的 " + named;
}

std::string WorktreeManager::mergedNote(std::string_view baseBranch, const std::vector<std::string>& paths,
                                        const std::vector<std::string>& stagedRefs) {
  if (paths.empty() && stagedRefs.empty()) return {};
  std::string note = "已经合并到 " + std::string(baseBranch) + "；";
  if (!stagedRefs.empty()) note += stagedKeptNote(stagedRefs);
  if (paths.empty()) return note;
  if (!stagedRefs.empty()) note += "；";
  // The paths come last: the phone's text is cut after 200 characters.
  return note +
         "worktree 里还有不在任何提交里的文件（被 git 忽略的、没提交的，或 agent 自己建的 git 仓库），它们随 worktree 一起移到了废纸篓，要用的话从那里找回：" +
         namedPaths(paths);
}

// ---- the archive ----

void WorktreeManager::load() {
  if (!options_.archiveURL) return;
  std::ifstream in(*options_.archiveURL, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ManagedWorktree> loaded;
  std::map<std::string, MergeRecord> merges;
  try {
    const auto root = protocol::ProtocolJSON::parse(text);
    const protocol::JSONReader reader(root);
    (void)reader.integer("version");
    loaded = reader.records<ManagedWorktree>("worktrees");
    reader.member("worktrees").forEach([&](const protocol::JSONReader& element) {
      try {
        const auto merged = element.optionalString("mergedHead");
        if (!merged || !isObjectId(*merged)) return;
        MergeRecord record{.head = *merged};
        // An archive may still hold "keptIgnored" from when ignored files kept a worktree;
        // nothing is kept for them now, so it is read past.
        if (const auto into = element.optionalString("mergedInto"); into && isObjectId(*into)) record.into = into;
        merges.insert_or_assign(element.string("path"), std::move(record));
      } catch (...) {
      }
    });
  } catch (...) {
    return;
  }
  bool dropped = false;
  for (auto& worktree : loaded) {
    // A record that git could misread (an option for a path, a revision expression for a
    // commit) is dropped like one whose folder is gone.
    if (!isPlausibleWorktreeRecord(worktree) || !exists(worktree.path)) {
      dropped = true;
      continue;
    }
    if (const auto merged = merges.find(worktree.path); merged != merges.end()) {
      merges_.insert_or_assign(worktree.path, merged->second);
    }
    auto key = worktree.path;
    records_.insert_or_assign(std::move(key), std::move(worktree));
  }
  if (dropped) saveArchive();
}

void WorktreeManager::saveArchive() {
  if (!options_.archiveURL) return;
  try {
    platform::createMissingPrivateFolders(options_.archiveURL->parent_path());
    std::vector<ManagedWorktree> sorted;
    for (const auto& [path, worktree] : records_) sorted.push_back(worktree);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    boost::json::array list;
    for (const auto& worktree : sorted) {
      auto element = worktree.toJSON();
      // What an earlier merge already brought over; readers that do not know the keys skip them.
      if (const auto merged = merges_.find(worktree.path); merged != merges_.end()) {
        auto& object = element.as_object();
        object["mergedHead"] = merged->second.head;
        if (merged->second.into) object["mergedInto"] = *merged->second.into;
      }
      list.push_back(std::move(element));
    }
    boost::json::object archive;
    archive["version"] = 1;
    archive["worktrees"] = std::move(list);
    platform::writeFileAtomically(*options_.archiveURL, protocol::ProtocolJSON::encode(boost::json::value(std::move(archive))), 0600);
  } catch (const std::exception& error) {
    logger()->error("写 mobrel-worktrees.json 失败：{}", error.what());
  }
}

std::string WorktreeManager::drawName() {
  std::uint32_t value = 0;
  if (options_.randomName) {
    value = options_.randomName();
  } else {
    std::array<std::uint8_t, 8> bytes{};
    protocol::secureRandomBytes(bytes);
    std::uint64_t wide = 0;
    std::memcpy(&wide, bytes.data(), sizeof wide);
    value = static_cast<std::uint32_t>(wide);
  }
  char name[16];
  std::snprintf(name, sizeof name, "%06x", (value >> 8) & 0xffffffu);
  return name;
}

// ---- the contract ----

kit::Awaitable<std::optional<kit::WorktreeCreation>> WorktreeManager::createWorktree(std::string projectPath) {
  return kit::onStrand(strand_, [self = shared_from_this(), projectPath = std::move(projectPath)]() mutable {
    return self->create(std::move(projectPath));
  });
}

kit::Awaitable<std::string> WorktreeManager::removeWorktree(ManagedWorktree worktree) {
  return kit::onStrand(strand_, [self = shared_from_this(), worktree = std::move(worktree)]() mutable {
    return self->remove(std::move(worktree));
  });
}

kit::Awaitable<std::optional<ManagedWorktree>> WorktreeManager::managedWorktree(std::string folder) {
  return kit::onStrand(strand_,
                       [self = shared_from_this(), folder = std::move(folder)]() -> kit::Awaitable<std::optional<ManagedWorktree>> {
                         co_return self->record(folder);
                       });
}

kit::Awaitable<kit::WorktreeMergeOutcome> WorktreeManager::mergeWorktree(ManagedWorktree worktree, std::string title) {
  return kit::onStrand(strand_, [self = shared_from_this(), worktree = std::move(worktree), title = std::move(title)]() mutable {
    return self->mergeBack(std::move(worktree), std::move(title));
  });
}

kit::Awaitable<std::vector<ManagedWorktree>> WorktreeManager::records() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> kit::Awaitable<std::vector<ManagedWorktree>> {
    std::vector<ManagedWorktree> out;
    for (const auto& [path, worktree] : self->records_) out.push_back(worktree);
    co_return out;
  });
}

// ---- creation ----

kit::Awaitable<std::optional<kit::WorktreeCreation>> WorktreeManager::create(std::string projectPath) {
  const auto directory = kit::PlatformPath::canonicalPath(projectPath);
  if (!directory) co_return std::nullopt;
  const auto top = co_await git_.output({"rev-parse", "--show-toplevel"}, *directory);
  if (!top) co_return std::nullopt;
  const auto root = kit::PlatformPath::canonicalPath(*top);
  if (!root) co_return std::nullopt;
  if (*directory != *root && !kit::PlatformPath::isInside(*directory, *root)) co_return std::nullopt;

  const auto common = co_await git_.output({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *directory);
  if (!common) co_return std::nullopt;
  const auto commonGitDirectory = kit::PlatformPath::canonicalPath(*common);
  if (!commonGitDirectory || lastComponent(*commonGitDirectory) != ".git") co_return std::nullopt;
  const std::string repository = fs::path(*commonGitDirectory).parent_path().string();

  const auto head = co_await git_.output({"symbolic-ref", "-q", "HEAD"}, *directory);
  constexpr std::string_view heads = "refs/heads/";
  if (!head || head->rfind(heads, 0) != 0) co_return std::nullopt;
  const auto baseCommit = co_await git_.output({"rev-parse", "--verify", "-q", "HEAD^{commit}"}, *directory);
  if (!baseCommit || !isObjectId(*baseCommit)) co_return std::nullopt;
  const std::string baseBranch = head->substr(heads.size());

  std::optional<std::string> name;
  std::string worktreePath;
  for (int attempt = 0; attempt < nameAttempts; ++attempt) {
    const auto drawn = drawName();
    worktreePath = kit::PlatformPath::join(repository, ".claude/worktrees/" + drawn);
    const auto taken = co_await git_.output({"rev-parse", "--verify", "-q", "refs/heads/mobrel/" + drawn}, repository);
    if (!taken && !exists(worktreePath)) {
      name = drawn;
      break;
    }
  }
  if (!name) throw ConnectorError("没能给 worktree 取到不重名的名字，请再试一次");
  const std::string branch = "mobrel/" + *name;

  co_await ensureExcluded(repository, *commonGitDirectory, ".claude/worktrees/" + *name);
  // Made private whatever the umask: another user who could write here could plant a worktree.
  try {
    platform::createMissingPrivateFolders(repository + "/.claude/worktrees");
  } catch (const platform::FileError& error) {
    throw ConnectorError("建不了 .claude/worktrees 目录：" + std::string(error.what()), true);
  }

  std::exception_ptr addFailure;
  try {
    co_await git_.checkedOutput({"worktree", "add", "-q", "-b", branch, "--end-of-options", worktreePath, *baseCommit},
                                repository, "建 worktree 失败");
  } catch (...) {
    addFailure = std::current_exception();
  }
  if (addFailure) {
    co_await undoCreation(repository, worktreePath, branch, *baseCommit);
    std::rethrow_exception(addFailure);
  }

  const std::string canonicalWorktree = kit::PlatformPath::canonicalPath(worktreePath).value_or(worktreePath);
  const std::string workingDirectory = canonicalWorktree + directory->substr(root->size());
  ManagedWorktree worktree{.path = canonicalWorktree,
                           .repository = repository,
                           .branch = branch,
                           .baseBranch = baseBranch,
                           .baseCommit = *baseCommit};
  std::error_code error;
  if (!fs::is_directory(workingDirectory, error)) {
    logger()->info("新 worktree 里没有项目所在的子目录（没被 git 跟踪），不用 worktree");
    co_await undoCreation(repository, canonicalWorktree, branch, *baseCommit);
    co_return std::nullopt;
  }
  records_.insert_or_assign(canonicalWorktree, worktree);
  saveArchive();
  co_return kit::WorktreeCreation{.workingDirectory = workingDirectory, .worktree = worktree};
}

kit::Awaitable<void> WorktreeManager::ensureExcluded(const std::string& root, const std::string& commonGitDirectory,
                                                     const std::string& relative) {
  const auto ignored = co_await git_.raw({"check-ignore", "-q", "--", relative}, root);
  if (ignored.status == 0) co_return;
  const fs::path exclude = fs::path(commonGitDirectory) / "info" / "exclude";
  std::string text;
  if (std::ifstream in(exclude, std::ios::binary); in) {
    text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  constexpr std::string_view line = "/.claude/worktrees/";
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == line) co_return;
    start = end + 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string(line) + "\n";
  try {
    platform::createMissingPrivateFolders(exclude.parent_path());
    platform::writeFileAtomically(exclude, text, 0644);
  } catch (const std::exception& error) {
    throw ConnectorError("写不了仓库的 .git/info/exclude：" + std::string(error.what()), true);
  }
}

// ---- lookup and removal ----

std::optional<ManagedWorktree> WorktreeManager::record(const std::string& path) const {
  const auto canonical = kit::PlatformPath::canonicalPath(path).value_or(path);
  for (const auto& [key, worktree] : records_) {
    if ((canonical == worktree.path || kit::PlatformPath::isInside(canonical, worktree.path)) && exists(worktree.path)) {
      return withMergeRecord(worktree);
    }
  }
  return std::nullopt;
}

ManagedWorktree WorktreeManager::withMergeRecord(ManagedWorktree worktree) const {
  if (const auto merged = merges_.find(worktree.path); merged != merges_.end()) {
    worktree.mergedHead = merged->second.head;
    worktree.mergedInto = merged->second.into;
  }
  return worktree;
}

kit::Awaitable<std::string> WorktreeManager::remove(ManagedWorktree worktree) {
  if (!busy_.insert(worktree.path).second) co_return std::string();
  std::string note;
  try {
    const auto gitDirectory = owningGitDirectory(worktree);
    // Without a safe reading (a filter that cannot be switched off), the listing for the log
    // and the look at the index are left out; the worktree goes to the trash all the same.
    std::vector<std::string> pinned;
    if (gitDirectory && exists(worktree.path)) {
      try {
        pinned = co_await pinnedArguments(worktree, *gitDirectory);
      } catch (...) {
      }
    }
    // The branch goes only while it names the commit the worktree started from: the agent's
    // commits stay on it.
    const auto retired = co_await retire(worktree, gitDirectory, pinned, worktree.baseCommit);
    if (!retired.keptReason && retired.stagedRef) note = "worktree 移到了废纸篓；" + stagedKeptNote({*retired.stagedRef});
  } catch (...) {
  }
  busy_.erase(worktree.path);
  co_return note;
}

kit::Awaitable<void> WorktreeManager::undoCreation(const std::string& repository, const std::string& path,
                                                   const std::string& branch, const std::string& baseCommit) {
  const auto ignore = [&](std::vector<std::string> arguments) -> kit::Awaitable<void> {
    try {
      const auto result = co_await git_.raw(arguments, repository);
      if (result.status != 0) WorktreeGit::logFailure(result, arguments);
    } catch (...) {
    }
  };
  co_await ignore({"worktree", "remove", "--force", "--end-of-options", path});
  // What git left of this one worktree and nothing else: "worktree prune" would also take the
  // git folder of every worktree whose folder is missing now (a drive not mounted).
  if (!exists(path)) {
    if (const auto left = owningGitDirectory(repository, path)) {
      std::error_code ignored;
      fs::remove_all(*left, ignored);
    }
  }
  co_await ignore({"update-ref", "-d", "--end-of-options", "refs/heads/" + branch, baseCommit});
}

std::optional<std::string> WorktreeManager::owningGitDirectory(const std::string& repository, const std::string& path) {
  // git writes the folder's ".git" path into "<common>/worktrees/<n>/gitdir"; the folder's own
  // ".git" file is the agent's to rewrite and is never read.
  const fs::path worktrees = fs::path(repository) / ".git" / "worktrees";
  std::error_code error;
  for (fs::directory_iterator it(worktrees, error), end; !error && it != end; it.increment(error)) {
    const auto link = it->path() / "gitdir";
    std::ifstream in(link, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    if (WorktreeGit::trimmed(text) == path + "/.git" && fs::is_regular_file(it->path() / "commondir", ignored) &&
        fs::is_regular_file(it->path() / "HEAD", ignored)) {
      return it->path().string();
    }
  }
  return std::nullopt;
}

kit::Awaitable<std::vector<std::string>> WorktreeManager::pinnedArguments(const ManagedWorktree& worktree,
                                                                          const std::string& gitDirectory) {
  // A submodule's own status is left alone: git would run itself in it, under a configuration
  // nobody pinned.
  std::vector<std::string> pinned{"--git-dir=" + gitDirectory, "--work-tree=" + worktree.path, "-c",
                                  "diff.ignoreSubmodules=dirty"};
  // A filter is a program the configuration names; run on the agent's files it could run
  // anything, and a clean filter may drop bytes: every one is switched off, so the commit
  // holds the files as they are.
  auto listing = pinned;
  listing.insert(listing.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  const auto config = co_await git_.raw(listing, worktree.path);
  if (config.status > 1) {
    WorktreeGit::logFailure(config, {"config"});
    throw ConnectorError(WorktreeGit::failureMessage(config, "读不了 worktree 的 git 配置"));
  }
  const auto overrides =
      WorkingChangesReader::filterOverrides(config.status == 0 ? std::string_view(config.standardOutput) : std::string_view());
  if (!overrides) throw ConnectorError("这个仓库配置了没法安全关掉的 git 过滤器（filter），没有合并");
  pinned.insert(pinned.end(), overrides->begin(), overrides->end());
  co_return pinned;
}

kit::Awaitable<std::vector<std::string>> WorktreeManager::uncommittedPaths(const ManagedWorktree& worktree,
                                                                           const std::vector<std::string>& pinned) {
  std::set<std::string> found;
  if (!pinned.empty()) {
    try {
      auto arguments = pinned;
      arguments.insert(arguments.end(), {"status", "--porcelain", "-z", "--untracked-files=normal", "--ignored",
                                         "--ignore-submodules=dirty"});
      const auto listed = co_await git_.raw(arguments, worktree.path);
      if (listed.status == 0) {
        const auto entries = splitNulSeparatedBytes(listed.standardOutput);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const auto& entry = entries[i];
          if (entry.size() < 4) continue;
          found.insert(entry.substr(3));
          if (entry[0] == 'R' || entry[0] == 'C') ++i;  // the old name follows
        }
      } else {
        WorktreeGit::logFailure(listed, {"status"});
      }
    } catch (...) {
    }
  }
  for (auto& path : co_await nestedRepositories(worktree)) {
    if (path != "?") found.insert(path + "/");
  }
  co_return std::vector<std::string>(found.begin(), found.end());
}

namespace {

// Why a worktree stays when the trash cannot take a part of it.
std::string keptReasonFor(const platform::TrashError& error) {
  logger()->error("worktree 移不到废纸篓：{}（{}）", error.what(), std::strerror(error.error()));
  return std::string(error.kind() == platform::TrashError::Kind::otherFileSystem
                         ? WorktreeManager::keptWithoutTrashReason
                         : WorktreeManager::keptTrashFailedReason);
}

struct TrashPart {
  std::string path;
  std::string name;  // in the trash; empty: the item's own
};

// Whether every part can go to the trash now: nullopt when it can, else why the worktree stays.
std::optional<std::string> whyNotMovable(const fs::path& home, const std::vector<TrashPart>& parts) {
  try {
    for (const auto& part : parts) platform::checkMovableToTrash(home, part.path);
  } catch (const platform::TrashError& error) {
    return keptReasonFor(error);
  }
  return std::nullopt;
}

// Every part goes to the trash, in order, or none does: a move that fails puts back the parts
// moved before it. nullopt when all went, else why they stayed.
std::optional<std::string> moveAllToTrash(const fs::path& home, const std::vector<TrashPart>& parts) {
  std::vector<std::pair<std::string, std::string>> moved;  // the trash's name, where it was
  std::optional<std::string> kept;
  try {
    for (const auto& part : parts) moved.emplace_back(platform::moveToTrash(home, part.path, part.name), part.path);
    return std::nullopt;
  } catch (const platform::TrashError& error) {
    kept = keptReasonFor(error);
  } catch (const std::exception& error) {
    logger()->error("worktree 移不到废纸篓：{}", error.what());
    kept = std::string(WorktreeManager::keptTrashFailedReason);
  }
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (const int error = platform::restoreFromTrash(home, it->first, it->second); error != 0) {
      logger()->error("从废纸篓放不回 {}（{}），它在废纸篓里的 {}", platform::privateText(it->second),
                      std::strerror(error), it->first);
    }
  }
  return kept;
}

}  // namespace

kit::Awaitable<WorktreeManager::Retirement> WorktreeManager::retire(const ManagedWorktree& worktree,
                                                                    const std::optional<std::string>& gitDirectory,
                                                                    const std::vector<std::string>& pinned,
                                                                    const std::string& branchAt) {
  Retirement retirement;
  const bool folderThere = exists(worktree.path);
  if (folderThere) retirement.uncommitted = co_await uncommittedPaths(worktree, pinned);
  if (!retirement.uncommitted.empty()) {
    logger()->info("worktree {} 里有 {} 项不在提交里，随它移到废纸篓", platform::privateText(worktree.path),
                   retirement.uncommitted.size());
  }
  std::error_code ignored;
  // A lock is the user's word that this worktree stays.
  if (gitDirectory && fs::exists(fs::path(*gitDirectory) / "locked", ignored)) {
    logger()->error("worktree {} 被锁定，没删掉，分支与记录先留着", platform::privateText(worktree.path));
    retirement.keptReason = std::string(keptByGitReason);
    co_return retirement;
  }
  // The git folder goes first: a stop between the two moves leaves the folder with all the
  // files, and the git folder in the trash, not a git folder that git itself would prune.
  // Beside the folder in the trash it is "<name>.git".
  std::vector<TrashPart> parts;
  if (gitDirectory) parts.push_back({*gitDirectory, lastComponent(worktree.path) + ".git"});
  if (folderThere) parts.push_back({worktree.path, {}});
  const auto home = options_.trashHome ? *options_.trashHome : platform::dataHomePath();
  if (!parts.empty()) {
    // Every part is checked before anything moves, or is kept under a ref.
    retirement.keptReason = co_await blocking_->run([home, parts] { return whyNotMovable(home, parts); });
    if (retirement.keptReason) {
      logger()->error("worktree {} 没删掉，分支与记录先留着", platform::privateText(worktree.path));
      co_return retirement;
    }
    if (gitDirectory && !pinned.empty()) retirement.stagedRef = co_await keepStaged(worktree, pinned);
    retirement.keptReason = co_await blocking_->run([home, parts] { return moveAllToTrash(home, parts); });
    if (retirement.keptReason) {
      logger()->error("worktree {} 没删掉，分支与记录先留着（移了一半的已放回）", platform::privateText(worktree.path));
      // The index is still there, and holds what the ref held.
      if (retirement.stagedRef) {
        try {
          co_await git_.raw({"update-ref", "-d", "--end-of-options", *retirement.stagedRef}, worktree.repository);
        } catch (...) {
        }
        retirement.stagedRef.reset();
      }
      co_return retirement;
    }
  }
  co_await forget(worktree, branchAt);
  co_return retirement;
}

kit::Awaitable<void> WorktreeManager::forget(const ManagedWorktree& worktree, const std::string& branchAt) {
  // git took its git folder out of the list with the move: "worktree prune" is never run, as
  // it would also take the git folder of every other worktree whose folder is missing now.
  // The branch goes only while it still names `branchAt`: anything the agent committed since
  // stays on it.
  const std::vector<std::string> deletion{"update-ref", "-d", "--end-of-options", "refs/heads/" + worktree.branch, branchAt};
  try {
    const auto result = co_await git_.raw(deletion, worktree.repository);
    if (result.status != 0) WorktreeGit::logFailure(result, {"update-ref"});
  } catch (...) {
  }
  records_.erase(worktree.path);
  merges_.erase(worktree.path);
  saveArchive();
}

kit::Awaitable<std::optional<std::string>> WorktreeManager::keepStaged(const ManagedWorktree& worktree,
                                                                       const std::vector<std::string>& pinned) {
  const auto in = [&pinned](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), pinned.begin(), pinned.end());
    return arguments;
  };
  try {
    // What the index has that HEAD lacks, and which of it the folder differs from.
    const auto staged = co_await git_.raw(
        in({"diff", "--cached", "--name-only", "-z", "--no-renames", "--ignore-submodules=dirty", "HEAD"}), worktree.path);
    if (staged.status != 0) {
      WorktreeGit::logFailure(staged, {"diff"});
      co_return std::nullopt;
    }
    const auto stagedPaths = splitNulSeparatedBytes(staged.standardOutput);
    if (stagedPaths.empty()) co_return std::nullopt;
    const auto changed = co_await git_.raw(in({"diff", "--name-only", "-z", "--no-renames", "--ignore-submodules=dirty"}),
                                           worktree.path);
    if (changed.status != 0) {
      WorktreeGit::logFailure(changed, {"diff"});
      co_return std::nullopt;
    }
    const auto changedPaths = splitNulSeparatedBytes(changed.standardOutput);
    const std::set<std::string> differs(changedPaths.begin(), changedPaths.end());
    if (std::none_of(stagedPaths.begin(), stagedPaths.end(), [&](const auto& path) { return differs.count(path); })) {
      co_return std::nullopt;
    }
    const auto tree = co_await git_.raw(in({"write-tree"}), worktree.path);
    const auto treeId = WorktreeGit::trimmed(tree.standardOutput);
    if (tree.status != 0 || !isObjectId(treeId)) {
      WorktreeGit::logFailure(tree, {"write-tree"});
      co_return std::nullopt;
    }
    const auto head = co_await git_.output(in({"rev-parse", "--verify", "-q", "HEAD^{commit}"}), worktree.path);
    if (!head || !isObjectId(*head)) co_return std::nullopt;
    const auto commit = co_await commitOfOurOwn(worktree.repository, treeId, {*head},
                                                "mobrel: staged in " + worktree.branch + ", in no commit");
    if (!commit) co_return std::nullopt;
    const std::string name = isOwnBranch(worktree.branch) ? worktree.branch.substr(std::string_view("mobrel/").size())
                                                          : lastComponent(worktree.path);
    constexpr int refAttempts = 20;
    for (int n = 1; n <= refAttempts; ++n) {
      const std::string ref = "refs/mobrel/staged/" + name + (n == 1 ? "" : "-" + std::to_string(n));
      // An empty old value: made only where no such ref is yet.
      const auto made = co_await git_.raw({"update-ref", "--end-of-options", ref, *commit, ""}, worktree.repository);
      if (made.status == 0) {
        logger()->info("worktree {} 暂存区里不在提交里的内容留在了 {}", platform::privateText(worktree.path), ref);
        co_return ref;
      }
      if (WorktreeGit::isIndexLocked(made)) break;
    }
    logger()->error("worktree {} 暂存区里不在提交里的内容没能留下来", platform::privateText(worktree.path));
  } catch (...) {
  }
  co_return std::nullopt;
}

kit::Awaitable<std::optional<std::string>> WorktreeManager::commitOfOurOwn(const std::string& repository,
                                                                           const std::string& tree,
                                                                           const std::vector<std::string>& parents,
                                                                           const std::string& message) {
  // commit-tree takes no "--end-of-options" in every git this runs with: the tree and the
  // parents are object ids checked by the caller.
  std::vector<std::string> arguments{"-c", "user.name=Mobrel", "-c", "user.email=mobrel@localhost", "commit-tree",
                                     "--no-gpg-sign", tree};
  for (const auto& parent : parents) arguments.insert(arguments.end(), {"-p", parent});
  arguments.insert(arguments.end(), {"-m", message});
  const auto made = co_await git_.raw(arguments, repository);
  const auto commit = WorktreeGit::trimmed(made.standardOutput);
  if (made.status == 0 && isObjectId(commit)) co_return commit;
  WorktreeGit::logFailure(made, {"commit-tree"});
  co_return std::nullopt;
}

kit::Awaitable<std::vector<std::string>> WorktreeManager::nestedRepositories(const ManagedWorktree& worktree) {
  // git itself walks into a repository made inside a folder it already tracks as into any
  // folder, so only the file system can tell. Its ".git" may be a folder, a file (a linked
  // worktree, a submodule's) or a link; the worktree's own is the ".git" file at its top.
  co_return co_await blocking_->run([root = fs::path(worktree.path)] {
    std::vector<std::string> found;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      if (it->path().filename() != ".git") continue;
      if (it->path().parent_path() != root) found.push_back(it->path().parent_path().lexically_relative(root).string());
      it.disable_recursion_pending();
    }
    // A walk that broke off cannot say that nothing is there.
    if (error) found.emplace_back("?");
    return found;
  });
}

}  // namespace mobrel::core
