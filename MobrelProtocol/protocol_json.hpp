// The one JSON coding of the wire and of every store file.
//
// Writing: compact, members of every object sorted by name at every depth, "/" written as
// itself, only what JSON requires escaped, text written as UTF-8 (ill-formed UTF-8 is
// replaced by U+FFFD so that the phone can always read what we send). A fractional number
// that is not finite makes encoding fail with EncodingError naming the member.
//
// Reading: Boost.JSON parses (it keeps 1 and 1.0 apart and 64-bit integers exact); records
// decode themselves through JSONReader, which tracks the member path so that every failure
// is a DecodingError carrying that path and the record's own description text.
//
// Records follow one shape: a member `boost::json::value toJSON() const` and a static
// `X fromJSON(const JSONReader&)`. Nothing here holds state; any thread may call anything.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mobrel::protocol {

// A value JSON cannot carry (a non-finite fractional number). `path` names the member.
class EncodingError : public std::runtime_error {
 public:
  EncodingError(std::string path, std::string description);
  const std::string& path() const noexcept { return path_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string path_;
  std::string description_;
};

// Text that is not JSON, a missing or mistyped member, or a record's own rule broken.
// `path` is the member path ("tasks[2].model"; empty for the whole text), `description`
// the English text of the broken rule.
class DecodingError : public std::runtime_error {
 public:
  DecodingError(std::string path, std::string description);
  const std::string& path() const noexcept { return path_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string path_;
  std::string description_;
};

// A read-only view of one JSON value with the path that led to it. A child reader refers to
// its parent, so a child must not outlive the reader it came from (decoders keep readers on
// the stack). Required getters throw DecodingError when the member is missing, null or of
// another JSON type; optional getters give nullopt when it is missing or null and throw when
// it has another type.
class JSONReader {
 public:
  explicit JSONReader(const boost::json::value& value) noexcept : value_(&value) {}

  const boost::json::value& value() const noexcept { return *value_; }
  std::string path() const;
  std::string pathTo(std::string_view key) const;

  [[noreturn]] void fail(std::string_view description) const;
  [[noreturn]] void failAt(std::string_view key, std::string_view description) const;

  // --- this value itself ---
  const boost::json::object& object() const;
  const boost::json::array& array() const;
  std::string string() const;
  std::string_view stringView() const;
  std::int64_t integer() const;
  std::uint64_t unsignedInteger() const;
  double number() const;
  bool boolean() const;
  template <class E>
  E enumeration() const;
  template <class T>
  T record() const { return T::fromJSON(*this); }
  // Calls `each(JSONReader element)` for every element, in order.
  template <class F>
  void forEach(F&& each) const;
  // Decodes every element with `T::fromJSON`.
  template <class T>
  std::vector<T> records() const;
  std::vector<std::string> strings() const;

  // --- members of this object ---
  bool has(std::string_view key) const;  // present and not null
  JSONReader member(std::string_view key) const;
  std::optional<JSONReader> optionalMember(std::string_view key) const;

  std::string string(std::string_view key) const { return member(key).string(); }
  std::optional<std::string> optionalString(std::string_view key) const;
  std::int64_t integer(std::string_view key) const { return member(key).integer(); }
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  std::uint64_t unsignedInteger(std::string_view key) const { return member(key).unsignedInteger(); }
  std::optional<std::uint64_t> optionalUnsignedInteger(std::string_view key) const;
  double number(std::string_view key) const { return member(key).number(); }
  std::optional<double> optionalNumber(std::string_view key) const;
  bool boolean(std::string_view key) const { return member(key).boolean(); }
  std::optional<bool> optionalBoolean(std::string_view key) const;
  template <class E>
  E enumeration(std::string_view key) const { return member(key).enumeration<E>(); }
  template <class E>
  std::optional<E> optionalEnumeration(std::string_view key) const;
  template <class T>
  T record(std::string_view key) const { return T::fromJSON(member(key)); }
  template <class T>
  std::optional<T> optionalRecord(std::string_view key) const;
  template <class T>
  std::vector<T> records(std::string_view key) const { return member(key).records<T>(); }
  template <class T>
  std::optional<std::vector<T>> optionalRecords(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const { return member(key).strings(); }
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;

 private:
  JSONReader(const boost::json::value& value, const JSONReader* parent, std::string_view key) noexcept
      : value_(&value), parent_(parent), key_(key) {}
  JSONReader(const boost::json::value& value, const JSONReader* parent, std::size_t index) noexcept
      : value_(&value), parent_(parent), index_(index), isIndex_(true) {}
  JSONReader element(const boost::json::value& value, std::size_t index) const noexcept {
    return JSONReader(value, this, index);
  }
  [[noreturn]] void failType(std::string_view expected) const;
  void appendPath(std::string& out) const;

  const boost::json::value* value_;
  const JSONReader* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

namespace ProtocolJSON {

// Writes `value` in the shared form. Throws EncodingError for a non-finite number.
std::string encode(const boost::json::value& value);
// Appends the encoding of `value` to `out` (the same bytes as encode).
void encodeTo(std::string& out, const boost::json::value& value);

// Parses JSON text. Throws DecodingError (empty path) for text that is not JSON, is not
// well-formed UTF-8, nests deeper than `maxDepth`, or holds a number too large for a double
// (1e400): such a number could be read only as an infinity, which no writer puts back.
boost::json::value parse(std::string_view text, std::size_t maxDepth = 64);

// Where records build their toJSON trees: a scratch arena while `encode` of a record runs on
// this thread (the tree dies before it returns, so it is dropped as a whole instead of node
// by node), the default resource everywhere else. Records pass it to the objects they make;
// a tree built elsewhere is still correct, only copied into the arena when nested.
boost::json::storage_ptr treeStorage() noexcept;

namespace detail {
// Runs `build` with treeStorage() set to a fresh arena and appends the encoding of its tree.
void encodeInArena(std::string& out, boost::json::value (*build)(const void* record), const void* record);
}  // namespace detail

// Encodes a record through its toJSON.
template <class T>
std::string encode(const T& record) {
  std::string out;
  detail::encodeInArena(
      out, [](const void* r) { return boost::json::value(static_cast<const T*>(r)->toJSON()); }, &record);
  return out;
}

namespace detail {
// Parses `text` as `parse` does, into a scratch arena that lives only while `read` runs: the
// tree of a decode is dropped as a whole instead of node by node.
void withParsedTree(std::string_view text, void (*read)(const boost::json::value& root, void* context),
                    void* context);
// The same, nesting at most `maxDepth` deep.
void withParsedTree(std::string_view text, std::size_t maxDepth,
                    void (*read)(const boost::json::value& root, void* context), void* context);
}  // namespace detail

// Parses and decodes a record through its fromJSON.
template <class T>
T decode(std::string_view text) {
  std::optional<T> out;
  detail::withParsedTree(
      text,
      [](const boost::json::value& root, void* context) {
        static_cast<std::optional<T>*>(context)->emplace(T::fromJSON(JSONReader(root)));
      },
      &out);
  return std::move(*out);
}

// A moment as ISO 8601 text in UTC to the whole second: "2025-03-01T08:05:09Z". The fraction
// of a second is dropped, not rounded.
std::string timestamp(std::chrono::system_clock::time_point moment);

}  // namespace ProtocolJSON

// ---- small builders used by the records' toJSON ----

// Sets `key` to `value` when the optional holds one.
template <class T>
void setOptional(boost::json::object& object, std::string_view key, const std::optional<T>& value);

// The JSON value of a list of records (each through toJSON).
template <class T>
boost::json::array toJSONArray(const std::vector<T>& records);

// ---- template definitions ----

template <class E>
E JSONReader::enumeration() const {
  const std::string_view text = stringView();
  if (auto parsed = fromRawValue<E>(text)) return *parsed;
  fail("cannot initialize " + std::string(RawValueTraits<E>::typeName) + " from invalid value \"" +
       std::string(text) + "\"");
}

template <class F>
void JSONReader::forEach(F&& each) const {
  const auto& items = array();
  for (std::size_t i = 0; i < items.size(); ++i) each(element(items[i], i));
}

template <class T>
std::vector<T> JSONReader::records() const {
  const auto& items = array();
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(T::fromJSON(element(items[i], i)));
  return out;
}

template <class E>
std::optional<E> JSONReader::optionalEnumeration(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->template enumeration<E>();
  return std::nullopt;
}

template <class T>
std::optional<T> JSONReader::optionalRecord(std::string_view key) const {
  if (auto m = optionalMember(key)) return T::fromJSON(*m);
  return std::nullopt;
}

template <class T>
std::optional<std::vector<T>> JSONReader::optionalRecords(std::string_view key) const {
  if (auto m = optionalMember(key)) return m->template records<T>();
  return std::nullopt;
}

namespace detail {
template <class T>
boost::json::value toJSONValue(const T& value, const boost::json::storage_ptr& storage) {
  if constexpr (std::is_enum_v<T>) {
    return boost::json::value(boost::json::string_view(toRawValue(value)), storage);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(boost::json::string_view(value), storage);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return boost::json::value(value, storage);
  } else if constexpr (requires { value.toJSON(); }) {
    return boost::json::value(value.toJSON(), storage);
  } else {
    return boost::json::value(toJSONArray(value), storage);
  }
}
}  // namespace detail

template <class T>
void setOptional(boost::json::object& object, std::string_view key, const std::optional<T>& value) {
  if (value) object.emplace(key, detail::toJSONValue(*value, object.storage()));
}

template <class T>
boost::json::array toJSONArray(const std::vector<T>& records) {
  boost::json::array out(ProtocolJSON::treeStorage());
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(detail::toJSONValue(r, out.storage()));
  return out;
}

}  // namespace mobrel::protocol
