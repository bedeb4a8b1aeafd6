// mobrel-test-model: the loopback fake model as a process of its own, a stand-in for a model
// service so that a Codex task can be seen to finish without an account or a network. It speaks
// the streaming Responses API that Codex's own providers speak, answers every request with one
// short message, listens on 127.0.0.1 only and serves until SIGINT or SIGTERM. Its first line
// on standard output is its base URL; the lines after it are what ~/.codex/config.toml needs to
// send Codex to it. It keeps nothing of what it is sent.
#include "testing/fake_model_server.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// Below the range the system hands out for outgoing connections, so no passing connection of
// another program holds it when the stand-in starts.
constexpr std::uint16_t kDefaultPort = 27292;
constexpr const char* kDefaultReply =
    "This answer comes from mobrel-test-model, the local stand-in for a model service: the task went "
    "from the phone through this computer to Codex and back, but no model read the prompt.";
constexpr const char* kUsage =
    "usage: mobrel-test-model [--port PORT] [--reply TEXT]\n"
    "  serves a stand-in model on http://127.0.0.1:PORT/v1 (default port 27292; 0 picks a free one)\n"
    "  that answers every request with TEXT, and prints the lines for ~/.codex/config.toml\n";

bool parsePort(const std::string& text, std::uint16_t& port) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = kDefaultPort;
  std::string reply = kDefaultReply;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      if (!parsePort(argv[++i], port)) {
        std::fprintf(stderr, "mobrel-test-model: not a port: %s\n%s", argv[i], kUsage);
        return 2;
      }
    } else if (arg == "--reply" && i + 1 < argc) {
      reply = argv[++i];
    } else {
      std::fprintf(stderr, "mobrel-test-model: unknown argument: %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  boost::asio::io_context io;
  try {
    using mobrel::testing::FakeModelServer;
    auto server = FakeModelServer::start(
        io.get_executor(),
        [reply](const FakeModelServer::Request& request, std::size_t) {
          // Codex streams its turns from /v1/responses; anything else it may look up is not here.
          const auto path = request.target.substr(0, request.target.find('?'));
          if (request.method == "POST" && path.ends_with("/responses")) return FakeModelServer::textAnswer(reply);
          return FakeModelServer::Reply{.status = 404, .body = R"({"error":{"message":"not served here"}})"};
        },
        FakeModelServer::Options{.port = port, .recordsRequests = false});
    const std::string url = server->baseURL();
    std::printf(
        "%s\n"
        "# Put these lines at the top of ~/.codex/config.toml (before any [table] already there):\n"
        "model_provider = \"mobrel-test-model\"\n"
        "[model_providers.mobrel-test-model]\n"
        "name = \"mobrel test model\"\n"
        "base_url = \"%s\"\n"
        "wire_api = \"responses\"\n",
        url.c_str(), url.c_str());
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      server->stop();
      io.stop();
    });
    io.run();
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::address_in_use) {
      std::fprintf(stderr, "mobrel-test-model: 127.0.0.1:%u is taken (another mobrel-test-model?); --port picks another\n",
                   static_cast<unsigned>(port));
    } else {
      std::fprintf(stderr, "mobrel-test-model: %s\n", error.code().message().c_str());
    }
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel-test-model: %s\n", error.what());
    return 1;
  }
  return 0;
}
