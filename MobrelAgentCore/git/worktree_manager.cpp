#include "MobrelAgentCore/git/worktree_manager.hpp"

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelProtocol/Sealing/digest.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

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

// What the phone was told about the ignored files, in a form fit for the archive: the same
// listing gives the same text.
std::string WorktreeManager::ignoredFingerprint(const std::vector<std::string>& ignored) {
  std::string joined;
  for (const auto& path : ignored) joined.append(path).push_back('\0');
  const auto digest = protocol::sha256(protocol::asBytes(joined));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

std::string WorktreeManager::keptForIgnoredFilesReason(const std::vector<std::string>& ignored) {
  std::string named;
  for (std::size_t i = 0; i < ignored.size() && i < ignoredPathsNamed; ++i) {
    if (i > 0) named += "、";
    named += kit::decodeUTF8Lossy(ignored[i]);
  }
  if (ignored.size() > ignoredPathsNamed) named += " 等";
  // The paths come last: the phone's text is cut after 200 characters, and what to do must
  // stay in it.
  return "worktree 里有 " + std::to_string(ignored.size()) +
         " 个被 git 忽略的文件或目录，它们不在任何提交里，没有合并过来，所以 worktree 先留着；不要它们的话，再合并一次这个任务，就会连同它们一起删除 worktree：" +
         named;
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
        if (const auto into = element.optionalString("mergedInto"); into && isObjectId(*into)) record.into = into;
        if (const auto ignored = element.optionalString("keptIgnored"); ignored && !ignored->empty()) {
          record.ignored = ignored;
        }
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
    fs::create_directories(options_.archiveURL->parent_path());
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
        if (merged->second.ignored) object["keptIgnored"] = *merged->second.ignored;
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

kit::Awaitable<void> WorktreeManager::removeWorktree(ManagedWorktree worktree) {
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
  {
    std::error_code error;
    fs::create_directories(repository + "/.claude/worktrees", error);
    if (error) throw ConnectorError("建不了 .claude/worktrees 目录：" + error.message(), true);
  }

  std::exception_ptr addFailure;
  try {
    co_await git_.checkedOutput({"worktree", "add", "-q", "-b", branch, "--end-of-options", worktreePath, *baseCommit},
                                repository, "建 worktree 失败");
  } catch (...) {
    addFailure = std::current_exception();
  }
  if (addFailure) {
    const auto ignore = [&](std::vector<std::string> arguments) -> kit::Awaitable<void> {
      try {
        co_await git_.raw(std::move(arguments), repository);
      } catch (...) {
      }
    };
    co_await ignore({"worktree", "remove", "--force", "--end-of-options", worktreePath});
    co_await ignore({"worktree", "prune"});
    co_await ignore({"update-ref", "-d", "--end-of-options", "refs/heads/" + branch, *baseCommit});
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
    co_await removeWorktreeChecked(worktree, true);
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
    fs::create_directories(exclude.parent_path());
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

kit::Awaitable<void> WorktreeManager::remove(ManagedWorktree worktree) {
  if (!busy_.insert(worktree.path).second) co_return;
  try {
    co_await removeWorktreeChecked(worktree, true);
  } catch (...) {
  }
  busy_.erase(worktree.path);
}

kit::Awaitable<bool> WorktreeManager::removeCheckout(const ManagedWorktree& worktree, bool force, std::string* refusal) {
  std::vector<std::string> arguments{"worktree", "remove"};
  if (force) arguments.push_back("--force");
  arguments.push_back("--end-of-options");
  arguments.push_back(worktree.path);
  try {
    const auto result = co_await git_.raw(arguments, worktree.repository);
    if (result.status != 0) {
      WorktreeGit::logFailure(result, arguments);
      if (refusal) *refusal = result.standardError;
    }
  } catch (...) {
  }
  co_return !exists(worktree.path);
}

kit::Awaitable<bool> WorktreeManager::removeWorktreeChecked(const ManagedWorktree& worktree, bool force,
                                                            std::optional<std::string> mergedHead) {
  const auto kept = co_await removeOrKeep(worktree, force, std::move(mergedHead));
  co_return !kept;
}

kit::Awaitable<std::optional<std::string>> WorktreeManager::removeOrKeep(const ManagedWorktree& worktree, bool force,
                                                                         std::optional<std::string> mergedHead,
                                                                         std::optional<std::string> approvedIgnored) {
  std::string refusal;
  bool gone = co_await removeCheckout(worktree, force, &refusal);
  std::string keptReason;  // empty: changes in the worktree
  if (!gone && !force) {
    // git refuses a plain removal for changes, and also for what it cannot delete safely (an
    // embedded repository or submodule holding commits found nowhere else, a lock). Only the
    // first may be overruled, and only once nothing is left that the force would take but
    // the ignored files the phone was told about.
    if (refusal.find("modified or untracked files") != std::string::npos) {
      try {
        const auto status = co_await git_.raw({"status", "--porcelain", "--untracked-files=all"}, worktree.path);
        if (status.status == 0 && WorktreeGit::trimmed(status.standardOutput).empty()) {
          const auto ignored = co_await ignoredFiles(worktree);
          if (ignored && (ignored->empty() || (approvedIgnored && ignoredFingerprint(*ignored) == *approvedIgnored))) {
            gone = co_await removeCheckout(worktree, true);
          }
        }
      } catch (...) {
      }
    } else {
      keptReason = std::string(keptByGitReason);
    }
  }
  if (!gone) {
    logger()->error("worktree {} 没删掉，分支与记录先留着", platform::privateText(worktree.path));
    co_return keptReason;
  }
  try {
    co_await git_.raw({"worktree", "prune"}, worktree.repository);
  } catch (...) {
  }
  std::vector<std::string> deletion{"update-ref", "-d", "--end-of-options", "refs/heads/" + worktree.branch};
  // After a merge the branch goes only while it still names the merged commit: anything the
  // agent committed since stays on it.
  if (mergedHead) deletion.push_back(*mergedHead);
  try {
    const auto result = co_await git_.raw(deletion, worktree.repository);
    if (result.status != 0) WorktreeGit::logFailure(result, {"update-ref"});
  } catch (...) {
  }
  records_.erase(worktree.path);
  merges_.erase(worktree.path);
  saveArchive();
  co_return std::nullopt;
}

kit::Awaitable<std::optional<std::vector<std::string>>> WorktreeManager::ignoredFiles(const ManagedWorktree& worktree) {
  // Folders count once: a build folder may hold a great many files.
  // An answer git could not give is no answer: nothing is removed on a guess.
  try {
    const auto listed = co_await git_.raw(
        {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"}, worktree.path);
    if (listed.status != 0) co_return std::nullopt;
    co_return splitNulSeparatedBytes(listed.standardOutput);
  } catch (...) {
  }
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
