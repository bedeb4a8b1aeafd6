// Maps a folder inside a git worktree to the corresponding folder of the main checkout, so
// that a task running in a throw-away worktree shows up under its repository's project.
//
// Decides by folder layout where it can (Claude Code's "<repo>/.claude/worktrees/<name>"),
// by reading a worktree's ".git" file where it must, remembers found answers (up to 1000,
// kept in "worktrees.json") and remembers misses for 60 seconds so that repeated decoration
// does not walk the file system.
//
// Thread-safe: one mutex, held by resolve() across its file-system probing and its archive
// write, so concurrent callers are served one after another. Nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mobrel::kit {

class WorktreeResolver {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds missRetry{60};
  static constexpr std::size_t maxKnown = 1000;
  static constexpr std::string_view layoutMarker = "/.claude/worktrees/";
  // A worktree's ".git" file is one short line; anything longer is not one.
  static constexpr std::size_t maxGitFileBytes = 4096;

  // What the probe learns about a folder's ".git" entry.
  enum class GitEntry { none, directory, file, other };

  // The file-system access the probe uses; tests substitute counting or failing versions.
  struct FileSystem {
    // The kind of "<folder>/.git". A link is followed only to tell a folder from the rest;
    // a link to a file counts as `other` and is never read.
    std::function<GitEntry(const std::string& folder)> gitEntry;
    // The ".git" file's text: only a regular file, never through a final link, at most
    // maxGitFileBytes; nullopt otherwise.
    std::function<std::optional<std::string>(const std::string& file)> readGitFile;
    // Whether anything exists at the path.
    std::function<bool(const std::string& path)> exists;

    static FileSystem real();
  };

  // Loads the archive when `archiveURL` is given. A file that does not decode is logged and
  // moved aside (".corrupt") so that the next save cannot destroy it.
  WorktreeResolver(std::optional<std::filesystem::path> archiveURL, Clock now,
                   FileSystem fileSystem = FileSystem::real());

  WorktreeResolver(const WorktreeResolver&) = delete;
  WorktreeResolver& operator=(const WorktreeResolver&) = delete;

  // The main-checkout folder for `path`, or nullopt.
  std::optional<std::string> resolve(std::string_view path);

  // "worktrees.json" in the state directory.
  static std::filesystem::path defaultArchiveURL();

  // ---- steps of resolve, stateless ----
  static std::string normalize(std::string_view path);
  static std::optional<std::string> layoutPath(std::string_view normalized);
  // The index of the last `worktrees` component other than the last one, with the number
  // of components after it.
  struct WorktreesComponent {
    std::size_t index;
    std::size_t after;
  };
  static std::optional<WorktreesComponent> hasWorktreesComponent(std::string_view path);
  static std::optional<std::string> probe(const std::string& path, const FileSystem& fileSystem);
  // `text` is the ".git" file's content, `folder` the folder that holds it.
  static std::optional<std::string> rootFromGitFile(std::string_view text, const std::string& folder);

  std::size_t knownCount() const;

 private:
  struct Miss {
    std::chrono::system_clock::time_point retryAt;
    bool exists;
  };

  void rememberCandidate(const std::string& folder);
  std::optional<std::string> uniqueCandidate(const std::string& folder) const;
  void load();
  void save();

  const std::optional<std::filesystem::path> archiveURL_;
  const Clock now_;
  const FileSystem fileSystem_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> known_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Miss> misses_;
  std::unordered_map<std::string, std::set<std::string>> candidates_;
};

}  // namespace mobrel::kit
