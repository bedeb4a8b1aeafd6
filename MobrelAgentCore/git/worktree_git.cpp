/*
 * Runs git commands through one runner and turns their results into answers. raw puts the leading
 * options in front and awaits the runner; output, checkedOutput and listWorktrees build on it and
 * differ in what a non-zero exit becomes: nullopt, or a log line and a thrown text. The parsers
 * and text helpers work on strings alone, while the tests for merges, rebases and bisects look at
 * marker files in a git directory without starting git.
 */
#include "MobrelAgentCore/git/worktree_git.hpp"

#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace mobrel::core {

namespace {

// A file that cannot be opened gives nullopt, which isRebasingOrBisecting takes as no such
// operation there.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return kit::decodeUTF8Lossy(text);
}

std::vector<std::string> withLeading(std::vector<std::string> arguments) {
  std::vector<std::string> out = WorktreeGit::leadingArguments();
  out.insert(out.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  return out;
}

}  // namespace

const std::vector<std::string>& WorktreeGit::leadingArguments() {
  // Built on the first call and shared from then on; withLeading copies it before adding a
  // command's own arguments.
  static const std::vector<std::string> arguments = [] {
    auto out = WorkingChangesReader::baseArguments();
    // No hook runs; and no file is marked unchanged behind git's back: with "core.ignoreStat"
    // on, every file git checks out or stages would be taken as never edited again.
    out.insert(out.end(), {"-c", "core.hooksPath=/dev/null", "-c", "core.ignoreStat=false"});
    return out;
  }();
  return arguments;
}

std::string WorktreeGit::trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return kit::decodeUTF8Lossy(text);
}

kit::Awaitable<GitOutput> WorktreeGit::raw(std::vector<std::string> arguments, std::string directory) const {
  co_return co_await run(withLeading(std::move(arguments)), std::move(directory));
}

kit::Awaitable<std::optional<std::string>> WorktreeGit::output(std::vector<std::string> arguments,
                                                               std::string directory) const {
  const auto result = co_await raw(std::move(arguments), std::move(directory));
  // A failed command and a blank answer look the same to the caller, which suits questions such as
  // whether a ref exists; a caller that needs the exit code uses raw.
  if (result.status != 0) co_return std::nullopt;
  auto text = trimmed(result.standardOutput);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

kit::Awaitable<std::string> WorktreeGit::checkedOutput(std::vector<std::string> arguments, std::string directory,
                                                       std::string failureText) const {
  // The arguments are copied, not moved, because logFailure still reads them after the run.
  const auto result = co_await raw(arguments, std::move(directory));
  if (result.status == 0) co_return trimmed(result.standardOutput);
  logFailure(result, arguments);
  throw kit::ConnectorError(failureMessage(result, failureText));
}

kit::Awaitable<std::vector<WorktreeGit::Checkout>> WorktreeGit::listWorktrees(std::string directory) const {
  const auto result = co_await raw({"worktree", "list", "--porcelain", "-z"}, std::move(directory));
  if (result.status != 0) {
    logFailure(result, {"worktree"});
    throw kit::ConnectorError(failureMessage(result, "列不出 worktree"));
  }
  co_return parseWorktreeList(result.standardOutput);
}

// Fields end in NUL and an empty field closes a record: "worktree /a", "HEAD …", "branch
// refs/heads/main", "" gives one Checkout with path "/a" and that branch. Other fields, such as
// HEAD, are passed over, and a detached checkout has no branch field, so its branch stays nullopt.
std::vector<WorktreeGit::Checkout> WorktreeGit::parseWorktreeList(std::string_view porcelain) {
  std::vector<Checkout> out;
  std::optional<Checkout> current;
  std::size_t start = 0;
  // With <= a text that ends in NUL yields one more empty field, which is harmless: the record was
  // already stored and reset. A last record with no empty field after it is stored below the loop.
  while (start <= porcelain.size()) {
    auto end = porcelain.find('\0', start);
    if (end == std::string_view::npos) end = porcelain.size();
    const std::string field = kit::decodeUTF8Lossy(porcelain.substr(start, end - start));
    start = end + 1;
    if (field.rfind("worktree ", 0) == 0) {
      if (current) out.push_back(std::move(*current));
      current = Checkout{.path = field.substr(9)};
    } else if (field.rfind("branch ", 0) == 0) {
      if (current) current->branch = field.substr(7);
    } else if (field.empty()) {
      if (current) out.push_back(std::move(*current));
      current.reset();
    }
  }
  if (current) out.push_back(std::move(*current));
  return out;
}

void WorktreeGit::logFailure(const GitOutput& output, const std::vector<std::string>& arguments) {
  // The subcommand, past the options in front of it ("-c" and its value, "--git-dir=<path>"):
  // the line is public, and an option may name a folder of the user's.
  std::string command;
  // For {"-c", "user.name=x", "commit-tree"} the option and its value are skipped and
  // "commit-tree" is logged; with nothing but options the name stays empty.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "-c") {
      ++i;
    } else if (arguments[i].rfind('-', 0) != 0) {
      command = arguments[i];
      break;
    }
  }
  platform::log("worktrees")->error("git {} 失败（{}）：{}", command, output.status, trimmed(output.standardError));
}

bool WorktreeGit::isIndexLocked(const GitOutput& output) {
  // Looks for the lock's file name rather than git's wording, which can change with the language.
  return kit::decodeUTF8Lossy(output.standardError).find("index.lock") != std::string::npos;
}

std::string WorktreeGit::failureMessage(const GitOutput& output, std::string_view failureText) {
  // The lock is tested first, so that a passing conflict asks for a retry instead of showing the
  // caller's failure text with an exit code.
  if (isIndexLocked(output)) return std::string(lockMessage);
  return std::string(failureText) + "（git 退出码 " + std::to_string(output.status) + "）";
}

bool WorktreeGit::hasOperationInProgress(const std::string& gitDirectory) {
  for (const char* name : {"MERGE_HEAD", "rebase-merge", "rebase-apply", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_START"}) {
    std::error_code error;
    // The error_code overload does not throw; a marker that cannot be checked counts as absent.
    if (std::filesystem::exists(std::filesystem::path(gitDirectory) / name, error)) return true;
  }
  return false;
}

// A rebase detaches HEAD, so the branch it will move is known only from head-name, which holds the
// full ref; BISECT_START holds the short name the bisect began from. For branch "main" the two
// comparisons are therefore with "refs/heads/main" and "main".
bool WorktreeGit::isRebasingOrBisecting(const std::string& gitDirectory, std::string_view branch) {
  const std::string full = "refs/heads/" + std::string(branch);
  for (const char* file : {"/rebase-merge/head-name", "/rebase-apply/head-name"}) {
    if (const auto text = readText(gitDirectory + file); text && trimmed(*text) == full) return true;
  }
  const auto bisect = readText(gitDirectory + "/BISECT_START");
  return bisect && trimmed(*bisect) == branch;
}

bool WorktreeGit::isBranchBusyElsewhere(const std::string& commonGitDirectory, std::string_view branch) {
  // The common directory stands for the main checkout; each linked worktree keeps its own rebase
  // and bisect files under worktrees/. When that folder does not exist the iterator reports an
  // error, the loop is skipped and the main checkout alone is tested.
  std::vector<std::string> candidates{commonGitDirectory};
  std::error_code error;
  for (std::filesystem::directory_iterator it(commonGitDirectory + "/worktrees", error), end; !error && it != end;
       it.increment(error)) {
    candidates.push_back(commonGitDirectory + "/worktrees/" + it->path().filename().string());
  }
  for (const auto& candidate : candidates) {
    if (isRebasingOrBisecting(candidate, branch)) return true;
  }
  return false;
}

// "git version 2.39.5 (Apple Git-154)" has "2.39.5" as its third word and gives {2, 39, 5}. Fewer
// than three words give an empty list, so callers must check the size before they index.
std::vector<int> WorktreeGit::versionNumbers(std::string_view versionText) {
  std::vector<std::string> words;
  // Split at spaces only (a line end stays part of its word, as git prints one at the end).
  std::string word;
  for (char c : std::string(versionText)) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<int> numbers;
  if (words.size() < 3) return numbers;
  std::string_view third = words[2];
  std::size_t start = 0;
  while (start <= third.size()) {
    auto end = third.find('.', start);
    if (end == std::string_view::npos) end = third.size();
    const auto piece = third.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    int value = 0;
    const auto [stop, failure] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Reading stops at the first piece that is not wholly a number: "2.45.1.windows.1" gives {2,
    // 45, 1}, and an untrimmed "2.39.2" with its line end gives {2, 39}, as the last piece still
    // carries the newline.
    if (failure != std::errc() || stop != piece.data() + piece.size()) break;
    numbers.push_back(value);
  }
  return numbers;
}

std::string WorktreeGit::sessionLabel(std::string_view title) {
  auto label = trimmed(title);
  // A title of whitespace alone is empty after trimming and gets the default label too.
  return label.empty() ? "Mobrel 会话" : label;
}

}  // namespace mobrel::core
