// Small POSTs per second against the loopback HTTP server, with 8 clients at once, each
// request on its own connection (as the server requires). No pass mark: the figure is for
// comparison between builds.
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <future>
#include <thread>

namespace MOBREL_UNITY_ID {
namespace asio = boost::asio;
using mobrel::kit::Awaitable;
using mobrel::kit::LocalHookServer;
using tcp = asio::ip::tcp;

// Times rounds of eight concurrent POSTs to an echo server in the same process, with two worker
// threads running the one io_context that server and clients share. The benchmark thread runs no
// handlers: it spawns clients and blocks on their futures, so the workers must be running before
// the first get(). A round lasts as long as its slowest client.
constexpr int kClients = 8;

// Holds `request` by reference, so the caller must keep it alive until the future is ready.
// Connect and write errors throw, and come out of get().
Awaitable<bool> postOnce(std::uint16_t port, const std::string& request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string answer;
  // Reads until the server closes. That end of file arrives as an error code, which as_tuple
  // returns instead of throwing, so the status line decides the result.
  co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  co_return answer.starts_with("HTTP/1.1 200");
}

void BM_LoopbackHTTPSmallPosts(benchmark::State& state) {
  asio::io_context io;
  // Without the guard, the workers' run() could return before the server has given them any work.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto server = LocalHookServer::create(
      io.get_executor(), {.supportDirectory = std::filesystem::temp_directory_path(),
                          .handler = [](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
                            co_return LocalHookServer::Reply::now(LocalHookServer::Response::json(request.body));
                          }});
  const auto port = asio::co_spawn(io, server->start(), asio::use_future).get();
  const std::string body = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","session_id":"s-1"})";
  const std::string request = "POST /hooks/PreToolUse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  std::int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(asio::co_spawn(io, postOnce(port, request), asio::use_future));
    for (auto& client : clients) failures += client.get() ? 0 : 1;
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  state.counters["failures"] = static_cast<double>(failures);

  server->stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}
// The work happens on other threads while this one waits, so its CPU time would say little.
BENCHMARK(BM_LoopbackHTTPSmallPosts)->UseRealTime();

}  // namespace
