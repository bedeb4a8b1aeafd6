// How long a stop of the real mobrel-agent takes: SIGTERM to its keeper until the keeper has
// exited and no process of the run is left (this process is the subreaper of whatever escaped
// the keeper, so it would see one), after a real Codex task (Codex, its `mobrel` tool server),
// and with a phone terminal whose shell runs a job as well. The road is the end-to-end tests':
// the loopback test relay, the test phone, the fake model behind the pinned Codex
// ($MOBREL_CODEX_BINARY, else 0.177.3 from the test peers, else the older pinned release).
// One stop per iteration, each on a fresh agent, timed by hand; the set-up is not timed.
// MOBREL_BENCH_AGENT names another build's mobrel-agent to compare with.
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "platform/process_tree.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/loopback_port.hpp"
#include "testing/phone/phone_client.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/workspace_phone.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(MOBREL_AGENT_EXECUTABLE) && defined(MOBREL_CLI_EXECUTABLE)

namespace mobrel::bench {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using kit::Awaitable;

// Bounds each single wait, not the whole run: every bridge to the io thread, every awaited event,
// the tunnel and the stop count it afresh.
constexpr auto kStopRoadWait = std::chrono::milliseconds(60'000);

std::optional<std::string> benchCodex() {
  // An explicit path wins and is returned as it stands, with no look at the disk. Here and below,
  // a variable that is set but empty counts as unset.
  if (const char* explicitPath = std::getenv("MOBREL_CODEX_BINARY"); explicitPath && *explicitPath) return explicitPath;
  std::vector<std::string> roots;
  if (const char* peers = std::getenv("MOBREL_PEERS_DIR"); peers && *peers) roots.emplace_back(peers);
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(std::string(home) + "/.cache/mobrel-test-peers");
  for (const auto& root : roots) {
    // MOBREL_PEERS_DIR is searched before the cache under HOME, and the first folder that yields
    // an executable ends the search.
    if (auto newest = connectors::codex::CodexPaths::npmVendorExecutable(root + "/codex-0.177.3/node_modules/@openai/codex")) {
      return newest;
    }
  }
  // This may come back empty as well; the benchmark then skips itself.
  return connectors::codex::testing::peer::pinnedCodex();
}

// One agent on the road: its folders, the relay and the model it talks to, the phone paired with it.
class StopRoad {
 public:
  // Lays down what the agent will read when it starts: folders, a git project, Codex's model
  // settings, credentials and defaults. The relay and the model must be up before those files are
  // written, since their addresses go into them. The agent itself waits for startAgent.
  explicit StopRoad(const std::string& codex) {
    // mkdtemp writes the final name over the X's, so the pattern has to be a mutable string, and
    // root_ takes it only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "mobrel-stop-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    for (const char* sub : {"home/.codex", "config", "data", "bin", "project", "cache", "state"}) fs::create_directories(root_ / sub);
    // The link gives the binary the name "codex" in the folder that heads the agent's PATH;
    // startAgent reads the link back for the full path.
    fs::create_symlink(codex, root_ / "bin" / "codex");
    // The project gets one empty commit, so that HEAD resolves. The identity is passed on the
    // command line, so the commit does not depend on a git user being configured on the machine.
    if (std::system(("git -C '" + (root_ / "project").string() + "' init -q && git -C '" + (root_ / "project").string() +
                     "' -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m init")
                        .c_str()) != 0) {
      throw std::runtime_error("git init failed");
    }
    // From here on the io thread serves the relay, the model and the phone, while the benchmark's
    // thread blocks in onIo. The guard in work_ keeps run() from returning while nothing is queued
    // yet.
    thread_ = std::thread([this] { io_.run(); });
    relay_ = std::make_unique<testing::TestRelay>(io_.get_executor(), testing::TestRelay::Options{});
    model_ = testing::FakeModelServer::start(io_.get_executor(), [](const testing::FakeModelServer::Request&, std::size_t) {
      return testing::FakeModelServer::textAnswer("ok");
    });
    connectors::codex::testing::peer::writeFakeModelConfig(root_ / "home" / ".codex", model_->baseURL());

    const auto registration = relay_->registerAgent();
    // The two halves of this key part ways: the private one goes into the agent's credentials, the
    // public one into the pairing link the phone claims. pairId and pairKey are left empty, so the
    // agent starts with an offer and not with a finished pairing.
    const auto offerKey = protocol::X25519PrivateKey::generate();
    core::RelayCredentials credentials{.relayURL = relay_->baseURL(),
                                       .agentId = registration.agentId,
                                       .agentToken = registration.agentToken,
                                       .pairId = std::nullopt,
                                       .pairKey = std::nullopt,
                                       .offerKey = protocol::Base64URL::encode(offerKey.raw())};
    core::KeychainCredentialStore(std::make_shared<platform::FileSecretStore>(root_ / "config" / "mobrel" / "keychain.json"))
        .save(credentials);
    platform::FileUserDefaults(root_ / "config" / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay_->baseURL()));
    const auto link = phone::PairingLink::parse("mobrel://pair?relay=" + relay_->baseURL() + "&code=" + registration.code +
                                                "&agent=" + registration.agentId +
                                                "&pk=" + protocol::KeyEnvelope::encodePublicKey(offerKey.publicKey()));
    auto pairing = onIo<phone::PhonePairing>([this, link]() -> Awaitable<phone::PhonePairing> {
      co_return co_await phone::PhoneClient::claim(io_.get_executor(), link);
    });
    phone_ = std::make_unique<phone::PhoneClient>(io_.get_executor(), pairing, phone::PhoneClient::Options{50ms});
  }

  ~StopRoad() {
    // True when a step failed before the stop was over. The agent is killed and waited for first,
    // while the relay and the io thread are still there. agent_ is null if startAgent never ran.
    if (agent_ && !agent_->exitStatus()) {
      agent_->signal(SIGKILL);
      (void)onIo<kit::ExitStatus>([agent = agent_]() -> Awaitable<kit::ExitStatus> { co_return co_await agent->wait(); });
    }
    // The terminal was opened over link_, so it goes before the link is shut down.
    terminal_.reset();
    if (link_) (void)onIo<bool>([link = link_]() -> Awaitable<bool> {
      co_await link->shutDown();
      co_return true;
    });
    link_.reset();
    phone_->disconnect();
    model_->stop();
    relay_->stop();
    // The io thread had to run until here, because the shutdowns above go through onIo. Now the
    // guard is dropped, the context stopped and the thread joined; a std::thread still joinable at
    // its destruction would terminate the process.
    work_.reset();
    io_.stop();
    thread_.join();
    // With an error code the removal reports a failure instead of throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void startAgent() {
    // The home, XDG and temporary folders all lie under root_, so what the agent writes there goes
    // away with the road and one iteration does not see the state of another.
    std::map<std::string, std::string> environment{
        {"HOME", (root_ / "home").string()},          {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()}, {"TMPDIR", root_.string()},
        {"PATH", (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
        {"MOBREL_INSTANCE_PORT", std::to_string(testing::unusedLoopbackPort())},
        {"MOBREL_CODEX_BINARY", fs::read_symlink(root_ / "bin" / "codex").string()},
    };
    // Sanitizer settings are handed on by name, and a variable that is not set here is left out
    // rather than passed as empty.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    // Another build's agent (with its own `mobrel` beside it) for a comparison.
    const char* other = std::getenv("MOBREL_BENCH_AGENT");
    agent_ = kit::spawnProcess(io_.get_executor(), {.executable = other && *other ? other : MOBREL_AGENT_EXECUTABLE,
                                                    .environment = environment,
                                                    .workingDirectory = root_,
                                                    .stdio = {.input = kit::Stdio::null,
                                                              .output = kit::Stdio::null,
                                                              .error = kit::Stdio::null}});
    // Returning on the first snapshot means that the commands sent next find an agent that has
    // already reported to the phone.
    waitFor([](const protocol::Event& event) { return event.kind == protocol::Event::Kind::snapshot; }, "the first snapshot");
  }

  // A Codex task to its end.
  void runCodexTask() {
    protocol::CommandStartTask payload;
    payload.source = protocol::TaskSource::codex;
    payload.projectPath = (root_ / "project").string();
    payload.prompt = "Say ok";
    // The id of the command ties the agent's answer to this start; the first wait uses it to learn
    // the task id, and the second wait follows the task by that id.
    const auto id = send(phone_->command(std::move(payload)));
    std::string taskId;
    waitFor(
        [&](const protocol::Event& event) {
          if (event.kind == protocol::Event::Kind::commandResult && event.commandResult->commandId == id) {
            // A refused start throws at once, rather than letting the wait run out its full
            // minute.
            if (!event.commandResult->ok || !event.commandResult->taskId) throw std::runtime_error("startTask failed");
            taskId = *event.commandResult->taskId;
          }
          return !taskId.empty();
        },
        "the task's start");
    waitFor(
        [&](const protocol::Event& event) {
          const auto done = [&](const protocol::TaskRecord& task) {
            return task.id == taskId && task.status == protocol::TaskStatus::completed;
          };
          // The completed state can reach the phone as an update of the one task or inside a whole
          // snapshot, so both are searched.
          if (event.task && done(*event.task)) return true;
          if (event.snapshot) {
            for (const auto& task : event.snapshot->tasks) {
              if (done(task)) return true;
            }
          }
          return false;
        },
        "the task's completion");
  }

  // A phone terminal in the project whose shell runs a job in the background.
  void runTerminalJob() {
    const auto id = send(phone_->command(protocol::CommandRemoteControl{.enabled = true}));
    std::string previewId;
    waitFor(
        [&](const protocol::Event& event) {
          if (event.kind != protocol::Event::Kind::commandResult || event.commandResult->commandId != id) return false;
          if (!event.commandResult->ok || !event.commandResult->artifactId) throw std::runtime_error("no remote control");
          // The artifact id in the answer names the preview, by which both the relay's tunnel and
          // the phone's link are looked up below.
          previewId = *event.commandResult->artifactId;
          return true;
        },
        "remote control");
    const auto until = Steady::now() + kStopRoadWait;
    // The answer to the command can arrive before the tunnel is up, so the relay is polled every
    // 10 ms until it is.
    while (!relay_->previewTunnelUp(previewId)) {
      if (Steady::now() > until) throw std::runtime_error("the workspace tunnel never came up");
      std::this_thread::sleep_for(10ms);
    }
    const auto& pairing = phone_->pairing();
    onIo<bool>([&]() -> Awaitable<bool> {
      link_ = co_await phone::PreviewPhone::open(io_.get_executor(),
                                                 {relay_->baseURL(), previewId, pairing.pairId, pairing.clientToken});
      testing::WorkspacePhone workspace(pairing.agentId, pairing.key());
      const auto post = [&](std::string path, boost::json::value record) -> Awaitable<std::string> {
        // The record is sealed for the path it is posted to, and the reply is opened with that
        // same sealed request, so the two must stay paired.
        const auto sealed = workspace.seal(path, record);
        const auto response = co_await link_->fetch("POST", path, {}, sealed.body, kStopRoadWait);
        if (response.status != 200) throw std::runtime_error(path + ": " + response.body);
        co_return workspace.openReply(response.body, sealed);
      };
      step_ = "arming";
      co_await post("/arm", boost::json::object{{"on", true}});
      step_ = "the terminal";
      const auto created = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(co_await post(
          "/term/create",
          boost::json::object{{"cwd", (root_ / "project").string()}, {"cols", 80}, {"rows", 24}}));
      step_ = "the terminal's socket";
      terminal_ = co_await phone::TerminalSocketPhone::open(link_, pairing.key(), pairing.agentId, created.id, kStopRoadWait);
      step_ = "the terminal's lock state";
      co_await terminal_->send({protocol::TerminalMessage::Resize{80, 24}});
      // Waits until the lock state is known, whichever value it has.
      co_await terminal_->readUntil([&] { return terminal_->armed.has_value(); });
      step_ = "the job";
      // The terminal may echo the typed line, but that text holds "job-$((6*7))". "job-42" appears
      // only once the shell has worked out the sum, which proves that it ran the line. By then the
      // sleep is in the background, and at 1000 seconds it is still running when the stop begins.
      co_await terminal_->type("sleep 1000 & echo job-$((6*7))\n");
      co_await terminal_->readUntil([&] { return terminal_->output.find("job-42") != std::string::npos; });
      // Cleared so that a later timeout is not blamed on the terminal.
      step_.clear();
      co_return true;
    });
  }

  // SIGTERM to the keeper until the keeper has exited and nothing of the run is left.
  Steady::duration stop() {
    // The clock starts before the signal is sent, so delivering it counts as part of the stop.
    const auto start = Steady::now();
    agent_->signal(SIGTERM);
    const auto status =
        onIo<kit::ExitStatus>([agent = agent_]() -> Awaitable<kit::ExitStatus> { co_return co_await agent->wait(); });
    // What escaped the keeper is ours: the stop is over when none of it is left.
    while (!platform::childrenOfThisProcess().empty()) {
      // A process that has exited remains a child until it is waited for, so it is collected here
      // or the list would never empty. waitpid(-1) takes any child, so this must come after
      // agent_->wait() has the keeper's status.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (Steady::now() - start > kStopRoadWait) throw std::runtime_error("processes of the stopped agent are left");
      // The pause sets how finely the end is seen: a leftover process can add about a millisecond
      // to the result.
      std::this_thread::sleep_for(1ms);
    }
    const auto took = Steady::now() - start;
    // Checked after the time is taken. A stop that ends in a failing status throws, so its time is
    // not reported.
    if (!status.succeeded()) throw std::runtime_error("mobrel-agent ended with " + status.description());
    return took;
  }

 private:
  template <class T>
  T onIo(std::function<Awaitable<T>()> body) {
    // Runs the coroutine on the io thread and blocks the caller for its result. It must not be
    // called from the io thread, which would then wait for itself. co_spawn keeps the moved
    // function for as long as the coroutine runs, so the lambda's captures last across its
    // suspensions.
    auto future = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
    if (future.wait_for(kStopRoadWait) != std::future_status::ready) {
      // With step_ at "the job" the message ends in "(the job)", which tells at which point of the
      // terminal's set-up the road hung.
      throw std::runtime_error("the road did not answer in time" + (step_.empty() ? std::string() : " (" + step_ + ")"));
    }
    // get() also rethrows what the coroutine threw, so errors from the io thread surface in the
    // benchmark's thread.
    return future.get();
  }

  std::string send(const protocol::Command& command) {
    // The command is captured by copy, and the phone's connect is awaited before the send.
    onIo<bool>([this, command]() -> Awaitable<bool> {
      co_await phone_->connect();
      (void)co_await phone_->send(command);
      co_return true;
    });
    return command.id;
  }

  // Takes events off the phone one by one and drops those that do not match, so waits have to be
  // written in the order in which their events arrive. A predicate may throw to end the wait
  // early.
  void waitFor(const std::function<bool(const protocol::Event&)>& done, const std::string& what) {
    const auto until = Steady::now() + kStopRoadWait;
    for (;;) {
      // The deadline covers all events together: after 20 s of other events, the next one gets
      // 40,000 ms. The cast rounds down, so less than a millisecond left counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
      if (left <= 0ms) throw std::runtime_error("the phone never saw " + what);
      const auto event = onIo<protocol::Event>([this, left]() -> Awaitable<protocol::Event> {
        co_return co_await phone_->nextEvent(left);
      });
      if (done(event)) return;
    }
  }

  std::string step_;  // what the terminal's set-up waits for
  fs::path root_;
  // Declared ahead of everything that uses its executor: work_ is built from it, and members are
  // destroyed in reverse order, so the context outlives the relay, the model and the phone.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<testing::TestRelay> relay_;
  std::shared_ptr<testing::FakeModelServer> model_;
  std::unique_ptr<phone::PhoneClient> phone_;
  // Shared, so that a coroutine waiting for the process holds a reference of its own.
  std::shared_ptr<kit::ChildProcess> agent_;
  std::shared_ptr<phone::PreviewPhone> link_;
  std::unique_ptr<phone::TerminalSocketPhone> terminal_;
};

// range(0): 1 with a phone terminal running a job beside the Codex task.
void BM_StopAfterACodexTask(benchmark::State& state) {
  const auto codex = benchCodex();
  if (!codex) {
    state.SkipWithError("no pinned Codex: run scripts/setup or set MOBREL_CODEX_BINARY");
    return;
  }
  // Must be set before the first agent is spawned. Without it orphans would go to another reaper,
  // and stop() would see no children while parts of the run were still alive.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    state.SkipWithError("cannot become the subreaper of what the agent leaves");
    return;
  }
  double worst = 0;
  for (auto _ : state) {
    try {
      // Built and destroyed within the iteration. Neither the set-up nor the clean-up reaches the
      // result, because the time is handed over by hand.
      StopRoad road(*codex);
      road.startAgent();
      road.runCodexTask();
      if (state.range(0) == 1) road.runTerminalJob();
      const auto took = road.stop();
      const double seconds = std::chrono::duration<double>(took).count();
      // In milliseconds, so a stop of 0.25 s counts as 250. The slowest run is kept beside the
      // reported time, which averages the iterations.
      worst = std::max(worst, seconds * 1000);
      state.SetIterationTime(seconds);
    } catch (const std::exception& error) {
      // Once the road is built, its destructor has already run by now and killed an agent that was
      // still up. The break is needed because SkipWithError does not leave the loop by itself.
      state.SkipWithError(error.what());
      break;
    }
  }
  state.counters["worst_ms"] = worst;
  state.SetLabel(state.range(0) == 1 ? "with a terminal job" : "Codex task only");
}
// The count is fixed at three, since the library would otherwise choose one from the measured
// time, and every iteration pays for a whole set-up. Both variants together make six stops.
BENCHMARK(BM_StopAfterACodexTask)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::bench

#endif
