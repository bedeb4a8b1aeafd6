// What the round-trip benchmarks share: a loopback test relay, the agent host paired with it
// (scripted instant agents in its dispatcher, its files in a temporary home), the test phone
// of that pair, and beside them the bare sealed echo: a second pair whose agent side is a
// bare WebSocket link that opens each command and seals its result at once, with a phone of
// its own. Everything runs on one io thread; the benchmark's thread drives it and waits.
#pragma once

#include "bench/scripted/instant_agents.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::core {
class AgentHost;
}
namespace mobrel::kit {
class ChildProcess;
}
namespace mobrel::phone {
class PhoneClient;
}

namespace mobrel::bench {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d);

struct Spread {
  double median = 0;
  double p99 = 0;
};
Spread spread(std::vector<Clock::duration> samples);

// A "Vm" line of a process's status (VmRSS, VmHWM), in MiB; -1 when it cannot be read.
double statusMiB(int pid, std::string_view field);

// Commands per side of a run: 200, or MOBREL_BENCH_COMMANDS (a longer steady road to profile).
int commandCount();

class RoadHarness {
 public:
  struct Options {
    // The kinds switched on in the host's settings (its defaults when empty).
    std::vector<protocol::ConnectorKind> enabledKinds;
    // Called on the io thread once the host has settled: the connectors the dispatcher gets.
    std::function<std::vector<std::shared_ptr<kit::TaskConnector>>(core::AgentHost&)> connectors;
    // When set, the agent runs as this program (mobrel_agent_idle) in a process of its own,
    // with every kind switched on and every kind's scripted instant agent in its dispatcher
    // (`connectors` and `enabledKinds` are not used; host() is not available).
    std::string agentExecutable;
  };
  explicit RoadHarness(Options options);
  ~RoadHarness();
  RoadHarness(const RoadHarness&) = delete;
  RoadHarness& operator=(const RoadHarness&) = delete;

  // Runs `body` on the io thread and waits for it.
  void block(std::function<kit::Awaitable<void>()> body);
  template <class T>
  T block(std::function<kit::Awaitable<T>()> body) {
    std::optional<T> out;
    block([&out, body = std::move(body)]() -> kit::Awaitable<void> { out.emplace(co_await body()); });
    return std::move(*out);
  }

  // The paired host's phone, and the echo's.
  phone::PhoneClient& roadPhone() { return *roadPhone_; }
  phone::PhoneClient& echoPhone() { return *echoPhone_; }
  core::AgentHost& host() { return *host_; }
  // The bytes the relay keeps in its record of what crossed it (every request and frame), in
  // MiB: part of this process's resident set.
  double relayRecordMiB() const;
  // The agent's process id when it runs in a process of its own, else this process's.
  int agentPid() const;
  const std::filesystem::path& root() const { return root_; }
  // Where the host keeps its state.
  std::filesystem::path stateFolder() const;

  // One command from posting to its result on the phone. `posted`, when given, gets the time
  // the REST post took (until the relay's answer).
  Clock::duration roundTrip(phone::PhoneClient& client, const protocol::Command& command,
                            std::vector<Clock::duration>* posted = nullptr);
  // Events the phone opened on its way to the last round trip's result (the result included).
  int eventsOfLastRoundTrip() const { return lastEvents_; }
  // A WebSocket ping-pong on the echo's agent link: the kit's WebSocket link (its reader
  // coroutine takes the pong) to the test relay, run on the io thread from this thread.
  Clock::duration ping();
  // The same ping-pong on a bare socket of a third agent link to the same relay: the ping
  // frame written and the two bytes of its pong read on this thread, no coroutine, no hop.
  Clock::duration rawPing();
  // A `startTask` of `kind` into the project folder (an ACP start names the agent "scripted").
  protocol::Command startTask(phone::PhoneClient& client, protocol::ConnectorKind kind, int serial) const;

  struct Parts;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<core::AgentHost> host_;
  std::shared_ptr<kit::ChildProcess> agent_;
  std::unique_ptr<phone::PhoneClient> roadPhone_;
  std::unique_ptr<phone::PhoneClient> echoPhone_;
  int lastEvents_ = 0;
};

}  // namespace mobrel::bench
