// The recent DeepSeek Harness sessions found in its home folder, for when the web host cannot
// be reached: the session log folders under "sessions/<group>/<escaped id>/" and dsh's
// projection cache ("storages/session_projcache/sessions/<id>.json": title, working folder,
// turn state). Between scans it remembers each decoded cache against its file's modification
// time, each log header once per session id, and which file is each session folder's current
// log against the folder's change time (so an unchanged folder costs one stat of the folder
// and one of its log, not a listing).
//
// DshSessionScanner is an actor (a strand); scan() resumes on the caller's executor and never
// fails. Session ids that could not name a file under the home (see isSafeSessionId) are
// left out before any path is made from them, and their folders logged once. A header run
// that fails (the reader throws) records nothing: its logs are asked for again next scan.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct timespec;

namespace mobrel::connectors::dsh {

namespace DshSessionFiles {
// "~" and four hexadecimal digits stand for that UTF-16 code unit; anything else is kept.
std::string unescapeName(std::string_view name);
// The session ids under `sessions` that have a log (no age limit). Throws
// std::filesystem::filesystem_error when the folder or a group folder cannot be listed.
std::set<std::string> collectLogFiles(const std::filesystem::path& sessions);
}  // namespace DshSessionFiles

struct DshProjectionCache {
  std::optional<std::string> cwd;
  std::optional<DshTime> createdAt;
  std::optional<std::string> title;
  std::optional<std::int64_t> openTurnStartSeq;
  std::optional<std::int64_t> lastTurn;
  std::optional<bool> listBlank;
  std::optional<DshTime> lastPromptAt;

  // Nothing unless the value holds an object under "record".
  static std::optional<DshProjectionCache> decode(const JSONValue& value);
  bool operator==(const DshProjectionCache&) const = default;
};

struct DshSessionSummary {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<DshTime> createdAt;
  DshTime updatedAt = 0;
  std::optional<DshTime> lastPromptAt;
  bool hasOpenTurn = false;
  bool cacheIsStale = false;
  std::filesystem::path directory;
  std::filesystem::path logFile;
  bool operator==(const DshSessionSummary&) const = default;
};

class DshSessionScanner : public std::enable_shared_from_this<DshSessionScanner> {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using HeaderReader = std::function<kit::Awaitable<std::map<std::filesystem::path, DshSessionHeader>>(
      std::vector<std::filesystem::path>)>;

  static constexpr std::size_t maxSessions = 200;
  static constexpr double maxAgeSeconds = 604800;
  static constexpr std::size_t maxUnsafeFoldersNoted = 1000;

  static std::shared_ptr<DshSessionScanner> make(kit::Executor executor, std::filesystem::path home, Now now,
                                                 HeaderReader headers);

  // Newest log first, at most 200.
  kit::Awaitable<std::vector<DshSessionSummary>> scan();
  kit::Awaitable<std::optional<DshSessionHeader>> cachedHeader(std::string sessionId);
  // How many cache files were read from disk so far (the memo's misses).
  std::size_t cacheReads() const { return cacheReads_; }
  std::size_t memoSize() const { return cacheMemo_.size(); }
  // How many session folders were listed so far (the folder memo's misses).
  std::size_t folderListings() const { return folderListings_; }

 private:
  struct Candidate {
    std::string sessionId;
    std::filesystem::path directory, logFile;
    DshTime modified;
  };
  struct Memo {
    std::optional<DshTime> modified;
    std::optional<DshProjectionCache> cache;
  };
  // A session folder as last listed: its identity and change time, and its current log.
  struct FolderMemo {
    std::uint64_t device = 0, inode = 0;
    std::int64_t changedSeconds = -1, changedNanoseconds = -1;  // -1: not to be trusted
    std::optional<std::string> logName;
    std::uint64_t scan = 0;  // the last scan that met the folder
  };
  std::optional<std::pair<std::string, DshTime>> currentLog(int groupFd, const std::string& group,
                                                            const std::string& name, const struct timespec& listedFrom);
  DshSessionScanner(kit::Executor executor, std::filesystem::path home, Now now, HeaderReader headers);
  std::optional<DshProjectionCache> projectionCache(const std::string& sessionId, const std::filesystem::path& file,
                                                    std::optional<DshTime> modified);
  std::optional<DshSessionSummary> summarize(const Candidate& candidate);
  // Logs a session folder whose id is left out, once per folder.
  void noteUnsafeFolder(const std::string& folder);

  kit::Strand strand_;
  std::filesystem::path home_;
  Now now_;
  HeaderReader headers_;
  std::map<std::string, std::optional<DshSessionHeader>> headerCache_;
  std::map<std::string, Memo> cacheMemo_;
  std::map<std::string, FolderMemo> folderMemo_;  // by "<group>/<folder name>"
  std::set<std::string> unsafeFolders_;           // logged already, by "<group>/<folder name>"
  std::uint64_t scans_ = 0;
  std::size_t cacheReads_ = 0;
  std::size_t folderListings_ = 0;
};

}  // namespace mobrel::connectors::dsh
