// The transcript of a Hermes task, read from state.db: the session's user and assistant rows,
// newest first in pages of 100 until the window is full, each row giving its message and one
// entry per tool call.
//
// readMessages() checks the task id on the caller's executor and does the database work on the
// blocking pool when one is given (inline otherwise).
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace mobrel::connectors::hermes {

class HermesMessageReader final : public kit::MessageReader {
 public:
  using PathsProvider = std::function<kit::HermesPaths()>;
  static constexpr std::int64_t pageSize = 100;
  static constexpr std::size_t toolSummaryLength = 80;

  explicit HermesMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking = nullptr);

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::hermes; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  kit::TranscriptPage read(const std::string& taskId, int limit) const;
  static std::vector<kit::TranscriptEntry> entries(const kit::SQLiteRow& row);

 private:
  PathsProvider paths_;
  std::shared_ptr<kit::BlockingPool> blocking_;
};

}  // namespace mobrel::connectors::hermes
