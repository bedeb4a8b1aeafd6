/*
 * Builds transcript entries from raw message parts and cuts a list of them down to its newest
 * window. An entry gets its shown text by role, and agent entries can also get path candidates,
 * either at once or in a later pass over fuller text. The window functions count user and agent
 * entries against the limit, while tool entries have a cap of their own.
 */
#include "MobrelConnectorKit/agents/transcript_entry.hpp"

#include "MobrelConnectorKit/agents/transcript_file_refs.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>

namespace mobrel::kit {
namespace {

bool isConversation(const TranscriptEntry& entry) {
  return entry.message.role == protocol::Message::Role::user || entry.message.role == protocol::Message::Role::agent;
}

int clampLimit(int limit) { return std::clamp(limit, TranscriptWindow::minLimit, TranscriptWindow::maxLimit); }

}  // namespace

std::optional<TranscriptEntry> TranscriptEntry::make(std::string id, protocol::Message::Role role,
                                                     const std::optional<std::string>& text,
                                                     std::vector<ImageSource> images, std::string createdAt,
                                                     PathCandidates collect) {
  const std::string_view raw = text ? std::string_view(*text) : std::string_view{};
  std::string shown = role == protocol::Message::Role::tool ? TranscriptWindow::clip(raw, toolTextLimit)
                                                            : protocol::unicode::trimmed(raw);
  // Checked after trimming, so text of white space only counts as empty; an image alone still
  // makes an entry.
  if (shown.empty() && images.empty()) return std::nullopt;
  TranscriptEntry entry;
  if (role == protocol::Message::Role::agent && collect == PathCandidates::collect) {
    entry.pathCandidates = TranscriptFileRefs::candidates(raw);
  }
  entry.message.id = std::move(id);
  entry.message.role = role;
  entry.message.text = std::move(shown);
  entry.message.createdAt = std::move(createdAt);
  entry.images = std::move(images);
  return entry;
}

std::vector<TranscriptEntry> TranscriptEntry::resolvePathCandidates(std::vector<TranscriptEntry> entries,
                                                                    const TextSource& textSource) {
  for (auto& entry : entries) {
    // An empty textSource leaves the whole list as it was; calling it would throw.
    if (entry.message.role != protocol::Message::Role::agent || !textSource) continue;
    // No text means the present candidates stay, whereas an empty text replaces them with the
    // result of a new scan.
    if (auto text = textSource(entry)) entry.pathCandidates = TranscriptFileRefs::candidates(*text);
  }
  return entries;
}

// Equal entries must hash alike, so feed only fields that equality compares as well.
void TranscriptEntry::hashInto(protocol::Hasher& hasher) const {
  hasher.feed(message);
  hasher.feed(images);
  hasher.feed(pathCandidates);
}

std::size_t TranscriptEntry::hashValue() const { return protocol::hashOf(*this); }

namespace TranscriptWindow {

std::string clip(std::string_view text, std::size_t maxCharacters) {
  std::string trimmed = protocol::unicode::trimmed(text);
  // Returns before the ellipsis is added, so text of exactly the maximum length stays unmarked.
  if (protocol::unicode::hasAtMostCharacters(trimmed, maxCharacters)) return trimmed;
  return protocol::unicode::prefixCharacters(trimmed, maxCharacters) + "…";
}

Window latest(std::vector<TranscriptEntry> entries, int limit) {
  const int wanted = clampLimit(limit);
  int counted = 0;
  std::size_t start = 0;
  bool older = false;
  // Walks from the newest entry back; the index is tested before it is lowered, so the unsigned
  // value never wraps inside the loop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (!isConversation(entries[i])) continue;
    // Tested before counting, so it takes one conversation entry beyond the limit to stop. With a
    // limit of 3 the fourth from the end sets the start just after itself; without one, start
    // stays 0.
    if (counted == wanted) {
      start = i + 1;
      older = true;
      break;
    }
    ++counted;
  }
  std::vector<TranscriptEntry> window(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                                      std::make_move_iterator(entries.end()));
  const auto tools = static_cast<std::size_t>(std::count_if(
      window.begin(), window.end(), [](const TranscriptEntry& e) { return !isConversation(e); }));
  if (tools > maxToolEntries) {
    std::size_t toDrop = tools - maxToolEntries;
    std::vector<TranscriptEntry> kept;
    kept.reserve(window.size() - toDrop);
    // Goes from oldest to newest, so the excess is taken from the oldest tool entries, while
    // conversation entries are kept in order.
    for (auto& e : window) {
      if (toDrop > 0 && !isConversation(e)) {
        --toDrop;
        continue;
      }
      kept.push_back(std::move(e));
    }
    window = std::move(kept);
  }
  return Window{std::move(window), older};
}

bool hasOlder(const std::vector<TranscriptEntry>& entries, int limit) {
  const auto conversation = std::count_if(entries.begin(), entries.end(), isConversation);
  // Must agree with the flag that latest returns: both clamp the limit and need more conversation
  // entries than it allows.
  return conversation > clampLimit(limit);
}

}  // namespace TranscriptWindow

}  // namespace mobrel::kit
