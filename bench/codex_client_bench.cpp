// JSON-RPC round trips per second through the Codex app-server client, against the scripted
// fake app-server as a real child process on real pipes: encoding, the stdin writer, the
// output framing, decoding and the request bookkeeping, end to end. No pass mark: the
// figure (items_per_second) is reported for comparison between builds.
#include "connectors/codex/codex_app_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace MOBREL_UNITY_ID {

using namespace mobrel::connectors::codex;
using mobrel::kit::Awaitable;

void BM_CodexClientRoundTrip(benchmark::State& state) {
#ifndef MOBREL_FAKE_CODEX_APP_SERVER
  state.SkipWithError("the scripted fake app-server was not built");
  return;
#else
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto launcher = std::make_shared<CodexSubprocessLauncher>(MOBREL_FAKE_CODEX_APP_SERVER, std::vector<std::string>{});
  auto client = std::make_unique<CodexAppServer>(io.get_executor(), launcher, CodexAppServer::Configuration{},
                                                 mobrel::kit::RealClock::shared());
  auto ready = [&]() -> Awaitable<void> {
    auto events = co_await client->events();
    co_await client->activate();
    while (auto event = co_await events->pop()) {
      if (std::holds_alternative<CodexAppServerEvent::Ready>(event->value)) co_return;
    }
  };
  boost::asio::co_spawn(io, ready(), boost::asio::use_future).get();
  const JSONValue params = JSONValue::object({{"threadId", "thr_bench"}, {"text", "hello"}});
  const auto batch = state.range(0);
  for (auto _ : state) {
    auto body = [&]() -> Awaitable<void> {
      for (std::int64_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(co_await client->request("bench/echo", params));
    };
    boost::asio::co_spawn(io, body(), boost::asio::use_future).get();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  boost::asio::co_spawn(io, client->stop(), boost::asio::use_future).get();
  client.reset();
  // Let the stopped child be reaped before the loop goes away; give up after a while.
  work.reset();
  for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  runner.join();
#endif
}
BENCHMARK(BM_CodexClientRoundTrip)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
