/*
 * Converts the sealed relay records to and from JSON and feeds them to hashes. Each record follows
 * one pattern: toJSON builds an object, fromJSON rebuilds the record through a JSONReader, and
 * hashInto passes the fields to a Hasher. Sealed values travel through as nested records and are
 * not opened here. Containers delegate downwards: a snapshot converts its lists of records, and an
 * event converts the one member that its kind selects. SealedEvent adds a rule of its own, because
 * both writing and reading refuse an event whose kind lacks its member.
 */
#include "MobrelProtocol/sealed_records.hpp"

#include "MobrelProtocol/hasher.hpp"

#include <boost/json.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {
// Shared by SealedEvent::toJSON and SealedEvent::fromJSON, so that writing and reading report an
// absent member in the same words.
std::string missingPayloadText(Event::Kind kind) {
  return "payload for kind " + std::string(toRawValue(kind)) + " is missing";
}
}  // namespace

// ---- SealedAgent ----

json::value SealedAgent::toJSON() const {
  // Keys are inserted alphabetically, as in the other records here except SealedEvent. A
  // boost::json object keeps insertion order, so this order reaches the serialised text; a new key
  // belongs at its alphabetical place.
  json::object o(ProtocolJSON::treeStorage());
  // Counts the optional key too, so the object need not grow whether or not `sealed` is present.
  o.reserve(4);
  o.emplace("agentId", agentId);
  o.emplace("lastSeenAt", lastSeenAt);
  o.emplace("online", online);
  setOptional(o, "sealed", sealed);
  return o;
}

SealedAgent SealedAgent::fromJSON(const JSONReader& r) {
  // Designated initializers must follow the declaration order in the header, which differs from
  // the alphabetical order of toJSON. Moving a member in the struct means moving its line here as
  // well.
  return SealedAgent{
      .agentId = r.string("agentId"),
      .online = r.boolean("online"),
      .lastSeenAt = r.string("lastSeenAt"),
      .sealed = r.optionalRecord<Sealed>("sealed"),
  };
}

// Feeds every member that the defaulted operator== compares, so equal records feed equal
// sequences. A member added to the struct should be added here too, or records differing only in
// it will share a hash.
void SealedAgent::hashInto(Hasher& h) const {
  h.feed(agentId);
  h.feed(online);
  h.feed(lastSeenAt);
  h.feed(sealed);
}

// ---- SealedTask ----

json::value SealedTask::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("agentId", agentId);
  o.emplace("id", id);
  // The nested value moves into this object without a copy when both use the same storage;
  // boost::json copies it when the storages differ.
  o.emplace("sealed", sealed.toJSON());
  o.emplace("updatedAt", updatedAt);
  return o;
}

SealedTask SealedTask::fromJSON(const JSONReader& r) {
  return SealedTask{
      .id = r.string("id"),
      .agentId = r.string("agentId"),
      .updatedAt = r.string("updatedAt"),
      .sealed = r.record<Sealed>("sealed"),
  };
}

void SealedTask::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(agentId);
  h.feed(updatedAt);
  h.feed(sealed);
}

// ---- SealedProjects ----

json::value SealedProjects::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("agentId", agentId);
  o.emplace("sealed", sealed.toJSON());
  return o;
}

SealedProjects SealedProjects::fromJSON(const JSONReader& r) {
  return SealedProjects{.agentId = r.string("agentId"), .sealed = r.record<Sealed>("sealed")};
}

void SealedProjects::hashInto(Hasher& h) const {
  h.feed(agentId);
  h.feed(sealed);
}

// ---- SealedMessages ----

json::value SealedMessages::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("agentId", agentId);
  o.emplace("fetchedAt", fetchedAt);
  o.emplace("sealed", sealed.toJSON());
  o.emplace("taskId", taskId);
  return o;
}

SealedMessages SealedMessages::fromJSON(const JSONReader& r) {
  return SealedMessages{
      .taskId = r.string("taskId"),
      .agentId = r.string("agentId"),
      .fetchedAt = r.string("fetchedAt"),
      .sealed = r.record<Sealed>("sealed"),
  };
}

void SealedMessages::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(agentId);
  h.feed(fetchedAt);
  h.feed(sealed);
}

// ---- SealedResult ----

json::value SealedResult::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("commandId", commandId);
  setOptional(o, "error", error);
  o.emplace("finishedAt", finishedAt);
  setOptional(o, "sealed", sealed);
  return o;
}

// `sealed` and `error` are read independently: a result with either, both or neither is accepted
// here, so a caller has to test each before using it.
SealedResult SealedResult::fromJSON(const JSONReader& r) {
  return SealedResult{
      .commandId = r.string("commandId"),
      .finishedAt = r.string("finishedAt"),
      .sealed = r.optionalRecord<Sealed>("sealed"),
      .error = r.optionalString("error"),
  };
}

void SealedResult::hashInto(Hasher& h) const {
  h.feed(commandId);
  h.feed(finishedAt);
  h.feed(sealed);
  h.feed(error);
}

// ---- SealedNotify ----

json::value SealedNotify::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(5);
  o.emplace("agentId", agentId);
  o.emplace("category", toRawValue(category));
  setOptional(o, "requestId", requestId);
  o.emplace("sealed", sealed.toJSON());
  o.emplace("taskId", taskId);
  return o;
}

SealedNotify SealedNotify::fromJSON(const JSONReader& r) {
  // `category` has no default in the struct, so it must be set here; reading it as an enumeration
  // ties it to the raw values that toJSON writes.
  return SealedNotify{
      .taskId = r.string("taskId"),
      .agentId = r.string("agentId"),
      .category = r.enumeration<Notify::Category>("category"),
      .requestId = r.optionalString("requestId"),
      .sealed = r.record<Sealed>("sealed"),
  };
}

void SealedNotify::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(agentId);
  h.feed(category);
  h.feed(requestId);
  h.feed(sealed);
}

// ---- SealedSnapshot ----

json::value SealedSnapshot::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(7);
  o.emplace("agents", toJSONArray(agents));
  o.emplace("generatedAt", generatedAt);
  o.emplace("projects", toJSONArray(projects));
  o.emplace("recentMessages", toJSONArray(recentMessages));
  o.emplace("recentResults", toJSONArray(recentResults));
  o.emplace("seq", seq);
  o.emplace("tasks", toJSONArray(tasks));
  return o;
}

SealedSnapshot SealedSnapshot::fromJSON(const JSONReader& r) {
  return SealedSnapshot{
      .agents = r.records<SealedAgent>("agents"),
      .tasks = r.records<SealedTask>("tasks"),
      .projects = r.records<SealedProjects>("projects"),
      .recentResults = r.records<SealedResult>("recentResults"),
      .recentMessages = r.records<SealedMessages>("recentMessages"),
      .seq = r.integer("seq"),
      .generatedAt = r.string("generatedAt"),
  };
}

// The lists are fed in their stored order, and vector equality depends on order as well: two
// snapshots holding the same tasks in a different sequence are unequal.
void SealedSnapshot::hashInto(Hasher& h) const {
  h.feed(agents);
  h.feed(tasks);
  h.feed(projects);
  h.feed(recentResults);
  h.feed(recentMessages);
  h.feed(seq);
  h.feed(generatedAt);
}

// ---- SealedCommand ----

json::value SealedCommand::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("agentId", agentId);
  o.emplace("createdAt", createdAt);
  o.emplace("id", id);
  o.emplace("sealed", sealed.toJSON());
  return o;
}

SealedCommand SealedCommand::fromJSON(const JSONReader& r) {
  return SealedCommand{
      .id = r.string("id"),
      .agentId = r.string("agentId"),
      .createdAt = r.string("createdAt"),
      .sealed = r.record<Sealed>("sealed"),
  };
}

void SealedCommand::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(agentId);
  h.feed(createdAt);
  h.feed(sealed);
}

// ---- SealedEvent ----

bool SealedEvent::hasPayload() const noexcept {
  // There is no default case; a new Event::Kind needs a line here and in the switches of toJSON
  // and fromJSON.
  switch (kind) {
    case Event::Kind::snapshot: return snapshot.has_value();
    case Event::Kind::taskUpdated: return task.has_value();
    case Event::Kind::taskRemoved: return taskId.has_value();
    case Event::Kind::commandResult: return commandResult.has_value();
    case Event::Kind::notify: return notify.has_value();
    case Event::Kind::taskMessages: return taskMessages.has_value();
  }
  // Reached only when `kind` holds a value outside the listed enumerators; such an event counts as
  // having no payload.
  return false;
}

json::value SealedEvent::toJSON() const {
  // Must come before the switch, which dereferences the optional without a further test. For
  // example, kind taskRemoved with `task` set but `taskId` empty throws here, since only `taskId`
  // counts for that kind.
  if (!hasPayload()) throw EncodingError("", missingPayloadText(kind));
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  // The kind goes first, whatever the name of the member after it, so `commandResult` follows
  // `kind` here despite the alphabet.
  o.emplace("kind", toRawValue(kind));
  switch (kind) {
    case Event::Kind::snapshot: o.emplace("snapshot", snapshot->toJSON()); break;
    case Event::Kind::taskUpdated: o.emplace("task", task->toJSON()); break;
    case Event::Kind::taskRemoved: o.emplace("taskId", *taskId); break;
    case Event::Kind::commandResult: o.emplace("commandResult", commandResult->toJSON()); break;
    case Event::Kind::notify: o.emplace("notify", notify->toJSON()); break;
    case Event::Kind::taskMessages: o.emplace("taskMessages", taskMessages->toJSON()); break;
  }
  return o;
}

SealedEvent SealedEvent::fromJSON(const JSONReader& r) {
  SealedEvent read{
      .kind = r.enumeration<Event::Kind>("kind"),
      .snapshot = r.optionalRecord<SealedSnapshot>("snapshot"),
      .task = r.optionalRecord<SealedTask>("task"),
      .taskId = r.optionalString("taskId"),
      .commandResult = r.optionalRecord<SealedResult>("commandResult"),
      .notify = r.optionalRecord<SealedNotify>("notify"),
      .taskMessages = r.optionalRecord<SealedMessages>("taskMessages"),
  };
  if (!read.hasPayload()) r.failAt("kind", missingPayloadText(read.kind));
  // Starts from an event with only the kind set, so members of other kinds are dropped. Input of
  // kind taskUpdated carrying both `task` and `notify` yields only `task`, and thus equals and
  // hashes like an event that never had `notify`.
  SealedEvent out{.kind = read.kind};
  switch (read.kind) {
    case Event::Kind::snapshot: out.snapshot = std::move(read.snapshot); break;
    case Event::Kind::taskUpdated: out.task = std::move(read.task); break;
    case Event::Kind::taskRemoved: out.taskId = std::move(read.taskId); break;
    case Event::Kind::commandResult: out.commandResult = std::move(read.commandResult); break;
    case Event::Kind::notify: out.notify = std::move(read.notify); break;
    case Event::Kind::taskMessages: out.taskMessages = std::move(read.taskMessages); break;
  }
  return out;
}

// Feeds all the members, not just the one of the kind, to match operator==. An event built by hand
// with a stray member is therefore unequal to one without it, although toJSON writes the same
// object for both.
void SealedEvent::hashInto(Hasher& h) const {
  h.feed(kind);
  h.feed(snapshot);
  h.feed(task);
  h.feed(taskId);
  h.feed(commandResult);
  h.feed(notify);
  h.feed(taskMessages);
}

}  // namespace mobrel::protocol

// The header undefines its macro of the same name, which declares the specialisations; this one
// defines their call operators. They are noexcept, so an exception escaping hashOf would end the
// program.
#define MOBREL_SEALED_RECORD_HASH(T)                                                             \
  std::size_t std::hash<mobrel::protocol::T>::operator()(const mobrel::protocol::T& value) const noexcept { \
    return mobrel::protocol::hashOf(value);                                                        \
  }
// Each name here needs its counterpart in the header's list: a definition without the declared
// specialisation does not compile, and a declaration without a definition fails at link time once
// used.
MOBREL_SEALED_RECORD_HASH(SealedAgent)
MOBREL_SEALED_RECORD_HASH(SealedTask)
MOBREL_SEALED_RECORD_HASH(SealedProjects)
MOBREL_SEALED_RECORD_HASH(SealedMessages)
MOBREL_SEALED_RECORD_HASH(SealedResult)
MOBREL_SEALED_RECORD_HASH(SealedNotify)
MOBREL_SEALED_RECORD_HASH(SealedSnapshot)
MOBREL_SEALED_RECORD_HASH(SealedCommand)
MOBREL_SEALED_RECORD_HASH(SealedEvent)
