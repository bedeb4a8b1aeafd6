/*
 * Turns terminal messages into numbered, sealed binary frames and back, for one socket between a
 * computer and a phone. The computer calls makeHello and the phone passes the result to
 * acceptHello; both then hold the same server nonce, without which seal and open refuse to run.
 * From then on seal numbers a message with the sent counter and seals it under a context that
 * names the terminal, both nonces and the direction; open reverses this and compares the number
 * with the received counter. Nonce and counters change only after an operation has succeeded.
 */
#include "MobrelProtocol/terminal_cipher.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "MobrelProtocol/shared_constants.hpp"
#include "MobrelProtocol/workspace_records.hpp"

namespace mobrel::protocol {

namespace {

constexpr std::size_t kServerNonceSize = 16;
constexpr std::size_t kTokenLength = 22;

// Most significant byte first on every machine: 80 in 2 bytes is 00 50. Bits above the requested
// width are dropped.
void putBigEndian(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t readBigEndian(ByteView in) {
  std::uint64_t value = 0;
  // The shift binds before the or, so 01 02 gives 1 * 256 + 2 = 258. Callers pass at most 8 bytes;
  // a longer view would lose its leading ones.
  for (const auto b : in) value = value << 8 | b;
  return value;
}


}  // namespace

std::string_view toRawValue(TerminalDirection direction) noexcept {
  return direction == TerminalDirection::computerToPhone ? shared::terminalComputerToPhoneTag
                                                         : shared::terminalPhoneToComputerTag;
}

std::optional<TerminalDirection> terminalDirectionFromRawValue(std::string_view raw) noexcept {
  if (raw == shared::terminalComputerToPhoneTag) return TerminalDirection::computerToPhone;
  if (raw == shared::terminalPhoneToComputerTag) return TerminalDirection::phoneToComputer;
  return std::nullopt;
}

// Hello counts as computer to phone here, so a direction check alone does not keep it out of seal
// and open; both test for type 0 as well.
TerminalDirection TerminalMessage::direction() const noexcept {
  return std::holds_alternative<Input>(value) || std::holds_alternative<Resize>(value)
             ? TerminalDirection::phoneToComputer
             : TerminalDirection::computerToPhone;
}

// ReplayEnd matches no branch and leaves the payload empty. The layouts must stay in step with
// decode.
Bytes TerminalMessage::payload() const {
  Bytes out;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Hello>) out = m.serverNonce;
        else if constexpr (std::is_same_v<M, Output> || std::is_same_v<M, Input>) out = m.data;
        else if constexpr (std::is_same_v<M, Resize>) {
          putBigEndian(out, m.cols, 2);
          putBigEndian(out, m.rows, 2);
        } else if constexpr (std::is_same_v<M, Exit>) putBigEndian(out, static_cast<std::uint32_t>(m.code), 4);
        else if constexpr (std::is_same_v<M, Lock>) out.push_back(m.armed ? 1 : 0);
      },
      value);
  return out;
}

TerminalMessage TerminalMessage::decode(std::uint8_t typeByte, ByteView payload) {
  const Bytes bytes(payload.begin(), payload.end());
  // The case numbers are the positions in TerminalMessage::Value, so reordering that variant
  // changes typeByte() and must be matched here.
  switch (typeByte) {
    case 0:
      if (payload.size() != kServerNonceSize) throw TerminalWireError::malformed();
      return {Hello{bytes}};
    case 1: return {Output{bytes}};
    case 2: return {Input{bytes}};
    case 3:
      if (payload.size() != 4) throw TerminalWireError::malformed();
      // 00 50 00 18 reads as 80 columns and 24 rows. Any 16-bit value passes at this level, 0
      // included.
      return {Resize{static_cast<std::uint16_t>(readBigEndian(payload.first(2))),
                     static_cast<std::uint16_t>(readBigEndian(payload.subspan(2)))}};
    case 4:
      if (payload.size() != 4) throw TerminalWireError::malformed();
      // Exit code -1 travels as FF FF FF FF; narrowing to 32 unsigned bits before the signed cast
      // brings back -1.
      return {Exit{static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(payload)))}};
    case 5:
      if (payload.size() != 1 || payload[0] > 1) throw TerminalWireError::malformed();
      return {Lock{payload[0] == 1}};
    case 6:
      if (!payload.empty()) throw TerminalWireError::malformed();
      return {ReplayEnd{}};
    default: throw TerminalWireError::malformed();
  }
}

TerminalWireError::TerminalWireError(Case c) : std::runtime_error("terminal frame refused"), case_(c) {}
TerminalWireError TerminalWireError::outOfOrder(std::uint64_t expected, std::uint64_t got) {
  TerminalWireError e(Case::outOfOrder);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}
TerminalWireError TerminalWireError::wrongDirection(std::uint8_t typeByte) {
  TerminalWireError e(Case::wrongDirection);
  e.typeByte_ = typeByte;
  return e;
}
TerminalWireError TerminalWireError::badToken() { return TerminalWireError(Case::badToken); }
TerminalWireError TerminalWireError::notReady() { return TerminalWireError(Case::notReady); }
TerminalWireError TerminalWireError::cannotOpen() { return TerminalWireError(Case::cannotOpen); }
TerminalWireError TerminalWireError::malformed() { return TerminalWireError(Case::malformed); }

// Example: an armed Lock with sequence 3 becomes 05, then 00 seven times and 03, then 01, which is
// 10 bytes.
Bytes TerminalFrame::encode(const TerminalMessage& message, std::uint64_t sequence) {
  Bytes out;
  const Bytes payload = message.payload();
  out.reserve(headerSize + payload.size());
  out.push_back(message.typeByte());
  putBigEndian(out, sequence, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TerminalFrame::Split TerminalFrame::decode(ByteView plaintext) {
  if (plaintext.size() < headerSize) throw TerminalWireError::malformed();
  // The payload is a view, so the plaintext must outlive the Split; acceptHello and open keep it
  // in a local for that reason.
  return Split{plaintext[0], readBigEndian(plaintext.subspan(1, 8)), plaintext.subspan(headerSize)};
}

// The tokens are checked inside the sealer's initializer, so a bad token is reported before the
// key is looked at. The check reads the members, which are declared before sealer_ and thus
// already set; the parameters have been moved from by then.
TerminalCipher::TerminalCipher(ByteView key, std::string agentId, std::string sessionId, std::string clientNonce,
                               Role role, NonceSource nonce)
    : agentId_(std::move(agentId)),
      sessionId_(std::move(sessionId)),
      clientNonce_(std::move(clientNonce)),
      role_(role),
      sealer_((isWellFormedToken(sessionId_) && isWellFormedToken(clientNonce_)) ? key
                                                                                  : throw TerminalWireError::badToken(),
              std::move(nonce)) {}

TerminalDirection TerminalCipher::sending() const noexcept {
  return role_ == Role::computer ? TerminalDirection::computerToPhone : TerminalDirection::phoneToComputer;
}
// The mirror of sending(): what one role sends under is what the other receives under, so both
// ends build the same context.
TerminalDirection TerminalCipher::receiving() const noexcept {
  return role_ == Role::computer ? TerminalDirection::phoneToComputer : TerminalDirection::computerToPhone;
}

std::string TerminalCipher::context(std::string_view agentId, std::string_view sessionId, std::string_view clientNonce,
                                    std::string_view serverNonce, TerminalDirection direction) {
  // Both ends must build this text byte for byte alike or the frame will not open. Well-formed
  // tokens contain no colon, so the joined fields cannot run into each other.
  std::string out = SealingContext::remoteControl(agentId);
  out += shared::terminalContextWord;
  out.append(sessionId).append(":").append(clientNonce).append(":").append(serverNonce).append(":");
  out += toRawValue(direction);
  return out;
}

std::string TerminalCipher::helloContext(std::string_view agentId, std::string_view sessionId,
                                         std::string_view clientNonce) {
  // Leaves out the server nonce, which the phone learns only by opening the hello. The closing
  // word replaces the direction tag and sets hello frames apart from later ones.
  std::string out = SealingContext::remoteControl(agentId);
  out += shared::terminalContextWord;
  out.append(sessionId).append(":").append(clientNonce);
  out += shared::terminalHelloWord;
  return out;
}

bool TerminalCipher::isWellFormedToken(std::string_view text) noexcept {
  if (text.size() != kTokenLength) return false;
  int last = 0;
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') last = c - 'A';
    else if (c >= 'a' && c <= 'z') last = c - 'a' + 26;
    else if (c >= '0' && c <= '9') last = c - '0' + 52;
    else if (c == '-') last = 62;
    else if (c == '_') last = 63;
    else return false;
  }
  // 22 characters carry 132 bits; the last 4 must be zero for exactly 16 bytes.
  return (last & 0x0f) == 0;
}

std::string TerminalCipher::makeToken() { return protocol::makeToken(); }

Bytes TerminalCipher::makeHello(std::optional<Bytes> serverNonce) {
  // One hello per cipher: a second call would change the nonce under frames already sealed with
  // the first.
  if (role_ != Role::computer || serverNonce_) throw TerminalWireError::notReady();
  Bytes nonce;
  if (serverNonce) {
    if (serverNonce->size() != kServerNonceSize) throw TerminalWireError::malformed();
    nonce = std::move(*serverNonce);
  } else {
    nonce.resize(kServerNonceSize);
    secureRandomBytes(nonce);
  }
  // The hello does not advance sent_, so the first frame from seal has sequence 0 too; the
  // differing contexts keep the two apart.
  const Bytes frame = TerminalFrame::encode({TerminalMessage::Hello{nonce}}, 0);
  Bytes sealed = sealer_.sealData(frame, helloContext(agentId_, sessionId_, clientNonce_));
  // Stored after sealing, so if sealData throws the cipher still counts as having no hello.
  serverNonce_ = Base64URL::encode(nonce);
  return sealed;
}

void TerminalCipher::acceptHello(ByteView sealed) {
  if (role_ != Role::phone || serverNonce_) throw TerminalWireError::notReady();
  Bytes frame;
  // Whatever exception the sealer raises, the caller sees the single case cannotOpen.
  try {
    frame = sealer_.openData(sealed, helloContext(agentId_, sessionId_, clientNonce_));
  } catch (const std::exception&) {
    throw TerminalWireError::cannotOpen();
  }
  const auto split = TerminalFrame::decode(frame);
  if (split.typeByte != 0 || split.sequence != 0 || split.payload.size() != kServerNonceSize)
    throw TerminalWireError::malformed();
  serverNonce_ = Base64URL::encode(split.payload);
}

Bytes TerminalCipher::seal(const TerminalMessage& message) {
  if (!serverNonce_) throw TerminalWireError::notReady();
  if (message.typeByte() == 0) throw TerminalWireError::wrongDirection(0);
  if (message.direction() != sending()) throw TerminalWireError::wrongDirection(message.typeByte());
  Bytes sealed =
      sealer_.sealData(TerminalFrame::encode(message, sent_), context(agentId_, sessionId_, clientNonce_, *serverNonce_, sending()));
  // Counted only once sealed, so a throw leaves no gap in the sequence that open on the other side
  // would refuse.
  ++sent_;
  return sealed;
}

TerminalMessage TerminalCipher::open(ByteView sealed) {
  if (!serverNonce_) throw TerminalWireError::notReady();
  Bytes frame;
  try {
    frame = sealer_.openData(sealed, context(agentId_, sessionId_, clientNonce_, *serverNonce_, receiving()));
  } catch (const std::exception&) {
    throw TerminalWireError::cannotOpen();
  }
  const auto split = TerminalFrame::decode(frame);
  // Numbers must follow without gaps: after frames 0 and 1, a repeat of 1 fails with expected 2
  // and got 1.
  if (split.sequence != received_) throw TerminalWireError::outOfOrder(received_, split.sequence);
  TerminalMessage message = TerminalMessage::decode(split.typeByte, split.payload);
  if (split.typeByte == 0 || message.direction() != receiving()) throw TerminalWireError::wrongDirection(split.typeByte);
  // Reached only when every check has passed; a refused frame leaves the expected number as it
  // was.
  ++received_;
  return message;
}

}  // namespace mobrel::protocol
