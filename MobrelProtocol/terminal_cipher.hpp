// What travels on a terminal socket: one sealed frame per binary WebSocket message.
//
// Plaintext frame: type byte (0-6), sequence number (unsigned 64-bit big-endian), payload.
// Sealed, a frame is 38 bytes longer than its payload. Each direction has its own counter and
// its own label, so a frame cannot be replayed, reordered, reflected to its sender or moved to
// another socket or terminal. A TerminalCipher is a plain value owned by one task at a time;
// a failed operation leaves it unchanged.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::protocol {

enum class TerminalDirection { computerToPhone, phoneToComputer };
std::string_view toRawValue(TerminalDirection direction) noexcept;
std::optional<TerminalDirection> terminalDirectionFromRawValue(std::string_view raw) noexcept;

struct TerminalMessage {
  struct Hello {
    Bytes serverNonce;  // 16 bytes
    bool operator==(const Hello&) const = default;
  };
  struct Output {
    Bytes data;
    bool operator==(const Output&) const = default;
  };
  struct Input {
    Bytes data;
    bool operator==(const Input&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Exit {
    std::int32_t code = 0;
    bool operator==(const Exit&) const = default;
  };
  struct Lock {
    bool armed = false;
    bool operator==(const Lock&) const = default;
  };
  struct ReplayEnd {
    bool operator==(const ReplayEnd&) const = default;
  };
  using Value = std::variant<Hello, Output, Input, Resize, Exit, Lock, ReplayEnd>;  // index = type byte
  Value value;

  std::uint8_t typeByte() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  TerminalDirection direction() const noexcept;
  Bytes payload() const;
  // Throws TerminalWireError::malformed.
  static TerminalMessage decode(std::uint8_t typeByte, ByteView payload);
  bool operator==(const TerminalMessage&) const = default;
};

class TerminalWireError : public std::runtime_error {
 public:
  enum class Case { outOfOrder, wrongDirection, badToken, notReady, cannotOpen, malformed };
  static TerminalWireError outOfOrder(std::uint64_t expected, std::uint64_t got);
  static TerminalWireError wrongDirection(std::uint8_t typeByte);
  static TerminalWireError badToken();
  static TerminalWireError notReady();
  static TerminalWireError cannotOpen();
  static TerminalWireError malformed();

  Case kind() const noexcept { return case_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  std::uint8_t typeByte() const noexcept { return typeByte_; }

 private:
  explicit TerminalWireError(Case c);
  Case case_;
  std::uint64_t expected_ = 0, got_ = 0;
  std::uint8_t typeByte_ = 0;
};

namespace TerminalFrame {
inline constexpr std::size_t headerSize = 9;
Bytes encode(const TerminalMessage& message, std::uint64_t sequence);
struct Split {
  std::uint8_t typeByte;
  std::uint64_t sequence;
  ByteView payload;  // into the decoded bytes
};
// Throws malformed below 9 bytes; the type is not looked at.
Split decode(ByteView plaintext);
}  // namespace TerminalFrame

class TerminalCipher {
 public:
  enum class Role { computer, phone };

  // Throws TerminalWireError::badToken for a session id or client nonce that is not a token,
  // then SealingError::badKey for a key that is not 32 bytes.
  TerminalCipher(ByteView key, std::string agentId, std::string sessionId, std::string clientNonce, Role role,
                 NonceSource nonce = Sealer::randomNonce());

  // Computer role: the sealed hello (sequence 0), the first message on the socket. Without a
  // nonce, 16 bytes come from the secure random source.
  Bytes makeHello(std::optional<Bytes> serverNonce = std::nullopt);
  // Phone role: opens the hello and records the server nonce.
  void acceptHello(ByteView sealed);
  Bytes seal(const TerminalMessage& message);
  TerminalMessage open(ByteView sealed);

  Role role() const noexcept { return role_; }
  const std::optional<std::string>& serverNonce() const noexcept { return serverNonce_; }
  std::uint64_t sent() const noexcept { return sent_; }
  std::uint64_t received() const noexcept { return received_; }

  static std::string context(std::string_view agentId, std::string_view sessionId, std::string_view clientNonce,
                             std::string_view serverNonce, TerminalDirection direction);
  static std::string helloContext(std::string_view agentId, std::string_view sessionId, std::string_view clientNonce);

  // Exactly 22 base64url characters (no padding) that encode 16 bytes and no stray bits.
  static bool isWellFormedToken(std::string_view text) noexcept;
  // 16 secure random bytes as unpadded base64url.
  static std::string makeToken();

 private:
  TerminalDirection sending() const noexcept;
  TerminalDirection receiving() const noexcept;

  std::string agentId_;
  std::string sessionId_;
  std::string clientNonce_;
  Role role_;
  std::optional<std::string> serverNonce_;
  Sealer sealer_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace mobrel::protocol
