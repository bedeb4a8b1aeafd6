/*
 * Seals requests and opens what comes back, building a Sealer from the pairing's remote-control
 * key on each call. seal() returns the stamp and channel beside the body, and the caller hands
 * that same Sealed to openReply() or openReadStream(), because the labels that open the answer are
 * built from them.
 */
#include "testing/workspace_phone.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <stdexcept>

namespace mobrel::testing {

namespace {
protocol::Sealer sealerOf(const protocol::PairKey& key) {
  const auto purpose = key.key(protocol::PairKey::Purpose::remoteControl);
  return protocol::Sealer(protocol::ByteView(purpose));
}
}  // namespace

std::string standardBase64(std::string_view bytes) {
  std::string text = protocol::Base64URL::encode(protocol::asBytes(bytes));
  // Turns the URL-safe alphabet into the standard one. Padding then fills up to a multiple of
  // four: one input byte gives two characters and "==", while empty input stays empty.
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return text;
}

WorkspacePhone::WorkspacePhone(std::string agentId, protocol::PairKey key, Now now)
    : agentId_(std::move(agentId)), key_(std::move(key)), now_(std::move(now)), channel_(protocol::makeToken()) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

WorkspacePhone::Sealed WorkspacePhone::seal(std::string_view path, const boost::json::value& record, bool withChannel) {
  // The clock may repeat or step back, so the stamp is at least one above the last: after 1000, a
  // clock reading of 990 gives 1001.
  const std::int64_t stamp = std::max(now_(), lastStamp_ + 1);
  lastStamp_ = stamp;
  std::optional<std::string> channel;
  if (withChannel) channel = channel_;
  const auto plaintext = protocol::WorkspaceEnvelope::makePlaintext(record, path, stamp, channel);
  const auto sealed =
      sealerOf(key_).seal(protocol::asBytes(plaintext), protocol::SealingContext::remoteControl(agentId_));
  return {.body = R"({"sealed":")" + sealed.text + R"("})", .path = std::string(path), .stamp = stamp, .channel = channel};
}

std::string WorkspacePhone::openReply(std::string_view body, const Sealed& request) const {
  const auto value = boost::json::parse(body);
  const protocol::Sealed sealed{std::string(value.at("sealed").as_string())};
  // The label has to equal the one the reply was sealed under. With a channel it names the
  // request's channel and stamp, tying the reply to that request; without one it holds just the
  // agent id.
  const auto label = request.channel
                         ? protocol::SealingContext::remoteControlResponse(agentId_, *request.channel, request.stamp)
                         : protocol::SealingContext::remoteControl(agentId_);
  return std::string(protocol::asText(sealerOf(key_).open(sealed, label)));
}

WorkspacePhone::Read WorkspacePhone::openReadStream(std::string_view stream, const Sealed& request) const {
  if (!request.channel) throw std::invalid_argument("a read needs a channel");
  protocol::Bytes buffer(stream.begin(), stream.end());
  const auto blocks = protocol::WorkspacePacket::drainBlocks(buffer);
  if (!buffer.empty()) throw std::runtime_error("the stream ends inside a block");
  Read read;
  bool ended = false;
  for (std::size_t part = 0; part < blocks.size(); ++part) {
    // The part number, counted from 0 at the header, goes into the label, so a block that was
    // moved or repeated is opened under a label it was not sealed with.
    const auto label = protocol::SealingContext::remoteControlResponsePart(agentId_, *request.channel, request.stamp,
                                                                           static_cast<std::int64_t>(part));
    const auto packet = sealerOf(key_).openData(blocks[part], label);
    if (packet.empty()) throw std::runtime_error("empty packet");
    const auto kind = protocol::WorkspacePacket::kindOf(packet[0]);
    // The first byte is the kind and the payload follows it; the check for an empty packet keeps
    // size() - 1 from wrapping round.
    const std::string_view payload(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
    if (part == 0) {
      if (kind != protocol::WorkspacePacket::Kind::header) throw std::runtime_error("no header first");
      read.header = protocol::ProtocolJSON::decode<protocol::WorkspaceFileHeader>(payload);
    } else if (kind == protocol::WorkspacePacket::Kind::data) {
      read.content.append(payload);
      read.dataSizes.push_back(payload.size());
    } else if (kind == protocol::WorkspacePacket::Kind::end) {
      if (part + 1 != blocks.size()) throw std::runtime_error("packets after the end");
      read.end = protocol::ProtocolJSON::decode<protocol::WorkspaceReadEnd>(payload);
      ended = true;
    } else {
      throw std::runtime_error("unexpected packet");
    }
  }
  // A stream with no blocks skips the loop and ends here too, so it throws instead of giving an
  // empty Read.
  if (!ended) throw std::runtime_error("the stream has no end packet");
  return read;
}

}  // namespace mobrel::testing
