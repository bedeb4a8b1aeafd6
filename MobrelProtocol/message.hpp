// Transcript messages: one entry of a task's conversation, the images and files it carries,
// and one page of a transcript as it goes to the phone.
//
// Plain values. Decoding checks JSON types and the role only; the page limits below bind
// the code that builds pages (transcript routines, dispatcher), not the decoder.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

// An image that belongs to a message, or that the phone attached to a prompt.
struct MessageAttachment {
  std::string artifactId;  // id under which the bytes are stored on the relay
  std::string contentType;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;

  boost::json::value toJSON() const;
  static MessageAttachment fromJSON(const JSONReader& reader);
  bool operator==(const MessageAttachment&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

// A file that a message's text mentions; the phone quotes `path` back to fetch it.
struct MessageFileRef {
  std::string path;
  std::string name;
  std::string contentType;  // "application/octet-stream" when the type cannot be told
  std::int64_t size = 0;
  std::optional<std::string> artifactId;

  boost::json::value toJSON() const;
  static MessageFileRef fromJSON(const JSONReader& reader);
  bool operator==(const MessageFileRef&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

struct Message {
  enum class Role { user, agent, tool };

  std::string id;  // identity within the task's transcript
  Role role = Role::user;
  std::string text;
  std::string createdAt;  // timestamp text
  std::optional<std::vector<MessageAttachment>> attachments;  // an empty list is not absent
  std::optional<std::vector<MessageFileRef>> files;

  boost::json::value toJSON() const;
  static Message fromJSON(const JSONReader& reader);
  bool operator==(const Message&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

template <>
struct RawValueTraits<Message::Role> {
  static constexpr std::string_view typeName = "Message.Role";
  static constexpr std::array cases{
      RawCase<Message::Role>{Message::Role::user, "user"},
      RawCase<Message::Role>{Message::Role::agent, "agent"},
      RawCase<Message::Role>{Message::Role::tool, "tool"},
  };
};

// One page of a task's transcript: the newest messages, oldest first.
struct TaskMessages {
  // User and agent messages in one page; also the page size the dispatcher asks for when the
  // phone names none, and the cap on the size it names (a size below 1 counts as 1).
  static constexpr std::size_t maxMessages = 40;
  // Tool messages in one page; the oldest are dropped beyond this.
  static constexpr std::size_t maxToolMessages = 160;
  // Characters of a tool message's trimmed text; a longer text is cut and "…" appended.
  static constexpr std::size_t maxToolTextLength = 200;
  // File references listed for one message.
  static constexpr std::size_t maxFilesPerMessage = 4;

  std::string taskId;
  std::string agentId;
  std::vector<Message> messages;
  bool hasMore = false;  // the transcript holds older messages than the page
  std::string fetchedAt;  // timestamp text

  boost::json::value toJSON() const;
  static TaskMessages fromJSON(const JSONReader& reader);
  bool operator==(const TaskMessages&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
