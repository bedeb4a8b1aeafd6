/*
 * Turns parsed JSON from the host's two streams into typed values. DshFollowFrame::decode picks a
 * case by the item's type and hands the parts to the session header and event decoders;
 * DshEventsFrame::decode does the same with the emit and waterfall decoders. A nested decoder that
 * returns nothing makes its frame fall back to Other, or its list entry is skipped. Approvals and
 * questions can also take the raw frame text, because a request that cannot be read whole must
 * carry an unshown note rather than pass as an ordinary one. The decoders share no changing state,
 * so calls may come in any order.
 */
#include "connectors/deepseek-harness/dsh_records.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelProtocol/shown_text.hpp"

#include <cmath>
#include <utility>

namespace mobrel::connectors::dsh {

namespace DshJSON {

std::optional<std::string> string(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* text = value->stringValue()) return *text;
  return std::nullopt;
}

// For ids and paths, where an empty text is no more use than a missing one.
std::optional<std::string> nonEmptyString(const JSONValue* value) {
  auto text = string(value);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Absent, wrong kind and false all come out as false; a caller that must tell them apart has to
// check the kind itself, as the status emit does.
bool boolean(const JSONValue* value) { return value != nullptr && value->boolValue().value_or(false); }

std::optional<std::int64_t> integer(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  // Both number kinds are let through, as a host may write a whole number in floating form; a
  // numeral inside a text is refused here.
  if (value->kind() != JSONValue::Kind::integer && value->kind() != JSONValue::Kind::floating) return std::nullopt;
  return value->int64Value();
}

std::optional<DshTime> milliseconds(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() != JSONValue::Kind::integer && value->kind() != JSONValue::Kind::floating) return std::nullopt;
  const auto number = value->doubleValue();
  // Infinity or NaN must not get into a time, where comparing and formatting would go wrong.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // Divided as a double, so the fraction stays: 1500 becomes 1.5 seconds.
  return *number / 1000.0;
}

}  // namespace DshJSON

using namespace DshJSON;

std::optional<DshSessionHeader> DshSessionHeader::decode(const JSONValue& value) {
  // Only a type text other than "session" rejects the value; a header with no type, or one that is
  // not text, is still accepted.
  if (const auto type = string(value["type"]); type && *type != "session") return std::nullopt;
  auto id = nonEmptyString(value["id"]);
  if (!id) return std::nullopt;
  DshSessionHeader header;
  header.id = std::move(*id);
  header.createdAt = milliseconds(value["createdAt"]);
  header.cwd = nonEmptyString(value["cwd"]);
  header.parentSession = string(value["parentSession"]);
  header.origin = string(value["origin"]);
  header.delegationDepth = integer(value["delegationDepth"]).value_or(0);
  header.isSeeded = boolean(value["isSeeded"]);
  return header;
}

DshTurnEndReason DshTurnEndReason::decode(const JSONValue& value) {
  const auto kind = string(value["kind"]).value_or("");
  DshTurnEndReason reason;
  if (kind == "completed") {
    reason.kind = Kind::completed;
  } else if (kind == "aborted") {
    reason.kind = Kind::aborted;
  } else if (kind == "interrupted") {
    reason.kind = Kind::interrupted;
  } else if (kind == "blocked") {
    reason.kind = Kind::blocked;
  } else if (kind == "error") {
    reason.kind = Kind::error;
    reason.message = string(value.lookup({"error", "message"}));
  } else if (kind == "max-tokens") {
    reason.kind = Kind::maxTokens;
  } else {
    // A kind not known here, or none at all (then an empty text), is kept in otherKind instead of
    // failing the decode.
    reason.kind = Kind::other;
    reason.otherKind = kind;
  }
  return reason;
}

protocol::TaskStatus DshTurnEndReason::taskStatus() const {
  switch (kind) {
    case Kind::completed: return protocol::TaskStatus::completed;
    case Kind::aborted:
    case Kind::interrupted: return protocol::TaskStatus::interrupted;
    // Covers error, blocked, maxTokens and other, so a reason kind added to the enum shows as
    // failed until it gets its own case.
    default: return protocol::TaskStatus::failed;
  }
}

// Accepts a bare record or one wrapped as type "event" with the record under "event";
// DshFollowFrame passes its whole item and relies on this unwrapping. Only one layer is removed.
std::optional<DshSessionEvent> DshSessionEvent::decode(const JSONValue& outer) {
  const JSONValue* value = &outer;
  if (string(outer["type"]) == "event") {
    if (const auto* inner = outer["event"]; inner != nullptr && inner->objectValue() != nullptr) value = inner;
  }
  auto type = string((*value)["type"]);
  // Type "session" marks a header, not an event. Type "event" still here means the wrapper held no
  // object, or held another wrapper, so there is no record to read.
  if (!type || *type == "session" || *type == "event") return std::nullopt;
  const auto seq = integer((*value)["seq"]);
  // Without a sequence number the record has no place in the session's order, so it is dropped
  // rather than given the default 0.
  if (!seq) return std::nullopt;
  DshSessionEvent event;
  event.type = std::move(*type);
  event.seq = *seq;
  event.time = milliseconds((*value)["time"]);
  if (const auto* data = (*value)["data"]) event.data = *data;
  if (const auto* op = (*value)["surfaceOp"]) event.surfaceOp = *op;
  return event;
}

std::optional<DshTurnEndReason> DshSessionEvent::turnEndReason() const {
  if (type != "turn/end") return std::nullopt;
  const auto* reason = data["reason"];
  // A turn end without a reason still gives a value: the blank JSON value decodes to Kind::other,
  // which taskStatus reports as failed. Nothing is returned only for other record types.
  return DshTurnEndReason::decode(reason != nullptr ? *reason : JSONValue());
}

// Joins the text parts with no separator and passes over parts of other types. A value that is not
// an array gives nothing, while an array without text parts gives an empty text, so callers can
// tell the two apart.
std::optional<std::string> DshSessionEvent::contentText(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto* parts = value->arrayValue();
  if (parts == nullptr) return std::nullopt;
  std::string text;
  for (const auto& part : *parts) {
    if (string(part["type"]) != "text") continue;
    if (const auto piece = string(part["text"])) text += *piece;
  }
  return text;
}

std::string DshSessionEvent::strippingToolsContext(std::string text, const std::optional<std::string>& requestId) {
  static constexpr std::string_view kOpening = "\n\n<mobrel-cli-context>\n";
  static constexpr std::string_view kClosing = "</mobrel-cli-context>";
  // Both signs are needed, the request id prefix and the closing mark at the very end; a user's
  // own prompt that merely mentions the block stays whole.
  if (!requestId || !requestId->starts_with("mobrel-tools-") || !text.ends_with(kClosing)) return text;
  // Searched from the end, so an earlier opening mark quoted in the prompt itself survives. The
  // two line breaks before the mark belong to it and go too: "Fix it" followed by the block
  // becomes "Fix it" again.
  const auto at = text.rfind(kOpening);
  if (at != std::string::npos) text.erase(at);
  return text;
}

std::optional<std::string> DshSessionEvent::messageText() const {
  if (type == "user/message") {
    auto text = contentText(data["content"]);
    if (!text) return std::nullopt;
    // The request id decides whether the tools block is cut, so it is read from the same record as
    // the text.
    return strippingToolsContext(std::move(*text), string(data.lookup({"source", "rpcId"})));
  }
  if (type == "assistant/message") return contentText(data.lookup({"message", "content"}));
  return std::nullopt;
}

std::optional<std::string> DshSessionEvent::sourceKind() const { return string(data.lookup({"source", "kind"})); }

std::optional<std::string> DshSessionEvent::sessionTitle() const {
  if (type != "session/title") return std::nullopt;
  return string(data["title"]);
}

bool DshSessionEvent::hasNonAppendSurfaceOp() const {
  // An absent surfaceOp counts as an append; a present value of any kind other than the text
  // "append" does not.
  return surfaceOp.has_value() && *surfaceOp != JSONValue("append");
}

// Only the session id is required. The title lies under projections.values, while asOfSeq sits one
// level higher, beside values.
std::optional<DshWebSessionSummary> DshWebSessionSummary::decode(const JSONValue& value) {
  auto id = nonEmptyString(value["sessionId"]);
  if (!id) return std::nullopt;
  DshWebSessionSummary summary;
  summary.sessionId = std::move(*id);
  summary.updatedAt = milliseconds(value["updatedAt"]);
  summary.running = boolean(value["running"]);
  summary.blank = boolean(value["blank"]);
  summary.cwd = nonEmptyString(value["cwd"]);
  summary.parentSessionId = string(value["parentSessionId"]);
  summary.origin = string(value["origin"]);
  summary.title = string(value.lookup({"projections", "values", "title"}));
  summary.asOfSeq = integer(value.lookup({"projections", "asOfSeq"}));
  return summary;
}

// Arguments go by position: the first is the session id, except for "added", where it is a whole
// summary. An event whose arguments do not fit falls through every branch to Other with its name,
// just like an unknown event.
DshSessionEmit DshSessionEmit::decode(std::string_view event, const std::vector<JSONValue>& args) {
  const std::optional<std::string> sessionId = args.empty() ? std::nullopt : string(&args[0]);
  if (event == "api-session/added") {
    if (!args.empty()) {
      if (auto summary = DshWebSessionSummary::decode(args[0])) return {Added{std::move(*summary)}};
    }
  } else if (event == "api-session/removed") {
    if (sessionId) return {Removed{*sessionId}};
  } else if (event == "api-session/status") {
    // The kind is checked instead of using boolean(), which would turn a missing flag into "not
    // running". The check also makes the dereference of boolValue() below sound.
    if (sessionId && args.size() >= 2 && args[1].kind() == JSONValue::Kind::boolean)
      return {Status{*sessionId, *args[1].boolValue()}};
  } else if (event == "api-session/activity") {
    if (sessionId) return {Activity{*sessionId, args.size() >= 2 ? milliseconds(&args[1]) : std::nullopt}};
  } else if (event == "api-session/error") {
    if (sessionId) return {Error{*sessionId, args.size() >= 2 ? string(&args[1]) : std::nullopt}};
  }
  return {Other{std::string(event)}};
}

std::optional<DshQuestion> DshQuestion::decode(const JSONValue& value) {
  auto id = nonEmptyString(value["id"]);
  if (!id) return std::nullopt;
  DshQuestion question;
  question.id = std::move(*id);
  question.question = string(value["question"]).value_or("");
  question.header = string(value["header"]);
  question.detail = string(value["detail"]);
  if (const auto* options = value["options"]; options != nullptr && options->arrayValue() != nullptr) {
    for (const auto& option : *options->arrayValue()) {
      // An option without a label text is left out, so positions in options may differ from those
      // in the host's list.
      if (auto label = string(option["label"])) question.options.push_back(std::move(*label));
    }
  }
  question.multiSelect = boolean(value["multiSelect"]);
  return question;
}

namespace {

// The members of the host's object that are `key` to our value (which routed the item).
std::vector<const kit::PeerJSON*> membersNamed(const kit::PeerJSON& object, std::string_view key) {
  std::vector<const kit::PeerJSON*> out;
  if (const auto* members = object.objectValue()) {
    for (const auto& member : *members) {
      if (kit::PeerJSON::sameKey(member.key, key)) out.push_back(&member.value);
    }
  }
  return out;
}

// An approval's request read from the item's frame, as the host wrote it.
DshWaterfall::Approval readApproval(const std::string& frameText) {
  DshWaterfall::Approval approval;
  const auto unreadable = [] {
    DshWaterfall::Approval out;
    out.unshown = protocol::shown::declinedNote("DeepSeek Harness 发来的审批请求读不清，没法让你看清批准会做什么");
    return out;
  };
  kit::PeerJSON frame;
  try {
    frame = kit::PeerJSON::parse(frameText);
  } catch (const std::exception&) {
    // A frame our parser refuses still asks: declined with what could not be read.
    DshWaterfall::Approval out;
    out.unshown = protocol::shown::declinedNote(kit::unreadableRequestReason(
        "DeepSeek Harness", kit::RawJSON::whyUnreadable(frameText, kit::JSONValue::kMaxParseDepth)));
    return out;
  }
  // Two members that are one to our value and two to the host: which one the host acts on
  // cannot be shown.
  const auto items = membersNamed(frame, "value");
  // No match is refused as well as several: without exactly one item there is no telling which
  // request is meant.
  if (items.size() != 1) return unreadable();
  const auto requests = membersNamed(*items.front(), "request");
  if (requests.size() > 1) return unreadable();
  if (requests.empty() || requests.front()->isNull()) return approval;
  kit::RequestReader reader(*requests.front());
  if (reader.value().objectValue() == nullptr) return unreadable();
  approval.toolName = reader.text("toolName");
  approval.callId = reader.text("callId");
  approval.reason = reader.text("reason");
  // Must follow the three reads, since a member nobody has read is itself a ground for declining.
  // A new field has to be read above this line.
  if (auto why = reader.declineReason("DeepSeek Harness")) approval.unshown = protocol::shown::declinedNote(*why);
  return approval;
}

// Questions whose frame our parser refuses: only their ids are read, without the parser, to
// decline each; none when the ids cannot be read either.
std::optional<DshWaterfall::Questions> readUnreadableQuestions(const std::string& frameText) {
  try {
    (void)kit::PeerJSON::parse(frameText);
    // The frame parses, so nothing here explains the missing request; the caller goes on with the
    // ordinary decoding.
    return std::nullopt;
  } catch (const std::exception&) {
  }
  namespace RawJSON = kit::RawJSON;
  DshWaterfall::Questions out;
  out.unshown = protocol::shown::declinedNote(
      kit::unreadableRequestReason("DeepSeek Harness", RawJSON::whyUnreadable(frameText, kit::JSONValue::kMaxParseDepth)));
  const auto list = RawJSON::member(frameText, {"value", "request", "questions"});
  const auto elements = list ? RawJSON::elements(*list) : std::nullopt;
  // When the list cannot be found or split, the loop runs over nothing and the note goes out with
  // no questions.
  for (std::string_view element : elements.value_or(std::vector<std::string_view>{})) {
    // Only the id is filled in, enough for one empty answer per question; an element without a
    // usable id is skipped.
    if (auto id = RawJSON::text(element, {"id"}); id && !id->empty()) out.questions.push_back(DshQuestion{.id = std::move(*id)});
  }
  return out;
}

}  // namespace

// Needs both an event id and a session id, which the item calls agentId. An event name not handled
// below stays as Other, set up front.
std::optional<DshWaterfall> DshWaterfall::decode(const JSONValue& item, const std::string* frame) {
  auto eventId = nonEmptyString(item["eventId"]);
  auto sessionId = nonEmptyString(item["agentId"]);
  if (!eventId || !sessionId) return std::nullopt;
  static const JSONValue kNull;
  const JSONValue& request = item["request"] != nullptr ? *item["request"] : kNull;
  const auto event = string(item["event"]).value_or("");
  DshWaterfall waterfall{std::move(*eventId), std::move(*sessionId), Other{event}};
  if (event == "approval/request") {
    // With a frame, the approval's fields come from its text and not from item. Without one they
    // come from item, and unshown stays unset.
    waterfall.request = frame != nullptr ? readApproval(*frame)
                                         : Approval{string(request["toolName"]), string(request["callId"]),
                                                    string(request["reason"]), std::nullopt};
  } else if (event == "user-questions/request") {
    // An item without its request may come from a frame our parser refused.
    if (frame != nullptr && item["request"] == nullptr) {
      if (auto unreadable = readUnreadableQuestions(*frame)) {
        waterfall.request = std::move(*unreadable);
        return waterfall;
      }
    }
    Questions questions;
    if (const auto* list = request["questions"]; list != nullptr && list->arrayValue() != nullptr) {
      for (const auto& element : *list->arrayValue()) {
        if (auto question = DshQuestion::decode(element)) questions.questions.push_back(std::move(*question));
      }
    }
    // An unreadable question is skipped on its own, so the list may be shorter than the host's, or
    // empty.
    waterfall.request = std::move(questions);
  }
  return waterfall;
}

// The frame text is passed on to the waterfall case alone. A known type lacking its required
// members becomes Other under that type's name, so it still shows what arrived.
DshEventsFrame DshEventsFrame::decode(const JSONValue& item, const std::string* frame) {
  const auto type = string(item["type"]).value_or("");
  if (type == "ready") {
    auto clientId = nonEmptyString(item["clientId"]);
    if (!clientId) return {Other{"ready"}};
    return {Ready{std::move(*clientId), string(item.lookup({"host", "home"}))}};
  }
  if (type == "emit") {
    const auto event = string(item["event"]).value_or("");
    std::vector<JSONValue> args;
    // Args that are missing or not an array leave the list empty, and the emit then decodes to
    // Other.
    if (const auto* list = item["args"]; list != nullptr && list->arrayValue() != nullptr) args = *list->arrayValue();
    return {Emit{DshSessionEmit::decode(event, args)}};
  }
  if (type == "waterfall") {
    if (auto waterfall = DshWaterfall::decode(item, frame)) return {Waterfall{std::move(*waterfall)}};
    return {Other{"waterfall"}};
  }
  if (type == "cancel") {
    if (auto eventId = string(item["eventId"])) return {Cancel{std::move(*eventId)}};
    return {Other{"cancel"}};
  }
  return {Other{type}};
}

DshFollowFrame DshFollowFrame::decode(const JSONValue& item) {
  const auto type = string(item["type"]).value_or("");
  if (type == "snapshot") {
    Snapshot snapshot;
    // A header that does not decode leaves the field empty; the snapshot and its records are still
    // delivered.
    if (const auto* header = item["header"]) snapshot.header = DshSessionHeader::decode(*header);
    snapshot.cursor = integer(item["cursor"]);
    if (const auto* records = item["records"]; records != nullptr && records->arrayValue() != nullptr) {
      for (const auto& record : *records->arrayValue()) {
        // Records keep the host's order; those that do not decode are skipped without failing the
        // snapshot.
        if (auto event = DshSessionEvent::decode(record)) snapshot.events.push_back(std::move(*event));
      }
    }
    snapshot.hasMore = boolean(item["hasMore"]);
    return {std::move(snapshot)};
  }
  if (type == "event") {
    // The whole item is passed, not its inner record, because DshSessionEvent::decode removes the
    // wrapper itself.
    if (auto event = DshSessionEvent::decode(item)) return {Event{std::move(*event)}};
    return {Other{"event"}};
  }
  return {Other{type}};
}

}  // namespace mobrel::connectors::dsh
