// Which children of a listed folder have changes in git: the repository's top level and a
// one-letter mark per child name ("A" added, "D" deleted, "M" modified or a folder holding
// changes, "?" untracked, "U" in conflict or a folder holding one). A best effort: when git
// is missing, slow (2 s per command), busy (two computations in the whole process at most; a
// third gets nothing at once), outside a repository, or refused by the guards (a top level
// that is "/", the home folder or above it; filter drivers that cannot all be switched off),
// the answer is nothing and the listing goes out without marks.
//
// Git runs without protocol fetches, lazy fetches, hooks, external diff tools or filters, and
// every path comes after --end-of-options and --literal-pathspecs.
#pragma once

#include "MobrelAgentCore/git/git_runner.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

class WorkspaceGitMarks {
 public:
  struct Result {
    std::string repoRoot;
    std::map<std::string, std::string> marks;
    bool operator==(const Result&) const = default;
  };
  struct Limiter {
    std::mutex mutex;
    int maximum = 2;
    int running = 0;
  };

  WorkspaceGitMarks(GitRunner run, std::string home, std::shared_ptr<Limiter> limiter = sharedLimiter());

  // The runner of the marks: no PATH rebuilding, no standard error, GIT_NO_LAZY_FETCH, 2 s.
  static GitRunner makeRunner();
  static std::shared_ptr<Limiter> sharedLimiter();

  // `path` is an already normalised folder. Never throws.
  kit::Awaitable<std::optional<Result>> marks(std::string path) const;

  // ---- pure steps ----
  // The filter overrides for `config -z --get-regexp` output; nothing when a driver name is
  // unusable or there are more than 32.
  static std::optional<std::vector<std::string>> filterArguments(std::string_view configOutput);
  // Folds marks keyed by top-level-relative paths into marks of the listed folder's children.
  static std::map<std::string, std::string> childMarks(const std::vector<std::pair<std::string, std::string>>& marks,
                                                       std::string_view prefix);

 private:
  kit::Awaitable<std::optional<Result>> compute(std::string path) const;

  GitRunner run_;
  std::string home_;
  std::shared_ptr<Limiter> limiter_;
};

}  // namespace mobrel::core
