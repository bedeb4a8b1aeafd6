/*
 * Turns the state of a git working folder into one WorkingChanges record: tracked changes against
 * a chosen base, then untracked files, each with counts and patch text where they can be had. A
 * reading first asks git small questions (is this a repository, which branch, which filters),
 * picks the base from the answers, and only then runs the diff with the filter overrides in place.
 * The diff output is split into raw, count and patch parts, joined again by path, merged with the
 * untracked listing, sorted and cut to the protocol's limits. The parsing helpers share no state;
 * the reading coroutine holds all of it in its own frame.
 */
#include "MobrelAgentCore/git/working_changes_reader.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace mobrel::core {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using protocol::ChangedFile;
using Args = std::vector<std::string>;

const std::string kNotARepository = "这个目录不是 git 仓库";
const std::string kUnsafeFilter = "这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动";

std::string failedStatus(int status) { return "读取改动失败（git 退出码 " + std::to_string(status) + "）"; }

// Git ends its one-line answers with a newline, so answers are trimmed before they are compared or
// used as names.
std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Options every command of a reading gets beyond the shared base: no hook, no transport
// (so no fetch of any kind), and the user's settings that change what the patch text looks
// like (blank context lines without their leading space, hunks joined across a gap) back at
// git's defaults.
const Args& hardeningArguments() {
  static const Args arguments{"-c", "core.hooksPath=/dev/null", "-c", "protocol.allow=never",
                              "-c", "diff.suppressBlankEmpty=false", "-c", "diff.interHunkContext=0"};
  return arguments;
}

// The diff options before the base; the base comes after "--end-of-options". Everything the
// parsing relies on is spelled out, whatever the user's configuration says: the "a/" and "b/"
// of the patch headers (diff.noprefix and diff.mnemonicPrefix change them), paths relative
// to the folder read, rename detection, no colour, no external or text-conversion driver.
const Args& diffOptionsBeforeBase() {
  // "--ignore-submodules=all" leaves changes to submodules out of the result. The first element is
  // the subcommand itself, so global "-c" options have to be placed ahead of this list.
  static const Args arguments{"diff",           "-M",           "--relative",    "--src-prefix=a/",
                              "--dst-prefix=b/", "--no-color",   "--no-ext-diff", "--no-textconv",
                              "--ignore-submodules=all"};
  return arguments;
}

// Joins the lists in the order given, which callers rely on: git reads "-c" options only before
// the subcommand. The pointers are used only during the call.
Args concat(std::initializer_list<const Args*> parts) {
  Args out;
  for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Accepts the text only when the whole of it is a number that fits. The "-" that numstat prints
// for a binary file gives nullopt, which parseChanges reads as "no line counts".
std::optional<std::int64_t> count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns one piece more than there are separators, so the result is never empty: "a\nb\n" gives
// "a", "b" and "", and empty input gives one empty piece. The pieces are views into the input and
// must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view bytes, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = bytes.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(bytes.substr(start));
      return out;
    }
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
}

// git's C-style quoted form of a name ("a\"b", octal escapes for other bytes), without
// the quotes; nullopt when the text is not such a form.
std::optional<std::string> unquoteCStyle(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const auto body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash with nothing after it is malformed; stepping first also leaves i on the escape
    // letter or the first octal digit.
    if (++i == body.size()) return std::nullopt;
    switch (const char e = body[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      default: {
        // A byte is written as exactly three octal digits. A first digit of at most 3 keeps the
        // value within 255: "\303" is 3*64 + 0*8 + 3 = 195. A two-byte character arrives as two
        // such escapes and is put together byte by byte.
        if (e < '0' || e > '3' || i + 2 >= body.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char digit = body[i + k];
          if (digit < '0' || digit > '7') return std::nullopt;
          value = value * 8 + (digit - '0');
        }
        out.push_back(static_cast<char>(value));
        // The loop's own increment steps over the third digit.
        i += 2;
      }
    }
  }
  return out;
}

// The path of a "--- " or "+++ " line of a patch header after its side prefix ("a/" or
// "b/"): plain (a name with a space ends in a tab) or, for a name with a quote, a backslash
// or a control character, C-style quoted. Absent for "/dev/null" or anything else.
std::optional<std::string> headerPath(std::string_view rest, std::string_view side) {
  if (!rest.empty() && rest.front() == '"') {
    // The tab git adds after some names stands outside the closing quote, so it has to go before
    // the unquoting, which expects the quote to be last.
    if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
    auto unquoted = unquoteCStyle(rest);
    if (!unquoted || std::string_view(*unquoted).substr(0, side.size()) != side) return std::nullopt;
    return kit::decodeUTF8Lossy(std::string_view(*unquoted).substr(side.size()));
  }
  if (rest.substr(0, side.size()) != side) return std::nullopt;
  rest.remove_prefix(side.size());
  // A tab inside a name would have forced the quoted form, so a trailing tab here is only git's
  // end marker.
  if (!rest.empty() && rest.back() == '\t') rest.remove_suffix(1);
  return std::string(rest);
}

// Decided by round trip: the bytes count as valid when the lossy decode gives back exactly what
// went in.
bool isValidUTF8(std::string_view bytes) { return kit::decodeUTF8Lossy(bytes) == bytes; }

// Keeps whole lines only, so neither a patch line nor a multi-byte character is split. With limit
// 4, "ab\ncd\n" becomes "ab\n"; when no line ends within the limit the result is empty.
std::string cutToLineEnd(const std::string& patch, std::size_t limit) {
  const auto cut = std::string_view(patch).substr(0, limit);
  const auto lastLineEnd = cut.rfind('\n');
  return lastLineEnd == std::string_view::npos ? std::string() : std::string(cut.substr(0, lastLineEnd + 1));
}

}  // namespace

// Full ids only, 40 hex digits for SHA-1 or 64 for SHA-256, in lowercase as git prints them.
// Abbreviated ids, branch names and anything starting with "-" fail, so text that passes can be
// handed to git as a revision.
bool isObjectId(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Settings that keep the user's configuration from starting helper programs (file system monitor,
// external diff, pager) or from changing the output with colours or with quoting of non-ASCII path
// bytes.
const std::vector<std::string>& WorkingChangesReader::baseArguments() {
  static const Args arguments{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "-c", "diff.external=",
                              "-c", "color.ui=false",       "-c", "core.pager=cat"};
  return arguments;
}

// Built once and shared by later callers. GIT_NO_LAZY_FETCH keeps a partial clone from downloading
// missing objects during a read. Standard error is not captured, which is why failure messages
// carry just the exit status.
GitRunner WorkingChangesReader::defaultRunner() {
  static const GitRunner runner = makeGitRunner(GitRunnerOptions{
      .extendSearchPath = false,
      .environment = {{"GIT_NO_LAZY_FETCH", "1"}},
      .captureStandardError = false,
      .timeout = std::chrono::seconds(20),
      .timeoutMessage = "读取改动超时",
  });
  return runner;
}

kit::Awaitable<protocol::WorkingChanges> WorkingChangesReader::read(std::string directory,
                                                                    std::optional<kit::ManagedWorktree> worktree) const {
  // The reading keeps its own copy of the reader: the awaitable may outlive the value it was
  // called on.
  return readWith(*this, std::move(directory), std::move(worktree));
}

// A static coroutine with by-value parameters: reader, directory and worktree live in the
// coroutine frame until the reading ends, and the references and lambdas below point into that
// frame.
kit::Awaitable<protocol::WorkingChanges> WorkingChangesReader::readWith(WorkingChangesReader reader,
                                                                        std::string directory,
                                                                        std::optional<kit::ManagedWorktree> worktree) {
  const auto& run = reader.run;
  const auto& now = reader.now;
  // Runs git and hands back whatever status it ends with, for questions where a nonzero exit is an
  // answer. The lambda is itself a coroutine, so its captures live in the lambda object; it has to
  // stay a named local that outlives the awaitables it returns.
  const auto plain = [&run, &directory](Args own) -> kit::Awaitable<GitOutput> {
    Args arguments = concat({&baseArguments(), &hardeningArguments(), &own});
    co_return co_await run(std::move(arguments), directory);
  };
  // For commands whose output is useless unless they succeed: a nonzero status ends the whole
  // reading with an error.
  const auto checked = [&plain](Args own) -> kit::Awaitable<GitOutput> {
    auto output = co_await plain(std::move(own));
    if (output.status != 0) throw kit::ConnectorError(failedStatus(output.status));
    co_return output;
  };

  // 1. Inside a working tree at all.
  {
    const auto inside = co_await plain({"rev-parse", "--is-inside-work-tree"});
    // The text is checked as well as the status, because inside a ".git" folder or a bare
    // repository the command succeeds and prints "false".
    if (inside.status != 0 || trimmed(inside.standardOutput) != "true") throw kit::ConnectorError(kNotARepository);
  }
  // 2. The branch, 3. whether HEAD has a commit, 5. the configured filters: read-only
  // questions, asked at once.
  auto [symbolic, verify, config] = co_await (plain({"symbolic-ref", "--short", "-q", "HEAD"}) &&
                                              plain({"rev-parse", "--verify", "-q", "HEAD^{commit}"}) &&
                                              plain({"config", "-z", "--get-regexp", "^filter\\."}));
  std::string branch;
  // With a detached HEAD symbolic-ref fails quietly; the name stays empty and the record gets no
  // branch. A repository without commits still has a branch name here.
  if (symbolic.status == 0) branch = trimmed(symbolic.standardOutput);
  // False in a repository without commits. HEAD cannot be diffed against then, and the worktree
  // lookup is skipped too.
  const bool hasCommit = verify.status == 0;

  // 4. The base.
  std::string base = hasCommit ? "HEAD" : std::string(emptyTreeObject);
  std::optional<std::string> mergeTarget;
  if (hasCommit && worktree) {
    // The branch name comes from the worktree archive: only a well-formed name reaches git
    // as a revision.
    std::optional<std::string> mergeBase;
    // With "--branch" git expands shorthands such as "@{-1}" into the branch they stand for.
    // Comparing the printed name with the input therefore turns down shorthands as well as
    // malformed names.
    const auto format = co_await plain({"check-ref-format", "--branch", worktree->baseBranch});
    // The full ref path keeps a tag or another ref of the same name from being picked instead of
    // the branch.
    const std::string target = "refs/heads/" + worktree->baseBranch;
    if (format.status == 0 && trimmed(format.standardOutput) == worktree->baseBranch) {
      // After a merge that kept the worktree, the base branch has what that merge brought over
      // as a commit of its own, and the merge base is still the old fork point: what is new is
      // measured from the head that merge took, while the base branch still holds the merge
      // and the worktree still builds on that head.
      const auto& head = worktree->mergedHead;
      const auto& into = worktree->mergedInto;
      if (head && into && isObjectId(*head) && isObjectId(*into)) {
        auto [holds, builds] =
            co_await (plain({"merge-base", "--is-ancestor", "--end-of-options", *into, target}) &&
                      plain({"merge-base", "--is-ancestor", "--end-of-options", *head, "HEAD"}));
        // "--is-ancestor" answers by exit status, 0 for yes. Both answers must be yes; a rewritten
        // base branch or a worktree reset to before the merge falls through to the ordinary merge
        // base.
        if (holds.status == 0 && builds.status == 0) mergeBase = *head;
      }
      if (!mergeBase) {
        const auto found = co_await plain({"merge-base", "--end-of-options", target, "HEAD"});
        const auto text = trimmed(found.standardOutput);
        // Unrelated histories make merge-base fail, which leaves the value unset and lets the
        // recorded base commit be tried next.
        if (found.status == 0 && isObjectId(text)) mergeBase = text;
      }
    }
    // The merge target is reported only when the base was worked out from the base branch. With
    // the recorded base commit, or with HEAD when that is not a full id, it stays absent.
    if (mergeBase) {
      base = *mergeBase;
      mergeTarget = worktree->baseBranch;
    } else if (isObjectId(worktree->baseCommit)) {
      base = worktree->baseCommit;
    }
  }

  // 5. The filter guard.
  Args overrides;
  {
    // "git config --get-regexp" exits with 1 when nothing matches, which here means no filters;
    // only higher statuses are failures.
    if (config.status > 1) throw kit::ConnectorError(failedStatus(config.status));
    auto found = filterOverrides(config.status == 0 ? std::string_view(config.standardOutput) : std::string_view());
    // This has to come before the diff, since comparing working tree files can make git run the
    // configured filter commands.
    if (!found) throw kit::ConnectorError(kUnsafeFilter);
    overrides = std::move(*found);
  }

  // 6-8. Tracked changes.
  const Args tail{"--end-of-options", base, "--", "."};
  // The overrides come ahead of the word "diff", the path limit comes last, and "." restricts the
  // result to the folder being read.
  const auto diff = [&](Args own) {
    return checked(concat({&overrides, &diffOptionsBeforeBase(), &own, &tail}));
  };
  // One diff gives the statuses, the counts and the patches: every diff walks the whole
  // working tree, so three of them cost three walks of a large repository.
  // The untracked listing walks the tree beside it.
  auto [combined, others] = co_await (diff({"--raw", "--numstat", "-p", "-U3", "-z"}) &&
                                      checked({"ls-files", "--others", "--exclude-standard", "-z", "--", "."}));
  const auto parts = splitCombinedDiff(combined.standardOutput);
  auto files = parseChanges(parts.numstat, parts.nameStatus);
  // When the patch text is over the limit no tracked file gets a patch, but the list, the statuses
  // and the counts are still reported.
  if (!files.empty() && parts.patch.size() <= maxPatchOutputBytes) attachPatches(parts.patch, files);

  // 9. Untracked files.
  {
    // A path can be in both listings: after "git rm --cached" the diff shows it as deleted while
    // the file on disk counts as untracked. The tracked entry wins, so the path appears once.
    std::set<std::string> tracked;
    for (const auto& file : files) tracked.insert(file.path);
    for (auto& path : splitNulSeparated(others.standardOutput)) {
      if (tracked.count(path)) continue;
      files.push_back(untrackedFile(directory, path));
    }
  }

  // 10-11. Order, limits, record.
  kit::stableSort(files, [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
  // Taken before the list is cut, so the record can tell how many files changed even when it does
  // not carry them all.
  const auto total = static_cast<std::int64_t>(files.size());
  if (files.size() > protocol::WorkingChanges::maxFiles) files.resize(protocol::WorkingChanges::maxFiles);
  // Runs after sorting and cutting, so the patch budget is spent in path order and only on files
  // that are reported.
  applyPatchBudget(files);
  // The directory may be moved from only here: the command lambdas refer to it until the last git
  // call is done.
  co_return protocol::WorkingChanges::make(std::move(directory),
                                           branch.empty() ? std::nullopt : std::optional<std::string>(branch),
                                           protocol::ProtocolJSON::timestamp(now()), std::move(files), total,
                                           std::move(mergeTarget));
}

// Rebuilds two plain NUL-terminated listings from the mixed output, in the forms parseChanges
// takes. Without a double NUL, as for an empty diff, everything is treated as stats and the patch
// stays empty.
WorkingChangesReader::CombinedDiff WorkingChangesReader::splitCombinedDiff(std::string_view output) {
  CombinedDiff parts;
  // The stat part ends at the one empty record; the patch text follows it.
  const auto end = output.find(std::string_view("\0\0", 2));
  const auto stats = output.substr(0, end);
  if (end != std::string_view::npos) parts.patch = output.substr(end + 2);
  const auto pieces = splitKeepingEmpty(stats, '\0');
  std::size_t i = 0;
  // Raw records: ":<modes> <ids> <status>", then one path, or two for a rename or copy.
  while (i < pieces.size() && !pieces[i].empty() && pieces[i].front() == ':') {
    const auto header = pieces[i++];
    // The status is the last space-separated field, such as "M" or "R086"; the digits are a
    // similarity score, so only the first letter decides how many paths follow.
    const auto status = header.substr(header.rfind(' ') + 1);
    const std::size_t paths = !status.empty() && (status.front() == 'R' || status.front() == 'C') ? 2 : 1;
    parts.nameStatus.append(status).push_back('\0');
    for (std::size_t p = 0; p < paths && i < pieces.size(); ++p, ++i) parts.nameStatus.append(pieces[i]).push_back('\0');
  }
  // Count records start with a digit or "-", never ":", so whatever the loop above left over
  // belongs to numstat. The last piece lost its NUL to the split and gets it back here.
  for (; i < pieces.size(); ++i) parts.numstat.append(pieces[i]).push_back('\0');
  return parts;
}

// Yields the arguments that override each configured filter driver. An empty list means there is
// nothing to override; nullopt means the repository must not be read, either because it has too
// many drivers or because a name cannot be overridden.
std::optional<std::vector<std::string>> WorkingChangesReader::filterOverrides(std::string_view configOutput) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& entry : splitNulSeparated(configOutput)) {
    const std::string_view text(entry);
    // With "-z" each entry is the key, a newline and the value; an entry without a value is all
    // key.
    const auto key = text.substr(0, text.find('\n'));
    constexpr std::string_view prefix = "filter.";
    if (key.substr(0, prefix.size()) != prefix) continue;
    const auto rest = key.substr(prefix.size());
    // A driver name may contain dots itself, so the name ends at the last one:
    // "filter.my.tool.clean" gives "my.tool".
    const auto lastDot = rest.rfind('.');
    if (lastDot == std::string_view::npos) continue;
    std::string name(rest.substr(0, lastDot));
    // One driver usually has several keys (clean, smudge, required); it is taken once, in order of
    // first appearance.
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  if (names.size() > maxFilterDrivers) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& name : names) {
    // "-c" takes key and value as one text parted by "=", so a name containing that sign would be
    // split in the wrong place.
    if (name.find('=') != std::string::npos) return std::nullopt;
    auto arguments = filterOverrideArguments(name);
    out.insert(out.end(), arguments.begin(), arguments.end());
  }
  return out;
}

// The order and the statuses come from nameStatus; numstat is first turned into a map by path and
// only supplies the counts.
std::vector<ChangedFile> WorkingChangesReader::parseChanges(std::string_view numstat, std::string_view nameStatus) {
  struct Counts {
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
  };
  std::map<std::string, Counts> counts;
  {
    const auto pieces = splitKeepingEmpty(numstat, '\0');
    for (std::size_t i = 0; i < pieces.size();) {
      const auto piece = pieces[i];
      if (piece.empty()) {
        ++i;
        continue;
      }
      const auto firstTab = piece.find('\t');
      const auto secondTab = firstTab == std::string_view::npos ? firstTab : piece.find('\t', firstTab + 1);
      if (secondTab == std::string_view::npos) {
        ++i;
        continue;
      }
      std::string path = kit::decodeUTF8Lossy(piece.substr(secondTab + 1));
      // A rename leaves the path field empty and puts the old and new names in the next two
      // pieces: "3\t1\t", "old", "new". The new name is the key, matching the path used below, and
      // all three pieces are consumed.
      if (path.empty()) {
        path = i + 2 < pieces.size() ? kit::decodeUTF8Lossy(pieces[i + 2]) : std::string();
        i += 3;
      } else {
        ++i;
      }
      counts.try_emplace(std::move(path),
                         Counts{count(piece.substr(0, firstTab)), count(piece.substr(firstTab + 1, secondTab - firstTab - 1))});
    }
  }

  std::vector<ChangedFile> files;
  const auto pieces = splitNulSeparated(nameStatus);
  // Gives an empty string past the end, so a record cut short does not read out of range.
  const auto next = [&pieces](std::size_t& i) { return i < pieces.size() ? pieces[i++] : std::string(); };
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string status = pieces[i++];
    ChangedFile file;
    const char kind = status.empty() ? ' ' : status.front();
    if (kind == 'R' || kind == 'C') {
      auto oldPath = next(i);
      file.path = next(i);
      if (kind == 'R') {
        file.status = ChangedFile::Status::renamed;
        file.oldPath = std::move(oldPath);
      } else {
        // A copy leaves its source untouched, so it is listed as a new file and the source name is
        // dropped.
        file.status = ChangedFile::Status::added;
      }
    } else {
      file.path = next(i);
      file.status = kind == 'A'   ? ChangedFile::Status::added
                    : kind == 'D' ? ChangedFile::Status::deleted
                    : kind == 'U' ? ChangedFile::Status::conflicted
                                  : ChangedFile::Status::modified;
    }
    const auto found = counts.find(file.path);
    // No count record means no line changes are known, so zeros are reported. Two absent counts
    // mean "-" was printed for both: the file is binary and its counts stay unset.
    if (found == counts.end()) {
      file.added = 0;
      file.removed = 0;
    } else if (!found->second.added && !found->second.removed) {
      file.binary = true;
    } else {
      file.added = found->second.added.value_or(0);
      file.removed = found->second.removed.value_or(0);
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Cuts the patch text into one piece per file and stores it by path. What is kept starts at the
// first "@@" line; the git headers above it are dropped.
void WorkingChangesReader::attachPatches(std::string_view patchOutput, std::vector<ChangedFile>& files) {
  const std::string text = kit::decodeUTF8Lossy(patchOutput);
  // Safe to search for in the whole text because lines inside a hunk start with a space, "+", "-"
  // or "\", so file contents cannot produce this at the start of a line.
  constexpr std::string_view separator = "\ndiff --git ";
  constexpr std::string_view first = "diff --git ";
  std::map<std::string, std::string> patches;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(start, end - start);
    if (start == 0 && piece.substr(0, first.size()) == first) piece.remove_prefix(first.size());
    start = end + separator.size();

    const auto hunk = piece.find("\n@@ ");
    // Pure renames, mode changes and binary files have no hunks and therefore get no patch.
    if (hunk == std::string_view::npos) continue;
    std::optional<std::string> newPath;
    std::optional<std::string> oldPath;
    // Only lines before the first hunk are looked at: a removed line "-- x" shows up in a hunk as
    // "--- x" and would pass for a header.
    for (const auto line : splitKeepingEmpty(piece.substr(0, hunk), '\n')) {
      if (line.substr(0, 4) == "+++ ") {
        if (auto path = headerPath(line.substr(4), "b/")) newPath = std::move(path);
      }
      if (line.substr(0, 4) == "--- ") {
        if (auto path = headerPath(line.substr(4), "a/")) oldPath = std::move(path);
      }
    }
    // The new path matches the one in the file list. A deleted file has "/dev/null" there, so its
    // old path is used.
    const auto key = newPath ? newPath : oldPath;
    if (!key) continue;
    std::string patch(piece.substr(hunk + 1));
    // The separator search takes away the newline that ended every piece but the last.
    if (patch.empty() || patch.back() != '\n') patch += '\n';
    patches.insert_or_assign(*key, std::move(patch));
    if (end == text.size()) break;
  }
  for (auto& file : files) {
    if (auto found = patches.find(file.path); found != patches.end()) file.patch = found->second;
  }
}

// Builds by hand what git's diff does not give for an untracked file: counts and a patch that adds
// every line. Files that cannot be shown come back without either, marked binary (not a regular
// file, or not text) or truncated (too large or unreadable).
ChangedFile WorkingChangesReader::untrackedFile(const std::string& directory, const std::string& path) {
  ChangedFile file{.path = path, .status = ChangedFile::Status::untracked};
  const std::string full = directory + "/" + path;
  struct stat status {};
  // lstat looks at the link itself, so a symbolic link is not followed to a target that may lie
  // outside the folder.
  if (::lstat(full.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    file.binary = true;
    return file;
  }
  if (status.st_size > static_cast<off_t>(maxUntrackedFileBytes)) {
    file.truncated = true;
    return file;
  }
  std::string contents;
  bool readable = false;
  // O_NOFOLLOW covers a file that is swapped for a link between the lstat and this open.
  if (const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    readable = true;
    char buffer[64 * 1024];
    while (true) {
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        readable = false;
        break;
      }
      if (got == 0) break;
      contents.append(buffer, static_cast<std::size_t>(got));
      if (contents.size() > maxUntrackedFileBytes) {
        readable = false;  // it grew past the limit while read
        break;
      }
    }
    ::close(fd);
  }
  if (!readable) {
    file.truncated = true;
    return file;
  }
  if (std::string_view(contents).substr(0, binarySniffBytes).find('\0') != std::string_view::npos ||
      !isValidUTF8(contents)) {
    file.binary = true;
    return file;
  }
  auto lines = splitKeepingEmpty(contents, '\n');
  // A final newline ends the last line and does not start another: "a\nb\n" splits into three
  // pieces but counts as 2 lines, giving "@@ -0,0 +1,2 @@".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  file.added = static_cast<std::int64_t>(lines.size());
  file.removed = 0;
  // An empty file reports 0 added lines and no patch; returning here also means contents.back()
  // below has a character to read.
  if (lines.empty()) return file;
  std::string patch = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (const auto line : lines) {
    patch += '+';
    patch += line;
    patch += '\n';
  }
  if (contents.back() != '\n') patch += "\\ No newline at end of file\n";
  file.patch = std::move(patch);
  return file;
}

// Applies the per-file limit first, then the total over all files in list order. Counts are left
// alone, so a file without its patch still shows how much changed.
void WorkingChangesReader::applyPatchBudget(std::vector<ChangedFile>& files) {
  std::size_t budget = protocol::WorkingChanges::maxTotalPatchBytes;
  for (auto& file : files) {
    if (!file.patch) continue;
    if (file.patch->size() > protocol::WorkingChanges::maxPatchBytes) {
      file.patch = cutToLineEnd(*file.patch, protocol::WorkingChanges::maxPatchBytes);
      file.truncated = true;
    }
    if (budget < file.patch->size()) {
      file.patch.reset();
      file.truncated = true;
      // Once a patch does not fit, the rest of the budget is given up. With a total of 100 and
      // patches of 60, 50 and 10 bytes, the first is kept and both others are dropped, though the
      // last would have fitted.
      budget = 0;
    } else {
      budget -= file.patch->size();
    }
  }
}

}  // namespace mobrel::core
