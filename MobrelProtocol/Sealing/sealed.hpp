// Sealed bytes in their text form: one JSON string of unpadded base64url.
#pragma once

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace mobrel::protocol {

struct Sealed {
  std::string text;  // Base64URL of one sealed blob; unchecked until it is opened

  // A bare JSON string, not an object.
  boost::json::value toJSON() const;
  // Any JSON string; nothing is checked here.
  static Sealed fromJSON(const JSONReader& reader);

  bool operator==(const Sealed&) const = default;
  void hashInto(Hasher& hasher) const noexcept { hasher.feed(text); }
};

}  // namespace mobrel::protocol

template <>
struct std::hash<mobrel::protocol::Sealed> {
  std::size_t operator()(const mobrel::protocol::Sealed& s) const noexcept { return std::hash<std::string>{}(s.text); }
};
