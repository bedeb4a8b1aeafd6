/*
 * Translates between lines of JSON exchanged with the app-server and typed messages. Incoming
 * lines go through decode(), which parses them and lets classify() choose the message kind from
 * the members present; outgoing messages are written by encode() from whichever alternative they
 * hold. Both directions share CodexRequestID, which holds a signed integer, an unsigned integer
 * too large for that, or text. Log descriptions are built separately and leave out parameters,
 * results and error texts.
 */
#include "connectors/codex/codex_messages.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <climits>
#include <functional>

namespace mobrel::connectors::codex {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoReason = "app-server 未说明原因";

// A fraction, boolean, array or object is no usable id and gives nullopt. Both integer forms end
// up in the same representation through unsignedNumber().
std::optional<CodexRequestID> idFromBoost(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64: return CodexRequestID::number(value.get_int64());
    case json::kind::uint64: return CodexRequestID::unsignedNumber(value.get_uint64());
    case json::kind::string: return CodexRequestID::text(std::string(value.get_string()));
    default: return std::nullopt;
  }
}

json::value idToBoost(const CodexRequestID& id) {
  if (auto n = id.numberValue()) return json::value(*n);
  if (auto u = id.largeNumberValue()) return json::value(*u);
  // Dereferencing the text relies on the id holding exactly one of three forms, the two numeric
  // ones being ruled out above.
  return json::value(json::string_view(*id.textValue()));
}

// A member that is absent or JSON null counts as absent.
const json::value* member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// A method with an id is a request and one without is a notification. Without a method, an id with
// an error is a failure and an id alone is a response; anything else is rejected.
std::optional<CodexIncomingMessage> classify(const json::object& envelope) {
  std::optional<CodexRequestID> id;
  if (const json::value* v = member(envelope, "id")) {
    id = idFromBoost(*v);
    // An id that is present but unusable rejects the message; going on would turn a request into a
    // notification that nobody answers. A null id does count as absent.
    if (!id) return std::nullopt;
  }
  std::optional<std::string> method;
  if (const json::value* v = member(envelope, "method")) {
    if (!v->is_string()) return std::nullopt;
    method.emplace(v->get_string());
  }
  const json::value* params = member(envelope, "params");
  const json::value* result = member(envelope, "result");
  const json::value* error = member(envelope, "error");
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  // The error is checked before the kind is chosen, so a malformed one rejects the message even
  // when a method is present.
  if (error != nullptr) {
    if (!error->is_object()) return std::nullopt;
    const json::object& e = error->get_object();
    if (const json::value* c = member(e, "code")) {
      if (!c->is_int64()) return std::nullopt;  // a fraction or a number beyond 64 bits
      code = c->get_int64();
    }
    if (const json::value* m = member(e, "message")) {
      if (!m->is_string()) return std::nullopt;
      message.emplace(m->get_string());
    }
  }

  auto valueOf = [](const json::value* v) { return v == nullptr ? JSONValue() : JSONValue::fromBoost(*v); };
  // The method is tested first and wins over any result or error in the same envelope.
  if (method) {
    if (id) return CodexIncomingMessage{CodexIncomingMessage::Request{*id, std::move(*method), valueOf(params)}};
    return CodexIncomingMessage{CodexIncomingMessage::Notification{std::move(*method), valueOf(params)}};
  }
  if (!id) return std::nullopt;
  // An error wins over a result. A missing code becomes 0 and a missing message the fixed text
  // above.
  if (error != nullptr) {
    return CodexIncomingMessage{
        CodexIncomingMessage::Failure{*id, code.value_or(0), message.value_or(std::string(kNoReason))}};
  }
  // An id with neither result nor error still counts as a response, carrying a default JSONValue.
  return CodexIncomingMessage{CodexIncomingMessage::Response{*id, valueOf(result)}};
}

}  // namespace

// Keeps one representation per number: 5 is stored as signed however it arrived, and only values
// from 9223372036854775808 up stay unsigned. Otherwise the same id could sit in two different
// alternatives and hash differently.
CodexRequestID CodexRequestID::unsignedNumber(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) return number(static_cast<std::int64_t>(value));
  return CodexRequestID(Storage(value));
}

// Empty for text and also for integers above INT64_MAX, which largeNumberValue() returns instead.
std::optional<std::int64_t> CodexRequestID::numberValue() const noexcept {
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<std::uint64_t> CodexRequestID::largeNumberValue() const noexcept {
  if (const auto* n = std::get_if<std::uint64_t>(&value_)) return *n;
  return std::nullopt;
}

// The prefix keeps number and text apart: the number 7 gives "#7" and the text "7" gives "$7", so
// fromLogDescription() can restore the right kind.
std::string CodexRequestID::logDescription() const {
  if (const auto* n = std::get_if<std::int64_t>(&value_)) return "#" + std::to_string(*n);
  if (const auto* u = std::get_if<std::uint64_t>(&value_)) return "#" + std::to_string(*u);
  return "$" + std::get<std::string>(value_);
}

std::optional<CodexRequestID> CodexRequestID::fromLogDescription(std::string_view description) {
  if (description.empty()) return std::nullopt;
  // Everything after "$" is taken as it is, so "$" alone is the empty text id.
  if (description.front() == '$') return text(std::string(description.substr(1)));
  if (description.front() != '#') return std::nullopt;
  std::string_view digits = description.substr(1);
  bool negative = false;
  // The sign is taken off by hand because the magnitude is parsed as unsigned, where from_chars
  // accepts no sign.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects "#", "#+" and "#-", which carry no digits.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Digits beyond 64 bits end here: "#18446744073709551616" is one more than the largest unsigned
  // value and gives nullopt.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The magnitude of INT64_MIN, 9223372036854775808, has no positive int64 counterpart, so it is
    // mapped directly instead of being cast and negated.
    return number(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                          : -static_cast<std::int64_t>(magnitude));
  }
  return unsignedNumber(magnitude);
}

JSONValue CodexRequestID::toJSON() const {
  if (auto n = numberValue()) return JSONValue(*n);
  if (auto u = largeNumberValue()) return JSONValue::unsignedInteger(*u);
  return JSONValue(*textValue());
}

std::optional<CodexRequestID> CodexRequestID::fromJSON(const JSONValue& value) {
  // Signed integers are taken first, then values available as exact unsigned ones, then text; any
  // other value gives nullopt.
  if (value.kind() == JSONValue::Kind::integer) return number(*value.int64Value());
  if (auto u = value.exactUnsignedValue()) return unsignedNumber(*u);
  if (const std::string* s = value.stringValue()) return text(*s);
  return std::nullopt;
}

std::size_t CodexRequestID::hashValue() const noexcept {
  const std::size_t discriminator = kind() == Kind::number ? 0 : 1;
  // Exactly one of the three branches below applies, as the variant holds one alternative at a
  // time. The discriminator then separates text ids from numeric ones.
  std::size_t payload = 0;
  if (const auto* n = std::get_if<std::int64_t>(&value_)) payload = std::hash<std::int64_t>()(*n);
  if (const auto* u = std::get_if<std::uint64_t>(&value_)) payload = std::hash<std::uint64_t>()(*u);
  if (const auto* s = std::get_if<std::string>(&value_)) payload = std::hash<std::string>()(*s);
  return discriminator * 0x9e3779b97f4a7c15ull ^ (payload + 0x7f4a7c15 + (discriminator << 6));
}

std::optional<CodexIncomingMessage> CodexIncomingMessage::decode(std::string_view line) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; the catch-all
  // turns each into nullopt. A well-formed line that classify() rejects gives the same result.
  try {
    const json::value root = protocol::ProtocolJSON::parse(line, JSONValue::kMaxParseDepth);
    if (!root.is_object()) return std::nullopt;
    return classify(root.get_object());
  } catch (...) {
    // Not JSON, too deep, or out of memory: the line is dropped by the caller.
    return std::nullopt;
  }
}

std::string CodexIncomingMessage::logDescription() const {
  struct Visitor {
    std::string operator()(const Response& m) const { return "response " + m.id.logDescription(); }
    std::string operator()(const Failure& m) const {
      return "error " + m.id.logDescription() + " code=" + std::to_string(m.code);
    }
    std::string operator()(const Request& m) const { return "request " + m.method + " " + m.id.logDescription(); }
    std::string operator()(const Notification& m) const { return "notification " + m.method; }
  };
  return std::visit(Visitor{}, value);
}

std::string CodexOutgoingMessage::encode() const {
  json::object out;
  struct Visitor {
    // A local struct cannot capture `out`, so it holds a reference, through which the const call
    // operators can still write.
    json::object& out;
    void operator()(const Request& m) const {
      out["id"] = idToBoost(m.id);
      out["method"] = m.method;
      // Parameters that are not set leave the member out altogether instead of writing null.
      if (m.params) out["params"] = m.params->toBoost();
    }
    void operator()(const Notification& m) const {
      out["method"] = m.method;
      if (m.params) out["params"] = m.params->toBoost();
    }
    void operator()(const Response& m) const {
      out["id"] = idToBoost(m.id);
      // Unlike params, the result is written even when it is null, so the reply always has that
      // member.
      out["result"] = m.result.toBoost();
    }
    void operator()(const Failure& m) const {
      out["error"] = json::object{{"code", m.code}, {"message", m.message}};
      out["id"] = idToBoost(m.id);
    }
  };
  std::visit(Visitor{out}, value);
  return protocol::ProtocolJSON::encode(json::value(std::move(out)));
}

// Uses the same wording as the incoming side, so a request and its reply can be matched in a log
// by the id text.
std::string CodexOutgoingMessage::logDescription() const {
  struct Visitor {
    std::string operator()(const Request& m) const { return "request " + m.method + " " + m.id.logDescription(); }
    std::string operator()(const Notification& m) const { return "notification " + m.method; }
    std::string operator()(const Response& m) const { return "response " + m.id.logDescription(); }
    std::string operator()(const Failure& m) const {
      return "error " + m.id.logDescription() + " code=" + std::to_string(m.code);
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace mobrel::connectors::codex
