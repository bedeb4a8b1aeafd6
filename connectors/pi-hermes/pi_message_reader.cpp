/*
 * Turns one Pi session file into a page of transcript entries. A read finds and parses the file,
 * takes the active branch, converts it to entries and cuts these to the newest window. It then
 * walks the branch a second time to fetch the full text of the agent entries that stayed, from
 * which path candidates are resolved. The two walks are joined by entry id alone, so both must
 * derive ids in the same way.
 */
#include "connectors/pi-hermes/pi_message_reader.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <map>
#include <set>

namespace mobrel::connectors::pi {

using kit::ConnectorError;
using kit::TranscriptEntry;
using protocol::Message;

namespace {

// An entry without an id is named by its index in the branch, so the fourth one becomes "entry-3".
// The index also counts entries that yield no transcript line; both walks must pass the same
// position or the lookup by id fails.
std::string entryId(const PiSessionFile::Entry& entry, std::size_t position) {
  return entry.id ? *entry.id : "entry-" + std::to_string(position);
}

}  // namespace

PiMessageReader::PiMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking)
    : paths_(std::move(paths)), blocking_(std::move(blocking)) {
  // Calling an empty std::function throws, so a missing provider is replaced here and read() can
  // call it unchecked.
  if (!paths_) paths_ = [] { return kit::PiPaths{}; };
}

kit::Awaitable<kit::TranscriptPage> PiMessageReader::readMessages(std::string taskId, int limit) {
  (void)kit::nativeTaskID(taskId, protocol::ConnectorKind::pi);
  if (!blocking_) co_return read(taskId, limit);
  // The job owns its own reader and task id, so it does not depend on this object while it waits
  // in the pool. The copy gets no pool, and read() needs none.
  auto job = [reader = PiMessageReader(paths_), taskId = std::move(taskId), limit]() { return reader.read(taskId, limit); };
  co_return co_await blocking_->run(std::move(job));
}

std::vector<TranscriptEntry> PiMessageReader::transcriptEntries(const std::vector<const PiSessionFile::Entry*>& branch,
                                                                PiTime fallbackTime) {
  std::vector<TranscriptEntry> entries;
  for (std::size_t position = 0; position < branch.size(); ++position) {
    const auto& entry = *branch[position];
    if (entry.kind != PiSessionFile::Entry::Kind::message || !entry.message) continue;
    const PiMessage& message = *entry.message;
    const std::string id = entryId(entry, position);
    // The message's own time wins, then the entry's, then the fallback, which read() takes from
    // the session header, or 0 if the header has none.
    const PiTime time = message.timestamp ? *message.timestamp : entry.timestamp ? *entry.timestamp : fallbackTime;
    const std::string createdAt = pihermes::isoText(pihermes::wallTime(time));
    auto add = [&](std::optional<TranscriptEntry> made) {
      if (made) entries.push_back(std::move(*made));
    };
    switch (message.role) {
      case PiMessage::Role::user: {
        std::vector<kit::ImageSource> images;
        for (const auto& block : message.imageBlocks) {
          // An image that cannot be made from its base64 data is left out; the message is still
          // added with its text and the remaining images.
          if (auto image = kit::ImageSource::fromBase64(block.data, block.mimeType)) images.push_back(std::move(*image));
        }
        add(TranscriptEntry::make(id, Message::Role::user, message.text, std::move(images), createdAt,
                                  TranscriptEntry::PathCandidates::skip));
        break;
      }
      case PiMessage::Role::assistant: {
        add(TranscriptEntry::make(id, Message::Role::agent, message.text, {}, createdAt,
                                  TranscriptEntry::PathCandidates::skip));
        // Tool calls share their message's entry id, so a 1-based suffix keeps them apart: entry
        // "a1" with two calls gives "a1", "a1#1" and "a1#2".
        for (std::size_t call = 0; call < message.toolCalls.size(); ++call) {
          add(TranscriptEntry::make(id + "#" + std::to_string(call + 1), Message::Role::tool, message.toolCalls[call],
                                    {}, createdAt, TranscriptEntry::PathCandidates::skip));
        }
        break;
      }
      case PiMessage::Role::bashExecution:
        if (message.command) {
          add(TranscriptEntry::make(id, Message::Role::tool, "$ " + pihermes::collapseWhitespace(*message.command), {},
                                    createdAt, TranscriptEntry::PathCandidates::skip));
        }
        break;
      // Tool results add no line of their own; the call is already shown from the assistant
      // message.
      case PiMessage::Role::toolResult:
      case PiMessage::Role::other:
        break;
    }
  }
  return entries;
}

kit::TranscriptPage PiMessageReader::read(const std::string& taskId, int limit) const {
  const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::pi);
  auto path = PiSessionReader::findSessionFile(sessionID, paths_().sessionsDirectory());
  if (!path) throw ConnectorError("没找到这个 Pi 会话的记录文件");
  auto bytes = PiSessionReader::readFile(*path);
  if (!bytes) throw ConnectorError("读不到会话记录文件");
  auto file = PiSessionFile::parse(*bytes);
  if (!file) throw ConnectorError("Pi 会话记录的格式认不出来");
  const auto branch = PiSessionFile::activeBranch(*file);
  // The window is cut before any path is looked up, so that work grows with the page and not with
  // the whole session.
  auto window = kit::TranscriptWindow::latest(transcriptEntries(branch, file->header.timestamp.value_or(0)), limit);

  // Path candidates only for the agent entries of the window, from their full text.
  std::set<std::string> agentIds;
  for (const auto& entry : window.entries) {
    if (entry.message.role == Message::Role::agent) agentIds.insert(entry.message.id);
  }
  std::map<std::string, std::string> texts;
  for (std::size_t position = 0; position < branch.size(); ++position) {
    const auto& entry = *branch[position];
    if (entry.kind != PiSessionFile::Entry::Kind::message || !entry.message ||
        entry.message->role != PiMessage::Role::assistant) {
      continue;
    }
    const std::string id = entryId(entry, position);
    // Ids outside the window are passed over. If two assistant entries share an id, the later text
    // replaces the earlier one.
    if (agentIds.count(id)) texts[id] = entry.message->text;
  }
  auto resolved = TranscriptEntry::resolvePathCandidates(
      std::move(window.entries), [&texts](const TranscriptEntry& entry) -> std::optional<std::string> {
        if (entry.message.role != Message::Role::agent) return std::nullopt;
        auto found = texts.find(entry.message.id);
        if (found == texts.end()) return std::nullopt;
        return found->second;
      });
  return kit::TranscriptPage{.entries = std::move(resolved), .hasMore = window.hasOlder};
}

}  // namespace mobrel::connectors::pi
