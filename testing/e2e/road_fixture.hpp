// The whole road on one machine: a real mobrel-agent process (with its own temporary HOME and
// XDG folders), the loopback test relay, the test phone, and the real pinned Codex behind the
// loopback fake model. The relay, the phone and the fake model run on one io_context on a
// thread of their own, so they keep serving while a test waits; every wait is bounded.
//
// After each test the fixture checks what a user relies on most: the relay's byte record
// carries routing fields only (nothing a test put into prompts, answers or folders, and no
// JSON member outside the routing set), and the stopped agent left no child process behind
// (the test process is the subreaper of what escaped the agent's keeper).
//
// `agent` is the process the test started: mobrel-agent's keeper (under script(1), the
// script); the agent itself runs below it (agentProcess()).
#pragma once

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"
#include "MobrelProtocol/event.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/phone/phone_client.hpp"
#include "testing/process_run.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace boost::json {
class value;
}
namespace mobrel::phone {
class PreviewPhone;
}
namespace mobrel::testing {
class WorkspacePhone;
}

namespace mobrel::e2e {

// A loopback port for a server a test has something start (mobrel::testing::unusedLoopbackPort).
int freePort();

// The lines of `text` that hold `part` (a terminal's line ends taken off).
std::vector<std::string> linesWith(const std::string& text, std::string_view part);

// What the phone has learned so far, folded from every event it opened.
struct PhoneView {
  std::map<std::string, protocol::TaskRecord> tasks;
  std::map<std::string, protocol::CommandResult> results;
  // How many commandResult events arrived for each command id (snapshots not counted).
  std::map<std::string, int> resultEvents;
  std::vector<protocol::Notify> notices;
  std::vector<protocol::TaskMessages> pages;
  std::optional<protocol::Snapshot> snapshot;
  // The first snapshot as it came, before anything folded into it.
  std::optional<protocol::Snapshot> firstSnapshot;
  int snapshots = 0;

  void apply(const protocol::Event& event);
  const protocol::TaskRecord* task(const std::string& id) const;
  const protocol::Notify* notice(const std::string& taskId, protocol::Notify::Category category) const;
  // The task's first artifact of that kind (a shared preview, a link), or none.
  const protocol::Artifact* artifact(const std::string& taskId, protocol::ArtifactKind kind) const;
};

// The whole content of a file, empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ---- running things on the io thread, bounded ----
  template <class T>
  T onIo(std::function<kit::Awaitable<T>()> body, std::chrono::milliseconds bound = mobrel::testing::kTestTimeout) {
    auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    if (future.wait_for(bound + std::chrono::seconds(5)) != std::future_status::ready) {
      throw std::runtime_error("work on the io thread did not finish in time");
    }
    return future.get();
  }

  // git with `arguments` in the project folder, its output dropped: its exit status.
  int git(std::vector<std::string> arguments);

  // The address a test relay started as a process of its own prints first (its first line
  // on standard output); throws when it ends before printing it.
  std::string printedRelayAddress(std::shared_ptr<kit::ChildProcess> relay);

  // ---- the agent ----
  // Registers the agent at the relay, as the agent's own pairing would, and writes its
  // credentials (with the offer key) and the relay address where mobrel-agent reads them.
  void seedAgentCredentials();
  // The same for a relay at `relayURL` (one that runs as a process of its own) where the
  // agent was registered as `registered`.
  void seedAgentCredentials(const std::string& relayURL, mobrel::testing::TestRelay::Registration registered);
  // The paired agent, seen by the phone: credentials seeded as the agent's pairing leaves them,
  // the phone claims the code, then the agent starts and its first snapshot arrives.
  void pairAndStartAgent();
  void startAgent(std::vector<std::string> arguments = {});
  // The agent with a controlling terminal (a pseudo-terminal that script(1) copies into the
  // log), for the commands that show what may only go to a terminal.
  void startAgentUnderTerminal(const std::vector<std::string>& arguments);
  // `mobrel-agent pair` under a terminal, pointed at the test relay; the pairing link it shows,
  // or "" when it showed none in time.
  std::string startPairingUnderTerminal();
  // The pairing link the agent's output shows, once it does; "" when it showed none in time.
  std::string waitForPairingLink();
  // SIGTERM, then waitForAgentExit.
  void stopAgent();
  // The agent stopped with SIGTERM and started again, its new link up and its snapshot seen.
  void restartAgent();
  // The exit awaited (status 0 expected); then no process of the agent's may be left.
  void waitForAgentExit();
  // After the agent's exit: until its output pipes have given their last bytes (at most 5 s).
  void waitForAgentOutput();
  // A command of the agent's that ends by itself (`pair`, `unpair`, a wrong command line): its
  // exit awaited and its output read, the agent let go; the status is the caller's to judge.
  kit::ExitStatus waitForCommandEnd();
  std::string agentLog() const;
  // The agent process itself, below its keeper (waited for while the keeper starts it). Throws
  // when none shows up: a pid of 0 handed to kill() would signal the test's own group.
  pid_t agentProcess() const;
  std::map<std::string, std::string> agentEnvironment() const;
  void spawnAgent(std::string executable, std::vector<std::string> arguments);

  // ---- the phone ----
  std::string newPairLink() const;
  void claimAsPhone(const std::string& link);
  // Seals and posts; returns the command id.
  std::string send(const protocol::Command& command);
  // Reads events into `view` until `done` holds (checked first), within kTestTimeout.
  void waitUntil(const std::function<bool()>& done, const std::string& what);
  const protocol::CommandResult& resultOf(const std::string& commandId);
  // A startTask in the project, its result awaited; the task id.
  std::string startTask(const std::string& prompt);
  // The same for a Claude Code task; tried again while Claude's connector is not yet registered.
  std::string startClaudeTask(const std::string& prompt);
  void waitForStatus(const std::string& taskId, protocol::TaskStatus status);
  // The phone fetches the task's transcript page: each message's role and text, as the page
  // holds them (empty, with a failure recorded, when the fetch is refused).
  std::vector<std::pair<protocol::Message::Role, std::string>> fetchTranscript(const std::string& taskId);

  // ---- previews and the shared workspace, through the relay's tunnel ----
  // Remote control switched on from the phone: the workspace preview's id, its tunnel up.
  std::string startRemoteControl();
  // The phone's end of a preview's tunnel, once the agent's end is up.
  std::shared_ptr<phone::PreviewPhone> openPreviewLink(const std::string& previewId);
  void closePreviewLink(const std::shared_ptr<phone::PreviewPhone>& link);
  // One sealed workspace POST through the tunnel; the opened reply ("" when it was not 200).
  std::string postSealed(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& workspace, std::string_view path,
                         const boost::json::value& record);
  // The same from a coroutine already on `io`.
  static kit::Awaitable<std::string> postSealedOnIo(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& workspace,
                                                    std::string path, boost::json::value record);
  // From a coroutine on `io`: input armed and a phone terminal made in `folder` (80x24); its id.
  static kit::Awaitable<std::string> createPhoneTerminal(phone::PreviewPhone& link,
                                                         mobrel::testing::WorkspacePhone& workspace,
                                                         const std::filesystem::path& folder);
  // The screen watched through the workspace tunnel: the first `count` sealed blocks of the
  // stream at `width` pixels, each opened (parameter sets first, then frames).
  std::vector<std::vector<std::uint8_t>> watchScreen(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& sealer,
                                                     std::size_t count, int width);
  // The test phone's command line (mobrel-test-phone) run to its end in this environment; what
  // it printed on both streams, standard output first.
  static mobrel::testing::ProcessRun runPhoneTool(std::vector<std::string> args);

  // A Codex shell call runs outside Codex's sandbox when it reaches the loopback tool
  // service: the phone allows it when Codex asks (or sees the turn end without asking).
  void allowTheShellCallIfAsked(const std::string& taskId);
  // A preview's command asks the phone before it runs: waits for that question on the task
  // and returns it as the phone sees it, unanswered.
  protocol::PendingRequest awaitTheToolRequest(const std::string& taskId);
  // Answers `question` on the task with `decision`.
  void answer(const std::string& taskId, const protocol::PendingRequest& question,
              protocol::CommandApprove::Decision decision);
  // Both: waits for the question, answers it and returns it.
  protocol::PendingRequest answerTheToolRequest(const std::string& taskId,
                                                protocol::CommandApprove::Decision decision =
                                                    protocol::CommandApprove::Decision::allow);

  // Polls a plain condition (for state that no event announces), within kTestTimeout.
  static bool eventually(const std::function<bool()>& condition);
  // waitUntil over several rounds of its bound, for the real peers whose turns take seconds.
  void waitLong(const std::function<bool()>& done, const std::string& what, int rounds = 4);
  // waitLong until the phone's record of the task holds; the failure names the task's status
  // and last message then.
  void waitForTask(const std::string& taskId, const std::function<bool(const protocol::TaskRecord&)>& holds,
                   const std::string& what);
  // The live (not zombie) children of `parent` whose command line holds `argument`.
  static std::vector<pid_t> childrenOf(pid_t parent, const std::string& argument = {});
  // Every live process below `root` (its children, theirs, ...).
  static std::vector<pid_t> descendantsOf(pid_t root);
  // Neither gone nor a zombie.
  static bool alive(pid_t pid);
  // A loopback port for a server the agent starts (mobrel::testing::unusedLoopbackPort).
  static int freePort();

  // ---- the model ----
  void setModelScript(mobrel::testing::FakeModelServer::Script script);

  // Added to the agent's environment (a connector's peer settings).
  std::map<std::string, std::string> extraAgentEnvironment;
  // Members (and their texts) that a case's relay traffic may carry besides the routing set:
  // what the relay's own endpoints take in the clear, such as a preview's title.
  std::set<std::string> extraRelayMembers;
  // Runs once the agent has ended, before the check that it left no process behind: where a
  // case tears down peers of its own (a display server, a session bus).
  std::function<void()> afterAgentExit;

  // Processes a case runs beside the agent (a mount namespace's holder): children of the test
  // process that are not the agent's leftovers.
  std::set<pid_t> besideTheAgent;
  // Texts that must never cross the relay in the clear; tests add their prompts and answers.
  std::set<std::string> secrets;

  std::optional<std::string> codex;
  // The agent runs as on a computer without Codex: none on its search path, none named.
  bool withoutCodex = false;
  // A case whose agent never reaches the relay (--help) sets this off; the check that only
  // routing fields crossed still runs.
  bool expectRelayTraffic = true;
  // The agent's standard input is a pipe the test writes to (under script(1): the terminal's
  // typing), not /dev/null.
  bool agentInputPiped = false;
  // Further variables of the agent's environment (they win over the fixture's own).
  std::map<std::string, std::string> extraEnvironment;
  // The agent's single-instance lock, apart from any agent the user runs.
  unsigned short instancePort = 0;
  std::filesystem::path root, home, config, data, bin, project;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::unique_ptr<mobrel::testing::TestRelay> relay;
  // The relay the agent was registered at (the pairing link names it).
  std::string agentRelayURL;
  std::shared_ptr<mobrel::testing::FakeModelServer> model;
  std::mutex scriptMutex;
  mobrel::testing::FakeModelServer::Script script;

  mobrel::testing::TestRelay::Registration registration;
  std::optional<protocol::X25519PrivateKey> offerKey;
  std::shared_ptr<kit::ChildProcess> agent;
  std::shared_ptr<std::string> agentOutput = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> agentOutputMutex = std::make_shared<std::mutex>();
  // The agent's output pipes still being read: its exit can be seen before their last bytes.
  std::shared_ptr<std::atomic<int>> openAgentPipes = std::make_shared<std::atomic<int>>(0);

  std::unique_ptr<phone::PhoneClient> phone;
  PhoneView view;

  // The check of the relay's record, for traffic that a relay process wrote to its record file.
  void checkRelayTraffic(const std::vector<mobrel::testing::TestRelay::Traffic>& traffic);
  // No process the agent started is left (orphans come to the test process); any found is
  // named in the failure and killed.
  void checkNoProcessLeft();

 private:
  void checkRelayRecord();
};

}  // namespace mobrel::e2e
