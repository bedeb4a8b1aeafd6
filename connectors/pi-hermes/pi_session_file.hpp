// Pi's session files: one JSON Lines file per session, a header line and then a tree of
// entries (each names its parent). This is the reader of one file: the records it yields, the
// current branch of the tree, a header-only read and the one-line summary of a tool call. The
// message decoder also reads the messages of Pi's streamed JSON output.
//
// Pure functions of bytes or decoded JSON; nothing throws. An unusable file, line or field
// gives nothing (an absent result, a skipped line, an absent field).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace mobrel::connectors::pi {

// Seconds since 1970.
using PiTime = double;

struct PiMessage {
  enum class Role { user, assistant, toolResult, bashExecution, other };

  Role role = Role::other;
  std::string text;                    // text parts joined with "\n", untrimmed
  std::vector<std::string> toolCalls;  // summaries, assistant messages only
  std::optional<std::string> stopReason;
  std::optional<PiTime> timestamp;
  std::optional<std::string> command;  // of a bashExecution
  struct ImageBlock {
    std::string data;
    std::string mimeType;
    bool operator==(const ImageBlock&) const = default;
  };
  std::vector<ImageBlock> imageBlocks;  // user messages only

  // Nothing only when "role" is missing or not a string.
  static std::optional<PiMessage> decode(const boost::json::object& object);
  // "name: <command>", "name <path>" or the name alone.
  static std::string toolCallSummary(std::string_view name, const boost::json::value* arguments);

  bool operator==(const PiMessage&) const = default;
};

struct PiSessionFile {
  struct Header {
    std::string id;
    std::string cwd;
    std::optional<PiTime> timestamp;

    static std::optional<Header> parse(std::string_view line);
    bool operator==(const Header&) const = default;
  };

  struct Entry {
    enum class Kind { message, sessionInfo, other };
    std::optional<std::string> id;
    std::optional<std::string> parentId;
    std::optional<PiTime> timestamp;
    Kind kind = Kind::other;
    std::optional<PiMessage> message;  // kind message
    std::optional<std::string> name;   // kind sessionInfo

    static Entry decode(const boost::json::object& object);
    bool operator==(const Entry&) const = default;
  };

  Header header;
  std::vector<Entry> entries;

  // Nothing when the bytes hold no non-empty line or the first one is not a header.
  static std::optional<PiSessionFile> parse(std::string_view bytes);
  // The header of the file at `path`, reading at most about 64 KiB.
  static std::optional<Header> readHeader(const std::string& path);
  // ISO 8601 text (with or without fractional seconds, GMT when no zone) or a positive number
  // (milliseconds above 1e11, else seconds).
  static std::optional<PiTime> parseTimestamp(const boost::json::value* value);
  // The entries from the root to the last entry with an id (every entry when none has one).
  static std::vector<const Entry*> activeBranch(const PiSessionFile& file);

  static constexpr std::size_t headerReadLimit = 64 * 1024;
  static constexpr std::size_t headerChunk = 4096;
};

}  // namespace mobrel::connectors::pi
