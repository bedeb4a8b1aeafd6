// Whatever way the agent ends, what it started ends with it before anything new starts: a
// background job of a phone terminal (a process group of its own in the terminal's session),
// a dev server whose watcher restarted its server after an edit, a daemon the preview's command
// left with setsid, and the command of a Codex turn, each listening on a port. The agent is
// killed (SIGKILL to the agent itself), or its keeper is stopped (SIGTERM) or killed: within a
// few seconds every one of those processes is gone and every port free, with no new start and
// nothing done by the test (it neither signals nor reaps them while it waits).
//
// Besides: Ctrl-C on the agent's terminal stops it once and the keeper ends as it did; so does
// the terminal's closing, for the agent and for `pair` at its prompt; a process the agent may
// not signal is named and left, and does not hold the stop; a chain that forks on and on is
// ended all the same; a command with another port and another data folder but the same config
// folder is refused (one set of credentials, one agent); the record's lines of another PID
// namespace, or of none known, are left alone; and a run in a PID namespace that sees the
// host's /proc takes over nothing from the record and says that it ends nothing left behind.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process_tree.hpp"
#include "platform/user_defaults.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/process_run.hpp"
#include "testing/recorded_child_groups.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::FakeModelServer;
using mobrel::testing::kTestTimeout;
using Request = FakeModelServer::Request;

// What the agent's end must have ended by then: its keeper's grace and a little more.
constexpr auto kLeftoverBound = std::chrono::seconds(5);

bool listening(int port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
  return !error;
}

// Free for a new server: nothing listens on it or holds it bound (connections the killed
// server left in TIME_WAIT do not count, as for any server that reuses its address).
bool portFree(int port) {
  boost::asio::io_context context;
  boost::system::error_code error;
  boost::asio::ip::tcp::acceptor acceptor(context);
  acceptor.open(boost::asio::ip::tcp::v4(), error);
  if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
  if (!error) acceptor.listen(1, error);
  return !error;
}

std::string nameOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return std::to_string(pid) + " (" + name + ")";
}

enum class End { agentKilled, keeperStopped, keeperKilled };

std::string endName(const ::testing::TestParamInfo<End>& info) {
  switch (info.param) {
    case End::agentKilled: return "TheAgentKilled";
    case End::keeperStopped: return "TheKeeperStopped";
    case End::keeperKilled: return "TheKeeperKilled";
  }
  return "?";
}

class KeeperRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v python3 >/dev/null 2>&1 && command -v setsid >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3 or setsid is missing";
    }
  }

  void TearDown() override {
    if (terminal || terminalLink) {
      onIo<int>([this]() -> kit::Awaitable<int> {
        terminal.reset();
        terminalLink.reset();
        co_return 0;
      });
    }
    RoadTest::TearDown();
  }

  std::string server(int port) const {
    return "python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) + " >/dev/null 2>&1";
  }

  // Codex runs each prompt's one shell call; the turn ends once the call's output is in.
  void scriptTheModel() {
    std::map<std::string, std::string> calls = {
        {kPreviewPrompt, "\"$MOBREL_CLI\" preview --port " + std::to_string(devPort) + " --cmd \"sh " +
                             (project / "watch.sh").string() + "\""},
        {kCommandPrompt, "exec " + server(turnPort)},
    };
    setModelScript([calls](const Request& request, std::size_t) {
      if (request.body.find("function_call_output") != std::string::npos) return FakeModelServer::textAnswer("done");
      for (const auto& [prompt, call] : calls) {
        if (request.body.find(prompt) != std::string::npos) {
          return mobrel::connectors::codex::testing::peer::shellCall(request.json(), call);
        }
      }
      return FakeModelServer::textAnswer("ok");
    });
  }

  // A dev server as `node --watch` runs one: the watcher starts the server, and starts it
  // anew after an edit (the new one comes after anything the agent wrote down); the preview's
  // command also leaves a daemon in a session of its own.
  void shareTheWatchedDevServer() {
    std::ofstream(project / "watch.sh") << "setsid -f " << server(daemonPort) << "\n"
                                        << server(devPort) << " &\n"
                                        << "while [ ! -e '" << (project / "edited").string() << "' ]; do sleep 0.1; done\n"
                                        << "kill $!; wait $!\n"
                                        << server(devPort) << " &\n"
                                        << "echo $! > '" << (project / "restarted").string() << "'\n"
                                        << "wait\n";
    const auto taskId = startTask(kPreviewPrompt);
    allowTheShellCallIfAsked(taskId);
    waitLong([&] {
      const auto* task = view.task(taskId);
      return view.artifact(taskId, protocol::ArtifactKind::preview) != nullptr ||
             (task && task->pendingRequest && kit::TaskStore::isToolRequestId(task->pendingRequest->id));
    }, "the preview command's question or the preview");
    if (view.artifact(taskId, protocol::ArtifactKind::preview) == nullptr) answerTheToolRequest(taskId);
    waitUntil([&] { return view.artifact(taskId, protocol::ArtifactKind::preview) != nullptr; }, "the preview on the phone");
    std::ofstream(project / "edited") << "an edit\n";
    ASSERT_TRUE(eventually([&] { return fs::exists(project / "restarted") && listening(devPort); }))
        << "the watcher never restarted its server";
  }

  void runACommandInACodexTurn() {
    const auto taskId = startTask(kCommandPrompt);
    allowTheShellCallIfAsked(taskId);
    ASSERT_TRUE(eventually([&] { return listening(turnPort); })) << "the Codex turn's command never listened";
  }

  // `python3 -m http.server` in the terminal's shell, as a background job.
  void startABackgroundJobInAPhoneTerminal() {
    startInAPhoneTerminal(server(jobPort) + " &");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return listening(jobPort); })) << "the terminal's job never listened";
  }

  // `commands` typed into a new phone terminal's shell, their echo awaited.
  void startInAPhoneTerminal(const std::string& commands) {
    const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
    ASSERT_TRUE(started.ok && started.artifactId) << started.error.value_or("");
    const auto previewId = *started.artifactId;
    ASSERT_TRUE(eventually([&] { return relay->previewTunnelUp(previewId); }));
    const auto& pairing = phone->pairing();
    mobrel::testing::WorkspacePhone workspace(pairing.agentId, pairing.key());
    onIo<int>([&]() -> kit::Awaitable<int> {
      terminalLink = co_await phone::PreviewPhone::open(io.get_executor(),
                                                        {relay->baseURL(), previewId, pairing.pairId, pairing.clientToken});
      const auto terminalId = co_await createPhoneTerminal(*terminalLink, workspace, project);
      terminal = co_await phone::TerminalSocketPhone::open(terminalLink, pairing.key(), pairing.agentId, terminalId,
                                                           kTestTimeout);
      co_await terminal->send({protocol::TerminalMessage::Resize{80, 24}});
      co_await terminal->readUntil([&] { return terminal->armed.has_value(); });
      co_await terminal->type(commands + "\necho job-started-$((6*7))\n");
      co_await terminal->readUntil([&] { return terminal->output.find("job-started-42") != std::string::npos; });
      co_return 0;
    });
  }

  // Everything above running at once; the processes below the keeper then.
  std::vector<pid_t> startEverything() {
    scriptTheModel();
    startABackgroundJobInAPhoneTerminal();
    if (HasFatalFailure()) return {};
    shareTheWatchedDevServer();
    if (HasFatalFailure()) return {};
    runACommandInACodexTurn();
    if (HasFatalFailure()) return {};
    return descendantsOf(agent->pid());
  }

  void end(End how) {
    switch (how) {
      case End::agentKilled: ASSERT_EQ(::kill(agentProcess(), SIGKILL), 0); break;
      case End::keeperStopped: agent->signal(SIGTERM); break;
      case End::keeperKilled: agent->signal(SIGKILL); break;
    }
  }

  // Every process gone and every port free within the bound; the test only looks.
  void expectEverythingEnded(const std::vector<pid_t>& processes) {
    std::vector<std::string> left;
    std::vector<std::string> held;
    const auto deadline = std::chrono::steady_clock::now() + kLeftoverBound;
    for (;;) {
      left.clear();
      held.clear();
      for (const pid_t pid : processes) {
        if (alive(pid)) left.push_back(nameOf(pid));
      }
      for (const auto& [name, port] : namedPorts()) {
        if (!portFree(port)) held.push_back(name + " " + std::to_string(port));
      }
      if ((left.empty() && held.empty()) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(left.empty()) << "still running " << kLeftoverBound.count() << " s after the end: " << ::testing::PrintToString(left);
    EXPECT_TRUE(held.empty()) << "ports still held: " << ::testing::PrintToString(held);
  }

  std::map<std::string, int> namedPorts() const {
    return {{"the terminal's job", jobPort}, {"the dev server", devPort}, {"the daemon", daemonPort}, {"the Codex turn's command", turnPort}};
  }

  // A live process of ours in a group of its own, written into the agent's record as the
  // group of a killed run (from PID namespace `recordedIn`), after its start.
  std::shared_ptr<kit::ChildProcess> recordABystander(const std::string& recordedIn) {
    auto bystander = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{
        .executable = "/bin/sleep",
        .arguments = {"600"},
        .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null, kit::Stdio::null},
        .processGroup = kit::ProcessGroup::own,
    });
    auto entry = kit::ChildGroupRecord::describe(bystander->pid());
    if (!entry) return nullptr;
    entry->group = bystander->pid();
    entry->listedAt = kit::ChildGroupRecord::ticksSinceBoot() + 1;
    entry->pidNamespace = recordedIn;
    fs::create_directories(data / "Mobrel");
    platform::writeFileAtomically(data / "Mobrel" / "child-groups", kit::ChildGroupRecord::format({*entry}), 0600);
    return bystander;
  }

  std::vector<std::string> environmentLines() const {
    std::vector<std::string> lines;
    for (const auto& [name, value] : agentEnvironment()) lines.push_back(name + "=" + value);
    return lines;
  }

  // A codex whose app-server, at its first start, runs `leftBehind` (shell lines that leave
  // processes behind in sessions of their own), and ends.
  void useACodexThatLeaves(const std::string& leftBehind) {
    const auto path = bin / "codex-that-leaves";
    const auto once = (root / "left-behind").string();
    std::ofstream(path) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --version ]; then echo 'codex-cli 0.169.0'; exit 0; fi\n"
                        << "if [ ! -e '" << once << "' ]; then\n"
                        << "  : > '" << once << "'\n"
                        << leftBehind << "\n"
                        << "fi\n"
                        << "exit 1\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    codex = path.string();
  }

  // Shell lines for the stand-in codex that leave a daemon: `body` (shell lines) run with
  // setsid by `prefix` (as another user, say), ignoring TERM, HUP and INT (only SIGKILL ends
  // it), once it wrote its pid to `pidFile`. The lines go on only when the daemon is in a
  // session of its own and its pid is written (a bounded wait): the codex's end takes what is
  // still in its group with it, a daemon between its fork and its setsid too, so a codex that
  // went on at once would now and then leave the test no daemon.
  std::string leaveADaemon(const fs::path& pidFile, const std::string& body = "exec sleep 600",
                           const std::string& prefix = {}) const {
    auto script = pidFile;
    script.replace_extension(".sh");
    std::ofstream(script) << "trap '' TERM HUP INT\n"
                          << "echo $$ > '" << pidFile.string() << "'\n"
                          << body << "\n";
    return "setsid -f " + prefix + " sh '" + script.string() + "' </dev/null >/dev/null 2>&1\n" +
           "i=0\n"
           "until { read -r p < '" + pidFile.string() + "'; } 2>/dev/null && [ -n \"$p\" ] &&\n"
           "      { read -r _ _ _ _ _ session _ < \"/proc/$p/stat\"; } 2>/dev/null && [ \"$session\" = \"$p\" ]; do\n"
           "  i=$((i + 1))\n"
           "  if [ $i -gt 400 ]; then echo 'the daemon of " + pidFile.filename().string() + " never started' >&2; break; fi\n"
           "  sleep 0.05\n"
           "done\n";
  }

  // The pid a process wrote to `file`, once it did.
  pid_t pidIn(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
  }

  // Writes to the standard input of the process the test started (a terminal's keys, or the
  // pty holder's cue).
  void type(std::string text) {
    onIo<int>([this, text]() -> kit::Awaitable<int> {
      co_await boost::asio::async_write(*agent->standardInput(), boost::asio::buffer(text), boost::asio::use_awaitable);
      co_return 0;
    });
  }

  static constexpr const char* kPreviewPrompt = "keeper-share-the-watched-dev-server";
  static constexpr const char* kCommandPrompt = "keeper-run-a-server-in-the-turn";
  const int jobPort = freePort();
  const int devPort = freePort();
  const int daemonPort = freePort();
  const int turnPort = freePort();
  std::shared_ptr<phone::PreviewPhone> terminalLink;
  std::unique_ptr<phone::TerminalSocketPhone> terminal;
};

class KeeperEndRoadTest : public KeeperRoadTest, public ::testing::WithParamInterface<End> {};

TEST_P(KeeperEndRoadTest, EverythingTheAgentStartedEndsWithItBeforeAnyNewStart) {
  pairAndStartAgent();
  const auto processes = startEverything();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [name, port] : namedPorts()) ASSERT_TRUE(listening(port)) << name << " is not listening";
  std::fprintf(stderr, "[ road ] %zu processes below the keeper\n", processes.size());

  end(GetParam());
  auto keeper = agent;
  const auto status =
      onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  agent.reset();
  switch (GetParam()) {
    case End::agentKilled:
      // The keeper ends as the agent did.
      EXPECT_EQ(status.kind, kit::ExitStatus::Kind::signaled);
      EXPECT_EQ(status.value, SIGKILL);
      break;
    case End::keeperStopped: EXPECT_TRUE(status.succeeded()) << status.description(); break;
    case End::keeperKilled: break;
  }
  expectEverythingEnded(processes);
  if (GetParam() == End::keeperStopped) {
    waitForAgentOutput();
    EXPECT_NE(agentLog().find("mobrel-agent: stopped"), std::string::npos) << agentLog();
  }
  checkNoProcessLeft();
}

INSTANTIATE_TEST_SUITE_P(Ends, KeeperEndRoadTest,
                         ::testing::Values(End::agentKilled, End::keeperStopped, End::keeperKilled), endName);

// Ctrl-C on the agent's terminal (a real pseudo-terminal: the line discipline signals the whole
// foreground group, keeper and agent): the agent stops as it always did, with one line for it,
// and the keeper ends with the agent's status (0) instead of dying of the signal itself.
TEST_F(KeeperRoadTest, CtrlCOnTheTerminalStopsTheAgentOnceAndTheKeeperEndsWithIt) {
  expectRelayTraffic = false;
  agentInputPiped = true;
  // The terminal's shell outlives the Ctrl-C (its trap) to say how mobrel-agent ended.
  spawnAgent("/usr/bin/script",
             {"-qefc", "trap : INT; '" + std::string(MOBREL_AGENT_EXECUTABLE) + "'; echo keeper-status-$?", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; Ctrl-C stops") != std::string::npos; }))
      << agentLog();
  onIo<int>([this]() -> kit::Awaitable<int> {
    co_await boost::asio::async_write(*agent->standardInput(), boost::asio::buffer("\x03", 1), boost::asio::use_awaitable);
    co_return 0;
  });
  waitForAgentExit();
  const std::string log = agentLog();
  std::size_t stops = 0;
  for (auto at = log.find("mobrel-agent: shutting down"); at != std::string::npos; at = log.find("mobrel-agent: shutting down", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 1u) << log;
  EXPECT_NE(log.find("mobrel-agent: stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("keeper-status-0"), std::string::npos) << log;
}

// The command runs as a terminal's command: the session leader of a real pseudo-terminal, its
// standard error kept apart (it goes on to the test's pipe once the terminal is gone). When
// the test types a line, the holder closes the terminal's master side, as a closed window or
// a dropped ssh link does, then says how the command ended.
constexpr const char* kTerminalHolder = R"(import os, pty, select, sys
err = os.dup(2)
pid, master = pty.fork()
if pid == 0:
    os.dup2(err, 2)
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    ready = select.select([master, 0], [], [])[0]
    if 0 in ready:
        break
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    os.write(1, data)
os.close(master)
print("terminal-closed", flush=True)
status = os.waitpid(pid, 0)[1]
print("terminal-command-" + ("exit-%d" % os.WEXITSTATUS(status) if os.WIFEXITED(status) else "signal-%d" % os.WTERMSIG(status)), flush=True)
)";

enum class TerminalCommand { run, pair };

class KeeperHangUpRoadTest : public KeeperRoadTest, public ::testing::WithParamInterface<TerminalCommand> {};

// The terminal closes under a running agent (it has a daemon left behind by its codex), or
// under `pair` waiting for the phone: the kernel's hang-up reaches only the session leader,
// the keeper. The command stops as on SIGTERM, once (the agent ends with status 0, the pairing
// with 1, neither dies of the signal), and everything is ended.
TEST_P(KeeperHangUpRoadTest, ClosingTheTerminalStopsTheCommandOnceAndEndsEverything) {
  const bool running = GetParam() == TerminalCommand::run;
  agentInputPiped = true;
  const auto daemonPid = root / "daemon.pid";
  useACodexThatLeaves(leaveADaemon(daemonPid));
  std::vector<std::string> holder = {"-c", kTerminalHolder, MOBREL_AGENT_EXECUTABLE};
  if (running) {
    seedAgentCredentials();
    claimAsPhone(newPairLink());
  } else {
    expectRelayTraffic = false;
    platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
    holder.push_back("pair");
  }
  spawnAgent("/usr/bin/python3", holder);
  const std::string ready = running ? "mobrel-agent: running; " : "Waiting for the phone";
  ASSERT_TRUE(eventually([&] { return agentLog().find(ready) != std::string::npos; })) << agentLog();
  const pid_t daemon = running ? pidIn(daemonPid) : 0;
  if (running) ASSERT_GT(daemon, 0) << "the codex left no daemon";
  type("hang up\n");
  const auto status = waitForCommandEnd();
  EXPECT_TRUE(status.succeeded()) << status.description();
  const std::string log = agentLog();
  EXPECT_NE(log.find(running ? "terminal-command-exit-0" : "terminal-command-exit-1"), std::string::npos) << log;
  if (running) {
    std::size_t stops = 0;
    for (auto at = log.find("mobrel-agent: shutting down"); at != std::string::npos;
         at = log.find("mobrel-agent: shutting down", at + 1)) {
      ++stops;
    }
    EXPECT_EQ(stops, 1u) << log;
    EXPECT_NE(log.find("mobrel-agent: stopped"), std::string::npos) << log;
    EXPECT_FALSE(alive(daemon)) << "the daemon outlived the keeper";
  }
  checkNoProcessLeft();
}

INSTANTIATE_TEST_SUITE_P(Commands, KeeperHangUpRoadTest, ::testing::Values(TerminalCommand::run, TerminalCommand::pair),
                         [](const ::testing::TestParamInfo<TerminalCommand>& info) {
                           return info.param == TerminalCommand::run ? std::string("TheAgent") : std::string("Pair");
                         });

// The agent runs as an ordinary user (nobody), linked to a relay of that user's (it links
// only to a local relay of its own user), and its codex leaves a daemon of root's (as `sudo
// nginx` would), which ignores every signal and may not be signalled anyway, beside one of
// its own that ignores SIGTERM. A stop ends the agent's own, names root's once (its pid,
// command and why) and leaves it, and the keeper exits with the agent's status.
TEST_F(KeeperRoadTest, AProcessTheAgentMayNotSignalIsNamedAndDoesNotHoldTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as nobody below a daemon of root's";
  expectRelayTraffic = false;
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  // A set-user-ID copy of setpriv: what nobody starts through it can become root.
  const auto rootpriv = bin / "rootpriv";
  fs::copy_file("/usr/bin/setpriv", rootpriv);
  const auto rootPid = root / "root.pid";
  const auto ownPid = root / "own.pid";
  useACodexThatLeaves(leaveADaemon(rootPid, "exec sleep 600", rootpriv.string() + " --reuid=0 --regid=0 --clear-groups") +
                      leaveADaemon(ownPid));
  const auto handOver = [&] {
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root.string() + "' && chown root:root '" + rootpriv.string() +
                           "' && chmod 04755 '" + rootpriv.string() + "'")
                              .c_str()),
              0);
  };
  handOver();

  std::vector<std::string> relayArguments = asNobody;
  relayArguments.push_back(MOBREL_TEST_RELAY_EXECUTABLE);
  auto relayProcess = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{
                                                               .executable = "/usr/bin/setpriv",
                                                               .arguments = relayArguments,
                                                               .environment = agentEnvironment(),
                                                               .workingDirectory = root,
                                                               .stdio = {.input = kit::Stdio::null,
                                                                         .output = kit::Stdio::pipe,
                                                                         .error = kit::Stdio::inherit},
                                                           });
  const auto relayURL = printedRelayAddress(relayProcess);
  const auto registered = onIo<protocol::AgentRegisterResponse>([&]() -> kit::Awaitable<protocol::AgentRegisterResponse> {
    core::RelayAPI api(relayURL, std::make_shared<core::UncachedURLSession>(io.get_executor()));
    co_return co_await api.registerAgent();
  });
  seedAgentCredentials(relayURL, {registered.agentId, registered.agentToken, registered.code});
  claimAsPhone(newPairLink());
  handOver();
  std::vector<std::string> agentArguments = asNobody;
  agentArguments.push_back(MOBREL_AGENT_EXECUTABLE);
  spawnAgent("/usr/bin/setpriv", agentArguments);
  const pid_t rootDaemon = pidIn(rootPid);
  const pid_t ownDaemon = pidIn(ownPid);
  ASSERT_GT(rootDaemon, 0) << agentLog();
  ASSERT_GT(ownDaemon, 0) << agentLog();
  struct stat owner {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(rootDaemon)).c_str(), &owner), 0);
  ASSERT_EQ(owner.st_uid, 0u) << "the daemon is not root's";

  agent->signal(SIGTERM);
  const auto status = waitForCommandEnd();
  EXPECT_TRUE(status.succeeded()) << status.description() << "\n" << agentLog();
  const std::string log = agentLog();
  const std::string named = "left process " + std::to_string(rootDaemon) + " (sleep) running: it may not be signalled";
  const auto first = log.find(named);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "named more than once:\n" << log;
  EXPECT_FALSE(alive(ownDaemon)) << "the agent's own daemon outlived the keeper";
  EXPECT_TRUE(alive(rootDaemon));
  ::kill(rootDaemon, SIGKILL);
  relayProcess->signal(SIGTERM);
  onIo<kit::ExitStatus>([relayProcess]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await relayProcess->wait(); });
  checkNoProcessLeft();
}

// A chain that grows a level (a new shell) as fast as it can, to 2000 levels, each link
// ignoring TERM and HUP and staying to wait for the next, left to the agent by its codex: a
// stop ends it within the test's bound all the same (the agent's status 0, nothing left),
// where ending a level at a time would take most of a minute.
TEST_F(KeeperRoadTest, AChainThatKeepsGrowingIsEndedSoonAfterTheGrace) {
  const auto chainPid = root / "chain.pid";
  useACodexThatLeaves(leaveADaemon(
      chainPid, R"(S='n=$1; [ "$n" -gt 2000 ] && exec sleep 600; sh -c "$0" "$0" $((n + 1)) & wait'
exec sh -c "$S" "$S" 0)"));
  pairAndStartAgent();
  ASSERT_GT(pidIn(chainPid), 0) << "the chain never started";
  stopAgent();
}

// One set of credentials, one agent: a command run with another instance port and another
// data folder, but the running agent's config folder, is refused and changes nothing there.
TEST_F(KeeperRoadTest, ACommandWithAnotherPortAndDataFolderButTheSameConfigFolderIsRefused) {
  pairAndStartAgent();
  const auto settings = config / "mobrel" / "defaults.json";
  const auto before = platform::readFileIfExists(settings, 1u << 20);
  std::vector<std::string> environment;
  for (const auto& [name, value] : agentEnvironment()) {
    if (name == "MOBREL_INSTANCE_PORT") {
      environment.push_back(name + "=" + std::to_string(freePort()));
    } else if (name == "XDG_DATA_HOME") {
      environment.push_back(name + "=" + (root / "other-data").string());
    } else {
      environment.push_back(name + "=" + value);
    }
  }
  const auto second =
      mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url", "http://127.0.0.1:1/"}, environment);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  // It names the running agent's process (its keeper, which took the lock) and how to stop it.
  const std::string keeper = std::to_string(agent->pid());
  EXPECT_NE(second.err.find("mobrel-agent 已在这台电脑上运行（进程 " + keeper + "）。请先停止它（在它的终端按 "
                            "Ctrl-C，或运行 kill " + keeper + "），再重试。"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("mobrel-agent: mobrel-agent"), std::string::npos) << "the program named twice: " << second.err;
  EXPECT_EQ(platform::readFileIfExists(settings, 1u << 20), before) << "the running agent's settings changed";
}

// The record's numbers mean a process only in the PID namespace that wrote them: a line of
// another namespace, or of none known (a run inside a namespace that sees the host's /proc
// wrote the host's numbers without knowing it), names no process of ours, even where a live
// process has that pid and start time.
TEST_F(KeeperRoadTest, ARecordedGroupOfAnotherOrAnUnknownPidNamespaceIsLeftAlone) {
  for (const std::string& recordedIn : {std::string(), std::string("4026530000")}) {
    const auto bystander = recordABystander(recordedIn);
    ASSERT_TRUE(bystander);
    const auto run = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(alive(bystander->pid())) << "a start ended a process named by a line of namespace '" << recordedIn << "'";
  }
  expectRelayTraffic = false;
}

// Inside a PID namespace whose /proc is the host's: the run takes over nothing (the record's
// numbers would be read against the host's processes), and its keeper, the namespace's first
// process, ends cleanly with the command.
TEST_F(KeeperRoadTest, ARunInAPidNamespaceThatSeesTheHostsProcTakesOverNothing) {
  if (std::system("unshare -pf true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare -pf is not allowed here (it needs root or user namespaces)";
  }
  // As a run that knew no namespace would have written it: the numbers alone.
  const auto bystander = recordABystander("");
  ASSERT_TRUE(bystander);
  const auto run =
      mobrel::testing::runProcess({"/usr/bin/unshare", "-pf", MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("(used by the next pairing)"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("/proc is not this PID namespace's"), std::string::npos) << run.err;
  EXPECT_TRUE(alive(bystander->pid())) << "the run in the namespace ended a host process";
  expectRelayTraffic = false;
}


// Keeper and agent killed at once (`pkill -9 mobrel-agent`, what a user tries when a stop
// hangs): nothing ends what they started then, so the next start does, by the killed run's mark
// in the environment: a daemon that left with setsid, a listener that moved to a group of its
// own, and a terminal's background job that ignores the terminal's hang-up, each started after
// the child-groups record's last write (it names none of them). Processes of this user with the
// same command lines, unmarked or marked by another run, are left alone.
TEST_F(KeeperRoadTest, AfterKeeperAndAgentAreKilledTogetherTheNextStartEndsWhatTheyLeftAndNothingElse) {
  pairAndStartAgent();
  std::ofstream(project / "own_group.py") << "import os, sys, runpy\n"
                                          << "os.setpgid(0, 0)\n"
                                          << "sys.argv = ['http.server', '--bind', '127.0.0.1', sys.argv[1]]\n"
                                          << "runpy.run_module('http.server', run_name='__main__')\n";
  startInAPhoneTerminal("setsid -f " + server(daemonPort) + "\n" +
                        "(python3 '" + (project / "own_group.py").string() + "' " + std::to_string(devPort) +
                        " >/dev/null 2>&1 &)\n" + "nohup " + server(jobPort) + " &");
  ASSERT_FALSE(HasFatalFailure());
  const std::map<std::string, int> left = {
      {"the setsid daemon", daemonPort}, {"the own-group listener", devPort}, {"the terminal's job", jobPort}};
  for (const auto& [name, port] : left) ASSERT_TRUE(eventually([&] { return listening(port); })) << name;
  const auto processes = descendantsOf(agent->pid());

  // Both stopped first, so that neither can act on the other's end: then killed.
  const pid_t keeperPid = agent->pid();
  const pid_t agentPid = agentProcess();
  for (const int number : {SIGSTOP, SIGKILL}) {
    ASSERT_EQ(::kill(keeperPid, number), 0);
    ASSERT_EQ(::kill(agentPid, number), 0);
  }
  auto keeper = agent;
  (void)onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  agent.reset();
  for (const auto& [name, port] : left) ASSERT_TRUE(listening(port)) << name << " ended with the kill";

  // The same command lines, run by this user after the killed run began: one unmarked, one
  // marked by another run (an agent beside this one, with folders of its own).
  std::vector<std::shared_ptr<kit::ChildProcess>> bystanders;
  for (const std::string& mark : {std::string(), std::string("another-run")}) {
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
    if (!mark.empty()) environment["MOBREL_RUN"] = mark;
    bystanders.push_back(kit::spawnProcess(
        io.get_executor(),
        kit::SpawnOptions{.executable = "/usr/bin/python3",
                          .arguments = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(freePort())},
                          .environment = environment,
                          .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null, kit::Stdio::null}}));
  }

  const auto next = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  expectEverythingEnded(processes);
  for (const auto& bystander : bystanders) EXPECT_TRUE(alive(bystander->pid())) << "a bystander was ended";
  onIo<int>([&]() -> kit::Awaitable<int> {
    bystanders.clear();
    terminal.reset();
    terminalLink.reset();
    co_return 0;
  });
}

// Started with the hang-up ignored, as `nohup mobrel-agent &` in a terminal's shell, and then
// the terminal closes: its shell dies of the hang-up and the kernel sends SIGHUP to the
// terminal's group, keeper and agent. The agent keeps running and answers the phone, and
// stops cleanly on SIGTERM.
TEST_F(KeeperRoadTest, UnderNohupTheAgentOutlivesItsTerminalAndStopsOnTerm) {
  agentInputPiped = true;
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  spawnAgent("/usr/bin/python3",
             {"-c", kTerminalHolder, "/bin/sh", "-c", "nohup '" + std::string(MOBREL_AGENT_EXECUTABLE) + "' & wait"});
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }))
      << agentLog();
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  const pid_t agentPid = agentProcess();
  const auto stat = platform::readProcFile("/proc/" + std::to_string(agentPid) + "/stat").value_or("");
  const pid_t keeperPid = std::atoi(stat.substr(stat.rfind(')') + 4).c_str());
  ASSERT_GT(keeperPid, 0);
  type("hang up\n");
  // The terminal's shell died of the hang-up: the group had its SIGHUP before that was told.
  const auto holder = waitForCommandEnd();
  EXPECT_TRUE(holder.succeeded()) << holder.description();
  EXPECT_NE(agentLog().find("terminal-command-signal-1"), std::string::npos) << agentLog();
  // A command sent after the hang-up is answered, and nothing began to stop.
  const auto& answered = resultOf(send(phone->command(protocol::CommandFetchMessages{.taskId = "codex:none"})));
  EXPECT_FALSE(answered.ok);
  EXPECT_EQ(agentLog().find("mobrel-agent: shutting down"), std::string::npos) << agentLog();
  EXPECT_TRUE(alive(agentPid)) << "the agent ended with its terminal";

  ASSERT_EQ(::kill(keeperPid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !alive(keeperPid); })) << "the keeper did not end on SIGTERM";
  EXPECT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: stopped") != std::string::npos; })) << agentLog();
  checkNoProcessLeft();
}

// A grace far past any bound of the suite: a stop that waits it out fails the test.
constexpr const char* kLongGrace = "600000";

// A second SIGTERM that comes while the agent stops (once the keeper has passed the first on)
// ends a daemon that ignores SIGTERM at once, without waiting out the keeper's grace.
TEST_F(KeeperRoadTest, ASecondStopWhileTheAgentStopsEndsWhatIgnoresTermWithoutTheGrace) {
  extraAgentEnvironment["MOBREL_STOP_GRACE_MS"] = kLongGrace;
  const auto daemonPid = root / "daemon.pid";
  useACodexThatLeaves(leaveADaemon(daemonPid));
  pairAndStartAgent();
  const pid_t daemon = pidIn(daemonPid);
  ASSERT_GT(daemon, 0) << "the codex left no daemon";
  agent->signal(SIGTERM);
  // The agent says so once the keeper has passed the first on: the second is a signal of its own.
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: shutting down") != std::string::npos; })) << agentLog();
  agent->signal(SIGTERM);
  waitForAgentExit();
  EXPECT_FALSE(alive(daemon)) << "the daemon outlived the keeper";
}

// The agent killed (its keeper starts its end of what is left, a daemon that ignores SIGTERM),
// then two stops sent to the keeper: the second cuts the grace short. They are two signals
// (TERM, then INT): the same signal sent twice at once is one pending signal.
TEST_F(KeeperRoadTest, AfterTheAgentDiedASecondStopCutsTheKeepersGraceShort) {
  extraAgentEnvironment["MOBREL_STOP_GRACE_MS"] = kLongGrace;
  const auto daemonPid = root / "daemon.pid";
  useACodexThatLeaves(leaveADaemon(daemonPid));
  pairAndStartAgent();
  const pid_t daemon = pidIn(daemonPid);
  ASSERT_GT(daemon, 0) << "the codex left no daemon";
  ASSERT_EQ(::kill(agentProcess(), SIGKILL), 0);
  agent->signal(SIGTERM);
  agent->signal(SIGINT);
  auto keeper = agent;
  std::optional<kit::ExitStatus> status;
  try {
    status = onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  } catch (const std::exception&) {
    ADD_FAILURE() << "the keeper still waits out its grace after a second stop";
    keeper->signal(SIGKILL);
    status = onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  }
  agent.reset();
  // The keeper ends as the agent did.
  EXPECT_EQ(status->kind, kit::ExitStatus::Kind::signaled) << status->description();
  EXPECT_EQ(status->value, SIGKILL);
  EXPECT_FALSE(alive(daemon)) << "the daemon outlived the keeper";
  checkNoProcessLeft();
}

// The running agent's folders copied to another home (a restored backup, a home copied to a new
// account), and a command run there with another port: the copy's records name the running
// agent's processes, with its mark, its groups and its live keeper, and it ends none of them.
// The copy's run record is replaced by its own.
TEST_F(KeeperRoadTest, ACommandInACopyOfARunningAgentsFoldersEndsNothingOfIt) {
  pairAndStartAgent();
  // Its app-server runs by now: among its recorded groups, and marked with its run.
  ASSERT_TRUE(eventually([&] { return !mobrel::testing::recordedGroups(data / "Mobrel" / "child-groups").empty(); }))
      << agentLog();
  const auto processes = descendantsOf(agent->pid());
  ASSERT_FALSE(processes.empty());
  const auto other = root / "copied";
  fs::create_directories(other);
  // As a backup copies a live folder: a file the agent replaces meanwhile may be missed.
  for (const auto* folder : {&home, &data, &config}) {
    (void)std::system(("cp -a '" + folder->string() + "' '" + (other / folder->filename()).string() + "' 2>/dev/null").c_str());
  }
  for (const char* record : {"run", "child-groups"}) {
    ASSERT_TRUE(fs::exists(other / data.filename() / "Mobrel" / record)) << record << " was not copied";
  }
  std::vector<std::string> environment;
  for (auto [name, value] : agentEnvironment()) {
    if (name == "HOME") value = (other / home.filename()).string();
    if (name == "XDG_DATA_HOME") value = (other / data.filename()).string();
    if (name == "XDG_CONFIG_HOME") value = (other / config.filename()).string();
    if (name == "MOBREL_INSTANCE_PORT") value = std::to_string(freePort());
    environment.push_back(name + "=" + value);
  }
  const auto copy = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environment);
  EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
  for (const pid_t pid : processes) EXPECT_TRUE(alive(pid)) << "the copy's command ended " << nameOf(pid);
  const auto copiedFolder = other / data.filename() / "Mobrel";
  const auto record = kit::RunMark::parse(platform::readFileIfExists(copiedFolder / "run", 4096).value_or(""));
  ASSERT_TRUE(record && record->place) << "the copy did not record its own run";
  struct stat folder {};
  ASSERT_EQ(::stat(copiedFolder.c_str(), &folder), 0);
  EXPECT_EQ(record->place->folderInode, static_cast<unsigned long long>(folder.st_ino));
  // And the running agent still answers.
  EXPECT_FALSE(resultOf(send(phone->command(protocol::CommandFetchMessages{.taskId = "codex:none"}))).ok);
}

// A run that cannot be recorded (a folder where the record goes) could not be cleaned up after
// a kill: it does not start, and says why. (A command that starts no process goes on, with a
// warning: see the full disk below.)
TEST_F(KeeperRoadTest, ARunThatCannotBeRecordedDoesNotStart) {
  expectRelayTraffic = false;
  const auto file = data / "Mobrel" / "run";
  fs::create_directories(file);
  const auto run = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE}, environmentLines());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("mobrel-agent: cannot start: cannot record this run in " + file.string() + ": "), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

// A shell of a killed run (a phone terminal's, which carries its mark) starts the next run: the
// start ends that run's job but spares the shell it runs below, and the shell goes on.
TEST_F(KeeperRoadTest, TheNextStartSparesTheShellOfTheKilledRunItRunsBelow) {
  expectRelayTraffic = false;
  const auto folder = data / "Mobrel";
  fs::create_directories(folder);
  // The killed run's record: this folder's, its keeper gone.
  auto keeper = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{.executable = "/bin/sleep",
                                                                      .arguments = {"600"},
                                                                      .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null,
                                                                                               kit::Stdio::null}});
  const auto record = kit::RunMark::startingNow(folder, keeper->pid());
  keeper->signal(SIGKILL);
  (void)onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  platform::writeFileAtomically(folder / "run", kit::RunMark::format(record), 0600);

  auto environment = environmentLines();
  environment.push_back(std::string(kit::RunMark::variable) + "=" + record.id);
  std::map<std::string, std::string> marked{{"PATH", "/usr/bin:/bin"}, {std::string(kit::RunMark::variable), record.id}};
  auto job = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{.executable = "/bin/sleep",
                                                                   .arguments = {"600"},
                                                                   .environment = marked,
                                                                   .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null,
                                                                                            kit::Stdio::null}});
  const auto shell = mobrel::testing::runProcess(
      {"/bin/sh", "-c", "'" + std::string(MOBREL_AGENT_EXECUTABLE) + "' relay-url; echo next-start-$?"}, environment);
  EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
  EXPECT_NE(shell.out.find("next-start-0"), std::string::npos) << shell.out << shell.err;
  const auto ended = onIo<kit::ExitStatus>([job]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await job->wait(); });
  EXPECT_EQ(ended.kind, kit::ExitStatus::Kind::signaled) << ended.description();
}

// Started by a launcher that blocks INT, TERM and HUP (the agent inherits its mask): the stops
// are the agent's to take all the same, and SIGTERM stops it cleanly.
TEST_F(KeeperRoadTest, StartedWithTheStopSignalsBlockedItStillStopsOnTerm) {
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  spawnAgent("/usr/bin/python3",
             {"-c",
              "import os, signal, sys\n"
              "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})\n"
              "os.execv(sys.argv[1], sys.argv[1:])\n",
              MOBREL_AGENT_EXECUTABLE});
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }))
      << agentLog();
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  agent->signal(SIGTERM);
  auto keeper = agent;
  std::optional<kit::ExitStatus> status;
  try {
    status = onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  } catch (const std::exception&) {
    ADD_FAILURE() << "the agent did not stop on SIGTERM\n" << agentLog();
    ::kill(agentProcess(), SIGKILL);
    status = onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  }
  waitForAgentOutput();
  agent.reset();
  EXPECT_TRUE(status->succeeded()) << status->description();
  EXPECT_NE(agentLog().find("mobrel-agent: stopped"), std::string::npos) << agentLog();
  checkNoProcessLeft();
}

// Started as a script's `&` job is, with SIGINT ignored: an interrupt sent to keeper and agent
// is ignored (the agent still answers the phone, and began no stop), and SIGTERM stops it.
TEST_F(KeeperRoadTest, StartedWithSigintIgnoredItIgnoresSigintAndStopsOnTerm) {
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  spawnAgent("/bin/sh", {"-c", "trap '' INT; exec '" + std::string(MOBREL_AGENT_EXECUTABLE) + "'"});
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: running; ") != std::string::npos; }))
      << agentLog();
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
  ASSERT_EQ(::kill(agent->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(agentProcess(), SIGINT), 0);
  // Answered after the interrupts came: a stop they began would have said so by then.
  EXPECT_FALSE(resultOf(send(phone->command(protocol::CommandFetchMessages{.taskId = "codex:none"}))).ok);
  EXPECT_EQ(agentLog().find("mobrel-agent: shutting down"), std::string::npos) << agentLog();
  stopAgent();
  EXPECT_NE(agentLog().find("mobrel-agent: stopped"), std::string::npos) << agentLog();
}

// A state folder of another user's (a run with sudo that kept HOME leaves root's folder in the
// user's home): the start is refused, naming the folder and how to give it back, and nothing
// is written there.
TEST_F(KeeperRoadTest, AStateFolderOfAnotherUserRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder of another user's";
  expectRelayTraffic = false;
  const auto folder = data / "Mobrel";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const auto run = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("mobrel-agent: cannot start: the folder " + folder.string() + " belongs to nobody, not to root"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("sudo chown -R root '" + folder.string() + "'"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::is_empty(folder)) << "the refused start wrote into the other user's folder";
}

// On a full disk (a small file system of its own, filled, under the state folder): `relay-url`,
// which starts nothing, still answers, and warns that it could not record its run.
TEST_F(KeeperRoadTest, RelayURLAnswersOnAFullDiskWithAWarning) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace may be made here";
  expectRelayTraffic = false;
  const auto full = root / "full";
  fs::create_directories(full);
  std::vector<std::string> environment;
  for (auto [name, value] : agentEnvironment()) {
    if (name == "XDG_DATA_HOME") value = full.string();
    environment.push_back(name + "=" + value);
  }
  const auto run = mobrel::testing::runProcess(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$0\" && mkdir -m 0700 \"$0/Mobrel\" && "
       "{ dd if=/dev/zero of=\"$0/filler\" bs=4096 2>/dev/null; df -k \"$0\" | tail -1 >&2; exec \"$1\" relay-url; }",
       full.string(), MOBREL_AGENT_EXECUTABLE},
      environment);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("(used by the next pairing)"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("mobrel-agent: warning: cannot record this run in " + (full / "Mobrel" / "run").string()),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
}

// The keeper killed: the agent stops (its parent-death signal) and, with no keeper to hand what
// is left to, ends it itself, a daemon that ignores SIGTERM with a grace far past the test's
// bounds. Meanwhile it still holds the lock, through that end past its main too, and a second
// copy's refusal names it, a live process, not the killed keeper. A second stop hurries its
// end: the daemon is killed at once.
TEST_F(KeeperRoadTest, AfterTheKeepersKillTheRefusalNamesTheAgentAndASecondStopHurriesItsEnd) {
  extraAgentEnvironment["MOBREL_STOP_GRACE_MS"] = kLongGrace;
  const auto daemonPid = root / "daemon.pid";
  useACodexThatLeaves(leaveADaemon(daemonPid));
  pairAndStartAgent();
  const pid_t daemon = pidIn(daemonPid);
  ASSERT_GT(daemon, 0) << "the codex left no daemon";
  const pid_t agentPid = agentProcess();
  agent->signal(SIGKILL);
  auto keeper = agent;
  (void)onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });

  // Bounded: a copy that was not refused would take the killed run for over and wait out the
  // same grace.
  const auto second = mobrel::testing::runProcess(
      {"/usr/bin/timeout", "-s", "KILL", std::to_string(kTestTimeout.count() / 1000 + 1), MOBREL_AGENT_EXECUTABLE,
       "relay-url"},
      environmentLines());
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  const std::string named = std::to_string(agentPid);
  EXPECT_NE(second.err.find("（进程 " + named + "）"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("kill " + named), std::string::npos) << second.err;

  // Its own end, which waits for the daemon, has begun; the daemon is still there.
  ASSERT_TRUE(eventually([&] { return agentLog().find("mobrel-agent: stopped") != std::string::npos; })) << agentLog();
  EXPECT_TRUE(alive(daemon)) << "the grace was not waited for";
  EXPECT_TRUE(alive(agentPid));
  // Past its main now, in that end: the lock is held to its very last instant, so no new start
  // takes what it is ending for a killed run's.
  const auto late = mobrel::testing::runProcess(
      {"/usr/bin/timeout", "-s", "KILL", std::to_string(kTestTimeout.count() / 1000 + 1), MOBREL_AGENT_EXECUTABLE,
       "relay-url"},
      environmentLines());
  EXPECT_EQ(late.status, 1) << "a start while the agent ends what is left: " << late.out << late.err;
  EXPECT_NE(late.err.find("（进程 " + named + "）"), std::string::npos) << late.err;
  EXPECT_TRUE(alive(daemon)) << "a new start ended the daemon the agent was ending";
  ASSERT_EQ(::kill(agentPid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !alive(agentPid); })) << "a second stop did not hurry the agent's end";
  EXPECT_FALSE(alive(daemon)) << "the daemon outlived the agent";
  if (alive(agentPid)) ::kill(agentPid, SIGKILL);
  waitForAgentOutput();
  agent.reset();
  checkNoProcessLeft();
}

// A killed run's record names a group of its (a process that cleared its environment, so it
// carries no mark, is found by the child-group record alone): the next start ends it.
TEST_F(KeeperRoadTest, TheNextStartEndsTheRecordedGroupsOfAKilledRun) {
  expectRelayTraffic = false;
  const auto folder = data / "Mobrel";
  fs::create_directories(folder);
  auto keeper = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{.executable = "/bin/sleep",
                                                                      .arguments = {"600"},
                                                                      .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null,
                                                                                               kit::Stdio::null}});
  const auto record = kit::RunMark::startingNow(folder, keeper->pid());
  keeper->signal(SIGKILL);
  (void)onIo<kit::ExitStatus>([keeper]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await keeper->wait(); });
  platform::writeFileAtomically(folder / "run", kit::RunMark::format(record), 0600);
  const auto group = recordABystander(platform::pidNamespace());
  ASSERT_TRUE(group);
  const auto run = mobrel::testing::runProcess({MOBREL_AGENT_EXECUTABLE, "relay-url"}, environmentLines());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::optional<kit::ExitStatus> ended;
  try {
    ended = onIo<kit::ExitStatus>([group]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await group->wait(); });
  } catch (const std::exception&) {
    ADD_FAILURE() << "the killed run's recorded group was not ended";
  }
  if (ended) EXPECT_EQ(ended->kind, kit::ExitStatus::Kind::signaled) << ended->description();
}

// A job typed into a phone terminal that ignores the hang-up (`nohup ... &`) ends on the
// SIGTERM the agent's stop sends with the hang-up (its trap tells), not at the kill that the
// terminal's sweep sends after its grace.
TEST_F(KeeperRoadTest, TheStopEndsATerminalJobThatIgnoresTheHangUpWithTerm) {
  pairAndStartAgent();
  const auto told = root / "job-got-term";
  startInAPhoneTerminal("nohup sh -c 'trap \"echo > " + told.string() +
                        "; exit 0\" TERM; while :; do sleep 0.1; done' >/dev/null 2>&1 &");
  ASSERT_FALSE(HasFatalFailure());
  stopAgent();
  EXPECT_TRUE(fs::exists(told)) << "the job was killed, not stopped with SIGTERM";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
