/*
 * Sets up a loopback relay with three agent links and times commands and pings across them. One io
 * thread runs the relay and the coroutines, while the benchmark's thread hands it work through
 * `block` and waits, except for the raw link, which it reads and writes itself. The constructor
 * builds in dependency order: temporary environment, relay, io thread, road agent and its phone,
 * echo pair, raw link. The destructor first shuts down what still needs a running io thread, then
 * stops and joins that thread, and removes the files last.
 */
#include "bench/road_harness.hpp"

#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/relay_frames.hpp"
#include "testing/phone/phone_client.hpp"
#include "testing/relay/test_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace mobrel::bench {

using kit::Awaitable;
using protocol::ConnectorKind;

// Inline: the harness's members below use these helpers from outside this file's namespace.
inline namespace MOBREL_UNITY_ID {

// Limits one wait, not a whole exchange: each `nextEvent` call gets a fresh 20 seconds, so a
// steady flow of events can go on longer.
constexpr auto kWait = std::chrono::seconds(20);

// The agent's files go to a temporary home for the run, and no real agent CLI is found
// there; the process's own settings come back after.
struct TemporaryHome {
  // An empty optional marks a variable that was not set at all, so that it is unset again later
  // rather than left as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit TemporaryHome(const std::filesystem::path& root) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "PATH"}) {
      // The value is copied into a string before any `setenv` runs, since the pointer from
      // `getenv` may not survive a change to the environment.
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("PATH", (root / "bin").c_str(), 1);
  }
  ~TemporaryHome() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

// The process id in the name keeps runs going on at the same time apart. `bin` is created empty
// and becomes the whole PATH; `project` is the folder that started tasks name.
std::filesystem::path benchRoot() {
  auto root = std::filesystem::temp_directory_path() / ("mobrel-road-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "project");
  std::filesystem::create_directories(root / "bin");
  return root;
}

}  // namespace

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its samples by value because it sorts them. Each quantile is one of the samples, picked by
// rounding to the nearest index, with no interpolation. With 200 samples the median is at 0.5 *
// 199 + 0.5 = 100, and p99 at 0.99 * 199 + 0.5 = 197.51, so index 197.
Spread spread(std::vector<Clock::duration> samples) {
  // No samples give a spread of zeros; past this point `samples.size() - 1` cannot wrap round.
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return microseconds(samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * (samples.size() - 1) + 0.5))]);
  };
  return Spread{at(0.5), at(0.99)};
}

double statusMiB(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the field directly, so a name that is merely the start of a longer one
    // does not match. The size test comes first to keep the index inside the line.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // `strtol` skips the padding and stops at the unit. The kernel counts in kB, so "VmRSS:
      // 20480 kB" gives 20480 / 1024 = 20 MiB.
      return static_cast<double>(std::strtol(line.c_str() + field.size() + 1, nullptr, 10)) / 1024.0;
    }
  }
  // Reached when the field is absent and also when the file did not open, as `getline` then fails
  // at once.
  return -1;
}

int commandCount() {
  const char* text = std::getenv("MOBREL_BENCH_COMMANDS");
  // `atoi` gives 0 for text that does not start with a number, so such text, zero and negative
  // values all fall back to 200.
  const int wanted = text ? std::atoi(text) : 0;
  return wanted > 0 ? wanted : 200;
}

// ---- the harness ----

struct RoadHarness::Parts {
  explicit Parts(const std::filesystem::path& root) : temporaryHome(root) {}

  // Declared first so that the environment is changed before the other members exist and put back
  // after they are destroyed.
  TemporaryHome temporaryHome;
  boost::asio::io_context io;
  // Keeps `io.run()` from returning whenever there is nothing pending, as between two commands.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<testing::TestRelay> relay;
  std::shared_ptr<kit::BeastWebSocketTransport> transport;
  std::shared_ptr<kit::WebSocketConnection> echoAgent;
  // Stays -1 until `openRawLink` makes the socket; the harness's destructor closes it.
  int rawLink = -1;

  // A third agent link, upgraded by hand on a blocking socket and never sent `ready`, so the
  // relay sends nothing on it but pongs.
  void openRawLink(const testing::TestRelay::Registration& registration) {
    rawLink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(relay->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rawLink < 0 || ::connect(rawLink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the raw link could not connect to the relay");
    // Without this the kernel could hold back a small frame while earlier data is unacknowledged,
    // and that delay would show up in the ping times.
    const int on = 1;
    ::setsockopt(rawLink, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = "GET /agent/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Authorization: Bearer " + registration.agentToken + "\r\nX-Agent-Id: " + registration.agentId +
                                "\r\n" + std::string(protocol::ProtocolVersion::header) + ": " +
                                std::string(protocol::ProtocolVersion::current) + "\r\n\r\n";
    writeAll(request.data(), request.size());
    std::string head;
    char c = 0;
    // Reads one byte at a time so that nothing after the blank line is taken: whatever follows
    // belongs to the frames `rawPing` reads. The head is capped at 16384 bytes.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(rawLink, &c, 1, 0) != 1) throw std::runtime_error("the relay closed the raw link during its upgrade");
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("the relay refused the raw link: " + head.substr(0, head.find('\r')));
  }

  void writeAll(const char* data, std::size_t size) const {
    while (size > 0) {
      // `send` may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return, where SIGPIPE would by default end the process.
      const ssize_t n = ::send(rawLink, data, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the raw link could not be written");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // A pair made at the relay directly: the phone's pairing and the agent's credentials.
  phone::PhonePairing pairAt(const testing::TestRelay::Registration& registration, const protocol::PairKey& key) {
    auto claim = relay->claim(registration.code, std::nullopt);
    return phone::PhonePairing{relay->baseURL(), registration.agentId, claim->pairId, claim->clientToken, key.encode(), 0};
  }

  // Opens each command and answers with its result, sealed: the least an agent can do.
  static Awaitable<void> echoLoop(std::shared_ptr<kit::WebSocketConnection> link, protocol::PairSealer sealer,
                                  std::string agentId) {
    // The arguments are taken by value because the coroutine is detached and outlives the call
    // that starts it. It runs until `receive` throws, as when the link is closed.
    for (;;) {
      std::string text;
      try {
        text = co_await link->receive();
      } catch (const std::exception&) {
        co_return;
      }
      auto frame = protocol::decodeRelayFrame<protocol::RelayFrame>(text);
      const auto command = sealer.openCommand(frame.command);
      // The command is acknowledged by its id before its result goes out, so each command costs
      // this link two sends.
      std::string ack = protocol::ProtocolJSON::encode(protocol::RelayAckFrame({command.id}).toJSON());
      co_await link->send(std::move(ack));
      // `finishedAt` reuses the command's own creation time, so it says nothing about how long the
      // echo took.
      const auto result = protocol::Event::makeCommandResult(
          protocol::CommandResult{.commandId = command.id, .ok = true, .finishedAt = command.createdAt});
      std::string event = protocol::ProtocolJSON::encode(protocol::AgentFrame(sealer.sealEvent(result, agentId)).toJSON());
      co_await link->send(std::move(event));
    }
  }
};

// Relies on `root_` being declared before `parts_`, since the folder must exist before the
// environment points into it.
RoadHarness::RoadHarness(Options options) : root_(benchRoot()), parts_(std::make_unique<Parts>(root_)) {
  auto& io = parts_->io;
  // The main actor and the relay are both set up before the io thread starts, so no handler can
  // run ahead of them.
  kit::MainActor::install(io.get_executor());
  parts_->relay = std::make_unique<testing::TestRelay>(io.get_executor(), testing::TestRelay::Options{});
  parts_->thread = std::thread([&io] { io.run(); });
  auto& relay = *parts_->relay;

  // The road: the agent host, paired.
  const auto key = protocol::PairKey::generate();
  // One key goes both into the phone's pairing and into the agent's credentials; the two sides
  // could not open each other's sealed messages if the keys differed.
  const auto registration = relay.registerAgent();
  const auto pairing = parts_->pairAt(registration, key);
  auto credentials = core::RelayCredentials{.relayURL = relay.baseURL(),
                                            .agentId = registration.agentId,
                                            .agentToken = registration.agentToken,
                                            .pairId = pairing.pairId}
                         .withPairKey(key);
  roadPhone_ = std::make_unique<phone::PhoneClient>(io.get_executor(), pairing);
  // Up once the agent's first snapshot has come through.
  const auto awaitSnapshot = [this]() -> Awaitable<void> {
    co_await roadPhone_->connect();
    for (;;) {
      // Events that come before the snapshot are read and dropped here, so later round trips do
      // not see them.
      auto event = co_await roadPhone_->nextEvent(kWait);
      if (event.kind == protocol::Event::Kind::snapshot) break;
    }
  };
  if (!options.agentExecutable.empty()) {
    // The agent in a process of its own: its credentials in a file only it and we can read,
    // its home the temporary one (inherited), and a line on its output once its scripted
    // agents are in place.
    const auto credentialsFile = root_ / "credentials.json";
    {
      // The file is created empty and its mode narrowed before the credentials are written. The
      // enclosing block closes the stream, which flushes it, before the child is started with its
      // path.
      std::ofstream out(credentialsFile);
      ::chmod(credentialsFile.c_str(), 0600);
      out << credentials.toJSONText();
    }
    agent_ = kit::spawnProcess(
        io.get_executor(),
        kit::SpawnOptions{.executable = options.agentExecutable,
                          .arguments = {credentialsFile.string(), "--scripted-agents"},
                          .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::inherit}});
    block(awaitSnapshot);
    // Uses a future directly rather than `block`, because this wait needs a time limit and `block`
    // has none.
    auto ready = boost::asio::co_spawn(
        io,
        [this]() -> Awaitable<std::string> {
          std::string line;
          co_await boost::asio::async_read_until(*agent_->standardOutput(), boost::asio::dynamic_buffer(line), '\n',
                                                 boost::asio::use_awaitable);
          co_return line;
        },
        boost::asio::use_future);
    // On a timeout the `||` skips `get()`, which would otherwise go on waiting. The text is
    // compared whole, newline included.
    if (ready.wait_for(kWait) != std::future_status::ready || ready.get() != "ready\n") {
      throw std::runtime_error("the agent process did not report its scripted agents ready");
    }
  } else {
    auto settings = std::make_shared<core::AgentSettings>(std::make_shared<core::InMemoryKeyValueStore>());
    if (!options.enabledKinds.empty()) settings->setConnectorStates({options.enabledKinds.begin(), options.enabledKinds.end()});
    // The loader holds its own copy of the credentials, so it does not depend on this
    // constructor's locals if it is called later.
    host_ = core::AgentHost::create(
        settings, [credentials]() { return core::CredentialLoad{core::CredentialLoad::Credentials{credentials}}; },
        core::AgentHost::Dependencies::standard(io.get_executor(), nullptr),
        core::AgentHost::Runtime{.executor = io.get_executor()});
    block([this, &awaitSnapshot]() -> Awaitable<void> {
      co_await host_->start();
      co_await awaitSnapshot();
    });
    // The host registers its own connectors as it starts (each finds no agent CLI here); the
    // scripted ones take their places once that has settled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Capturing `options` by reference works because `block` does not return before the body has
    // finished. Connectors are registered one after another, each awaited.
    block([this, &options]() -> Awaitable<void> {
      if (!options.connectors) co_return;
      for (auto& connector : options.connectors(*host_)) co_await host_->dispatcher()->registerConnector(connector);
    });
  }

  // The echo: a bare agent link of a second pair.
  const auto echoKey = protocol::PairKey::generate();
  const auto echo = relay.registerAgent();
  echoPhone_ = std::make_unique<phone::PhoneClient>(io.get_executor(), parts_->pairAt(echo, echoKey));
  block([this, echo]() -> Awaitable<void> {
    auto& relay = *parts_->relay;
    parts_->transport = std::make_shared<kit::BeastWebSocketTransport>(parts_->io.get_executor());
    std::map<std::string, std::string> headers{
        {"Authorization", "Bearer " + echo.agentToken},
        {"X-Agent-Id", echo.agentId},
        {std::string(protocol::ProtocolVersion::header), std::string(protocol::ProtocolVersion::current)}};
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/agent/ws";
    parts_->echoAgent = co_await parts_->transport->connect(std::move(url), std::move(headers));
    std::string ready(protocol::AgentReadyFrame::fallbackText);
    co_await parts_->echoAgent->send(std::move(ready));
    (void)co_await parts_->echoAgent->receive();  // hello
    co_await echoPhone_->connect();
  });
  // Started after the hello has been received above, since the loop decodes each text it gets as a
  // relay frame carrying a command.
  boost::asio::co_spawn(io, Parts::echoLoop(parts_->echoAgent, protocol::PairSealer(echoKey), echo.agentId),
                        boost::asio::detached);
  const auto raw = relay.registerAgent();
  (void)parts_->pairAt(raw, protocol::PairKey::generate());  // claimed, or the relay answers 409
  parts_->openRawLink(raw);
}

// The agent or host is stopped first because `block` needs the io thread still running. The phones
// and `parts_` itself go after this body, in reverse order of declaration, so the phones are
// destroyed before the io context they were made with.
RoadHarness::~RoadHarness() {
  if (agent_) {
    block([this]() -> Awaitable<void> { (void)co_await agent_->stop(); });
  } else {
    block([this]() -> Awaitable<void> { co_await host_->shutdown(); });
  }
  roadPhone_->disconnect();
  echoPhone_->disconnect();
  parts_->echoAgent->close();
  if (parts_->rawLink >= 0) ::close(parts_->rawLink);
  parts_->relay->stop();
  host_.reset();
  agent_.reset();
  parts_->work.reset();
  // Makes `run` return without waiting for suspended coroutines. The join must follow before
  // `parts_` goes, as destroying a joinable thread ends the process.
  parts_->io.stop();
  parts_->thread.join();
  kit::MainActor::uninstall();
  // The error code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void RoadHarness::block(std::function<Awaitable<void>()> body) {
  // `get()` waits for the coroutine and rethrows what it threw on the calling thread. Never call
  // this from the io thread: it would wait for work that only that thread can run.
  boost::asio::co_spawn(parts_->io, std::move(body), boost::asio::use_future).get();
}

double RoadHarness::relayRecordMiB() const {
  // Adds up content sizes alone, without container overhead or spare capacity, so the record takes
  // up more memory than this figure.
  std::size_t bytes = 0;
  for (const auto& piece : parts_->relay->traffic()) bytes += piece.bytes.size();
  for (const auto& request : parts_->relay->requests()) {
    bytes += request.method.size() + request.target.size() + request.body.size();
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size();
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

int RoadHarness::agentPid() const { return agent_ ? agent_->pid() : ::getpid(); }

// Must match the XDG_DATA_HOME value that `TemporaryHome` sets, `data` under the root.
std::filesystem::path RoadHarness::stateFolder() const { return root_ / "data" / "Mobrel"; }

Clock::duration RoadHarness::roundTrip(phone::PhoneClient& client, const protocol::Command& command,
                                       std::vector<Clock::duration>* posted) {
  // `command` is copied into the coroutine while the client is held by reference. The clock starts
  // inside the body, so the hop onto the io thread is not timed.
  return block<Clock::duration>([this, &client, command, posted]() -> Awaitable<Clock::duration> {
    const auto start = Clock::now();
    (void)co_await client.send(command);
    // Measured from the same start as the full trip, so the posting time is part of the returned
    // duration and not an addition to it.
    if (posted) posted->push_back(Clock::now() - start);
    lastEvents_ = 0;
    for (;;) {
      auto event = co_await client.nextEvent(kWait);
      ++lastEvents_;
      // Events of other kinds, or results of other commands, are counted and passed over. With two
      // events ahead of the matching result, `lastEvents_` ends at 3.
      if (event.kind == protocol::Event::Kind::commandResult && event.commandResult->commandId == command.id) {
        // A failed command throws through `block` to the caller, so it yields no duration.
        if (!event.commandResult->ok) throw std::runtime_error(event.commandResult->error.value_or("failed"));
        break;
      }
    }
    co_return Clock::now() - start;
  });
}

Clock::duration RoadHarness::ping() {
  return block<Clock::duration>([this]() -> Awaitable<Clock::duration> {
    const auto start = Clock::now();
    co_await parts_->echoAgent->ping();
    co_return Clock::now() - start;
  });
}

Clock::duration RoadHarness::rawPing() {
  // A client's ping with no payload, masked (the mask key is zero: masking zero bytes).
  static constexpr char ping[] = {char(0x89), char(0x80), 0, 0, 0, 0};
  const auto start = Clock::now();
  // The six bytes are the final-frame bit with the ping opcode, the mask bit with length zero, and
  // the four bytes of the mask key.
  parts_->writeAll(ping, sizeof ping);
  unsigned char pong[2];
  // The two bytes of the pong may arrive separately, so it reads until both are in.
  for (std::size_t got = 0; got < sizeof pong;) {
    const ssize_t n = ::recv(parts_->rawLink, pong + got, sizeof pong - got, 0);
    if (n <= 0) throw std::runtime_error("the relay closed the raw link");
    got += static_cast<std::size_t>(n);
  }
  const auto elapsed = Clock::now() - start;
  // 0x8A is a final pong frame and the 0 an unmasked, empty payload. The check comes after the
  // clock is read, so it adds nothing to the time.
  if (pong[0] != 0x8A || pong[1] != 0) throw std::runtime_error("the relay answered the raw ping with another frame");
  return elapsed;
}

protocol::Command RoadHarness::startTask(phone::PhoneClient& client, ConnectorKind kind, int serial) const {
  protocol::CommandStartTask payload;
  payload.source = sourceOf(kind);
  if (kind == ConnectorKind::acp) payload.connectorId = "scripted";
  payload.projectPath = (root_ / "project").string();
  // The serial makes each round's prompt different: serial 3 ends in "round 3".
  payload.prompt = "Refactor the relay link and run the tests, round " + std::to_string(serial);
  return client.command(std::move(payload));
}

}  // namespace mobrel::bench
