/*
 * Computes git change marks for the children of one folder by running git twice in parallel,
 * checking the answers, then running three more commands in parallel. marks() takes a slot in the
 * shared limiter, awaits compute() and gives the slot back. compute() finds the repository,
 * refuses unsuitable ones, and has filterArguments() build the filter overrides before a command
 * compares file contents. Its last step hands the collected path and mark pairs to childMarks(),
 * which folds them down to direct child names.
 */
#include "MobrelAgentCore/workspace/workspace_git_marks.hpp"

#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <set>

namespace mobrel::core {

namespace {

using Args = std::vector<std::string>;

// These are options of git itself, so they must stand before the subcommand; a "-c" value outranks
// the same key in the repository's own config.
const Args& base() {
  static const Args args{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "-c", "diff.external=",
                         "-c", "color.ui=false",       "-c", "core.pager=cat",       "-c", "protocol.allow=never",
                         "-c", "core.hooksPath=/dev/null"};
  return args;
}

Args concat(std::initializer_list<const Args*> parts) {
  Args out;
  for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// "/a//" becomes "/a", while "/" stays as it is, so the result of a non-empty path is never empty.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// When realpath fails, the path comes back unchanged and later comparisons work on its text. The C
// buffer is allocated by realpath and must be freed here.
std::string resolved(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  return path;
}

// The slash test keeps siblings apart: "/a/bc" is not below "/a/b", because index 4 holds "c".
// Both paths need their trailing slashes removed first.
bool strictlyBelow(const std::string& path, const std::string& top) {
  if (top == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// NUL-separated pieces, empty ones kept (the pairs of --name-status depend on their places).
std::vector<std::string> splitKeepingEmpty(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The "<=" yields one last piece after a final NUL: "M", NUL, "f", NUL gives "M", "f" and "".
  // Empty input gives a single empty piece.
  while (start <= bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    out.push_back(kit::decodeUTF8Lossy(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

WorkspaceGitMarks::WorkspaceGitMarks(GitRunner run, std::string home, std::shared_ptr<Limiter> limiter)
    : run_(std::move(run)), home_(std::move(home)), limiter_(std::move(limiter)) {}

GitRunner WorkspaceGitMarks::makeRunner() {
  static const GitRunner runner = makeGitRunner({.extendSearchPath = false,
                                                 .environment = {{"GIT_NO_LAZY_FETCH", "1"}},
                                                 .captureStandardError = false,
                                                 .timeout = std::chrono::seconds(2),
                                                 .timeoutMessage = "读取 git 状态超时"});
  return runner;
}

std::shared_ptr<WorkspaceGitMarks::Limiter> WorkspaceGitMarks::sharedLimiter() {
  static const auto limiter = std::make_shared<Limiter>();
  return limiter;
}

kit::Awaitable<std::optional<WorkspaceGitMarks::Result>> WorkspaceGitMarks::marks(std::string path) const {
  {
    // The lock covers only the counter and is released before the co_await, so a slow git never
    // holds the mutex.
    std::lock_guard lock(limiter_->mutex);
    if (limiter_->running >= limiter_->maximum) co_return std::nullopt;
    ++limiter_->running;
  }
  std::optional<Result> result;
  try {
    // An exception is swallowed here so that control still reaches the decrement below; otherwise
    // the slot would stay taken and the limit would shrink.
    result = co_await compute(std::move(path));
  } catch (...) {
    result.reset();
  }
  {
    std::lock_guard lock(limiter_->mutex);
    --limiter_->running;
  }
  co_return result;
}

std::optional<std::vector<std::string>> WorkspaceGitMarks::filterArguments(std::string_view configOutput) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < configOutput.size()) {
    auto end = configOutput.find('\0', start);
    if (end == std::string_view::npos) end = configOutput.size();
    const auto record = configOutput.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    // A record is the key, a newline and the value. "filter.tidy.clean" leaves "tidy.clean", and
    // cutting at the last dot gives "tidy"; a driver called "a.b" therefore keeps its inner dot.
    const auto key = record.substr(0, record.find('\n'));
    constexpr std::string_view prefix = "filter.";
    if (key.substr(0, prefix.size()) != prefix) continue;
    const auto rest = key.substr(prefix.size());
    const auto lastDot = rest.rfind('.');
    if (lastDot == std::string_view::npos) continue;
    const auto name = rest.substr(0, lastDot);
    if (name.empty()) return std::nullopt;
    for (unsigned char c : name) {
      // One unusable name refuses the whole set, since skipping it would leave that driver
      // switched on. Spaces, control characters and non-ASCII bytes are refused along with "=",
      // which ends the key in a "-c key=value" option.
      if (c < 33 || c > 126 || c == '=') return std::nullopt;
    }
    if (seen.insert(std::string(name)).second) names.emplace_back(name);
    // Counts distinct drivers: the clean and smudge keys of one driver add a single name, and the
    // 33rd name refuses.
    if (names.size() > 32) return std::nullopt;
  }
  Args out;
  for (const auto& name : names) {
    const auto args = filterOverrideArguments(name);
    out.insert(out.end(), args.begin(), args.end());
  }
  return out;
}

// With prefix "src/", "src/a.c" marks "a.c" directly, "src/new/" marks "new" directly, and
// "src/lib/x.c" makes "lib" a folder with changes, shown as "M". The prefix must be empty or end
// in a slash.
std::map<std::string, std::string> WorkspaceGitMarks::childMarks(
    const std::vector<std::pair<std::string, std::string>>& marks, std::string_view prefix) {
  std::map<std::string, std::string> direct;
  std::set<std::string> withChanges, withConflict;
  for (const auto& [path, mark] : marks) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = path.substr(prefix.size());
    // The entry is the listed folder itself, for example when all of it is untracked, so there is
    // no child to mark.
    if (rest.empty()) continue;
    const auto slash = rest.find('/');
    std::string child;
    if (slash == std::string::npos) {
      child = rest;
      // A later entry replaces an earlier one: a file dropped from the index but still on disk
      // arrives as "D", then as "?", and ends as "?".
      direct[child] = mark;
    } else if (slash == rest.size() - 1) {
      child = rest.substr(0, slash);
      direct[child] = mark;
    } else {
      child = rest.substr(0, slash);
      withChanges.insert(child);
    }
    if (mark == "U") withConflict.insert(child);
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, mark] : direct) out[name] = withConflict.count(name) ? "U" : mark;
  for (const auto& name : withChanges) {
    if (withConflict.count(name)) {
      out[name] = "U";
    } else if (!direct.count(name)) {
      // A direct mark wins over the folder's "M"; only a conflict overrides it.
      out[name] = "M";
    }
  }
  return out;
}

kit::Awaitable<std::optional<WorkspaceGitMarks::Result>> WorkspaceGitMarks::compute(std::string path) const {
  using namespace boost::asio::experimental::awaitable_operators;
  Args first = base();
  first.insert(first.end(), {"rev-parse", "--show-toplevel", "--show-prefix"});
  Args config = base();
  config.insert(config.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  auto [top, filters] = co_await (run_(first, path) && run_(config, path));
  // git config exits with 1 when no key matches, which simply means there are no filter drivers.
  if (top.status != 0 || (filters.status != 0 && filters.status != 1)) co_return std::nullopt;

  std::vector<std::string> lines;
  {
    const std::string text = kit::decodeUTF8Lossy(top.standardOutput);
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  if (lines.empty() || lines[0].empty()) co_return std::nullopt;
  const std::string topLevel = lines[0];
  // Git prints the prefix with a trailing slash, or an empty line at the top level: "/r", "src/"
  // against "/r", "".
  const std::string prefix = lines.size() > 1 ? lines[1] : std::string();

  // Containment: the listed folder is the top level or below it.
  const std::string realTop = withoutTrailingSlash(resolved(topLevel));
  // Both sides are resolved because the listed path may run through a symbolic link that git's
  // answer no longer shows.
  const std::string realFolder = withoutTrailingSlash(resolved(path));
  if (realFolder != realTop && !strictlyBelow(realFolder, realTop)) co_return std::nullopt;
  // Breadth: never the whole disk or the home folder.
  const std::string printedTop = withoutTrailingSlash(topLevel);
  if (printedTop == "/") co_return std::nullopt;
  if (!home_.empty()) {
    // With home "/home/u", the tops "/home/u" and "/home" are refused, while a repository inside
    // the home folder passes. Both spellings of home are tried in case it is a link.
    for (const auto& home : {withoutTrailingSlash(home_), withoutTrailingSlash(resolved(home_))}) {
      if (printedTop == home || strictlyBelow(home, printedTop)) co_return std::nullopt;
    }
  }
  const auto overrides = filterArguments(filters.standardOutput);
  // Must precede the diffs, because comparing working files can run a clean filter.
  if (!overrides) co_return std::nullopt;

  Args pathspec{"--end-of-options"};
  Args diffTail{"--end-of-options", "HEAD"};
  if (!prefix.empty()) {
    pathspec.push_back(prefix);
    diffTail.insert(diffTail.end(), {"--", prefix});
  }
  // Without the refresh setting, git diff could rewrite the repository's index just because a
  // folder was listed.
  const Args lead{"--literal-pathspecs", "-c", "diff.autoRefreshIndex=false"};
  const Args literal{"--literal-pathspecs"};
  // A rename would be reported as a status and two paths, which would shift the pairs read below.
  const Args diffOwn{"diff", "--name-status", "-z", "--no-renames", "--no-ext-diff", "--no-textconv",
                     "--ignore-submodules=all"};
  // "--directory" reports a wholly untracked folder as one entry ending in a slash, the form
  // childMarks() treats as a direct child.
  const Args othersOwn{"ls-files", "--others", "--exclude-standard", "--directory", "--no-empty-directory", "-z"};
  const Args conflictOwn{"diff", "--name-only", "--diff-filter=U", "-z", "--no-ext-diff", "--no-textconv",
                         "--ignore-submodules=all"};
  Args conflictTail{"--end-of-options"};
  if (!prefix.empty()) conflictTail.insert(conflictTail.end(), {"--", prefix});
  // Runs in the top level because ls-files prints paths relative to its working folder, and
  // childMarks() needs them relative to the top.
  auto [changes, others, conflicts] =
      co_await (run_(concat({&lead, &*overrides, &base(), &diffOwn, &diffTail}), topLevel) &&
                run_(concat({&literal, &base(), &othersOwn, &pathspec}), topLevel) &&
                run_(concat({&lead, &*overrides, &base(), &conflictOwn, &conflictTail}), topLevel));

  std::vector<std::pair<std::string, std::string>> found;
  // A failure here is tolerated: a repository without a commit has no HEAD to compare with, yet
  // its untracked files can still be marked.
  if (changes.status == 0) {
    const auto pieces = splitKeepingEmpty(changes.standardOutput);
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
      const auto& status = pieces[i];
      const char letter = status.empty() ? 'M' : status[0];
      // Other letters, such as "T" for a changed file type, count as modified.
      const std::string mark = letter == 'A' ? "A" : letter == 'D' ? "D" : letter == 'U' ? "U" : "M";
      found.emplace_back(pieces[i + 1], mark);
    }
  }
  if (others.status != 0 || conflicts.status != 0) co_return std::nullopt;
  for (auto& piece : splitNulSeparated(others.standardOutput)) found.emplace_back(std::move(piece), "?");
  for (auto& piece : splitNulSeparated(conflicts.standardOutput)) found.emplace_back(std::move(piece), "U");
  co_return Result{.repoRoot = topLevel, .marks = childMarks(found, prefix)};
}

}  // namespace mobrel::core
