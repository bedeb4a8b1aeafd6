// Opening what arrives sealed, on arbitrary bytes. The first byte picks the opener; the rest
// is the input. Every opener either refuses with its own error or gives a value; the keys are
// fixed, so a blob that opens must also have been sealed under them (it never will be, which
// is the point: nothing but the refusal paths and base64url should be reachable).
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/crypto_error.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/sealed_records.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace mobrel::protocol;

const PairKey& fixedKey() {
  static const PairKey key([] {
    std::array<std::uint8_t, 32> root{};
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return PairKey(ByteView(root.data(), root.size()));
  }());
  return key;
}

const X25519PrivateKey& fixedPrivateKey() {
  static const X25519PrivateKey key([] {
    X25519PrivateKey::Raw raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    return X25519PrivateKey(raw);
  }());
  return key;
}

void base64Round(std::string_view text) {
  const auto decoded = Base64URL::decode(text);
  if (!decoded) return;
  // Whatever decodes must encode back to a text that decodes to the same bytes.
  const auto again = Base64URL::decode(Base64URL::encode(ByteView(decoded->data(), decoded->size())));
  if (!again || *again != *decoded) std::abort();
}

template <class F>
void refusing(F&& open) {
  try {
    open();
  } catch (const SealingError&) {
  } catch (const DecodingError&) {
  } catch (const CryptoError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const ByteView bytes(data + 1, size - 1);
  static const PairSealer sealer(fixedKey());
  switch (data[0] % 5) {
    case 0: base64Round(text); break;
    case 1: refusing([&] { (void)sealer.content().openData(bytes, "mobrel.fuzz"); }); break;
    case 2:
      refusing([&] {
        const auto sealed = ProtocolJSON::decode<SealedCommand>(text);
        (void)sealer.openCommand(sealed);
      });
      break;
    case 3:
      refusing([&] {
        const auto envelope = ProtocolJSON::decode<KeyEnvelope>(text);
        (void)envelope.open(fixedPrivateKey(), "agent-1");
      });
      break;
    case 4:
      refusing([&] {
        const auto sealed = ProtocolJSON::decode<SealedEvent>(text);
        (void)sealer.openEvent(sealed);
      });
      break;
  }
  return 0;
}
