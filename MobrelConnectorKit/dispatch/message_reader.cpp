/*
 * Reduces transcript pages to their messages, and strips the connector prefix from phone task ids.
 */
#include "MobrelConnectorKit/dispatch/message_reader.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"

namespace mobrel::kit {

Awaitable<MessagePage> MessageReader::messages(std::string taskId, int limit) {
  TranscriptPage page = co_await readMessages(std::move(taskId), limit);
  MessagePage out;
  out.messages.reserve(page.entries.size());
  for (auto& entry : page.entries) out.messages.push_back(std::move(entry.message));
  out.hasMore = page.hasMore;
  co_return out;
}

std::string nativeTaskID(std::string_view taskId, protocol::ConnectorKind kind) {
  const std::string_view name = protocol::toRawValue(kind);
  // The colon test stops one kind matching a longer name: for kind "abc", "abc:7:8" gives "7:8",
  // "abcd:7" is reported as foreign, and "abc:" as malformed.
  if (taskId.size() > name.size() && taskId.starts_with(name) && taskId[name.size()] == ':') {
    std::string_view rest = taskId.substr(name.size() + 1);
    if (!rest.empty()) return std::string(rest);
    throw ConnectorError("任务 id 不合法：" + std::string(taskId));
  }
  throw ConnectorError("任务 id 不属于 " + std::string(name) + "：" + std::string(taskId));
}

}  // namespace mobrel::kit
