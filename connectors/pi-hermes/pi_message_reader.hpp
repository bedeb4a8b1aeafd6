// The transcript of a Pi task, read from its session file: the current branch's user and
// assistant messages, one line per tool call and the shell commands, as the newest window.
// Every request reads the file afresh; nothing is cached.
//
// readMessages() checks the task id on the caller's executor and does the file work on the
// blocking pool when one is given (inline otherwise). Failures are ConnectorError.
#pragma once

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "connectors/pi-hermes/pi_session_file.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace mobrel::connectors::pi {

class PiMessageReader final : public kit::MessageReader {
 public:
  using PathsProvider = std::function<kit::PiPaths()>;

  explicit PiMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking = nullptr);

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::pi; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  // The same read on the calling thread.
  kit::TranscriptPage read(const std::string& taskId, int limit) const;
  // Every entry of the branch, in order; `fallbackTime` for messages without a time.
  static std::vector<kit::TranscriptEntry> transcriptEntries(const std::vector<const PiSessionFile::Entry*>& branch,
                                                             PiTime fallbackTime);

 private:
  PathsProvider paths_;
  std::shared_ptr<kit::BlockingPool> blocking_;
};

}  // namespace mobrel::connectors::pi
