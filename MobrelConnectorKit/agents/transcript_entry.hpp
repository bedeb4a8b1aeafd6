// One message of a connector's transcript before its file references are resolved, and the
// window of the newest entries that goes to the phone. Pure values and functions (path
// candidates are found without touching the disk); safe from any thread.
#pragma once

#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelProtocol/message.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

struct TranscriptEntry {
  // Characters kept of a tool entry's text ("…" is appended at a cut).
  static constexpr std::size_t toolTextLimit = 200;

  enum class PathCandidates { skip, collect };

  protocol::Message message;  // attachments and files absent
  std::vector<ImageSource> images;
  std::vector<std::string> pathCandidates;  // mentioned in the text, not yet verified

  // The entry for raw agent data, or nullopt when the (trimmed) text is empty and there are
  // no images. A tool text is cut to 200 characters; path candidates are collected from the
  // untrimmed text of an agent entry when asked.
  static std::optional<TranscriptEntry> make(std::string id, protocol::Message::Role role,
                                             const std::optional<std::string>& text, std::vector<ImageSource> images,
                                             std::string createdAt, PathCandidates collect);

  // Gives each agent entry the candidates of the text that `textSource` returns for it
  // (left unchanged when it returns nullopt); other entries are untouched.
  using TextSource = std::function<std::optional<std::string>(const TranscriptEntry&)>;
  static std::vector<TranscriptEntry> resolvePathCandidates(std::vector<TranscriptEntry> entries,
                                                            const TextSource& textSource);

  bool operator==(const TranscriptEntry&) const = default;
  void hashInto(protocol::Hasher& hasher) const;
  std::size_t hashValue() const;
};

namespace TranscriptWindow {

inline constexpr int minLimit = 1;
inline constexpr int maxLimit = 40;
inline constexpr std::size_t maxToolEntries = 160;

struct Window {
  std::vector<TranscriptEntry> entries;
  bool hasOlder = false;  // older entries than the window exist
  bool operator==(const Window&) const = default;
};

// Trimmed; cut to `maxCharacters` characters with "…" appended when longer.
std::string clip(std::string_view text, std::size_t maxCharacters);

// `entries` oldest first. The newest `limit` (clamped to 1...40) user and agent entries, the
// tool entries after the oldest of them and those between it and the next older one; at
// most 160 tool entries (the oldest dropped).
Window latest(std::vector<TranscriptEntry> entries, int limit);

// Whether more user and agent entries exist than the clamped limit.
bool hasOlder(const std::vector<TranscriptEntry>& entries, int limit);

}  // namespace TranscriptWindow

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::TranscriptEntry> {
  std::size_t operator()(const mobrel::kit::TranscriptEntry& entry) const { return entry.hashValue(); }
};
