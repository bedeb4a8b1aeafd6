// A peer's JSON exactly as its text holds it, for reading what a peer asks.
//
// The kit's JSONValue is the wire model: it makes canonically equivalent keys one key (and
// a key written twice one member), by design. Every peer keeps them apart (Codex in Rust,
// Claude Code and the ACP adapters in JavaScript, Python harnesses compare keys by their
// code points or bytes), so a request read through JSONValue can show one value of
// {"Key": ..., "\u212Aey": ...} while the peer acts on the other. PeerJSON keeps what the
// peer keeps: keys by their bytes, members in the order written, a key written twice kept
// twice, integers and doubles apart. Requests are read from it through RequestReader
// (request_reader.hpp), which declines what it cannot show.
//
// Parsing is bounded (depth and size) and throws protocol::DecodingError for text that is
// not JSON or exceeds a bound. Strings and keys are well-formed UTF-8 (the parser checks).
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mobrel::kit {

// How much of a peer's text a read takes.
struct PeerJSONLimits {
  std::size_t maxDepth = JSONValue::kMaxParseDepth;
  std::size_t maxBytes = 16 * 1024 * 1024;
};

class PeerJSON {
 public:
  struct Member;
  using Array = std::vector<PeerJSON>;
  // In the order written; keys as their bytes; the same key may come twice.
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

  using Limits = PeerJSONLimits;

  PeerJSON() noexcept;

  // Reads one JSON text. Throws protocol::DecodingError for anything that is not JSON, that
  // nests deeper than `limits.maxDepth` or is longer than `limits.maxBytes`, or holds a
  // number beyond the range of a double.
  static PeerJSON parse(std::string_view text, Limits limits = {});

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::null; }
  // The name of a kind as notes say it ("null", "布尔值", "整数", "数", "文本", "数组", "对象").
  static std::string_view kindName(Kind kind) noexcept;

  std::optional<bool> boolValue() const noexcept;
  // An integer that fits a signed 64-bit integer (never a double).
  std::optional<std::int64_t> int64Value() const noexcept;
  // An integer or a double, as a double.
  std::optional<double> doubleValue() const noexcept;
  const std::string* stringValue() const noexcept;
  const Array* arrayValue() const noexcept;
  const Object* objectValue() const noexcept;
  // A number as JSON text (a double as it was written); empty for a value that is no number.
  std::string numberText() const;

  // The first member whose key has exactly these bytes (as the peer looks a key up); nullptr
  // for no such member or a value that is not an object.
  const PeerJSON* find(std::string_view key) const noexcept;

  // The tree of the text a string holds (several peers send a tool's arguments as JSON in a
  // string). Throws protocol::DecodingError when this is not a string or its text is not JSON.
  PeerJSON embedded(Limits limits = {}) const;

  // Compact text that says exactly what this tree says: members in their order, a key
  // written twice written twice, numbers as they were written, strings escaped as JSON
  // (never a raw line break). For showing a member whole.
  std::string jsonText() const;

  // The wire model of this tree (equivalent keys merged, the later one winning). Only for
  // a tree whose keys were found apart (RequestReader declines one that is not).
  JSONValue value() const;

  // Whether two keys are one key to JSONValue: the same bytes, or canonically equivalent.
  static bool sameKey(std::string_view a, std::string_view b);

 private:
  struct Builder;
  friend struct Builder;
  // A number keeps its own text, so that a value shown whole reads as the peer sent it.
  struct Integer {
    std::int64_t value;
  };
  struct BigInteger {  // above INT64_MAX
    std::uint64_t value;
  };
  struct Floating {
    double value;
    std::string text;
  };
  std::variant<std::nullptr_t, bool, Integer, BigInteger, Floating, std::string, Array, Object> storage_;
};

struct PeerJSON::Member {
  std::string key;
  PeerJSON value;
};

inline PeerJSON::PeerJSON() noexcept : storage_(nullptr) {}

}  // namespace mobrel::kit
