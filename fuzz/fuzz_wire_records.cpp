// The record decoders on arbitrary bytes. The first byte picks the record; the rest is the
// JSON text. A decode either fails with DecodingError or gives a record that encodes and
// decodes back to an equal record.
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/list_dismissals.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace mobrel::protocol;

template <class T>
void roundTrip(std::string_view text) {
  T decoded;
  try {
    decoded = ProtocolJSON::decode<T>(text);
  } catch (const DecodingError&) {
    return;
  }
  std::string encoded;
  try {
    encoded = ProtocolJSON::encode(decoded);
  } catch (const EncodingError&) {
    return;  // a number that overflowed to infinity on the way in
  }
  const T again = ProtocolJSON::decode<T>(encoded);
  if (!(again == decoded)) std::abort();
  if (ProtocolJSON::encode(again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: roundTrip<Command>(text); break;
    case 1: roundTrip<TaskRecord>(text); break;
    case 2: roundTrip<Snapshot>(text); break;
    case 3: roundTrip<AgentInfo>(text); break;
    case 4: roundTrip<Event>(text); break;
    case 5: roundTrip<ListDismissals>(text); break;
  }
  return 0;
}
