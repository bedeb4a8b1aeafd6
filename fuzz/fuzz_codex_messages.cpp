// The Codex app-server line decoder on arbitrary bytes. Decoding never throws; a line that
// decodes is a message whose answer (or whose echo as a request) encodes, and the encoded
// message decodes back to the same values.
#include "connectors/codex/codex_messages.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace mobrel::connectors::codex;
using In = CodexIncomingMessage;
using Out = CodexOutgoingMessage;
using mobrel::kit::JSONValue;

// What the client would send that carries the decoded values back.
Out mirror(const In& message) {
  if (const auto* r = std::get_if<In::Request>(&message.value)) return Out{Out::Request{r->id, r->method, r->params}};
  if (const auto* n = std::get_if<In::Notification>(&message.value)) return Out{Out::Notification{n->method, n->params}};
  if (const auto* r = std::get_if<In::Response>(&message.value)) return Out{Out::Response{r->id, r->result}};
  const auto& f = std::get<In::Failure>(message.value);
  return Out{Out::Failure{f.id, f.code, f.message}};
}

bool sameMessage(const In& a, const In& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* r = std::get_if<In::Request>(&a.value)) {
    const auto& o = std::get<In::Request>(b.value);
    return r->id == o.id && r->method == o.method && r->params == o.params;
  }
  if (const auto* n = std::get_if<In::Notification>(&a.value)) {
    const auto& o = std::get<In::Notification>(b.value);
    return n->method == o.method && n->params == o.params;
  }
  if (const auto* r = std::get_if<In::Response>(&a.value)) {
    const auto& o = std::get<In::Response>(b.value);
    return r->id == o.id && r->result == o.result;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<In> message = In::decode(line);
  if (!message) return 0;
  (void)message->logDescription();
  std::string encoded;
  try {
    encoded = mirror(*message).encode();
  } catch (const mobrel::protocol::EncodingError&) {
    return 0;  // a number that overflowed to infinity on the way in
  }
  const std::optional<In> again = In::decode(encoded);
  if (!again) std::abort();
  // Params that are JSON null are written as null and read back as null: same message.
  if (!sameMessage(*again, *message)) std::abort();
  if (auto* r = std::get_if<In::Request>(&message->value)) {
    if (CodexRequestID::fromLogDescription(r->id.logDescription()) != r->id) std::abort();
  }
  return 0;
}
