// One REST call to the loopback test relay (GET /agent/devices with the agent's credentials)
// through the relay client on the kit's HTTP client, against the same request written with
// Boost.Beast by hand on one kept-alive connection to the same server, in the same run (both
// spawned on the io thread from the benchmark's thread and awaited there). 300 calls each,
// alternating; the median and 99th percentile of both and their ratio (goal: the
// kit's call within 2x of the raw one). And the same call on a new connection each time.
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/transports/http_client.hpp"
#include "bench/road_harness.hpp"
#include "testing/relay/test_relay.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using bench::Clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The relay on an io thread of its own, an agent registered at it, and the raw request.
struct RelayOnItsThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  testing::TestRelay relay{io.get_executor(), {}};
  std::thread thread{[this] { io.run(); }};
  testing::TestRelay::Registration registration = relay.registerAgent();
  core::RelayCredentials credentials{
      .relayURL = relay.baseURL(), .agentId = registration.agentId, .agentToken = registration.agentToken};

  http::request<http::empty_body> rawRequest(bool keepAlive) const {
    http::request<http::empty_body> request{http::verb::get, "/agent/devices", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(relay.port()));
    for (const auto& [name, value] : credentials.agentHeaders()) request.set(name, value);
    request.keep_alive(keepAlive);
    return request;
  }

  // One call, spawned on the io thread and awaited here; its HTTP status must be 200.
  Clock::duration timed(std::function<asio::awaitable<int>()> call) {
    const auto start = Clock::now();
    if (asio::co_spawn(io, std::move(call), asio::use_future).get() != 200) throw std::runtime_error("the call failed");
    return Clock::now() - start;
  }

  // Warms both sides, then `calls` of each, alternating; the figures of both.
  void compare(benchmark::State& state, int calls, const std::function<asio::awaitable<int>()>& kitCall,
               const std::function<asio::awaitable<int>()>& rawCall) {
    for (int i = 0; i < 10; ++i) {
      timed(kitCall);
      timed(rawCall);
    }
    std::vector<Clock::duration> kit, raw;
    for (auto _ : state) {
      for (int i = 0; i < calls; ++i) {
        kit.push_back(timed(kitCall));
        raw.push_back(timed(rawCall));
      }
    }
    const auto k = bench::spread(kit);
    const auto r = bench::spread(raw);
    state.counters["kit_median_us"] = k.median;
    state.counters["kit_p99_us"] = k.p99;
    state.counters["raw_median_us"] = r.median;
    state.counters["raw_p99_us"] = r.p99;
    state.counters["median_ratio"] = k.median / r.median;
  }

  ~RelayOnItsThread() {
    relay.stop();
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_RelayRESTCallOnTheKitClient(benchmark::State& state) {
  RelayOnItsThread fixture;
  const core::RelayAPI api(fixture.relay.baseURL(), std::make_shared<core::UncachedURLSession>(fixture.io.get_executor()));
  // The raw side: the same request, by hand, on one connection kept alive, run on the same
  // io thread and handed back the same way, so that both sides pay the same two thread hops.
  asio::ip::tcp::socket socket(fixture.io);
  socket.connect({asio::ip::address_v4::loopback(), fixture.relay.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  const auto request = fixture.rawRequest(true);
  fixture.compare(
      state, 300,
      [&]() -> asio::awaitable<int> {
        (void)co_await api.devices(fixture.credentials);
        co_return 200;
      },
      [&]() -> asio::awaitable<int> {
        co_await http::async_write(socket, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(socket, buffer, response, asio::use_awaitable);
        co_return static_cast<int>(response.result_int());
      });
  socket.close();
}
BENCHMARK(BM_RelayRESTCallOnTheKitClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same call with credentials on a new connection each time (the first call of a client,
// or one after the server closed its idle connection): connecting, and the check that the
// loopback port is this user's before the token is written, against a raw connect, request
// and close by hand.
void BM_RelayRESTCallOnANewConnection(benchmark::State& state) {
  RelayOnItsThread fixture;
  kit::HTTPClient client(fixture.io.get_executor());
  kit::HTTPRequest call{.url = fixture.relay.baseURL() + "/agent/devices"};
  for (const auto& [name, value] : fixture.credentials.agentHeaders()) call.headers.emplace_back(name, value);
  const auto request = fixture.rawRequest(false);
  fixture.compare(
      state, 100,
      [&]() -> asio::awaitable<int> {
        client.closeIdleConnections();
        co_return (co_await client.perform(call)).status;
      },
      [&]() -> asio::awaitable<int> {
        asio::ip::tcp::socket socket(fixture.io);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), fixture.relay.port()}, asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        beast::flat_buffer buffer;
        co_await http::async_write(socket, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(socket, buffer, response, asio::use_awaitable);
        co_return static_cast<int>(response.result_int());
      });
  client.closeIdleConnections();
}
BENCHMARK(BM_RelayRESTCallOnANewConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
