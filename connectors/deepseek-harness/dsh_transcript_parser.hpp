// DeepSeek Harness records (from a log or a web host page) as the phone's transcript: the
// user's prompts, the agent's replies and one short line per tool call, the newest window of
// them, and whether there is more. Pure functions.
#pragma once

#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::connectors::dsh {

namespace DshTranscriptParser {

struct Result {
  std::vector<kit::TranscriptEntry> entries;
  bool hasMore = false;
};

// `alreadyCut`: the records are themselves only the newest part (a log's truncated, a page's
// hasMore).
Result messages(const std::vector<DshSessionEvent>& records, int limit, bool alreadyCut);
std::optional<kit::TranscriptEntry> entry(const DshSessionEvent& record);
std::string messageId(const DshSessionEvent& record);
std::string toolSummary(const JSONValue& data);
// A record time as the wire's ISO 8601 text, whole seconds (1970-01-01T00:00:00Z without one).
std::string createdAt(const std::optional<DshTime>& time);

}  // namespace DshTranscriptParser

}  // namespace mobrel::connectors::dsh
