// mobrel-test-relay: the loopback test relay as a process of its own, the local stand-in for
// the relay server when none is configured. It listens on 127.0.0.1 only, prints its address
// as the first line of standard output, and serves until SIGINT or SIGTERM. With --state it
// keeps its agents, pairs, port and the commands not yet acknowledged in that file (0600),
// and the events kept for phones in a journal beside it, so that a pairing made through it,
// and what it had taken in, outlive the process (even one killed with SIGKILL). In memory it
// keeps that state, the newest 4096 events per agent (no more than 16 MiB of them), its newest
// 50 command results and the files shared through it, and nothing of the traffic it relays.
// With --record it appends every byte it relays to that file (0600), for a check of what crossed
// it in the clear.
#include "testing/relay/test_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  mobrel::testing::TestRelay::Options options;
  // Nobody reads its in-memory record here: without it, what it holds stays bounded.
  options.inspectable = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--state" && i + 1 < argc) {
      options.stateFile = argv[++i];
    } else if (arg == "--record" && i + 1 < argc) {
      options.recordFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: mobrel-test-relay [--port PORT] [--state FILE] [--record FILE]\n");
      return 2;
    }
  }
  boost::asio::io_context io;
  try {
    mobrel::testing::TestRelay relay(io.get_executor(), options, mobrel::testing::TestRelay::PlainOnly{});
    std::printf("%s\n", relay.baseURL().c_str());
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      relay.stop();
      io.stop();
    });
    io.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel-test-relay: %s\n", error.what());
    return 1;
  }
  return 0;
}
