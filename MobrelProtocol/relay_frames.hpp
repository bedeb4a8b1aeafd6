// The text frames of the WebSocket between this computer and the relay, and the relay's
// frames to a phone. Each is one JSON object whose `type` names its kind; a reader that tries
// several kinds tells them apart by `type` alone.
//
// Frames from the relay are read before anything authenticates them: decodeRelayFrame caps
// their size and nesting before and while parsing, and every failure is a DecodingError.
#pragma once

#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/raw_value.hpp"
#include "MobrelProtocol/sealed_records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::protocol {

class Hasher;

// Limits on what is parsed from the relay link. A frame holds at most one sealed command or
// one snapshot of sealed members; nesting beyond a handful of levels is never legitimate.
struct RelayFrameLimits {
  static constexpr std::size_t maxTextBytes = std::size_t{16} << 20;
  static constexpr std::size_t maxDepth = 16;
  // One command: its SealedCommand's JSON text, as a phone posts it. Commands carry prompts
  // and references (images travel as artifacts), never file contents. The relay refuses a
  // larger one at POST /client/commands; a computer handed one anyway answers it with a failed
  // result. Far below maxTextBytes, so the link still reads such a frame whole and can name it.
  static constexpr std::size_t maxCommandBytes = std::size_t{1} << 20;
};

// Computer to relay: the first frame of every connection.
struct AgentReadyFrame {
  enum class FrameType { ready };
  // Sent when the frame cannot be encoded.
  static constexpr std::string_view fallbackText = "{\"type\":\"ready\"}";

  FrameType type = FrameType::ready;
  std::optional<std::string> minClientProtocol;  // the oldest phone protocol accepted

  AgentReadyFrame() = default;
  explicit AgentReadyFrame(std::optional<std::string> minClientProtocol)
      : minClientProtocol(std::move(minClientProtocol)) {}

  boost::json::value toJSON() const;
  // A present minClientProtocol must be a valid version text ("not a protocol version: ...").
  static AgentReadyFrame fromJSON(const JSONReader& reader);
  bool operator==(const AgentReadyFrame&) const = default;
  void hashInto(Hasher& hasher) const;
};

// Computer to relay: one sealed event.
struct AgentFrame {
  enum class FrameType { event };

  FrameType type = FrameType::event;
  SealedEvent event;

  explicit AgentFrame(SealedEvent event) : event(std::move(event)) {}

  // Throws EncodingError when the event lacks the member of its kind.
  boost::json::value toJSON() const;
  static AgentFrame fromJSON(const JSONReader& reader);
  bool operator==(const AgentFrame&) const = default;
  void hashInto(Hasher& hasher) const;
};

// Computer to relay: the commands acknowledged, in order.
struct RelayAckFrame {
  enum class FrameType { ack };

  FrameType type = FrameType::ack;
  std::vector<std::string> commandIds;

  explicit RelayAckFrame(std::vector<std::string> commandIds) : commandIds(std::move(commandIds)) {}

  boost::json::value toJSON() const;
  static RelayAckFrame fromJSON(const JSONReader& reader);
  bool operator==(const RelayAckFrame&) const = default;
  void hashInto(Hasher& hasher) const;
};

// Relay to computer: the answer to ready; carries the pair key while the computer lacks it.
struct RelayHelloFrame {
  enum class FrameType { hello };

  FrameType type = FrameType::hello;
  std::string pairId;
  std::optional<KeyEnvelope> keyEnvelope;

  RelayHelloFrame(std::string pairId, std::optional<KeyEnvelope> keyEnvelope)
      : pairId(std::move(pairId)), keyEnvelope(std::move(keyEnvelope)) {}

  boost::json::value toJSON() const;
  static RelayHelloFrame fromJSON(const JSONReader& reader);
  bool operator==(const RelayHelloFrame&) const = default;
  void hashInto(Hasher& hasher) const;
};

// Relay to computer: one sealed command.
struct RelayFrame {
  enum class FrameType { command };

  FrameType type = FrameType::command;
  SealedCommand command;

  explicit RelayFrame(SealedCommand command) : command(std::move(command)) {}

  boost::json::value toJSON() const;
  static RelayFrame fromJSON(const JSONReader& reader);
  bool operator==(const RelayFrame&) const = default;
  void hashInto(Hasher& hasher) const;
};

// Relay to phone: the full state, or the sequence number of a change. A snapshot frame holds
// a snapshot and no seq, a changed frame a seq and no snapshot; only the two factories and
// the decoder make frames, so this always holds.
class ClientFrame {
 public:
  enum class FrameType { snapshot, changed };

  static ClientFrame makeSnapshot(SealedSnapshot snapshot);
  static ClientFrame makeChanged(std::int64_t seq);

  FrameType type() const noexcept { return type_; }
  const std::optional<SealedSnapshot>& snapshot() const noexcept { return snapshot_; }
  const std::optional<std::int64_t>& seq() const noexcept { return seq_; }

  boost::json::value toJSON() const;
  static ClientFrame fromJSON(const JSONReader& reader);
  bool operator==(const ClientFrame&) const = default;
  void hashInto(Hasher& hasher) const;

 private:
  ClientFrame(FrameType type, std::optional<SealedSnapshot> snapshot, std::optional<std::int64_t> seq)
      : type_(type), snapshot_(std::move(snapshot)), seq_(seq) {}

  FrameType type_;
  std::optional<SealedSnapshot> snapshot_;
  std::optional<std::int64_t> seq_;
};

// Parses and decodes one frame text from the relay, refusing a text over the size limit
// before parsing and a nesting deeper than the limit while parsing. Throws DecodingError.
// Defined for the six frame records.
template <class Frame>
Frame decodeRelayFrame(std::string_view text);

template <>
struct RawValueTraits<AgentReadyFrame::FrameType> {
  static constexpr std::string_view typeName = "AgentReadyFrame.FrameType";
  static constexpr std::array cases{RawCase{AgentReadyFrame::FrameType::ready, std::string_view("ready")}};
};
template <>
struct RawValueTraits<AgentFrame::FrameType> {
  static constexpr std::string_view typeName = "AgentFrame.FrameType";
  static constexpr std::array cases{RawCase{AgentFrame::FrameType::event, std::string_view("event")}};
};
template <>
struct RawValueTraits<RelayAckFrame::FrameType> {
  static constexpr std::string_view typeName = "RelayAckFrame.FrameType";
  static constexpr std::array cases{RawCase{RelayAckFrame::FrameType::ack, std::string_view("ack")}};
};
template <>
struct RawValueTraits<RelayHelloFrame::FrameType> {
  static constexpr std::string_view typeName = "RelayHelloFrame.FrameType";
  static constexpr std::array cases{RawCase{RelayHelloFrame::FrameType::hello, std::string_view("hello")}};
};
template <>
struct RawValueTraits<RelayFrame::FrameType> {
  static constexpr std::string_view typeName = "RelayFrame.FrameType";
  static constexpr std::array cases{RawCase{RelayFrame::FrameType::command, std::string_view("command")}};
};
template <>
struct RawValueTraits<ClientFrame::FrameType> {
  static constexpr std::string_view typeName = "ClientFrame.FrameType";
  static constexpr std::array cases{
      RawCase{ClientFrame::FrameType::snapshot, std::string_view("snapshot")},
      RawCase{ClientFrame::FrameType::changed, std::string_view("changed")},
  };
};

}  // namespace mobrel::protocol
