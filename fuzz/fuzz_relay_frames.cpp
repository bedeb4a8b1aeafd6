// The relay's frames and REST bodies on arbitrary bytes, through the same capped decoders the
// relay link and the REST client use. The first byte picks the record. A decode either fails
// with DecodingError or gives a record that encodes and decodes back to itself.
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "MobrelProtocol/sealed_records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace mobrel::protocol;

template <class T, T (*Decode)(std::string_view)>
void roundTrip(std::string_view text) {
  std::optional<T> decoded;
  try {
    decoded.emplace(Decode(text));
  } catch (const DecodingError&) {
    return;
  }
  std::string encoded;
  try {
    encoded = ProtocolJSON::encode(*decoded);
  } catch (const EncodingError&) {
    return;
  }
  const T again = Decode(encoded);
  if (!(again == *decoded)) std::abort();
}

template <class T>
void frame(std::string_view text) { roundTrip<T, &decodeRelayFrame<T>>(text); }
template <class T>
void body(std::string_view text) { roundTrip<T, &decodeRelayBody<T>>(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 21) {
    case 0: frame<AgentReadyFrame>(text); break;
    case 1: frame<AgentFrame>(text); break;
    case 2: frame<RelayAckFrame>(text); break;
    case 3: frame<RelayHelloFrame>(text); break;
    case 4: frame<RelayFrame>(text); break;
    case 5: frame<ClientFrame>(text); break;
    case 6: body<AgentRegisterResponse>(text); break;
    case 7: body<AgentInviteResponse>(text); break;
    case 8: body<PairClaimRequest>(text); break;
    case 9: body<PairClaimResponse>(text); break;
    case 10: body<PairAgentsResponse>(text); break;
    case 11: body<PairClientsResponse>(text); break;
    case 12: body<AgentDevicesResponse>(text); break;
    case 13: body<CommandAccepted>(text); break;
    case 14: body<ArtifactUploadResponse>(text); break;
    case 15: body<PreviewSessionResponse>(text); break;
    case 16: body<SealedCommand>(text); break;
    case 17: body<SealedSnapshot>(text); break;
    case 18: body<DeviceRegistration>(text); break;
    case 19: body<PreviewCreateRequest>(text); break;
    case 20: body<PreviewCreateResponse>(text); break;
  }
  return 0;
}
