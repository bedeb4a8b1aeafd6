// The connector kit's JSON tree: every JSON-RPC payload exchanged with an agent is one.
//
// Seven cases, and an integer is never a double: `JSONValue(1)` and `JSONValue(1.0)` are
// different values with different hashes (request ids depend on it). Strings and object keys
// compare under canonical equivalence (a precomposed letter equals the same letter written
// with a combining mark); their bytes are kept exactly as given, so text written back is the
// text that was read. Copies are independent values.
//
// Accessors never fail: a wrong case or a missing key gives nullopt / nullptr. Pointers
// returned by the accessors point into this value and live as long as it is not changed.
// Only the codings fail: `jsonText` throws protocol::EncodingError for a non-finite double,
// `parse` throws protocol::DecodingError for text that is not JSON (a number too large for a
// double included), so a parsed tree can always be written again.
//
// Boost.JSON stays out of this header; conversions to and from it are at the edges
// (`toBoost`, `fromBoost`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace boost::json {
class value;
}

namespace mobrel::kit {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  // Keys as written; two canonically equivalent keys are merged when an object is built
  // through `object()` or read from JSON (the later one wins).
  using Object = std::map<std::string, JSONValue, std::less<>>;

  // The cases, in declaration order.
  enum class Kind : std::uint8_t { boolean, integer, floating, string, array, object, null };

  JSONValue() noexcept : storage_(nullptr) {}
  JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
  JSONValue(bool value) noexcept : storage_(value) {}
  // Every integer type becomes `integer` (unsigned values above INT64_MAX are not allowed
  // as literals: they would silently change meaning).
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  JSONValue(I value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
  JSONValue(double value) noexcept : storage_(Floating{value, 0}) {}
  // An unsigned integer: `integer` when it fits a signed 64-bit integer; above that a
  // `floating` that remembers its exact digits, so the text written back is the text read.
  static JSONValue unsignedInteger(std::uint64_t value) noexcept;
  JSONValue(std::string value) noexcept : storage_(std::move(value)) {}
  JSONValue(std::string_view value) : storage_(std::string(value)) {}
  JSONValue(const char* value) : storage_(std::string(value)) {}
  JSONValue(char value) : storage_(std::string(1, value)) {}
  JSONValue(Array value) noexcept : storage_(std::move(value)) {}
  JSONValue(Object value) noexcept : storage_(std::move(value)) {}

  // The dictionary literal: members filled in the order written; a repeated key (also a
  // canonically equivalent one) takes the later value.
  static JSONValue object(std::initializer_list<std::pair<std::string_view, JSONValue>> members = {});
  static JSONValue array(std::initializer_list<JSONValue> elements = {});

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }

  std::optional<bool> boolValue() const noexcept;
  // An integer, or a double that is finite, integral and in [-2^63, 2^63).
  std::optional<std::int64_t> int64Value() const noexcept;
  // A double, or an integer converted to the nearest double.
  std::optional<double> doubleValue() const noexcept;
  // The exact value of a `floating` that stands for an integer in (2^63-1, 2^64): such
  // numbers are read as doubles, but keep their digits for writing.
  std::optional<std::uint64_t> exactUnsignedValue() const noexcept;
  const std::string* stringValue() const noexcept;
  const Array* arrayValue() const noexcept;
  const Object* objectValue() const noexcept;
  Array* mutableArray() noexcept;
  Object* mutableObject() noexcept;

  // The member under `key` (canonical equivalence) of an object; nullptr otherwise.
  const JSONValue* operator[](std::string_view key) const noexcept;
  // The element at `index` of an array when 0 <= index < count; nullptr otherwise.
  const JSONValue* element(std::int64_t index) const noexcept;
  // Follows object members key by key (never into arrays); the value itself for no keys.
  const JSONValue* lookup(std::initializer_list<std::string_view> path) const noexcept;
  const JSONValue* lookup(const std::vector<std::string>& path) const noexcept;

  // Sets a member of an object (replacing a canonically equivalent key). A value that is
  // not an object becomes an empty object first.
  void set(std::string_view key, JSONValue value);

  // Compact text: no white space, keys sorted at every depth, "/" unescaped, ill-formed
  // UTF-8 replaced by U+FFFD, so the text never holds a raw line break.
  // Throws protocol::EncodingError when a double anywhere is not finite.
  std::string jsonText() const;

  // Reads one JSON text. Throws protocol::DecodingError for anything that is not JSON (or
  // nests deeper than `maxDepth`, or holds a number beyond the range of a double).
  static JSONValue parse(std::string_view text, std::size_t maxDepth = kMaxParseDepth);
  static constexpr std::size_t kMaxParseDepth = 512;

  boost::json::value toBoost() const;
  // A number that fits a signed 64-bit integer becomes `integer`; larger integers and
  // fractions become `floating`.
  static JSONValue fromBoost(const boost::json::value& value);

  // Same case and equal payloads: doubles by value (NaN unequal to itself, 0.0 == -0.0;
  // a large unsigned integer that keeps its digits by its exact value, so it equals a plain
  // double only when that double is exactly the integer),
  // strings and keys under canonical equivalence, objects regardless of member order.
  friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;
  friend bool operator!=(const JSONValue& a, const JSONValue& b) noexcept { return !(a == b); }

  // Equal values hash equally; the result does not depend on object member order.
  std::size_t hash() const noexcept;

 private:
  struct Hasher;
  struct Builder;
  static void assignFromBoost(JSONValue& into, const boost::json::value& value);
  void feed(Hasher& hasher) const noexcept;

  // `exactUnsigned` is 0 for an ordinary double; otherwise the integer above INT64_MAX
  // that `value` approximates, written back with its own digits.
  struct Floating {
    double value;
    std::uint64_t exactUnsigned;
  };
  std::variant<bool, std::int64_t, Floating, std::string, Array, Object, std::nullptr_t> storage_;
};

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::JSONValue> {
  std::size_t operator()(const mobrel::kit::JSONValue& value) const noexcept { return value.hash(); }
};
