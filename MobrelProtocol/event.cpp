/*
 * Builds, encodes, decodes and hashes the events for the phone and the notices they can carry. One
 * helper, forEachMember, pairs each event kind with its optional member; the payload check, the
 * encoder, the decoder's clean-up and the hash all run through it. Decoding reads the kind, then
 * all six members, then checks that the kind's own member is there and drops the rest, so a
 * decoded event has the same shape as one from a factory.
 */
#include "MobrelProtocol/event.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Notify

namespace {
Notify makeNotice(Notify::Category category, std::string taskId, std::optional<std::string> requestId,
                  std::string title, std::string body, std::optional<std::string> agentName) {
  // Designated initializers must follow the declaration order of Notify, which is why requestId
  // comes after body here although it arrives as the third argument.
  return {.taskId = std::move(taskId),
          .category = category,
          .title = std::move(title),
          .body = std::move(body),
          .requestId = std::move(requestId),
          .agentName = std::move(agentName)};
}
}  // namespace

Notify Notify::approval(std::string taskId, std::string requestId, std::string title, std::string body,
                        std::optional<std::string> agentName) {
  // Only this factory fills requestId; the other three pass nullopt.
  return makeNotice(Category::taskApproval, std::move(taskId), std::move(requestId), std::move(title), std::move(body),
                    std::move(agentName));
}

Notify Notify::input(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return makeNotice(Category::taskInput, std::move(taskId), std::nullopt, std::move(title), std::move(body),
                    std::move(agentName));
}

Notify Notify::done(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return makeNotice(Category::taskDone, std::move(taskId), std::nullopt, std::move(title), std::move(body),
                    std::move(agentName));
}

Notify Notify::failed(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return makeNotice(Category::taskFailed, std::move(taskId), std::nullopt, std::move(title), std::move(body),
                    std::move(agentName));
}

json::value Notify::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("taskId", taskId);
  o.emplace("category", toRawValue(category));
  o.emplace("title", title);
  o.emplace("body", body);
  setOptional(o, "requestId", requestId);
  setOptional(o, "agentName", agentName);
  return o;
}

Notify Notify::fromJSON(const JSONReader& r) {
  // A braced list is evaluated left to right, so the members are read from taskId to agentName in
  // this order.
  return {.taskId = r.string("taskId"),
          .category = r.enumeration<Category>("category"),
          .title = r.string("title"),
          .body = r.string("body"),
          .requestId = r.optionalString("requestId"),
          .agentName = r.optionalString("agentName")};
}

void Notify::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(category);
  h.feed(title);
  h.feed(body);
  h.feed(requestId);
  h.feed(agentName);
}

std::size_t Notify::hashValue() const { return hashOf(*this); }

// ---------------------------------------------------------------------------------------
// Event

namespace {

// The JSON member of each kind, in the order members are decoded.
constexpr std::string_view memberOf(EventKind kind) noexcept {
  // Two names differ from the kind's own text: taskUpdated travels as "task" and taskRemoved as
  // "taskId", so toRawValue cannot stand in for this table. The names must match the ones that
  // Event::fromJSON reads, or an encoded event would not decode again.
  switch (kind) {
    case EventKind::snapshot: return "snapshot";
    case EventKind::taskUpdated: return "task";
    case EventKind::taskRemoved: return "taskId";
    case EventKind::commandResult: return "commandResult";
    case EventKind::notify: return "notify";
    case EventKind::taskMessages: return "taskMessages";
  }
  return {};
}

std::string missingPayload(EventKind kind) {
  return "payload for kind " + std::string(toRawValue(kind)) + " is missing";
}

// std::string has no toJSON, so the taskId member needs this overload. It builds the text in
// treeStorage, like the enclosing object, because Boost.JSON moves a value into a container only
// when both share a storage and copies it otherwise.
json::value toJSONValue(const std::string& text) { return json::value(json::string_view(text), ProtocolJSON::treeStorage()); }
template <class T>
json::value toJSONValue(const T& record) {
  return record.toJSON();
}

// Calls `each(kind, member)` for the six members in declaration order.
template <class E, class F>
void forEachMember(E& e, F&& each) {
  // The members have different types, so `each` must be a generic callable. E is deduced as Event
  // or const Event, which lets fromJSON reset members while the other callers only read them. A
  // new kind has to be added here too: left out, its payload would count as missing in both
  // encoding and decoding.
  each(EventKind::snapshot, e.snapshot);
  each(EventKind::taskUpdated, e.task);
  each(EventKind::taskRemoved, e.taskId);
  each(EventKind::commandResult, e.commandResult);
  each(EventKind::notify, e.notify);
  each(EventKind::taskMessages, e.taskMessages);
}

}  // namespace

Event Event::makeSnapshot(Snapshot snapshot) { return {.kind = Kind::snapshot, .snapshot = std::move(snapshot)}; }
Event Event::makeTaskUpdated(TaskRecord task) { return {.kind = Kind::taskUpdated, .task = std::move(task)}; }
Event Event::makeTaskRemoved(std::string taskId) { return {.kind = Kind::taskRemoved, .taskId = std::move(taskId)}; }
Event Event::makeCommandResult(CommandResult result) {
  return {.kind = Kind::commandResult, .commandResult = std::move(result)};
}
Event Event::makeNotify(Notify notify) { return {.kind = Kind::notify, .notify = std::move(notify)}; }
Event Event::makeTaskMessages(TaskMessages page) { return {.kind = Kind::taskMessages, .taskMessages = std::move(page)}; }

bool Event::hasPayload() const noexcept {
  bool present = false;
  forEachMember(*this, [&](Kind k, const auto& member) {
    // A member of another kind does not count: kind notify with only `task` set gives false.
    if (k == kind) present = member.has_value();
  });
  return present;
}

json::value Event::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("kind", toRawValue(kind));
  bool written = false;
  forEachMember(*this, [&](Kind k, const auto& member) {
    // A taskRemoved event for "t1" becomes {"kind":"taskRemoved","taskId":"t1"}; if its taskId is
    // absent, `written` stays false and the throw below follows, even when other members are set.
    if (k == kind && member) {
      o.emplace(memberOf(k), toJSONValue(*member));
      written = true;
    }
  });
  if (!written) throw EncodingError("", missingPayload(kind));
  return o;
}

Event Event::fromJSON(const JSONReader& r) {
  Event e{.kind = r.enumeration<Kind>("kind")};
  // Every present member must decode, also one the kind does not use.
  e.snapshot = r.optionalRecord<Snapshot>("snapshot");
  e.task = r.optionalRecord<TaskRecord>("task");
  e.taskId = r.optionalString("taskId");
  e.commandResult = r.optionalRecord<CommandResult>("commandResult");
  e.notify = r.optionalRecord<Notify>("notify");
  e.taskMessages = r.optionalRecord<TaskMessages>("taskMessages");
  if (!e.hasPayload()) r.failAt("kind", missingPayload(e.kind));
  // Equality and hashing cover all six members, so a leftover would make this event differ from a
  // factory-built one with the same payload. A taskRemoved message that also holds a notify keeps
  // just its taskId.
  forEachMember(e, [&](Kind k, auto& member) {
    if (k != e.kind) member.reset();
  });
  return e;
}

void Event::hashInto(Hasher& h) const {
  h.feed(kind);
  // Absent members are fed as empty optionals, not skipped.
  forEachMember(*this, [&](Kind, const auto& member) { h.feed(member); });
}

std::size_t Event::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
