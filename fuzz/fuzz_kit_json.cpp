// The kit's JSON readers on arbitrary bytes. The first byte picks the reader and a chunk size;
// the rest is the input.
//   0: JSONValue::parse, and what parses writes and reads back to an equal value.
//   1: the JSON-RPC peer's line handling, fed in chunks, with handlers that answer every
//      request; every reply it writes must be one line of JSON.
//   2: the stream-JSON reader, fed in chunks, then finished.
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/stream_json_reader.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace mobrel;
using kit::Awaitable;
using kit::JSONValue;

void parseRound(std::string_view text) {
  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const protocol::DecodingError&) {
    return;
  }
  std::string written;
  try {
    written = value.jsonText();
  } catch (const protocol::EncodingError&) {
    return;
  }
  if (written.find('\n') != std::string::npos) std::abort();
  const JSONValue again = JSONValue::parse(written);
  if (!(again == value) && value == value) std::abort();  // NaN never equals itself
}

std::vector<std::string_view> chunks(std::string_view text, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

void peerLines(std::string_view text, std::size_t chunkSize) {
  boost::asio::io_context io;
  std::vector<std::string> sent;
  auto send = [&sent](std::string line) -> Awaitable<void> {
    sent.push_back(std::move(line));
    co_return;
  };
  auto peer = kit::JSONRPCPeer::create(io.get_executor(), send);
  peer->setHandlers(
      [](std::string, JSONValue params) -> Awaitable<JSONValue> { co_return params; },
      [](std::string, JSONValue) -> Awaitable<void> { co_return; });
  auto feed = [peer, text, chunkSize]() -> Awaitable<void> {
    for (auto piece : chunks(text, chunkSize)) co_await peer->receive(std::string(piece));
    co_await peer->close("end of input");
  };
  boost::asio::co_spawn(io, std::move(feed), boost::asio::detached);
  io.run();
  for (const auto& line : sent) {
    if (line.find('\n') != std::string::npos) std::abort();
    (void)JSONValue::parse(line);  // throws (and so fails the run) on a reply that is not JSON
  }
}

void streamJSON(std::string_view text, std::size_t chunkSize) {
  auto reader = kit::StreamJSONReader::create(nullptr);
  int finished = 0;
  reader->onFinished([&finished](const kit::StreamJSONReader::Result&) { ++finished; });
  for (auto piece : chunks(text, chunkSize)) reader->consume(piece);
  reader->finish();
  reader->finish();
  if (finished != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setLogLevel(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t chunkSize = 1 + (data[0] >> 2);  // 1..64 bytes
  switch (data[0] % 3) {
    case 0: parseRound(text); break;
    case 1: peerLines(text, chunkSize); break;
    case 2: streamJSON(text, chunkSize); break;
  }
  return 0;
}
