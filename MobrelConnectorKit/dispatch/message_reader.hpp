// The contract of a connector's transcript reader, and the task-id mapping readers share.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {

// One page of a task's transcript, oldest first.
struct TranscriptPage {
  std::vector<TranscriptEntry> entries;
  bool hasMore = false;  // older entries exist
  bool operator==(const TranscriptPage&) const = default;
};

struct MessagePage {
  std::vector<protocol::Message> messages;
  bool hasMore = false;
  bool operator==(const MessagePage&) const = default;
};

class MessageReader {
 public:
  virtual ~MessageReader() = default;

  // The connector kind whose tasks this reader reads. Safe from any thread.
  virtual protocol::ConnectorKind kind() const = 0;

  // At most `limit` entries of the task's transcript (the newest) and whether older ones
  // exist. May throw (ConnectorError for what the phone should read); where it resumes is
  // the implementation's, as for any awaitable.
  virtual Awaitable<TranscriptPage> readMessages(std::string taskId, int limit) = 0;

  // readMessages, keeping each entry's message; rethrows the reader's error.
  Awaitable<MessagePage> messages(std::string taskId, int limit);
};

// The agent's own id in a phone task id ("<kind>:<own id>"). Throws ConnectorError
// "任务 id 不合法：<id>" when nothing follows the prefix and "任务 id 不属于 <kind>：<id>"
// when the id has another prefix.
std::string nativeTaskID(std::string_view taskId, protocol::ConnectorKind kind);

}  // namespace mobrel::kit
