/*
 * Turns JSON text into JSONValue and back, using Boost.JSON for parsing and the protocol library
 * for writing, and gives the values lookup, equality and a hash. Parsing and writing each walk the
 * tree recursively between the two representations. Equality and hashing share one normalising
 * helper for strings, so both have to change together: values that compare equal must not hash
 * apart because of how their text is composed.
 */
#include "tools/json_value.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <stdexcept>

namespace mobrel::tools {

namespace {

JSONValue fromBoost(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return JSONValue();
    case boost::json::kind::bool_: return JSONValue(value.get_bool());
    case boost::json::kind::int64: return JSONValue(value.get_int64());
    case boost::json::kind::uint64: {
      const auto u = value.get_uint64();
      // JSONValue has only a signed 64-bit integer, so larger unsigned values become doubles:
      // 9223372036854775807 stays an integer, while 9223372036854775808 becomes a number and no
      // longer equals any integer value.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return JSONValue(static_cast<std::int64_t>(u));
      return JSONValue(static_cast<double>(u));
    }
    case boost::json::kind::double_: return JSONValue(value.get_double());
    case boost::json::kind::string: return JSONValue(std::string(value.get_string()));
    case boost::json::kind::array: {
      JSONValue::Array out;
      out.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) out.push_back(fromBoost(element));
      return JSONValue(std::move(out));
    }
    case boost::json::kind::object: {
      JSONValue::Object out;
      for (const auto& member : value.get_object()) out.insert_or_assign(std::string(member.key()), fromBoost(member.value()));
      return JSONValue(std::move(out));
    }
  }
  throw std::runtime_error("不是 JSON 值");
}

boost::json::value toBoost(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Case::boolean: return boost::json::value(*value.asBool());
    case JSONValue::Case::integer: return boost::json::value(*value.asInt());
    case JSONValue::Case::number: return boost::json::value(*value.asDouble());
    case JSONValue::Case::string: return boost::json::value(boost::json::string_view(*value.asString()));
    case JSONValue::Case::array: {
      boost::json::array out;
      for (const auto& element : *value.asArray()) out.push_back(toBoost(element));
      return out;
    }
    case JSONValue::Case::object: {
      boost::json::object out;
      for (const auto& [key, member] : *value.asObject()) out[key] = toBoost(member);
      return out;
    }
    case JSONValue::Case::null: break;
  }
  return nullptr;
}

// Brings text to its composed form, so that "e" followed by U+0301 becomes the single character
// U+00E9. If ICU reports a failure the input is returned as it was, so callers always get usable
// text.
std::string nfc(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const auto source = icu::UnicodeString::fromUTF8(text);
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return text;
  // ICU functions do nothing when handed a status that already holds a failure, so it is cleared
  // before the second attempt.
  status = U_ZERO_ERROR;
  const auto normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return text;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Feeds a number for the kind ahead of the content, so true, 1 and 1.0 enter the hash under
// different tags (1, 2 and 3), matching their being unequal.
void feedValue(protocol::Hasher& hasher, const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Case::null: hasher.feed(std::uint64_t{0}); break;
    case JSONValue::Case::boolean: hasher.feed(std::uint64_t{1}); hasher.feed(*value.asBool()); break;
    case JSONValue::Case::integer: hasher.feed(std::uint64_t{2}); hasher.feed(*value.asInt()); break;
    case JSONValue::Case::number: hasher.feed(std::uint64_t{3}); hasher.feed(*value.asDouble()); break;
    case JSONValue::Case::string: hasher.feed(std::uint64_t{4}); hasher.feed(nfc(*value.asString())); break;
    case JSONValue::Case::array:
      hasher.feed(std::uint64_t{5});
      // The length marks where an array ends. [[1],2] feeds 5,2,5,1,2,1,2,2 and [[1,2]] feeds
      // 5,1,5,2,2,1,2,2; without the lengths both would feed 5,5,2,1,2,2.
      hasher.feed(static_cast<std::uint64_t>(value.asArray()->size()));
      for (const auto& element : *value.asArray()) feedValue(hasher, element);
      break;
    case JSONValue::Case::object: {
      hasher.feed(std::uint64_t{6});
      // Independent of member order: each member hashed on a copy of the state, combined by xor.
      std::uint64_t combined = 0;
      for (const auto& [key, member] : *value.asObject()) {
        protocol::Hasher copy = hasher;
        copy.feed(nfc(key));
        feedValue(copy, member);
        combined ^= static_cast<std::uint64_t>(copy.value());
      }
      // An empty object feeds its tag and then 0, since no member has changed the combined value.
      hasher.feed(combined);
      break;
    }
  }
}

}  // namespace

// The pointer leads into this value's own map, so it holds only while this value lives and the
// member is not removed.
const JSONValue* JSONValue::member(std::string_view key) const {
  const auto* members = asObject();
  if (!members) return nullptr;
  const auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// Copies the member with everything below it; member() gives the same lookup without the copy.
std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
  if (const auto* found = member(key)) return *found;
  return std::nullopt;
}

JSONValue JSONValue::parse(std::string_view text) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(text, error);
  // The error code overload reports malformed text here instead of throwing, and this line turns
  // it into the exception that the MCP server answers as a parse error.
  if (error) throw std::runtime_error(error.message());
  return fromBoost(parsed);
}

std::string JSONValue::jsonText() const {
  try {
    return protocol::ProtocolJSON::encode(toBoost(*this));
  } catch (const std::exception&) {
    // One value that cannot be encoded turns the whole text into "null", not just its own place in
    // it.
    return "null";
  }
}

bool JSONValue::operator==(const JSONValue& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Case::boolean: return *asBool() == *other.asBool();
    case Case::integer: return *asInt() == *other.asInt();
    case Case::number: return *asDouble() == *other.asDouble();
    // The byte comparison settles the usual case; only strings that differ in bytes are
    // normalised.
    case Case::string: return *asString() == *other.asString() || nfc(*asString()) == nfc(*other.asString());
    case Case::array: return *asArray() == *other.asArray();
    case Case::object: {
      const auto& a = *asObject();
      const auto& b = *other.asObject();
      // With equal sizes, finding each key of one object in the other proves that the key sets
      // match, so no second pass is needed.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a) {
        const auto* found = other.member(key);
        if (!found || !(value == *found)) return false;
      }
      return true;
    }
    case Case::null: return true;
  }
  return false;
}

std::size_t JSONValue::hashValue() const {
  protocol::Hasher hasher;
  feedValue(hasher, *this);
  return hasher.value();
}

}  // namespace mobrel::tools
