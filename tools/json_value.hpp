// The agent tools' own dynamic JSON value: the MCP server parses every incoming line into one
// and builds every reply, tool list and schema from it.
//
// Seven cases; an int and a double never compare equal (1 and 1.0 differ). Strings compare by
// canonical equivalence. Objects have no member order; jsonText writes keys sorted. A plain
// value type: copy it freely between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mobrel::tools {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;
  enum class Case { boolean, integer, number, string, array, object, null };

  JSONValue() : value_(nullptr) {}
  JSONValue(std::nullptr_t) : value_(nullptr) {}
  JSONValue(bool value) : value_(value) {}
  JSONValue(int value) : value_(static_cast<std::int64_t>(value)) {}
  JSONValue(std::int64_t value) : value_(value) {}
  JSONValue(double value) : value_(value) {}
  JSONValue(const char* value) : value_(std::string(value)) {}
  JSONValue(std::string value) : value_(std::move(value)) {}
  JSONValue(std::string_view value) : value_(std::string(value)) {}
  JSONValue(Array value) : value_(std::move(value)) {}
  JSONValue(Object value) : value_(std::move(value)) {}

  static JSONValue object(Object members = {}) { return JSONValue(std::move(members)); }
  static JSONValue array(Array elements = {}) { return JSONValue(std::move(elements)); }

  Case kind() const noexcept { return static_cast<Case>(value_.index()); }
  bool isNull() const noexcept { return kind() == Case::null; }
  const bool* asBool() const noexcept { return std::get_if<bool>(&value_); }
  const std::int64_t* asInt() const noexcept { return std::get_if<std::int64_t>(&value_); }
  const double* asDouble() const noexcept { return std::get_if<double>(&value_); }
  const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
  const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
  const Object* asObject() const noexcept { return std::get_if<Object>(&value_); }

  // The member for `key` of an object; nothing for a missing key or a value that is no object.
  std::optional<JSONValue> operator[](std::string_view key) const;
  const JSONValue* member(std::string_view key) const;

  // One complete JSON text (a top-level scalar too). Throws std::runtime_error otherwise.
  static JSONValue parse(std::string_view text);
  // Compact, keys sorted, "/" unescaped; "null" when a double inside is not finite.
  std::string jsonText() const;

  bool operator==(const JSONValue& other) const;
  std::size_t hashValue() const;

 private:
  std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t> value_;
};

}  // namespace mobrel::tools

template <>
struct std::hash<mobrel::tools::JSONValue> {
  std::size_t operator()(const mobrel::tools::JSONValue& value) const noexcept { return value.hashValue(); }
};
