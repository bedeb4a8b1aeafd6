/*
 * Decides which Claude tasks are due for hand-over and remembers the attempts in a JSON file. The
 * record loads the file once in its constructor; recordAttempt() and markDone() change the map and
 * save it at once, while candidates() and unattempted() only read it. Times are kept as UTC text
 * of one fixed form, whose alphabetical order is also time order, so plain string comparison is
 * enough. A file that cannot be read or written is no reason to stop: the map in memory carries
 * on.
 */
#include "MobrelAgentCore/claude-desktop/claude_desktop_sync.hpp"

#include "MobrelAgentCore/claude-desktop/claude_desktop_resume.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace mobrel::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string timeText(std::chrono::system_clock::time_point moment) { return protocol::ProtocolJSON::timestamp(moment); }

// All or nothing: a missing field or a wrong type in one session throws and rejects the whole
// file. Sessions with an empty id are skipped, and of two with the same id the later one wins.
std::map<std::string, ClaudeDesktopSyncRecord::Entry> decode(const std::string& bytes) {
  const json::value root = json::parse(bytes);
  const auto& object = root.as_object();
  (void)object.at("version").as_int64();
  std::map<std::string, ClaudeDesktopSyncRecord::Entry> entries;
  for (const auto& item : object.at("sessions").as_array()) {
    const auto& session = item.as_object();
    ClaudeDesktopSyncRecord::Entry entry;
    entry.taskId = std::string(session.at("taskId").as_string());
    entry.attempts = static_cast<int>(session.at("attempts").as_int64());
    entry.lastAttemptAt = std::string(session.at("lastAttemptAt").as_string());
    entry.done = session.at("done").as_bool();
    if (entry.taskId.empty()) continue;
    entries[entry.taskId] = std::move(entry);
  }
  return entries;
}

}  // namespace

fs::path ClaudeDesktopSyncRecord::defaultURL() {
  return kit::LocalHookServer::defaultSupportDirectory() / "claude-desktop-sync.json";
}

ClaudeDesktopSyncRecord::ClaudeDesktopSyncRecord(std::optional<fs::path> url) : url_(std::move(url)) {
  // Without a path the record lives in memory only; save() stops at the same test.
  if (!url_) return;
  std::optional<std::string> bytes;
  try {
    bytes = platform::readFileIfExists(*url_, 8u << 20);
  } catch (const std::exception&) {
    return;
  }
  if (!bytes) return;
  try {
    entries_ = decode(*bytes);
  } catch (const std::exception& error) {
    platform::log("claude-desktop-sync")->error("claude-desktop-sync.json 解析失败，当作没交过：{}", error.what());
    entries_.clear();
    loadFailed_ = true;
  }
}

// An unknown task is due at once. After an attempt at 12:00:00 the next is due from 12:10:00, when
// now minus 600 s equals the stored time; at 12:09:59 it is not. A third attempt is the last.
// candidates() applies the same rule in negated form, so change both together.
bool ClaudeDesktopSyncRecord::shouldAttempt(const std::string& taskId, Time now) const {
  const auto found = entries_.find(taskId);
  if (found == entries_.end()) return true;
  const auto& entry = found->second;
  if (entry.done || entry.attempts >= maxAttempts) return false;
  return entry.lastAttemptAt <= timeText(now - retryInterval);
}

// Being done is not the same as being attempted: markDone() on an unknown task stores zero
// attempts.
bool ClaudeDesktopSyncRecord::hasAttempted(const std::string& taskId) const {
  const auto found = entries_.find(taskId);
  return found != entries_.end() && found->second.attempts > 0;
}

// Includes tasks that have used up their attempts, as long as they are not done.
std::vector<std::string> ClaudeDesktopSyncRecord::pendingTaskIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_)
    if (!entry.done) ids.push_back(id);
  return ids;  // the map keeps them sorted
}

void ClaudeDesktopSyncRecord::recordAttempt(const std::string& taskId, Time now) {
  // Creates the entry with zero attempts when the task is new, so the first call leaves it at 1.
  auto& entry = entries_[taskId];
  entry.taskId = taskId;
  entry.attempts += 1;
  entry.lastAttemptAt = timeText(now);
  save();
}

void ClaudeDesktopSyncRecord::markDone(const std::string& taskId, Time now) {
  auto found = entries_.find(taskId);
  if (found == entries_.end()) {
    // A new entry needs a time because save() trims by it; an existing entry keeps the time of its
    // last attempt.
    entries_[taskId] = Entry{.taskId = taskId, .attempts = 0, .lastAttemptAt = timeText(now), .done = true};
  } else {
    found->second.done = true;
  }
  save();
}

// Trims the map before writing, so the limit holds in memory too, even without a file. A task
// trimmed away is forgotten completely: shouldAttempt() then treats it as new.
void ClaudeDesktopSyncRecord::save() {
  std::map<std::string, std::string> times;
  for (const auto& [id, entry] : entries_) times[id] = entry.lastAttemptAt;
  const auto kept = kit::keepNewest(std::move(times), limit_);
  std::erase_if(entries_, [&](const auto& item) { return !kept.contains(item.first); });
  if (!url_) return;
  try {
    json::array sessions;
    for (const auto& [id, entry] : entries_) {
      sessions.push_back(json::object{{"taskId", entry.taskId},
                                      {"attempts", entry.attempts},
                                      {"lastAttemptAt", entry.lastAttemptAt},
                                      {"done", entry.done}});
    }
    const json::value file = json::object{{"version", 1}, {"sessions", std::move(sessions)}};
    // The folder may not exist before the first save. The file is readable and writable by its
    // owner only.
    platform::createMissingPrivateFolders(url_->parent_path());
    platform::writeFileAtomically(*url_, protocol::ProtocolJSON::encode(file), 0600);
  } catch (const std::exception& error) {
    // The change stays in memory after a failed write, and since each save writes the whole map,
    // the next successful one includes it.
    platform::log("claude-desktop-sync")->error("写 claude-desktop-sync.json 失败：{}", error.what());
  }
}

bool ClaudeDesktopSync::isSyncableStatus(protocol::TaskStatus status) {
  using S = protocol::TaskStatus;
  return status == S::completed || status == S::interrupted || status == S::idle;
}

// `force` overrides both `busy` and the interval, but not `enabled`. The interval is inclusive:
// 59.9 s is too soon, 60 s is enough.
bool ClaudeDesktopSync::shouldRunPass(bool enabled, bool force, bool busy, double secondsSinceLastPass) {
  if (!enabled) return false;
  if (force) return true;
  return !busy && secondsSinceLastPass >= static_cast<double>(passInterval.count());
}

std::vector<protocol::TaskRecord> ClaudeDesktopSync::candidates(const std::vector<protocol::TaskRecord>& tasks,
                                                                Time since, Time now,
                                                                const ClaudeDesktopSyncRecord& record) {
  // The later of the two bounds wins. At 12:00 with `since` at 09:00 the same day the bound is
  // 09:00; with `since` three days back it is 12:00 yesterday. A task started exactly on the bound
  // is kept.
  const std::string lowerBound = timeText(std::max(now - lookback, since));
  const std::string retryBound = timeText(now - ClaudeDesktopSyncRecord::retryInterval);
  std::vector<protocol::TaskRecord> kept;
  for (const auto& task : tasks) {
    if (task.source != protocol::TaskSource::claude) continue;
    if (task.startedAt < lowerBound) continue;
    if (const auto found = record.entries().find(task.id); found != record.entries().end()) {
      const auto& entry = found->second;
      if (entry.done || entry.attempts >= ClaudeDesktopSyncRecord::maxAttempts || entry.lastAttemptAt > retryBound) continue;
    }
    if (!isSyncableStatus(task.status)) continue;
    // Drops tasks whose id holds no session UUID, since there would be no link to open.
    if (!ClaudeDesktopResume::resumeURL(task)) continue;
    kept.push_back(task);
  }
  // Start times have whole seconds, so ties are likely; the id settles them and makes the order
  // the same on each pass.
  std::sort(kept.begin(), kept.end(), [](const protocol::TaskRecord& a, const protocol::TaskRecord& b) {
    return a.startedAt != b.startedAt ? a.startedAt < b.startedAt : a.id < b.id;
  });
  return kept;
}

std::vector<protocol::TaskRecord> ClaudeDesktopSync::unattempted(const std::vector<protocol::TaskRecord>& tasks,
                                                                 const ClaudeDesktopSyncRecord& record) {
  std::vector<protocol::TaskRecord> found;
  for (const auto& task : tasks) {
    // Tested before adding, so the result stops at batchSize however long the input is.
    if (found.size() == batchSize) break;
    const auto entry = record.entries().find(task.id);
    // An entry with zero attempts counts as unattempted, the same as no entry. `done` is not
    // looked at here; candidates() is the step that filters it.
    if (entry == record.entries().end() || entry->second.attempts == 0) found.push_back(task);
  }
  return found;
}

}  // namespace mobrel::core
