#include "MobrelConnectorKit/runtime/json_value.hpp"

#include "MobrelProtocol/json_parse_support.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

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

bool sameText(std::string_view a, std::string_view b) noexcept {
  if (a == b) return true;
  if (isASCII(a) && isASCII(b)) return false;
  try {
    return protocol::unicode::canonicallyEqual(a, b);
  } catch (...) {
    return false;
  }
}

// Finds the member whose key is canonically equivalent to `key`. The exact key is tried
// first; only non-ASCII keys can be equivalent to a different spelling (the Kelvin sign is
// equivalent to "K", so an ASCII key still has to look at them).
template <class Map>
auto findMember(Map& members, std::string_view key) noexcept -> decltype(members.begin()) {
  // A small object (the usual one) is searched in a line, comparing lengths before bytes:
  // cheaper than the tree's byte-wise comparisons of every key on the way down.
  constexpr std::size_t kScanned = 16;
  if (members.size() <= kScanned) {
    bool allASCII = true;
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first.size() == key.size() && std::memcmp(it->first.data(), key.data(), key.size()) == 0) return it;
      allASCII = allASCII && isASCII(it->first);
    }
    // Two different ASCII spellings are never the same text.
    if (allASCII && isASCII(key)) return members.end();
  } else if (auto exact = members.find(key); exact != members.end()) {
    return exact;
  }
  const bool keyIsASCII = isASCII(key);
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (keyIsASCII && isASCII(it->first)) continue;
    if (sameText(it->first, key)) return it;
  }
  return members.end();
}

void insertMember(JSONValue::Object& members, std::string_view key, JSONValue value) {
  auto it = findMember(members, key);
  if (it != members.end()) {
    it->second = std::move(value);
  } else {
    members.emplace(std::string(key), std::move(value));
  }
}

// Whether `d` is exactly the integer `exact` (which is above INT64_MAX). Every double in
// [2^63, 2^64) is an integer, so there the conversion is exact.
bool sameNumber(std::uint64_t exact, double d) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!(d >= kTwo63 && d < kTwo64)) return false;
  return static_cast<std::uint64_t>(d) == exact;
}

std::uint64_t processSeed() noexcept {
  static const std::uint64_t seed = [] {
    try {
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      return std::uint64_t{0x9e3779b97f4a7c15ull};
    }
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace

// A small streaming hasher: state is copyable, so an object's member hashes can each start
// from the current state, as order-independent hashing needs.
struct JSONValue::Hasher {
  std::uint64_t state = processSeed();

  void word(std::uint64_t x) noexcept { state = mix(state ^ (x + 0x9e3779b97f4a7c15ull)); }
  void bytes(std::string_view text) noexcept {
    word(text.size());
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      word(chunk);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    word(tail);
  }
  void text(std::string_view value) noexcept {
    if (isASCII(value)) {
      bytes(value);
      return;
    }
    try {
      bytes(protocol::unicode::nfc(value));
    } catch (...) {
      bytes(value);
    }
  }
  std::uint64_t finish() const noexcept { return mix(state ^ 0x2545f4914f6cdd1dull); }
};

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string_view, JSONValue>> members) {
  Object out;
  for (const auto& [key, value] : members) insertMember(out, key, value);
  return JSONValue(std::move(out));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

std::optional<bool> JSONValue::boolValue() const noexcept {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::int64Value() const noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (const auto* f = std::get_if<Floating>(&storage_)) {
    const double* d = &f->value;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (!std::isfinite(*d) || std::round(*d) != *d) return std::nullopt;
    if (*d < -kTwo63 || *d >= kTwo63) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const noexcept {
  if (const auto* f = std::get_if<Floating>(&storage_)) return f->value;
  if (const auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::uint64_t> JSONValue::exactUnsignedValue() const noexcept {
  if (const auto* f = std::get_if<Floating>(&storage_); f != nullptr && f->exactUnsigned != 0) return f->exactUnsigned;
  return std::nullopt;
}

JSONValue JSONValue::unsignedInteger(std::uint64_t value) noexcept {
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) return JSONValue(static_cast<std::int64_t>(value));
  JSONValue out;
  out.storage_ = Floating{static_cast<double>(value), value};
  return out;
}

const std::string* JSONValue::stringValue() const noexcept { return std::get_if<std::string>(&storage_); }
const JSONValue::Array* JSONValue::arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
const JSONValue::Object* JSONValue::objectValue() const noexcept { return std::get_if<Object>(&storage_); }
JSONValue::Array* JSONValue::mutableArray() noexcept { return std::get_if<Array>(&storage_); }
JSONValue::Object* JSONValue::mutableObject() noexcept { return std::get_if<Object>(&storage_); }

const JSONValue* JSONValue::operator[](std::string_view key) const noexcept {
  const Object* members = objectValue();
  if (members == nullptr) return nullptr;
  auto it = findMember(*members, key);
  return it == members->end() ? nullptr : &it->second;
}

const JSONValue* JSONValue::element(std::int64_t index) const noexcept {
  const Array* elements = arrayValue();
  if (elements == nullptr || index < 0 || static_cast<std::uint64_t>(index) >= elements->size()) return nullptr;
  return &(*elements)[static_cast<std::size_t>(index)];
}

const JSONValue* JSONValue::lookup(std::initializer_list<std::string_view> path) const noexcept {
  const JSONValue* current = this;
  for (std::string_view key : path) {
    current = (*current)[key];
    if (current == nullptr) return nullptr;
  }
  return current;
}

const JSONValue* JSONValue::lookup(const std::vector<std::string>& path) const noexcept {
  const JSONValue* current = this;
  for (const std::string& key : path) {
    current = (*current)[key];
    if (current == nullptr) return nullptr;
  }
  return current;
}

void JSONValue::set(std::string_view key, JSONValue value) {
  if (!std::holds_alternative<Object>(storage_)) storage_ = Object{};
  insertMember(std::get<Object>(storage_), key, std::move(value));
}

json::value JSONValue::toBoost() const {
  switch (kind()) {
    case Kind::boolean: return json::value(std::get<bool>(storage_));
    case Kind::integer: return json::value(std::get<std::int64_t>(storage_));
    case Kind::floating: {
      const Floating& f = std::get<Floating>(storage_);
      if (f.exactUnsigned != 0) return json::value(f.exactUnsigned);
      return json::value(f.value);
    }
    case Kind::string: return json::value(json::string_view(std::get<std::string>(storage_)));
    case Kind::array: {
      json::array out;
      const Array& elements = std::get<Array>(storage_);
      out.reserve(elements.size());
      for (const JSONValue& element : elements) out.push_back(element.toBoost());
      return json::value(std::move(out));
    }
    case Kind::object: {
      json::object out;
      const Object& members = std::get<Object>(storage_);
      out.reserve(members.size());
      for (const auto& [key, value] : members) out.insert_or_assign(key, value.toBoost());
      return json::value(std::move(out));
    }
    case Kind::null: break;
  }
  return json::value(nullptr);
}

// Fills `into` (null until then) with the copy of `value`, building every element and member
// in its final place rather than moving finished values up the tree.
void JSONValue::assignFromBoost(JSONValue& into, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return;
    case json::kind::bool_: into.storage_.emplace<bool>(value.get_bool()); return;
    case json::kind::int64: into.storage_.emplace<std::int64_t>(value.get_int64()); return;
    case json::kind::uint64: into = unsignedInteger(value.get_uint64()); return;
    case json::kind::double_: into.storage_.emplace<Floating>(Floating{value.get_double(), 0}); return;
    case json::kind::string: {
      const json::string& text = value.get_string();
      into.storage_.emplace<std::string>(text.data(), text.size());
      return;
    }
    case json::kind::array: {
      const json::array& elements = value.get_array();
      Array& out = into.storage_.emplace<Array>();
      out.resize(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) assignFromBoost(out[i], elements[i]);
      return;
    }
    case json::kind::object: {
      Object& out = into.storage_.emplace<Object>();
      // Keys are unique as the parser gives them; only a key that is not ASCII can name the
      // same text as another in a different spelling, so until one comes, the plain insert
      // (the later of two equal keys wins) is the whole of insertMember.
      bool spelledApart = false;
      for (const auto& member : value.get_object()) {
        const std::string_view key(member.key());
        if (!spelledApart && isASCII(key)) {
          JSONValue& slot = out.try_emplace(std::string(key)).first->second;
          slot = JSONValue();
          assignFromBoost(slot, member.value());
          continue;
        }
        spelledApart = true;
        insertMember(out, key, fromBoost(member.value()));
      }
      return;
    }
  }
}

JSONValue JSONValue::fromBoost(const json::value& value) {
  JSONValue out;
  assignFromBoost(out, value);
  return out;
}

std::string JSONValue::jsonText() const { return protocol::ProtocolJSON::encode(toBoost()); }

// Builds the kit's tree straight from the parser's events, every value in its final place:
// a container is put into its parent when it opens and filled from there.
struct JSONValue::Builder : ProtocolJSONDetail::ParserHandlerBase, ProtocolJSONDetail::StringPieces {
  struct Open {
    JSONValue* value;
    bool spelledApart = false;  // an object that has met a key that is not ASCII
  };

  JSONValue root;
  std::vector<Open> open;

  // The place of the next value: the root, a new last element, or the member under `key`
  // (the later of two equivalent keys wins, as for insertMember).
  JSONValue& slot() {
    if (open.empty()) return root;
    Open& parent = open.back();
    if (Array* elements = std::get_if<Array>(&parent.value->storage_)) return elements->emplace_back();
    Object& members = std::get<Object>(parent.value->storage_);
    // Keys are unique as far as bytes go; only a key that is not ASCII can name the same text
    // as another in a different spelling, so until one comes, the plain insert is enough.
    if (!parent.spelledApart && isASCII(key)) {
      auto [it, added] = members.try_emplace(key);
      if (!added) it->second = JSONValue();
      return it->second;
    }
    parent.spelledApart = true;
    auto it = findMember(members, key);
    if (it == members.end()) return members.try_emplace(key).first->second;
    it->second = JSONValue();
    return it->second;
  }
  template <class T, class... A>
  bool put(A&&... args) {
    slot().storage_.template emplace<T>(std::forward<A>(args)...);
    return true;
  }
  template <class T>
  bool openContainer() {
    JSONValue& place = slot();
    place.storage_.template emplace<T>();
    open.push_back({&place});
    return true;
  }

  bool on_object_begin(json::error_code&) { return openContainer<Object>(); }
  bool on_object_end(std::size_t, json::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) { return openContainer<Array>(); }
  bool on_array_end(std::size_t, json::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return put<std::string>(wholeString(s)); }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    numbers.clear();
    return put<std::int64_t>(i);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    numbers.clear();
    slot() = unsignedInteger(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& error) {
    if (!numbers.finishDouble(d, s, error)) return false;
    return put<Floating>(Floating{d, 0});
  }
  bool on_bool(bool b, json::error_code&) { return put<bool>(b); }
  bool on_null(json::error_code&) {
    slot();
    return true;
  }
};

JSONValue JSONValue::parse(std::string_view text, std::size_t maxDepth) {
  json::parse_options options;
  options.max_depth = maxDepth;
  json::basic_parser<Builder> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  ProtocolJSONDetail::checkParsed(used, text.size(), ec, parser.handler().numbers);
  return std::move(parser.handler().root);
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  using Kind = JSONValue::Kind;
  switch (a.kind()) {
    case Kind::boolean: return std::get<bool>(a.storage_) == std::get<bool>(b.storage_);
    case Kind::integer: return std::get<std::int64_t>(a.storage_) == std::get<std::int64_t>(b.storage_);
    case Kind::floating: {
      const auto& left = std::get<JSONValue::Floating>(a.storage_);
      const auto& right = std::get<JSONValue::Floating>(b.storage_);
      if (left.exactUnsigned != 0 && right.exactUnsigned != 0) return left.exactUnsigned == right.exactUnsigned;
      // An integer that keeps its digits against a plain double: equal only when the double is
      // exactly that integer. Comparing the rounded double instead would make 2^63 + 1 equal
      // to 2^63.0 and so, through it, to 2^63: equality must stay transitive, map keys rely on it.
      if (left.exactUnsigned != 0) return sameNumber(left.exactUnsigned, right.value);
      if (right.exactUnsigned != 0) return sameNumber(right.exactUnsigned, left.value);
      return left.value == right.value;
    }
    case Kind::string: return sameText(std::get<std::string>(a.storage_), std::get<std::string>(b.storage_));
    case Kind::array: return std::get<JSONValue::Array>(a.storage_) == std::get<JSONValue::Array>(b.storage_);
    case Kind::object: {
      const auto& left = std::get<JSONValue::Object>(a.storage_);
      const auto& right = std::get<JSONValue::Object>(b.storage_);
      if (left.size() != right.size()) return false;
      for (const auto& [key, value] : left) {
        auto it = findMember(right, key);
        if (it == right.end() || !(it->second == value)) return false;
      }
      return true;
    }
    case Kind::null: return true;
  }
  return false;
}

void JSONValue::feed(Hasher& hasher) const noexcept {
  // Discriminators follow the null-first numbering, not the declaration order.
  switch (kind()) {
    case Kind::null: hasher.word(0); return;
    case Kind::boolean:
      hasher.word(1);
      hasher.word(std::get<bool>(storage_) ? 1 : 0);
      return;
    case Kind::integer:
      hasher.word(2);
      hasher.word(static_cast<std::uint64_t>(std::get<std::int64_t>(storage_)));
      return;
    case Kind::floating: {
      hasher.word(3);
      const double d = std::get<Floating>(storage_).value;
      hasher.word(d == 0.0 ? 0 : std::bit_cast<std::uint64_t>(d));
      return;
    }
    case Kind::string:
      hasher.word(4);
      hasher.text(std::get<std::string>(storage_));
      return;
    case Kind::array: {
      hasher.word(5);
      const Array& elements = std::get<Array>(storage_);
      hasher.word(elements.size());
      for (const JSONValue& element : elements) element.feed(hasher);
      return;
    }
    case Kind::object: {
      hasher.word(6);
      std::uint64_t combined = 0;
      for (const auto& [key, value] : std::get<Object>(storage_)) {
        Hasher member = hasher;
        member.text(key);
        value.feed(member);
        combined ^= member.finish();
      }
      hasher.word(combined);
      return;
    }
  }
}

std::size_t JSONValue::hash() const noexcept {
  Hasher hasher;
  feed(hasher);
  return static_cast<std::size_t>(hasher.finish());
}

}  // namespace mobrel::kit
