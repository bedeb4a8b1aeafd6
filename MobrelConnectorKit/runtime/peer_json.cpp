/*
 * Turns JSON text into a PeerJSON tree and back, keeping repeated keys and the written form of
 * doubles. Boost.JSON's basic_parser drives a Builder, whose event handlers write each value
 * straight into its final place under root; parse() then moves root out. The accessors read the
 * variant in storage_, while kind() and value() switch on its index and so depend on the order of
 * its alternatives. jsonText() and value() walk the finished tree recursively.
 */
#include "MobrelConnectorKit/runtime/peer_json.hpp"

#include "MobrelProtocol/json_parse_support.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>

namespace mobrel::kit {

namespace json = boost::json;
namespace ProtocolJSONDetail = protocol::ProtocolJSON::detail;

namespace {

bool isASCII(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // JSON forbids raw control characters in strings, so those without a short form get four
        // hex digits: 00, then one digit for each half of the byte. 0x1F gives 1 and f.
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// Builds the tree from the parser's events. A container is put into its parent when it
// opens and filled from there. The open containers are kept by pointer: only the innermost
// one grows, so a push moves closed values only, never an open one.
struct PeerJSON::Builder : ProtocolJSONDetail::ParserHandlerBase, ProtocolJSONDetail::StringPieces {
  PeerJSON root;
  std::vector<PeerJSON*> open;
  std::string numberText;   // the earlier pieces of a number split across writes

  // Makes the place for the next value: root when no container is open, otherwise a new last
  // element or member of the innermost one. Each call in a container adds an entry, so a handler
  // must call it once per value.
  PeerJSON& slot() {
    if (open.empty()) return root;
    PeerJSON& parent = *open.back();
    if (auto* elements = std::get_if<Array>(&parent.storage_)) return elements->emplace_back();
    auto& members = std::get<Object>(parent.storage_);
    // The key's event precedes its value's, so key already holds this member's name. A moved-from
    // string has an unspecified value, hence the clear().
    members.push_back(Member{std::move(key), PeerJSON()});
    key.clear();
    return members.back().value;
  }
  template <class T, class... A>
  bool put(A&&... args) {
    slot().storage_.template emplace<T>(std::forward<A>(args)...);
    return true;
  }
  // The container is emplaced before any child arrives, because slot() picks the array or object
  // branch by what the innermost place holds.
  template <class T>
  bool openContainer() {
    PeerJSON& place = slot();
    place.storage_.template emplace<T>();
    open.push_back(&place);
    return true;
  }
  // The value already sits in its parent, so closing just drops the pointer. In {"a":[1],"b":2}
  // this makes the object innermost again, and b lands there.
  bool close() {
    open.pop_back();
    return true;
  }

  bool on_object_begin(json::error_code&) { return openContainer<Object>(); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return openContainer<Array>(); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return put<std::string>(wholeString(s)); }
  bool on_number_part(json::string_view s, json::error_code& error) {
    numberText.append(s.data(), s.size());
    return ParserHandlerBase::on_number_part(s, error);
  }
  // An integer's text can be rebuilt from its value, so the collected pieces are dropped; left in
  // place, they would end up in front of the next double's text.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    numbers.clear();
    numberText.clear();
    return put<Integer>(Integer{i});
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    numbers.clear();
    numberText.clear();
    return put<BigInteger>(BigInteger{u});
  }
  // s is the last piece, so the append completes the text. Boost.JSON also reports integers too
  // large for 64 bits here: 18446744073709551616 becomes a Floating that keeps all its digits in
  // text.
  bool on_double(double d, json::string_view s, json::error_code& error) {
    numberText.append(s.data(), s.size());
    if (!numbers.finishDouble(d, s, error)) return false;
    put<Floating>(Floating{d, std::move(numberText)});
    numberText.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) { return put<bool>(b); }
  // A new PeerJSON is already null, so taking the slot is enough; without the call an array would
  // lose the element.
  bool on_null(json::error_code&) {
    slot();
    return true;
  }
};

PeerJSON PeerJSON::parse(std::string_view text, Limits limits) {
  // Checked before parsing, so an oversized text builds no tree. Exactly maxBytes still passes.
  if (text.size() > limits.maxBytes) {
    throw protocol::DecodingError("", "the data is longer than " + std::to_string(limits.maxBytes) + " bytes");
  }
  json::parse_options options;
  options.max_depth = limits.maxDepth;
  json::basic_parser<Builder> parser(options);
  boost::system::error_code ec;
  // The false says that no more text follows, so a value cut short is an error and not a pause.
  // The parser can stop before the end, so checkParsed gets both sizes.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  ProtocolJSONDetail::checkParsed(used, text.size(), ec, parser.handler().numbers);
  return std::move(parser.handler().root);
}

// The case numbers are positions in storage_'s variant; a new or moved alternative must be matched
// here and in value(). Integer and BigInteger share a kind, so 9223372036854775808 is
// Kind::integer although int64Value() gives nothing for it.
PeerJSON::Kind PeerJSON::kind() const noexcept {
  switch (storage_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2:
    case 3: return Kind::integer;
    case 4: return Kind::floating;
    case 5: return Kind::string;
    case 6: return Kind::array;
    default: return Kind::object;
  }
}

std::string_view PeerJSON::kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "布尔值";
    case Kind::integer: return "整数";
    case Kind::floating: return "数";
    case Kind::string: return "文本";
    case Kind::array: return "数组";
    case Kind::object: return "对象";
  }
  return "?";
}

std::optional<bool> PeerJSON::boolValue() const noexcept {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> PeerJSON::int64Value() const noexcept {
  if (const auto* i = std::get_if<Integer>(&storage_)) return i->value;
  return std::nullopt;
}

// Integers beyond 2^53 can be rounded: 9007199254740993 comes back as 9007199254740992.
std::optional<double> PeerJSON::doubleValue() const noexcept {
  if (const auto* f = std::get_if<Floating>(&storage_)) return f->value;
  if (const auto* i = std::get_if<Integer>(&storage_)) return static_cast<double>(i->value);
  if (const auto* u = std::get_if<BigInteger>(&storage_)) return static_cast<double>(u->value);
  return std::nullopt;
}

const std::string* PeerJSON::stringValue() const noexcept { return std::get_if<std::string>(&storage_); }
const PeerJSON::Array* PeerJSON::arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
const PeerJSON::Object* PeerJSON::objectValue() const noexcept { return std::get_if<Object>(&storage_); }

// Searches in written order, so {"a":1,"a":2} gives 1, whereas value() sets both in turn.
const PeerJSON* PeerJSON::find(std::string_view key) const noexcept {
  const Object* members = objectValue();
  if (members == nullptr) return nullptr;
  for (const Member& member : *members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// This is a fresh parse: depth counts from the inner text's own top level, and the result is a
// separate tree.
PeerJSON PeerJSON::embedded(Limits limits) const {
  const std::string* text = stringValue();
  if (text == nullptr) throw protocol::DecodingError("", "the value is not a text that holds JSON");
  return parse(*text, limits);
}

namespace {

void appendText(std::string& out, const PeerJSON& value);

}  // namespace

std::string PeerJSON::jsonText() const {
  std::string out;
  appendText(out, *this);
  return out;
}

namespace {

// Recurses once per nesting level, so for a parsed tree the maxDepth given to parse() bounds the
// stack. The dereferences rely on kind() agreeing with the accessor used.
void appendText(std::string& out, const PeerJSON& value) {
  switch (value.kind()) {
    case PeerJSON::Kind::null: out += "null"; return;
    case PeerJSON::Kind::boolean: out += *value.boolValue() ? "true" : "false"; return;
    case PeerJSON::Kind::integer:
    case PeerJSON::Kind::floating: out += value.numberText(); return;
    case PeerJSON::Kind::string: appendString(out, *value.stringValue()); return;
    case PeerJSON::Kind::array: {
      out += '[';
      bool first = true;
      for (const PeerJSON& element : *value.arrayValue()) {
        if (!first) out += ',';
        first = false;
        appendText(out, element);
      }
      out += ']';
      return;
    }
    case PeerJSON::Kind::object: {
      out += '{';
      bool first = true;
      for (const PeerJSON::Member& member : *value.objectValue()) {
        if (!first) out += ',';
        first = false;
        appendString(out, member.key);
        out += ':';
        appendText(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string PeerJSON::numberText() const {
  if (const auto* i = std::get_if<Integer>(&storage_)) return std::to_string(i->value);
  if (const auto* u = std::get_if<BigInteger>(&storage_)) return std::to_string(u->value);
  if (const auto* f = std::get_if<Floating>(&storage_)) return f->text;
  return {};
}

JSONValue PeerJSON::value() const {
  switch (storage_.index()) {
    case 0: return JSONValue();
    case 1: return JSONValue(std::get<bool>(storage_));
    case 2: return JSONValue(std::get<Integer>(storage_).value);
    case 3: return JSONValue::unsignedInteger(std::get<BigInteger>(storage_).value);
    case 4: return JSONValue(std::get<Floating>(storage_).value);
    case 5: return JSONValue(std::get<std::string>(storage_));
    case 6: {
      JSONValue::Array out;
      const Array& elements = std::get<Array>(storage_);
      out.reserve(elements.size());
      for (const PeerJSON& element : elements) out.push_back(element.value());
      return JSONValue(std::move(out));
    }
    default: {
      JSONValue out = JSONValue::object();
      for (const Member& member : std::get<Object>(storage_)) out.set(member.key, member.value.value());
      return out;
    }
  }
}

bool PeerJSON::sameKey(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Different ASCII keys are never canonically equivalent, so the Unicode comparison can be
  // skipped. Both must be ASCII, since the Kelvin sign U+212A is equivalent to a plain K.
  if (isASCII(a) && isASCII(b)) return false;
  try {
    return protocol::unicode::canonicallyEqual(a, b);
  } catch (...) {
    return false;
  }
}

}  // namespace mobrel::kit
