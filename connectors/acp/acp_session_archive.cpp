/*
 * Keeps task records per connector in memory and mirrors them to one JSON file, which each save
 * rewrites as a whole. The constructor loads and prunes the file; later changes are made and saved
 * under one mutex, so the file follows the order of changes. Without a path it works in memory
 * only, and a failed save is logged instead of thrown.
 */
#include "connectors/acp/acp_session_archive.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mobrel::connectors::acp {

namespace fs = std::filesystem;
using protocol::TaskRecord;

namespace {

// Applied both on load and on record(), so a request left open in an earlier run does not come
// back as pending.
void clearVolatile(TaskRecord& record) {
  record.lastMessage.reset();
  record.pendingRequest.reset();
  record.systemPermission.reset();
  record.artifacts.reset();
}

}  // namespace

AcpSessionArchive::AcpSessionArchive(std::optional<fs::path> url, Now now) : url_(std::move(url)), now_(std::move(now)) {
  if (!url_) return;
  std::optional<std::string> bytes;
  try {
    bytes = platform::readFileIfExists(*url_);
  } catch (const std::exception&) {
    return;
  }
  if (!bytes) return;
  // Filled apart from the member, so a parse error halfway leaves the archive empty rather than
  // partly loaded.
  std::map<std::string, std::vector<TaskRecord>> loaded;
  try {
    const auto root = protocol::ProtocolJSON::parse(*bytes);
    const protocol::JSONReader reader(root);
    for (const auto& member : reader.object()) {
      loaded[std::string(member.key())] = protocol::JSONReader(member.value()).records<TaskRecord>();
    }
  } catch (const std::exception&) {
    // Kept on disk until the next save, which moves it aside first.
    setAsidePending_ = true;
    return;
  }
  for (auto& [id, list] : loaded) {
    for (auto& record : list) clearVolatile(record);
  }
  byConnector_ = std::move(loaded);
  prune(now_());
}

fs::path AcpSessionArchive::defaultURL() { return kit::LocalHookServer::defaultSupportDirectory() / "acp-sessions.json"; }

std::vector<TaskRecord> AcpSessionArchive::records(const std::string& connectorId) const {
  std::lock_guard lock(mutex_);
  auto found = byConnector_.find(connectorId);
  return found == byConnector_.end() ? std::vector<TaskRecord>{} : found->second;
}

void AcpSessionArchive::record(const std::string& connectorId, TaskRecord record) {
  std::lock_guard lock(mutex_);
  clearVolatile(record);
  auto& list = byConnector_[connectorId];
  // Removing the stored record with the same id first keeps one record per task.
  std::erase_if(list, [&](const TaskRecord& stored) { return stored.id == record.id; });
  list.push_back(std::move(record));
  // Compares the timestamps as text, which matches time order while they share one format and
  // zone. Newest come first, so the cut below removes the oldest, possibly the record just added.
  kit::stableSort(list, [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
  if (list.size() > maxRecords) list.resize(maxRecords);
  prune(now_());
  saveLocked();
}

void AcpSessionArchive::removeRecords(const std::string& connectorId, const std::set<std::string>& taskIds) {
  std::lock_guard lock(mutex_);
  auto found = byConnector_.find(connectorId);
  if (found == byConnector_.end()) return;
  const std::size_t before = found->second.size();
  std::erase_if(found->second, [&](const TaskRecord& stored) { return taskIds.contains(stored.id); });
  // When no id matched, the file is not rewritten.
  if (found->second.size() == before) return;
  if (found->second.empty()) byConnector_.erase(found);
  saveLocked();
}

void AcpSessionArchive::save() {
  std::lock_guard lock(mutex_);
  saveLocked();
}

// Callers hold the mutex, except the constructor. A record exactly maxAge old stays, as does one
// whose date cannot be parsed; connectors left without records are dropped.
void AcpSessionArchive::prune(kit::Clock::WallTime now) {
  for (auto it = byConnector_.begin(); it != byConnector_.end();) {
    std::erase_if(it->second, [&](const TaskRecord& record) {
      auto updated = kit::parseInternetDateTime(record.updatedAt);
      return updated && now - *updated > maxAge;
    });
    it = it->second.empty() ? byConnector_.erase(it) : std::next(it);
  }
}

// Expects the mutex to be held.
void AcpSessionArchive::saveLocked() {
  if (!url_) return;
  try {
    // The unreadable file must be moved away before the write below, which would otherwise replace
    // its contents.
    if (setAsidePending_) {
      setAsidePending_ = false;
      platform::setAsideCorruptFile(*url_);
    }
    platform::createMissingPrivateFolders(url_->parent_path());
    boost::json::object root;
    for (const auto& [id, list] : byConnector_) {
      boost::json::array items;
      for (const auto& record : list) items.push_back(record.toJSON());
      root[id] = std::move(items);
    }
    platform::writeFileAtomically(*url_, protocol::ProtocolJSON::encode(boost::json::value(std::move(root))), 0600);
  } catch (const std::exception& error) {
    platform::log("acp")->error("acp archive save failed: {}", error.what());
  }
}

}  // namespace mobrel::connectors::acp
