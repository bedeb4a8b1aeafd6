// The relay protocol version of this build, the oldest relay versions it works with, the
// version headers, and the judgement of a relay's HTTP reply.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace mobrel::protocol {

enum class ProtocolIncompatibility {
  appOutdated,    // the relay refused this computer's protocol version
  relayOutdated,  // the relay's version is older than this computer requires
};

template <>
struct RawValueTraits<ProtocolIncompatibility> {
  static constexpr std::string_view typeName = "ProtocolIncompatibility";
  static constexpr std::array cases{
      RawCase{ProtocolIncompatibility::appOutdated, std::string_view("appOutdated")},
      RawCase{ProtocolIncompatibility::relayOutdated, std::string_view("relayOutdated")},
  };
};

// A ProtocolIncompatibility raised as an error.
class ProtocolIncompatibilityError : public std::runtime_error {
 public:
  explicit ProtocolIncompatibilityError(ProtocolIncompatibility reason);
  ProtocolIncompatibility reason() const noexcept { return reason_; }

 private:
  ProtocolIncompatibility reason_;
};

namespace ProtocolVersion {

inline constexpr std::string_view current = "3.9";
// Assumed for a relay whose successful reply names no version.
inline constexpr std::string_view legacyRelay = "2.7";
inline constexpr std::string_view minimumRelay = "3.0";
// Needed while the ready frame announces a minimum phone protocol.
inline constexpr std::string_view minimumRelayForClientCheck = "3.6";
// On requests this computer's version, on replies the relay's.
inline constexpr std::string_view header = "X-Protocol-Version";
// Part of the protocol's vocabulary; this computer neither writes nor reads it.
inline constexpr std::string_view minimumHeader = "X-Min-Protocol-Version";
inline constexpr int incompatibleStatus = 412;
// Added to every request to the relay, the WebSocket upgrade included.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> requestHeaders{{{header, current}}};

// major "." minor ["." patch], each part 1 to 4 ASCII digits (leading zeros allowed).
bool isValid(std::string_view text) noexcept;

// Whether `a` names an older version than `b`. Accepts any text: pieces are split at ".",
// empty pieces dropped, blanks (not line breaks) trimmed, and a piece that is not a signed
// 64-bit integer counts as 0; missing positions count as 0.
bool isOlder(std::string_view a, std::string_view b) noexcept;

// Judges a relay reply: 412 is appOutdated; 101, 2xx and 304 are relayOutdated when the
// reply's version (`headerValue`, blank-trimmed; legacyRelay when absent or empty) is older
// than `minimum`; any other status is left to the caller (nullopt).
std::optional<ProtocolIncompatibility> incompatibility(int status, std::optional<std::string_view> headerValue,
                                                       std::string_view minimum) noexcept;

}  // namespace ProtocolVersion

}  // namespace mobrel::protocol
