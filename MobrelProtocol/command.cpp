/*
 * Builds, encodes, decodes and hashes commands around one table that pairs each payload kind with
 * its field. forEachPayload walks that table and the other functions pass it a lambda that picks
 * the fields they need, so kind, JSON member name and field stay in step. Decoding reads the
 * routing fields, then the payloads, then insists on the payload of the command's kind and drops
 * the rest.
 */
#include "MobrelProtocol/command.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <type_traits>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {

// Calls `each(kind, payloadField)` for the thirteen payloads in declaration order; the JSON
// member of each payload is its kind's raw value.
template <class C, class F>
void forEachPayload(C& c, F&& each) {
  // C is deduced, so a const command yields const fields and a mutable one lets the callback fill
  // or reset them. The payload of a kind without a row here would be neither written, read nor
  // hashed.
  each(CommandKind::startTask, c.startTask);
  each(CommandKind::followUp, c.followUp);
  each(CommandKind::approve, c.approve);
  each(CommandKind::interrupt, c.interrupt);
  each(CommandKind::setConnectorEnabled, c.setConnectorEnabled);
  each(CommandKind::fetchMessages, c.fetchMessages);
  each(CommandKind::fetchFile, c.fetchFile);
  each(CommandKind::fetchChanges, c.fetchChanges);
  each(CommandKind::remoteControl, c.remoteControl);
  each(CommandKind::mergeWorktree, c.mergeWorktree);
  each(CommandKind::deleteTask, c.deleteTask);
  each(CommandKind::removeProject, c.removeProject);
  each(CommandKind::restartConnector, c.restartConnector);
}

std::string missingPayload(CommandKind kind) {
  return "payload for kind " + std::string(toRawValue(kind)) + " is missing";
}

// Finds the field by the payload's type: a FollowUp matches only c.followUp, so kind becomes
// followUp and the other twelve fields stay empty. This relies on the payload types being
// distinct; with two fields of one type, the later one would receive a moved-from value and set
// the kind.
template <class Payload>
Command makeCommand(Payload&& payload, std::string createdAt, std::string id, std::string agentId) {
  Command c{.id = std::move(id), .createdAt = std::move(createdAt), .agentId = std::move(agentId)};
  forEachPayload(c, [&](CommandKind kind, auto& field) {
    // Decided at compile time, because the assignment below would not compile for a field of
    // another payload type.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::value_type, std::decay_t<Payload>>) {
      c.kind = kind;
      field = std::forward<Payload>(payload);
    }
  });
  return c;
}

}  // namespace

// The parameters run createdAt, id, agentId while the fields run id, createdAt, agentId. All three
// are strings, so the compiler cannot catch a swap.
#define MOBREL_COMMAND_MAKE(Type)                                                                  \
  Command Command::make(Type payload, std::string createdAt, std::string id, std::string agentId) { \
    return makeCommand(std::move(payload), std::move(createdAt), std::move(id), std::move(agentId)); \
  }
MOBREL_COMMAND_MAKE(StartTask)
MOBREL_COMMAND_MAKE(FollowUp)
MOBREL_COMMAND_MAKE(Approve)
MOBREL_COMMAND_MAKE(Interrupt)
MOBREL_COMMAND_MAKE(SetConnectorEnabled)
MOBREL_COMMAND_MAKE(FetchMessages)
MOBREL_COMMAND_MAKE(FetchFile)
MOBREL_COMMAND_MAKE(FetchChanges)
MOBREL_COMMAND_MAKE(RemoteControl)
MOBREL_COMMAND_MAKE(MergeWorktree)
MOBREL_COMMAND_MAKE(DeleteTask)
MOBREL_COMMAND_MAKE(RemoveProject)
MOBREL_COMMAND_MAKE(RestartConnector)
#undef MOBREL_COMMAND_MAKE

bool Command::hasPayload() const noexcept {
  bool present = false;
  forEachPayload(*this, [&](CommandKind k, const auto& field) {
    if (k == kind) present = field.has_value();
  });
  return present;
}

json::value Command::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("id", id);
  o.emplace("createdAt", createdAt);
  o.emplace("agentId", agentId);
  o.emplace("kind", toRawValue(kind));
  bool written = false;
  forEachPayload(*this, [&](CommandKind k, const auto& field) {
    if (k == kind && field) {
      o.emplace(toRawValue(k), field->toJSON());
      written = true;
    }
  });
  // Tested after the walk, so a missing payload ends in an exception and never in a command
  // without one.
  if (!written) throw EncodingError("", missingPayload(kind));
  return o;
}

Command Command::fromJSON(const JSONReader& r) {
  Command c{
      .id = r.string("id"),
      .createdAt = r.string("createdAt"),
      .agentId = r.string("agentId"),
      .kind = r.enumeration<Kind>("kind"),
  };
  // Every present payload is decoded, whatever the kind, so a broken one is never hidden.
  forEachPayload(c, [&](CommandKind k, auto& field) {
    field = r.optionalRecord<typename std::decay_t<decltype(field)>::value_type>(toRawValue(k));
  });
  if (!c.hasPayload()) r.failAt("kind", missingPayload(c.kind));
  // Has to follow the full decode above. Kind approve sent with valid approve and followUp members
  // leaves only approve, which equals a command from make with the same values.
  forEachPayload(c, [&](CommandKind k, auto& field) {
    if (k != c.kind) field.reset();
  });
  return c;
}

void Command::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(createdAt);
  h.feed(agentId);
  h.feed(kind);
  // Feeds absent payloads too, since the defaulted equality compares all thirteen and not just the
  // one that kind selects.
  forEachPayload(*this, [&](CommandKind, const auto& field) { h.feed(field); });
}

std::size_t Command::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
