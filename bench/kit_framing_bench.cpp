// Line framing against plain memchr over the same bytes, and JSON-RPC round trips between
// two peers over a pair of pipes (as with an agent child process) and over a Unix socket pair.
// Goal: framing within 2x of memchr over the same bytes in the same run; the round trips are
// reported for comparison between builds.
#include "MobrelConnectorKit/transports/json_rpc_connection.hpp"
#include "MobrelConnectorKit/transports/line_framer.hpp"
#include "testing/run_co.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace MOBREL_UNITY_ID {

using namespace mobrel::kit;

constexpr std::size_t kChunk = 64 * 1024;

std::string smallLines() {
  std::string out;
  const std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"n":12345,"text":"hello"}})";
  while (out.size() < (4u << 20)) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string hugeLine() {
  std::string out(16u << 20, 'x');
  out += '\n';
  return out;
}

// One framer for the whole run, as a peer keeps one for its connection's life: its buffer
// keeps its capacity between lines, so what is measured is the scanning and copying, not the
// first touch of freshly allocated pages.
void frame(benchmark::State& state, const std::string& input) {
  LineFramer framer(JSONRPCPeer::kMaxLineBytes);
  auto pass = [&] {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < input.size(); i += kChunk) {
      framer.append(std::string_view(input).substr(i, kChunk));
      while (auto line = framer.nextLine()) {
        ++lines;
        bytes += line->size();
      }
      framer.finishChunk();
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(bytes);
  };
  pass();  // untimed: grows the buffer once
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The floor: find every line feed in the same chunks, copying each chunk once as the
// framer's buffer must.
void scan(benchmark::State& state, const std::string& input) {
  std::string buffer;
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < input.size(); i += kChunk) {
      const std::string_view chunk = std::string_view(input).substr(i, kChunk);
      buffer.assign(chunk);
      const char* p = buffer.data();
      const char* end = p + buffer.size();
      while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(found) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_FrameManySmallLines(benchmark::State& state) {
  static const std::string input = smallLines();
  frame(state, input);
}
void BM_MemchrManySmallLines(benchmark::State& state) {
  static const std::string input = smallLines();
  scan(state, input);
}
void BM_FrameOneHugeLineIn64KiBChunks(benchmark::State& state) {
  static const std::string input = hugeLine();
  frame(state, input);
}
void BM_MemchrOneHugeLineIn64KiBChunks(benchmark::State& state) {
  static const std::string input = hugeLine();
  scan(state, input);
}

BENCHMARK(BM_FrameManySmallLines);
BENCHMARK(BM_MemchrManySmallLines);
BENCHMARK(BM_FrameOneHugeLineIn64KiBChunks);
BENCHMARK(BM_MemchrOneHugeLineIn64KiBChunks);

// Echo requests, 64 to a timed batch, from `client` answered by `server`.
void roundTrips(benchmark::State& state, boost::asio::io_context& io, ByteStreams l, ByteStreams r) {
  auto client = JSONRPCConnection::create(io.get_executor(), std::move(l.reader), std::move(l.writer));
  auto server = JSONRPCConnection::create(io.get_executor(), std::move(r.reader), std::move(r.writer));
  server->peer()->setHandlers([](std::string, JSONValue params) -> Awaitable<JSONValue> { co_return params; }, nullptr);
  client->start();
  server->start();
  const JSONValue params = JSONValue::object({{"sessionId", "abc"}, {"n", 1}, {"text", "hello"}});
  constexpr int kBatch = 64;
  for (auto _ : state) {
    mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await client->peer()->request("echo", params));
    });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    co_await client->stop("done");
    co_await server->stop("done");
  });
}

// One pipe each way: the client's writes are the server's reads and back.
void BM_JSONRPCRoundTripsOverPipes(benchmark::State& state) {
  boost::asio::io_context io;
  int toServer[2];
  int toClient[2];
  if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(toClient, O_CLOEXEC) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "pipe2");
  }
  using Descriptor = boost::asio::posix::stream_descriptor;
  ByteStreams l{makeByteReader(Descriptor(io, toClient[0])), makeByteWriter(Descriptor(io, toServer[1]))};
  ByteStreams r{makeByteReader(Descriptor(io, toServer[0])), makeByteWriter(Descriptor(io, toClient[1]))};
  roundTrips(state, io, std::move(l), std::move(r));
}
BENCHMARK(BM_JSONRPCRoundTripsOverPipes)->Unit(benchmark::kMicrosecond);

void BM_JSONRPCRoundTripsOverASocketPair(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket left(io), right(io);
  boost::asio::local::connect_pair(left, right);
  roundTrips(state, io, makeByteStreams(std::move(left)), makeByteStreams(std::move(right)));
}
BENCHMARK(BM_JSONRPCRoundTripsOverASocketPair)->Unit(benchmark::kMicrosecond);

}  // namespace
