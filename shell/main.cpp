// mobrel-agent: the headless stand-in for the desktop application shell. It builds the
// agent host, starts it and shuts it down cleanly on SIGINT or SIGTERM.
#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>

int main(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::fprintf(stderr, "mobrel-agent: running (no agent host in this build yet); Ctrl-C stops\n");
  io.run();
  std::fprintf(stderr, "mobrel-agent: stopped\n");
  return 0;
}
