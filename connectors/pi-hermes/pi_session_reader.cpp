/*
 * Finds recently changed session files, condenses each to a summary and turns that into a task
 * record whose status depends on the current time. The listing supplies path, modification time
 * and size; the file is then read, parsed and summarised. The uncached route repeats all of this
 * on each call. The snapshot source instead keeps summaries under its lock, reuses them while time
 * and size match, and still builds the records anew. Files that cannot be read or parsed are left
 * out, but a missing sessions folder is reported by an exception.
 */
#include "connectors/pi-hermes/pi_session_reader.hpp"

#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

namespace mobrel::connectors::pi {

namespace fs = std::filesystem;
using protocol::TaskStatus;

// ---- summary ----

PiSessionSummary PiSessionSummary::make(const PiSessionFile& file) {
  // Title from a message, last answer and tail look at the active branch only, while session names
  // and times are taken from all entries. The result holds copies, so it may outlive `file`.
  PiSessionSummary summary;
  summary.sessionID = file.header.id;
  summary.cwd = file.header.cwd;
  const auto branch = PiSessionFile::activeBranch(file);
  std::vector<const PiMessage*> messages;
  for (const auto* entry : branch) {
    if (entry->kind == PiSessionFile::Entry::Kind::message && entry->message) messages.push_back(&*entry->message);
  }

  // The latest name wins. A name that is blank after collapsing is passed over, so an earlier one
  // can still be used.
  for (auto it = file.entries.rbegin(); it != file.entries.rend() && !summary.title; ++it) {
    if (it->kind != PiSessionFile::Entry::Kind::sessionInfo || !it->name) continue;
    std::string name = pihermes::collapseWhitespace(*it->name);
    if (!name.empty()) summary.title = std::move(name);
  }
  if (!summary.title) {
    // With no usable session name, the first non-blank user message on the branch serves as title.
    for (const auto* message : messages) {
      if (message->role != PiMessage::Role::user) continue;
      std::string text = pihermes::collapseWhitespace(message->text);
      if (!text.empty()) {
        summary.title = std::move(text);
        break;
      }
    }
  }
  if (summary.title) summary.title = kit::SessionFormatting::clipped(*summary.title, kit::SessionFormatting::titleLimit);

  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Blank answers are skipped, such as an assistant message that holds nothing but tool calls;
    // the text shown can therefore be older than the message that decides the tail.
    if ((*it)->role == PiMessage::Role::assistant && !pihermes::isBlank((*it)->text)) {
      summary.lastAssistantText = kit::SessionFormatting::clipped((*it)->text, kit::SessionFormatting::messageLimit);
      break;
    }
  }

  summary.tail = Tail::empty;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const PiMessage& message = **it;
    // Shell executions and unknown roles say nothing about how the turn ended, so the search goes
    // on to the message before them.
    if (message.role == PiMessage::Role::bashExecution || message.role == PiMessage::Role::other) continue;
    if (message.role == PiMessage::Role::assistant && message.stopReason) {
      const std::string& reason = *message.stopReason;
      if (reason == "stop" || reason == "length") summary.tail = Tail::completed;
      else if (reason == "error") summary.tail = Tail::failed;
      else if (reason == "aborted") summary.tail = Tail::aborted;
      else summary.tail = Tail::open;
    } else {
      // A user message, a tool result or an assistant message without a stop reason comes last
      // only while an answer is still due, so the turn counts as open.
      summary.tail = Tail::open;
    }
    break;
  }

  summary.startedAt = file.header.timestamp;
  if (!summary.startedAt) {
    for (const auto& entry : file.entries) {
      if (entry.timestamp) {
        summary.startedAt = entry.timestamp;
        break;
      }
    }
  }
  // This takes the last time in file order, not the largest one. An entry's own time goes before
  // that of its message.
  for (auto it = file.entries.rbegin(); it != file.entries.rend(); ++it) {
    if (it->timestamp) {
      summary.lastActivity = it->timestamp;
      break;
    }
    if (it->kind == PiSessionFile::Entry::Kind::message && it->message && it->message->timestamp) {
      summary.lastActivity = it->message->timestamp;
      break;
    }
  }
  return summary;
}

// ---- reader ----

PiSessionReader::PiSessionReader(kit::PiPaths paths, Now now) : paths_(std::move(paths)), now_(std::move(now)) {}

namespace {

bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

// Returns the files that the snapshot and the uncached records are built from. Errors below the
// sessions folder skip the item or end that part of the scan; they are not thrown.
std::vector<PiSessionReader::FileInfo> PiSessionReader::recentFiles() const {
  const fs::path folder = sessionsDirectory();
  if (!isDirectory(folder)) throw kit::SessionSourceUnavailable("未找到 Pi 会话目录：" + folder.string());
  const PiTime cutoff = now_() - listingWindow;
  std::vector<FileInfo> files;
  std::error_code error;
  for (fs::directory_iterator items(folder, error), end; !error && items != end; items.increment(error)) {
    std::error_code inner;
    fs::directory_iterator contents(items->path(), inner);
    // An item that cannot be opened as a directory, such as a plain file beside the project
    // folders, is skipped.
    if (inner) continue;
    for (fs::directory_iterator stop; contents != stop; contents.increment(inner)) {
      if (inner) break;
      const fs::path& path = contents->path();
      if (path.extension() != ".jsonl") continue;
      struct stat info {};
      // `stat` follows symbolic links, so a link to a regular file is listed with its target's
      // time and size.
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const PiTime modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
      if (modified < cutoff) continue;
      files.push_back({path, modified, static_cast<std::uint64_t>(info.st_size)});
    }
  }
  // Sorting has to come before the cut to `maxFiles`, or recent files could be dropped. Equal
  // times are ordered by path, which keeps the order the same from call to call.
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt > b.modifiedAt;
    return a.url < b.url;
  });
  if (files.size() > maxFiles) files.resize(maxFiles);
  return files;
}

std::optional<fs::path> PiSessionReader::findSessionFile(const std::string& sessionID, const fs::path& sessionsDirectory) {
  // The id becomes part of a file name, so anything that could not be one plain name component is
  // refused before the disk is touched.
  if (sessionID.empty() || sessionID == "." || sessionID == ".." || sessionID.find('/') != std::string::npos ||
      sessionID.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const std::string suffix = "_" + sessionID + ".jsonl";
  std::error_code error;
  for (fs::directory_iterator items(sessionsDirectory, error), end; !error && items != end; items.increment(error)) {
    std::error_code inner;
    fs::directory_iterator contents(items->path(), inner);
    if (inner) continue;
    for (fs::directory_iterator stop; contents != stop; contents.increment(inner)) {
      if (inner) break;
      const std::string name = contents->path().filename().string();
      // The length test comes first because the subtraction would wrap for a shorter name. For id
      // "abc", "t_abc.jsonl" matches and "t_xabc.jsonl" does not, thanks to the underscore in the
      // suffix.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return contents->path();
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> PiSessionReader::readFile(const fs::path& path) {
  // Non-blocking and only a regular file: a FIFO among the sessions would hold the caller.
  try {
    const auto file = kit::RegularFile::open(path.string());
    // The clamp keeps a negative size from turning into a huge unsigned length.
    return file->readText(0, static_cast<std::size_t>(std::max<std::int64_t>(file->size(), 0)));
  } catch (const kit::RegularFileError&) {
    return std::nullopt;
  }
}

protocol::TaskRecord PiSessionReader::taskRecord(const PiSessionSummary& summary, PiTime fileModifiedAt,
                                                 const std::string& agentId) const {
  const PiTime now = now_();
  const PiTime updated = summary.lastActivity.value_or(fileModifiedAt);
  TaskStatus status;
  // Age outranks the tail: a session last active 90000 seconds ago is idle even if its last turn
  // completed or failed.
  if (now - updated > idleThreshold) {
    status = TaskStatus::idle;
  } else {
    switch (summary.tail) {
      case PiSessionSummary::Tail::completed: status = TaskStatus::completed; break;
      case PiSessionSummary::Tail::failed: status = TaskStatus::failed; break;
      case PiSessionSummary::Tail::aborted: status = TaskStatus::interrupted; break;
      case PiSessionSummary::Tail::open:
        // This tests the file's modification time, not the last entry's: an open turn written 60
        // seconds ago is running, one written 300 seconds ago is interrupted.
        status = now - fileModifiedAt <= runningWindow ? TaskStatus::running : TaskStatus::interrupted;
        break;
      case PiSessionSummary::Tail::empty: status = TaskStatus::idle; break;
    }
  }
  protocol::TaskRecord record{};
  record.id = "pi:" + summary.sessionID;
  record.agentId = agentId;
  record.source = protocol::TaskSource::pi;
  record.projectPath = summary.cwd;
  record.projectName = kit::SessionFormatting::projectName(summary.cwd);
  if (summary.title) record.title = *summary.title;
  else if (!record.projectName.empty()) record.title = record.projectName;
  else record.title = "Pi 会话";
  record.status = status;
  record.lastMessage = summary.lastAssistantText;
  record.origin = protocol::TaskOrigin::desktop;
  record.controllable = status != TaskStatus::running;
  record.startedAt = pihermes::isoText(pihermes::wallTime(summary.startedAt.value_or(updated)));
  record.updatedAt = pihermes::isoText(pihermes::wallTime(updated));
  return record;
}

// Keeps the newest-first order of the listing and passes on its exception when the sessions folder
// is missing.
std::vector<protocol::TaskRecord> PiSessionReader::taskRecords(const std::string& agentId) const {
  std::vector<protocol::TaskRecord> records;
  for (const auto& file : recentFiles()) {
    auto bytes = readFile(file.url);
    if (!bytes) continue;
    auto parsed = PiSessionFile::parse(*bytes);
    if (!parsed) continue;
    records.push_back(taskRecord(PiSessionSummary::make(*parsed), file.modifiedAt, agentId));
  }
  return records;
}

// ---- source ----

PiSessionSource::PiSessionSource(kit::PiPaths paths, PiSessionReader::Now now)
    : reader_(std::move(paths), std::move(now)) {}

kit::SessionSnapshotSource::Sessions PiSessionSource::readSnapshot(const std::string& agentId) {
  std::lock_guard lock(mutex_);
  auto files = reader_.recentFiles();
  // Built from the current listing alone, so files that were deleted or have grown too old drop
  // out of the cache when it replaces the old map.
  std::map<fs::path, Cached> fresh;
  Sessions sessions;
  std::size_t parsed = 0;
  for (const auto& file : files) {
    Cached entry;
    auto old = cache_.find(file.url);
    // Both values must match; a change in either one causes a new read.
    if (old != cache_.end() && old->second.modifiedAt == file.modifiedAt && old->second.size == file.size) {
      entry = old->second;
    } else {
      // These are the values from the listing, taken before the read. If the file grows in
      // between, the next listing differs from them and the file is parsed again.
      entry.modifiedAt = file.modifiedAt;
      entry.size = file.size;
      ++parsed;
      if (auto bytes = PiSessionReader::readFile(file.url)) {
        // A failed read or parse is cached too, with no summary, so a broken file is not tried
        // again until it changes.
        if (auto session = PiSessionFile::parse(*bytes)) entry.summary = PiSessionSummary::make(*session);
      }
    }
    // Records are not cached because status moves with the clock: an unchanged file with an open
    // turn goes from running to interrupted once 120 seconds have passed.
    if (entry.summary) sessions.tasks.push_back(reader_.taskRecord(*entry.summary, file.modifiedAt, agentId));
    fresh.emplace(file.url, std::move(entry));
  }
  // Replaced only after the loop, so an exception from the listing leaves the previous cache and
  // count in place.
  cache_ = std::move(fresh);
  lastParsed_ = parsed;
  sessions.projects = kit::SessionFormatting::projects(sessions.tasks, agentId);
  return sessions;
}

std::size_t PiSessionSource::lastParsedCount() const {
  // Waits for a snapshot in progress, so the count belongs to a finished one.
  std::lock_guard lock(mutex_);
  return lastParsed_;
}

}  // namespace mobrel::connectors::pi
