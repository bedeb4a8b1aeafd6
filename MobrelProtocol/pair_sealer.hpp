// Turns the records that the computer and the phones exchange into their sealed forms and
// back. Every record is sealed whole, as its shared-encoder JSON, under the content key (the
// notify key for notices) with the context label of its kind and ids; opening rebuilds the
// label from the clear fields, opens, decodes with the record's own validation and compares
// the record's ids and times with the clear ones.
//
// An immutable value: copy it and use it from any thread. Every operation is synchronous and
// throws what fails: SealingError (malformed, unsupportedVersion, cannotOpen, mismatch),
// DecodingError of the record's decoder, EncodingError or CryptoError of sealing.
#pragma once

#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/sealed_records.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <string_view>
#include <vector>

namespace mobrel::protocol {

class PairSealer {
 public:
  // Derives the content and notify keys; both sealers share the nonce source.
  explicit PairSealer(const PairKey& key, NonceSource nonce = NonceSource::random());

  const Sealer& content() const noexcept { return content_; }
  const Sealer& notify() const noexcept { return notify_; }

  SealedAgent sealAgent(const AgentInfo& agent) const;
  // A form without `sealed` opens, without a key, to a placeholder agent. The clear `online`
  // and `lastSeenAt` replace the sealed ones.
  AgentInfo openAgent(const SealedAgent& sealed) const;

  SealedTask sealTask(const TaskRecord& task) const;
  TaskRecord openTask(const SealedTask& sealed) const;

  SealedProjects sealProjects(const std::vector<Project>& projects, std::string_view agentId) const;
  std::vector<Project> openProjects(const SealedProjects& sealed) const;

  SealedMessages sealMessages(const TaskMessages& page) const;
  TaskMessages openMessages(const SealedMessages& sealed) const;

  // Never writes a clear `error`, also for a failed command.
  SealedResult sealResult(const CommandResult& result) const;
  // A form without `sealed` opens to a failed result carrying the clear error, or "relay".
  CommandResult openResult(const SealedResult& sealed) const;

  SealedNotify sealNotify(const Notify& notice, std::string_view agentId) const;
  Notify openNotify(const SealedNotify& sealed) const;

  SealedCommand sealCommand(const Command& command) const;
  Command openCommand(const SealedCommand& sealed) const;

  // Projects are grouped by agent id (first appearance first), then every agent without
  // projects gets an empty list; no partly sealed snapshot is ever returned.
  SealedSnapshot sealSnapshot(const Snapshot& snapshot) const;
  // Fails as a whole on the first member that does not open or check.
  Snapshot openSnapshot(const SealedSnapshot& sealed) const;

  // `agentId` is this computer's own: it names notices and transcript pages. Throws
  // EncodingError ("payload for kind <kind> is missing") for an event without its member.
  SealedEvent sealEvent(const Event& event, std::string_view agentId) const;
  // Throws DecodingError at "kind" for a sealed event without its member.
  Event openEvent(const SealedEvent& sealed) const;

 private:
  Sealer content_;
  Sealer notify_;
};

}  // namespace mobrel::protocol
