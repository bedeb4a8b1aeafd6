// One REST call to the loopback test relay (GET /agent/devices with the agent's credentials)
// through the relay client on the kit's HTTP client, against the same request written with
// Boost.Beast by hand on one kept-alive connection to the same server, in the same run (both
// spawned on the io thread from the benchmark's thread and awaited there). 300 calls each,
// alternating; the median and 99th percentile of both and their ratio (goal: the
// kit's call within 2x of the raw one).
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

#include <algorithm>
#include <thread>

namespace {

using namespace mobrel;
using bench::Clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kCalls = 300;

void BM_RelayRESTCallOnTheKitClient(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  testing::TestRelay relay(io.get_executor(), {});
  std::thread thread([&] { io.run(); });
  const auto registration = relay.registerAgent();
  const core::RelayCredentials credentials{
      .relayURL = relay.baseURL(), .agentId = registration.agentId, .agentToken = registration.agentToken};
  const core::RelayAPI api(relay.baseURL(), std::make_shared<core::UncachedURLSession>(io.get_executor()));
  auto kitCall = [&] {
    const auto start = Clock::now();
    asio::co_spawn(io, api.devices(credentials), asio::use_future).get();
    return Clock::now() - start;
  };

  // The raw side: the same request, by hand, on one connection kept alive, run on the same
  // io thread and handed back the same way, so that both sides pay the same two thread hops.
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), relay.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/agent/devices", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(relay.port()));
  for (const auto& [name, value] : credentials.agentHeaders()) request.set(name, value);
  auto rawCall = [&] {
    const auto start = Clock::now();
    const int status = asio::co_spawn(
                           io,
                           [&]() -> asio::awaitable<int> {
                             co_await http::async_write(socket, request, asio::use_awaitable);
                             http::response<http::string_body> response;
                             co_await http::async_read(socket, buffer, response, asio::use_awaitable);
                             co_return static_cast<int>(response.result_int());
                           },
                           asio::use_future)
                           .get();
    if (status != 200) throw std::runtime_error("the raw call failed");
    return Clock::now() - start;
  };

  for (int i = 0; i < 20; ++i) {
    kitCall();
    rawCall();
  }
  std::vector<Clock::duration> kit, raw;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      kit.push_back(kitCall());
      raw.push_back(rawCall());
    }
  }
  const auto k = bench::spread(kit);
  const auto r = bench::spread(raw);
  state.counters["kit_median_us"] = k.median;
  state.counters["kit_p99_us"] = k.p99;
  state.counters["raw_median_us"] = r.median;
  state.counters["raw_p99_us"] = r.p99;
  state.counters["median_ratio"] = k.median / r.median;
  socket.close();
  relay.stop();
  work.reset();
  io.stop();
  thread.join();
}
BENCHMARK(BM_RelayRESTCallOnTheKitClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same call with credentials on a new connection each time (the first call of a client,
// or one after the server closed its idle connection): connecting, and the check that the
// loopback port is this user's before the token is written, against a raw connect, request
// and close by hand.
void BM_RelayRESTCallOnANewConnection(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  testing::TestRelay relay(io.get_executor(), {});
  std::thread thread([&] { io.run(); });
  const auto registration = relay.registerAgent();
  const core::RelayCredentials credentials{
      .relayURL = relay.baseURL(), .agentId = registration.agentId, .agentToken = registration.agentToken};
  kit::HTTPClient client(io.get_executor());
  kit::HTTPRequest request{.url = relay.baseURL() + "/agent/devices"};
  for (const auto& [name, value] : credentials.agentHeaders()) request.headers.emplace_back(name, value);
  auto kitCall = [&] {
    client.closeIdleConnections();
    const auto start = Clock::now();
    const auto status = asio::co_spawn(
                            io, [&]() -> asio::awaitable<int> { co_return (co_await client.perform(request)).status; },
                            asio::use_future)
                            .get();
    if (status != 200) throw std::runtime_error("the kit call failed");
    return Clock::now() - start;
  };
  http::request<http::empty_body> raw{http::verb::get, "/agent/devices", 11};
  raw.set(http::field::host, "127.0.0.1:" + std::to_string(relay.port()));
  for (const auto& [name, value] : credentials.agentHeaders()) raw.set(name, value);
  raw.keep_alive(false);
  auto rawCall = [&] {
    const auto start = Clock::now();
    const int status = asio::co_spawn(
                           io,
                           [&]() -> asio::awaitable<int> {
                             asio::ip::tcp::socket socket(io);
                             co_await socket.async_connect({asio::ip::address_v4::loopback(), relay.port()},
                                                           asio::use_awaitable);
                             socket.set_option(asio::ip::tcp::no_delay(true));
                             beast::flat_buffer buffer;
                             co_await http::async_write(socket, raw, asio::use_awaitable);
                             http::response<http::string_body> response;
                             co_await http::async_read(socket, buffer, response, asio::use_awaitable);
                             co_return static_cast<int>(response.result_int());
                           },
                           asio::use_future)
                           .get();
    if (status != 200) throw std::runtime_error("the raw call failed");
    return Clock::now() - start;
  };
  for (int i = 0; i < 5; ++i) {
    kitCall();
    rawCall();
  }
  std::vector<Clock::duration> kit, plain;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      kit.push_back(kitCall());
      plain.push_back(rawCall());
    }
  }
  const auto k = bench::spread(kit);
  const auto r = bench::spread(plain);
  state.counters["kit_median_us"] = k.median;
  state.counters["kit_p99_us"] = k.p99;
  state.counters["raw_median_us"] = r.median;
  state.counters["median_ratio"] = k.median / r.median;
  client.closeIdleConnections();
  relay.stop();
  work.reset();
  io.stop();
  thread.join();
}
BENCHMARK(BM_RelayRESTCallOnANewConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
