/*
 * Runs the agent executable as a child process against a relay, a fake model server and a phone
 * client that live in the test process. Those three do their work on one io thread, while the
 * test's own thread hands them coroutines through onIo and blocks for the result. SetUp builds a
 * throwaway directory tree and the servers; the pairing helpers seed credentials, claim the link
 * and spawn the agent. Commands leave through send, and waitUntil reads the events that come back
 * and folds them into view. Ending the agent also checks its exit status and the processes it
 * left, and TearDown searches the relay's record for unsealed text.
 */
#include "testing/e2e/road_fixture.hpp"

#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/key_envelope.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "testing/loopback_port.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/screen_phone.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace mobrel::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
using mobrel::testing::kTestTimeout;
using protocol::Event;

// ---- PhoneView ----

void PhoneView::apply(const Event& event) {
  // Each kind carries its payload in a member of its own, so a case may dereference only the
  // member that goes with its kind.
  switch (event.kind) {
    case Event::Kind::snapshot:
      ++snapshots;
      snapshot = *event.snapshot;
      // Kept from the first snapshot on, while snapshot follows the latest one.
      if (!firstSnapshot) firstSnapshot = *event.snapshot;
      // A snapshot holds the full list of tasks, so one that it no longer names has to vanish
      // here; without the clear it would stay in the view.
      tasks.clear();
      for (const auto& task : event.snapshot->tasks) tasks[task.id] = task;
      // emplace leaves a result that is already known as it is, so a snapshot never replaces what
      // an event of its own brought. Results from before the snapshot stay too.
      for (const auto& result : event.snapshot->recentResults) results.emplace(result.commandId, result);
      break;
    case Event::Kind::taskUpdated:
      tasks[event.task->id] = *event.task;
      break;
    case Event::Kind::taskRemoved:
      tasks.erase(*event.taskId);
      break;
    case Event::Kind::commandResult:
      results.insert_or_assign(event.commandResult->commandId, *event.commandResult);
      // Counts direct events only, not results learned from a snapshot: a result delivered twice
      // shows as 2 here but as one entry in results.
      ++resultEvents[event.commandResult->commandId];
      break;
    case Event::Kind::notify:
      notices.push_back(*event.notify);
      break;
    case Event::Kind::taskMessages:
      pages.push_back(*event.taskMessages);
      break;
  }
}

// The pointer leads into the tasks map. A later snapshot or removal makes it stale, so look the
// task up again after each wait.
const protocol::TaskRecord* PhoneView::task(const std::string& id) const {
  auto found = tasks.find(id);
  return found == tasks.end() ? nullptr : &found->second;
}

// Gives the earliest match in order of arrival, or null. The pointer leads into notices, so don't
// hold it past the next apply.
const protocol::Notify* PhoneView::notice(const std::string& taskId, protocol::Notify::Category category) const {
  for (const auto& notice : notices) {
    if (notice.taskId == taskId && notice.category == category) return &notice;
  }
  return nullptr;
}

const protocol::Artifact* PhoneView::artifact(const std::string& taskId, protocol::ArtifactKind kind) const {
  const auto* found = task(taskId);
  // An unknown task, a task without an artifact list and a list without this kind all come out as
  // null.
  if (!found || !found->artifacts) return nullptr;
  for (const auto& artifact : *found->artifacts) {
    if (artifact.kind == kind) return &artifact;
  }
  return nullptr;
}

// ---- set-up ----

// Inline, so that the fixture's members below, outside it, see these helpers in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

// The shell parses the line, so the caller has to quote its paths. A nonzero status is a fatal
// failure that shows the line.
void run(const std::string& line) {
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

}  // namespace MOBREL_UNITY_ID

// The check for Codex comes before anything is created, and TearDown returns at once on the same
// empty value, so a skipped test has nothing to clean up.
void RoadTest::SetUp() {
  codex = mobrel::connectors::codex::testing::peer::pinnedCodex();
  if (!codex) {
    GTEST_SKIP() << "the pinned Codex (@openai/codex@0.169.0) is not installed: run scripts/setup, or set "
                    "MOBREL_CODEX_BINARY";
  }
  // Whatever the agent starts and leaves behind becomes our child, so it can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  // mkdtemp replaces the six X's in the buffer itself, which is why the pattern is a mutable
  // string and becomes root only after the call has succeeded.
  std::string pattern = (fs::temp_directory_path() / "mobrel-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root = pattern;
  home = root / "home";
  config = root / "config";
  data = root / "data";
  bin = root / "bin";
  project = root / "project";
  for (const auto& folder : {home / ".codex", config, data, bin, project}) fs::create_directories(folder);
  // The agent finds Codex on its search path, as on a user's machine.
  fs::create_symlink(*codex, bin / "codex");
  // The empty commit gives the project a HEAD without needing a file. Name and email are passed on
  // the command line, so the commit doesn't depend on the machine's git configuration.
  run("git -C '" + project.string() + "' init -q && git -C '" + project.string() +
      "' -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m init");

  // The agent binds it itself once started: meanwhile no server of ours may be given it.
  instancePort = static_cast<unsigned short>(mobrel::testing::unusedLoopbackPort());
  // The work guard must exist before the thread starts: io.run() returns as soon as it has nothing
  // to do, and at this point nothing is queued yet.
  work.emplace(io.get_executor());
  ioThread = std::thread([this] { io.run(); });
  relay = std::make_unique<mobrel::testing::TestRelay>(io.get_executor(), mobrel::testing::TestRelay::Options{});
  // Set before the model server starts, since its handler calls script for each request.
  script = [](const FakeModelServer::Request&, std::size_t) { return FakeModelServer::textAnswer("ok"); };
  model = FakeModelServer::start(io.get_executor(), [this](const FakeModelServer::Request& request, std::size_t index) {
    // Requests are answered on the io thread while setModelScript swaps the script from the test's
    // thread. The lock is held for the whole call, so a swap waits until a running script has
    // returned.
    std::lock_guard lock(scriptMutex);
    return script(request, index);
  });
  // Needs the server's address, so it can only be written once the model is running.
  mobrel::connectors::codex::testing::peer::writeFakeModelConfig(home / ".codex", model->baseURL());
  // checkRelayTraffic looks for each of these strings verbatim in what crossed the relay.
  secrets.insert(project.string());
}

// The agent ends first, while the model and the relay still answer, so its shutdown is not
// disturbed by servers that have gone away.
void RoadTest::TearDown() {
  if (!codex) return;
  if (agent) stopAgent();
  if (model) model->stop();
  if (phone) phone->disconnect();
  if (relay) {
    // Read after the agent has ended and the phone has disconnected, so that the record includes
    // their last traffic.
    checkRelayRecord();
    relay->stop();
  }
  phone.reset();
  // Without the guard io.run() returns once the last pending handler is done, which the loop below
  // sees as io.stopped().
  work.reset();
  // Every link and listener is closed now; what is left finishes on its own.
  if (ioThread.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached early when the context ran dry, or at the deadline when some coroutine is still
    // suspended. In that case stop() makes run() return, so that join does not wait for it.
    io.stop();
    ioThread.join();
  }
  // Destroyed only after the join, when no handler on the io thread can still be using them.
  relay.reset();
  model.reset();
  if (HasFailure()) std::fprintf(stderr, "---- mobrel-agent ----\n%s\n", agentLog().c_str());
  // A directory that can't be removed must not turn a passed test into a failed one, so the error
  // is dropped.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// ---- the agent ----

std::string fileText(const fs::path& path) {
  // A file that can't be opened reads as an empty string. Binary mode keeps the bytes as they are.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unlike run, this passes the arguments without a shell, so they need no quoting. "-C" has to
// stand before the subcommand, hence the prefix. The output is discarded and only the exit value
// comes back.
int RoadTest::git(std::vector<std::string> arguments) {
  std::vector<std::string> full{"-C", project.string()};
  full.insert(full.end(), arguments.begin(), arguments.end());
  auto child = kit::spawnProcess(io.get_executor(), {.executable = "/usr/bin/git",
                                                      .arguments = full,
                                                      .stdio = {.input = kit::Stdio::null,
                                                                .output = kit::Stdio::null,
                                                                .error = kit::Stdio::null}});
  return onIo<int>([child]() -> kit::Awaitable<int> { co_return (co_await child->wait()).value; });
}

std::string RoadTest::printedRelayAddress(std::shared_ptr<kit::ChildProcess> relay) {
  return onIo<std::string>([relay]() -> kit::Awaitable<std::string> {
    std::string printed;
    // The line may arrive in pieces: "ab" and then "c\nd" gives "abc", and what follows the line
    // end is dropped. An output that ends before any line end throws instead of waiting on.
    while (printed.find('\n') == std::string::npos) {
      auto chunk = co_await kit::readChunk(*relay->standardOutput());
      if (!chunk) throw std::runtime_error("mobrel-test-relay ended before it printed its address");
      printed += *chunk;
    }
    co_return printed.substr(0, printed.find('\n'));
  });
}

void RoadTest::seedAgentCredentials() { seedAgentCredentials(relay->baseURL(), relay->registerAgent()); }

// Writes the state of an agent that is registered but not yet paired, which is why pairId and
// pairKey stay empty. The files lie under config, the folder that agentEnvironment names as
// XDG_CONFIG_HOME, so call this before the agent starts.
void RoadTest::seedAgentCredentials(const std::string& relayURL, mobrel::testing::TestRelay::Registration registered) {
  // From here on read registration, not registered, whose contents have been moved out.
  registration = std::move(registered);
  agentRelayURL = relayURL;
  // Kept in the fixture as well as in the credentials: newPairLink puts the public half into the
  // link, and the two must belong together.
  offerKey = protocol::X25519PrivateKey::generate();
  core::RelayCredentials credentials{.relayURL = relayURL,
                                     .agentId = registration.agentId,
                                     .agentToken = registration.agentToken,
                                     .pairId = std::nullopt,
                                     .pairKey = std::nullopt,
                                     .offerKey = protocol::Base64URL::encode(offerKey->raw())};
  core::KeychainCredentialStore(std::make_shared<platform::FileSecretStore>(config / "mobrel" / "keychain.json"))
      .save(credentials);
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", json::value(relayURL));
}

// The order counts: the link needs the seeded key and registration, and the claim creates the
// phone that waitUntil reads from. The first snapshot then shows that the agent is up and reaches
// the phone.
void RoadTest::pairAndStartAgent() {
  seedAgentCredentials();
  claimAsPhone(newPairLink());
  startAgent();
  waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
}

// Starts from fixed entries instead of a copy of the test's environment, with every folder below
// root. Later layers overwrite earlier ones. If both extraAgentEnvironment and the test run set
// ASAN_OPTIONS, the test run's value holds, unless extraEnvironment names it too.
std::map<std::string, std::string> RoadTest::agentEnvironment() const {
  std::map<std::string, std::string> environment{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"TMPDIR", root.string()},
      {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"MOBREL_INSTANCE_PORT", std::to_string(instancePort)},
  };
  // The pinned Codex, not whatever this machine has installed.
  if (codex && !withoutCodex) environment["MOBREL_CODEX_BINARY"] = *codex;
  for (const auto& [name, value] : extraAgentEnvironment) environment[name] = value;
  // The sanitizers' settings of the test run hold for the agent too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  for (const auto& [name, value] : extraEnvironment) environment[name] = value;
  return environment;
}

void RoadTest::startAgent(std::vector<std::string> arguments) { spawnAgent(MOBREL_AGENT_EXECUTABLE, std::move(arguments)); }

// script runs the command on a pseudo-terminal: "e" hands back the command's own exit status,
// which waitForAgentExit checks, and "f" flushes as output comes, so waiting on the log works. The
// command is one shell line, so each argument is put in single quotes and must not hold one
// itself.
void RoadTest::startAgentUnderTerminal(const std::vector<std::string>& arguments) {
  std::string line = "'" + std::string(MOBREL_AGENT_EXECUTABLE) + "'";
  for (const auto& argument : arguments) line += " '" + argument + "'";
  spawnAgent("/usr/bin/script", {"-qefc", line, "/dev/null"});
}

std::string RoadTest::startPairingUnderTerminal() {
  // Only the relay's address is set, with no credentials: this path takes its link from what
  // "pair" prints, not from newPairLink. It has to be in place before the agent starts.
  platform::FileUserDefaults(config / "mobrel" / "defaults.json").set("relayURL", boost::json::value(relay->baseURL()));
  startAgentUnderTerminal({"pair"});
  return waitForPairingLink();
}

// Returns the first link in the log so far, or an empty string when none appears in time. The
// pattern stops at white space and control characters, so line ends and terminal sequences stay
// out of the link.
std::string RoadTest::waitForPairingLink() {
  std::string link;
  eventually([&] {
    static const std::regex pattern(R"(mobrel://pair\?[A-Za-z0-9%._~:/?#@!$&'()*+,;=-]+)");
    std::smatch match;
    // The match holds iterators into this copy, so it needs a name and must live until match.str()
    // has been taken.
    const std::string log = agentLog();
    if (!std::regex_search(log, match, pattern)) return false;
    link = match.str();
    return true;
  });
  return link;
}

// A last line without a line end counts too: "a\r\nb" is split into "a" and "b". An empty part
// matches every line.
std::vector<std::string> linesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line ends
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    // When no line end was found, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return lines;
}

void RoadTest::spawnAgent(std::string executable, std::vector<std::string> arguments) {
  // One agent at a time: agent, its log and the process checks all refer to a single child.
  ASSERT_FALSE(agent) << "the agent is already running";
  if (withoutCodex) {
    // agentEnvironment leaves out the variable that names Codex, and here the link on the search
    // path goes as well. On a second start the link is already gone, so the error is ignored.
    std::error_code ignored;
    fs::remove(bin / "codex", ignored);
  }
  kit::SpawnOptions options{
      .executable = std::move(executable),
      .arguments = std::move(arguments),
      .environment = agentEnvironment(),
      .workingDirectory = root,
      .stdio = {.input = agentInputPiped ? kit::Stdio::pipe : kit::Stdio::null,
                .output = kit::Stdio::pipe,
                .error = kit::Stdio::pipe},
  };
  agent = kit::spawnProcess(io.get_executor(), std::move(options));
  // Both outputs are drained into the log (a full pipe would stall the agent).
  for (auto* pipe : {&agent->standardOutput(), &agent->standardError()}) {
    // The pipe moves out of the child into the reader's hands, and log, mutex and counter are
    // shared with it, so the reader can finish after agent has been reset.
    auto stream = std::make_shared<kit::ChildProcess::Pipe>(std::move(**pipe));
    pipe->reset();
    auto output = agentOutput;
    auto mutex = agentOutputMutex;
    auto open = openAgentPipes;
    // Counted here and not in the coroutine: otherwise waitForAgentOutput could see 0 before a
    // reader had begun.
    ++*open;
    boost::asio::co_spawn(
        io,
        [stream, output, mutex, open]() -> Awaitable<void> {
          // The destructor lowers the count on every way out of the coroutine, at the end of the
          // stream as well as after a failed read.
          struct Ended {
            std::shared_ptr<std::atomic<int>> open;
            ~Ended() { --*open; }
          } ended{open};
          for (;;) {
            std::optional<std::string> chunk;
            try {
              chunk = co_await kit::readChunk(*stream);
            } catch (const std::exception&) {
              co_return;
            }
            if (!chunk) co_return;
            // Taken only once the chunk is there, so the lock is never held while the coroutine is
            // suspended and agentLog isn't kept waiting.
            std::lock_guard lock(*mutex);
            output->append(*chunk);
          }
        },
        boost::asio::detached);
  }
}

// SIGTERM has to lead to a successful exit: waitForAgentExit reports any other ending as a
// failure.
void RoadTest::stopAgent() {
  if (!agent) return;
  agent->signal(SIGTERM);
  waitForAgentExit();
}

void RoadTest::restartAgent() {
  stopAgent();
  // Emptied after the old agent has ended, so that its snapshots and tasks can't satisfy the wait
  // below.
  view = PhoneView{};
  // Taken between stop and start. An event of the old agent may still be queued at the phone, so a
  // snapshot alone proves little; the higher count shows that a new connection was made as well.
  const auto upgrades = relay->upgradeCount();
  startAgent();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the restarted agent's snapshot");
}

void RoadTest::waitForAgentExit() {
  if (!agent) return;
  auto child = agent;
  std::optional<kit::ExitStatus> status;
  try {
    status = onIo<kit::ExitStatus>([child]() -> Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  } catch (const std::exception&) {
    // Recorded without ending the test: the agent is killed and waited for again, so that the
    // output and the processes it left can still be examined.
    ADD_FAILURE() << "mobrel-agent did not end within " << kTestTimeout.count() << " ms";
    agent->signal(SIGKILL);
    status = onIo<kit::ExitStatus>([child]() -> Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  }
  // Comes before the expectation, whose message prints the log, so that the agent's last lines are
  // in it.
  waitForAgentOutput();
  EXPECT_TRUE(status && status->succeeded()) << "mobrel-agent ended with " << (status ? status->description() : "?")
                                             << "; what it printed:\n" << agentLog();
  // Cleared before the hook runs, so afterAgentExit finds no running agent. The search for
  // leftovers comes last and so covers the time of the hook too.
  agent.reset();
  if (afterAgentExit) afterAgentExit();
  checkNoProcessLeft();
}

void RoadTest::waitForAgentOutput() {
  // The exit can be seen before the pipes' last lines are read. A process the agent left holding
  // them is checkNoProcessLeft's to report, so the wait is bounded.
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each start adds two readers, one for each output; 0 means that both have ended.
  while (*openAgentPipes > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// For a run that ends by itself. The status goes to the caller unjudged, so failure may be the
// expected outcome, and no search for leftover processes follows. An agent must have been started.
kit::ExitStatus RoadTest::waitForCommandEnd() {
  auto child = agent;
  const auto status =
      onIo<kit::ExitStatus>([child]() -> Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
  waitForAgentOutput();
  agent.reset();
  return status;
}

pid_t RoadTest::agentProcess() const {
  if (!agent) throw std::runtime_error("no mobrel-agent runs");
  // Each mobrel-agent below the test's child is a fork of the one above (the same command
  // line): the lowest is the agent, the one above it its keeper.
  const auto below = [](pid_t pid) {
    const auto copies = childrenOf(pid, MOBREL_AGENT_EXECUTABLE);
    return copies.empty() ? 0 : copies.front();
  };
  // With a chain of 10, 11 and 12, where 11 and 12 are copies, keeper moves from 10 to 11 and
  // stops there, since 12 has no copy below it; found is 12. With only 11 below 10, keeper stays
  // 10 and found is 11. With no copy yet, found is 0 and the look is repeated.
  pid_t found = 0;
  const bool shown = eventually([&] {
    pid_t keeper = agent->pid();
    for (pid_t next = below(keeper); next != 0 && below(next) != 0; next = below(next)) keeper = next;
    found = below(keeper);
    return found != 0;
  });
  if (!shown) throw std::runtime_error("no agent process below mobrel-agent's keeper");
  return found;
}

std::string RoadTest::agentLog() const {
  // The readers append on the io thread, so the text is copied under their lock.
  std::lock_guard lock(*agentOutputMutex);
  return *agentOutput;
}

void RoadTest::checkNoProcessLeft() {
  // Orphans of the agent were handed to this process (the subreaper). Dead ones are reaped; a
  // child the agent signalled may still be on its way out, so it gets a few seconds; one that
  // is still alive then is a process the agent left behind.
  const auto liveOrphans = [this] {
    // Ends on 0, when the children left are still running, and on -1, when there are none. It
    // takes any dead child, so it runs only after the agent's own status has been collected.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<std::pair<pid_t, std::string>> found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      // Only the entries of /proc whose names are all digits are processes.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // A process may end between the listing and this read; it is then simply passed over.
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...: the command may hold spaces and parentheses.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // For "42 (my (x) job) S 17", the last ")" is followed by a space, so two characters on the
      // rest begins with "S": state is S and ppid is 17.
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      // besideTheAgent holds the pids of children that the test itself keeps running; they are not
      // the agent's.
      if (ppid == self && state != "Z" && !besideTheAgent.count(std::stoi(pid))) {
        found.emplace_back(std::stoi(pid), pid + " " + line.substr(line.find('('), close - line.find('(') + 1));
      }
    }
    return found;
  };
  auto orphans = liveOrphans();
  // 50 pauses of 100 ms, so a child on its way out gets about five seconds.
  for (int i = 0; i < 50 && !orphans.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    orphans = liveOrphans();
  }
  std::vector<std::string> left;
  for (const auto& [pid, name] : orphans) {
    // Named for the report and then killed, so that it neither outlives the test nor shows up in
    // the next one's search.
    left.push_back(name);
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(left.empty()) << "the agent left processes behind: " << ::testing::PrintToString(left);
}

// ---- the phone ----

std::string RoadTest::newPairLink() const {
  // Needs seedAgentCredentials first, for the key and the registration. The address is the one the
  // agent was seeded with, which need not be this fixture's own relay.
  return "mobrel://pair?relay=" + agentRelayURL + "&code=" + registration.code + "&agent=" + registration.agentId +
         "&pk=" + protocol::KeyEnvelope::encodePublicKey(offerKey->publicKey());
}

void RoadTest::claimAsPhone(const std::string& link) {
  auto parsed = phone::PairingLink::parse(link);
  auto pairing = onIo<phone::PhonePairing>([this, parsed]() -> Awaitable<phone::PhonePairing> {
    co_return co_await phone::PhoneClient::claim(io.get_executor(), parsed);
  });
  // The key is shared by phone and agent only, so it joins the strings that must not show up in
  // the relay's record.
  secrets.insert(pairing.pairKey);
  phone = std::make_unique<phone::PhoneClient>(io.get_executor(), pairing,
                                               phone::PhoneClient::Options{std::chrono::milliseconds(50)});
}

// Returns once the command is on its way, not when it has been carried out; pass the id to
// resultOf for the outcome.
std::string RoadTest::send(const protocol::Command& command) {
  onIo<void>([this, command]() -> Awaitable<void> {
    co_await phone->connect();
    (void)co_await phone->send(command);
  });
  return command.id;
}

// The condition is tested before anything is read and again after each event, so a state that
// lasts for only one event is still noticed. It isn't tested while no event arrives, so use
// eventually for conditions that don't come from the phone.
void RoadTest::waitUntil(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
  while (!done()) {
    // One deadline covers the whole wait: each event leaves less time for the next, so a steady
    // stream of unrelated events can't prolong it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) throw std::runtime_error("the phone never saw " + what);
    try {
      auto event = onIo<Event>([this, left]() -> Awaitable<Event> { co_return co_await phone->nextEvent(left); }, left);
      view.apply(event);
    } catch (const phone::PhoneTimeout&) {
      throw std::runtime_error("the phone never saw " + what);
    }
  }
}

// The result may come from its own event or from a snapshot's recent results. The reference leads
// into view, so it is stale once restartAgent replaces the view.
const protocol::CommandResult& RoadTest::resultOf(const std::string& commandId) {
  waitUntil([&] { return view.results.contains(commandId); }, "the result of command " + commandId);
  return view.results.at(commandId);
}

std::string RoadTest::startTask(const std::string& prompt) {
  secrets.insert(prompt);
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::codex;
  payload.projectPath = project.string();
  payload.prompt = prompt;
  const auto& result = resultOf(send(phone->command(std::move(payload))));
  if (!result.ok) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
  if (!result.taskId) throw std::runtime_error("startTask named no task");
  return *result.taskId;
}

int freePort() { return mobrel::testing::unusedLoopbackPort(); }

std::string RoadTest::startClaudeTask(const std::string& prompt) {
  secrets.insert(prompt);
  protocol::CommandStartTask payload;
  payload.source = protocol::TaskSource::claude;
  payload.projectPath = project.string();
  payload.prompt = prompt;
  // The connector is registered a moment after the agent's first snapshot; a start that
  // comes before it is refused and tried again.
  for (int attempt = 0;; ++attempt) {
    // The payload is copied, not moved, because the next attempt needs it again.
    const auto& result = resultOf(send(phone->command(payload)));
    if (result.ok && result.taskId) return *result.taskId;
    // Attempts count from 0, so this allows 41 starts with 40 pauses of 250 ms between them, about
    // ten seconds of waiting besides the commands themselves.
    if (attempt == 40) throw std::runtime_error("startTask failed: " + result.error.value_or("(no error text)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void RoadTest::waitForStatus(const std::string& taskId, protocol::TaskStatus status) {
  waitUntil(
      [&] {
        // A task the phone hasn't heard of yet counts as not there yet, not as an error.
        const auto* task = view.task(taskId);
        return task && task->status == status;
      },
      "task " + taskId + " as " + std::string(protocol::toRawValue(status)));
}

std::string RoadTest::startRemoteControl() {
  const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
  if (!started.ok || !started.artifactId) {
    throw std::runtime_error("remote control did not start: " + started.error.value_or("(no error text)"));
  }
  const auto previewId = *started.artifactId;
  // The command's result doesn't show that the tunnel stands. The relay knows that, and no phone
  // event tells of it, so this polls instead of reading events.
  if (!eventually([&] { return relay->previewTunnelUp(previewId); })) throw std::runtime_error("the workspace tunnel never came up");
  return previewId;
}

std::shared_ptr<phone::PreviewPhone> RoadTest::openPreviewLink(const std::string& previewId) {
  EXPECT_TRUE(eventually([&] { return relay->previewTunnelUp(previewId); })) << "the tunnel never came up";
  const auto& pairing = phone->pairing();
  // Capturing by reference works because onIo returns only when the coroutine has its result, so
  // the locals outlive it.
  return onIo<std::shared_ptr<phone::PreviewPhone>>([&]() -> Awaitable<std::shared_ptr<phone::PreviewPhone>> {
    co_return co_await phone::PreviewPhone::open(io.get_executor(), {relay->baseURL(), previewId, pairing.pairId, pairing.clientToken});
  });
}

void RoadTest::closePreviewLink(const std::shared_ptr<phone::PreviewPhone>& link) {
  onIo<bool>([&]() -> Awaitable<bool> {
    co_await link->shutDown();
    co_return true;
  });
}

// For the test's thread. Inside a coroutine use postSealedOnIo: blocking the io thread would hold
// up the very request being waited for.
std::string RoadTest::postSealed(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& workspace, std::string_view path,
                                 const json::value& record) {
  return onIo<std::string>([&]() { return postSealedOnIo(link, workspace, std::string(path), record); });
}

// Path and record are taken by value, since the coroutine still uses them after it has been
// suspended.
Awaitable<std::string> RoadTest::postSealedOnIo(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& workspace,
                                                std::string path, json::value record) {
  const auto sealed = workspace.seal(path, record);
  const auto response = co_await link.fetch("POST", path, {}, sealed.body, kTestTimeout);
  EXPECT_EQ(response.status, 200) << path << ": " << response.body;
  // A refused request has no sealed reply to open, so the caller gets an empty string beside the
  // recorded failure.
  if (response.status != 200) co_return std::string();
  // Opening the reply takes the sealed request it answers, so sealed is kept until here.
  co_return workspace.openReply(response.body, sealed);
}

Awaitable<std::string> RoadTest::createPhoneTerminal(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& workspace,
                                                     const std::filesystem::path& folder) {
  // Awaited before the create request is sent, so the relay and the agent see the two in this
  // order.
  co_await postSealedOnIo(link, workspace, "/arm", json::object{{"on", true}});
  const auto created = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(co_await postSealedOnIo(
      link, workspace, "/term/create", json::object{{"cwd", folder.string()}, {"cols", 80}, {"rows", 24}}));
  co_return created.id;
}

std::vector<std::vector<std::uint8_t>> RoadTest::watchScreen(phone::PreviewPhone& link, mobrel::testing::WorkspacePhone& sealer,
                                                             std::size_t count, int width) {
  // Count is a lower limit: reading stops at the first check that finds at least that many
  // packets. The outer limit is twice the reader's own, so the reader's timeout comes first and
  // tells more.
  return onIo<phone::ScreenPackets>([&]() -> Awaitable<phone::ScreenPackets> {
    co_return co_await phone::readScreenStream(
        link, sealer, {.width = width}, [count](const phone::ScreenPackets& packets) { return packets.size() >= count; },
        kTestTimeout);
  }, 2 * kTestTimeout);
}

mobrel::testing::ProcessRun RoadTest::runPhoneTool(std::vector<std::string> args) {
  // The program's own path takes the first place in the argument list. Unlike the agent, the tool
  // gets the whole environment of the test.
  args.insert(args.begin(), MOBREL_TEST_PHONE_EXECUTABLE);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  auto run = mobrel::testing::runProcess(std::move(args), std::move(environment));
  // Appended after the normal output, so the order in which the two were printed is lost.
  run.out += run.err;
  return run;
}

// Polls every 10 ms on the calling thread and answers false at the deadline instead of throwing.
// It reads no phone events, so view doesn't change while it runs.
bool RoadTest::eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each round has a full kTestTimeout, so 3 rounds allow three times that. Errors of earlier rounds
// are swallowed and the last round's is passed on; the events read in between stay in view.
void RoadTest::waitLong(const std::function<bool()>& done, const std::string& what, int rounds) {
  for (int round = 1;; ++round) {
    try {
      waitUntil(done, what);
      return;
    } catch (const std::exception&) {
      if (round >= rounds) throw;
    }
  }
}

void RoadTest::waitForTask(const std::string& taskId, const std::function<bool(const protocol::TaskRecord&)>& holds,
                           const std::string& what) {
  try {
    waitLong(
        [&] {
          const auto* task = view.task(taskId);
          return task && holds(*task);
        },
        what + " of task " + taskId);
  } catch (const std::exception& error) {
    // Adds the state last seen to the message, for example (it is completed, "done"), or "absent"
    // when the phone doesn't know the task.
    const auto* task = view.task(taskId);
    throw std::runtime_error(std::string(error.what()) + " (it is " +
                             (task ? std::string(protocol::toRawValue(task->status)) + ", \"" + task->lastMessage.value_or("") + "\""
                                   : std::string("absent")) +
                             ")");
  }
}

std::vector<pid_t> RoadTest::childrenOf(pid_t parent, const std::string& argument) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that has ended by now leaves the line empty; it then has no ")" and is skipped
    // below.
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The arguments are separated by null bytes, not spaces, so the text looked for has to lie
    // within one argument. An empty one matches every child.
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (arguments.find(argument) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Walks down from root with a stack of parents still to be searched; root itself is not in the
// result.
std::vector<pid_t> RoadTest::descendantsOf(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const pid_t child : childrenOf(parent)) {
      out.push_back(child);
      parents.push_back(child);
    }
  }
  return out;
}

int RoadTest::freePort() { return mobrel::testing::unusedLoopbackPort(); }

// A dead process that hasn't been reaped still has its entry, so the state is checked as well: in
// "42 (x) Z 17" the three characters after the ")" are " Z ", which counts as not alive.
bool RoadTest::alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") != 0;
}

std::vector<std::pair<protocol::Message::Role, std::string>> RoadTest::fetchTranscript(const std::string& taskId) {
  protocol::CommandFetchMessages fetch;
  fetch.taskId = taskId;
  const auto& result = resultOf(send(phone->command(std::move(fetch))));
  std::vector<std::pair<protocol::Message::Role, std::string>> messages;
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  if (!result.ok) return messages;
  const auto holdsIt = [&](const auto& page) { return page.taskId == taskId; };
  // The command's result and the page with the messages are separate events, so the result alone
  // doesn't mean that the text is here.
  waitUntil([&] { return std::any_of(view.pages.begin(), view.pages.end(), holdsIt); }, "the transcript page");
  const auto page = std::find_if(view.pages.begin(), view.pages.end(), holdsIt);
  if (page == view.pages.end()) return messages;
  for (const auto& message : page->messages) messages.emplace_back(message.role, message.text);
  return messages;
}

// Takes effect from the next request on; one being answered finishes with the old script first.
void RoadTest::setModelScript(FakeModelServer::Script next) {
  std::lock_guard lock(scriptMutex);
  script = std::move(next);
}

void RoadTest::allowTheShellCallIfAsked(const std::string& taskId) {
  // The turn may also finish without a question, so either state ends the wait, and only a waiting
  // task is answered.
  waitUntil([&] {
    const auto* task = view.task(taskId);
    return task && (task->status == protocol::TaskStatus::waitingApproval || task->status == protocol::TaskStatus::completed);
  }, "the approval or the end of the turn");
  if (const auto* task = view.task(taskId); task->status == protocol::TaskStatus::waitingApproval) {
    protocol::CommandApprove approve;
    approve.taskId = taskId;
    // The answer names the request it was read from, so it can't be taken for an answer to another
    // one.
    approve.requestId = task->pendingRequest->id;
    approve.decision = protocol::CommandApprove::Decision::allow;
    EXPECT_TRUE(resultOf(send(phone->command(std::move(approve)))).ok);
  }
}

protocol::PendingRequest RoadTest::awaitTheToolRequest(const std::string& taskId) {
  const auto asked = [&]() -> const protocol::PendingRequest* {
    const auto* task = view.task(taskId);
    if (!task || task->status != protocol::TaskStatus::waitingApproval || !task->pendingRequest) return nullptr;
    // A task can wait for an approval of another kind, so the request's id decides whether this is
    // the tool's question.
    return kit::TaskStore::isToolRequestId(task->pendingRequest->id) ? &*task->pendingRequest : nullptr;
  };
  waitLong([&] { return asked() != nullptr; }, "the preview command's question on the phone");
  // Looked up again and copied out, because the next event may replace the task that the pointer
  // leads to.
  return *asked();
}

void RoadTest::answer(const std::string& taskId, const protocol::PendingRequest& question,
                      protocol::CommandApprove::Decision decision) {
  protocol::CommandApprove approve;
  approve.taskId = taskId;
  approve.requestId = question.id;
  approve.decision = decision;
  const auto& result = resultOf(send(phone->command(std::move(approve))));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
}

// The question is handed back so that the test can check what the phone was shown.
protocol::PendingRequest RoadTest::answerTheToolRequest(const std::string& taskId,
                                                       protocol::CommandApprove::Decision decision) {
  auto question = awaitTheToolRequest(taskId);
  answer(taskId, question, decision);
  return question;
}

// ---- the relay's record ----

inline namespace MOBREL_UNITY_ID {

// Members that may cross the relay unsealed: routing fields, the pairing handshake's tokens and
// codes, the members that hold sealed values, and the relay's own account of a stored artifact
// ("size": the sealed length it measured).
const std::set<std::string>& routingMembers() {
  // A name not listed here is reported even if its value is harmless, so a new unsealed member has
  // to be added, or passed as an extra one by the test.
  static const std::set<std::string> members = {
      "type", "kind", "event", "command", "commandIds", "id", "agentId", "createdAt", "sealed", "task",
      "taskId", "updatedAt", "commandResult", "commandId", "finishedAt", "notify", "category", "requestId",
      "taskMessages", "fetchedAt", "snapshot", "agents", "tasks", "projects", "recentResults",
      "recentMessages", "seq", "generatedAt", "online", "lastSeenAt", "pairId", "keyEnvelope", "epk",
      "minClientProtocol", "code", "expiresAt", "agentToken", "clientToken", "delivered", "sealedName",
      "index", "error", "devices", "clients", "addedAt", "platform", "clientId", "agent", "size",
      "previewId",
  };
  return members;
}

// Ids, times, kinds, tokens, request keys ("#1", "$id") and base64url: nothing with a space,
// a slash or a quote.
bool isRoutingText(std::string_view text) {
  // "task-7" passes and "fix it" fails at the space. An empty text passes, and so does a single
  // plain word, which is why known secrets are searched for separately.
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.:+#$") ==
         std::string_view::npos;
}

// Walks the whole value and collects each problem with its path. For {"tasks":[{"title":"a b"}]}
// it reports the member $.tasks[0].title and then its text, as the name is unknown and the value
// has a space. Numbers, booleans and null pass.
void checkValue(const json::value& value, const std::string& path, std::vector<std::string>& problems,
                const std::set<std::string>& extra) {
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      const std::string at = path + "." + std::string(key);
      // An extra member is skipped together with everything below it.
      if (extra.contains(std::string(key))) continue;
      if (!routingMembers().contains(std::string(key))) problems.push_back("member " + at);
      // The relay's own error texts are its words, not the user's.
      if (key == "error" && member.is_string()) continue;
      checkValue(member, at, problems, extra);
    }
  } else if (const auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      checkValue((*array)[i], path + "[" + std::to_string(i) + "]", problems, extra);
    }
  } else if (const auto* text = value.if_string()) {
    if (!isRoutingText(*text)) problems.push_back("text at " + path + ": " + std::string(*text).substr(0, 80));
  }
}

}  // namespace MOBREL_UNITY_ID

void RoadTest::checkRelayRecord() { checkRelayTraffic(relay->traffic()); }

void RoadTest::checkRelayTraffic(const std::vector<mobrel::testing::TestRelay::Traffic>& record) {
  std::vector<std::string> problems;
  std::size_t checked = 0;
  for (const auto& traffic : record) {
    const std::string& bytes = traffic.bytes;
    for (const auto& secret : secrets) {
      // An empty string is found in any text, so it must not count as a secret. The search covers
      // all traffic, including what isn't JSON.
      if (!secret.empty() && bytes.find(secret) != std::string::npos) {
        problems.push_back("\"" + secret.substr(0, 40) + "\" in the clear in: " + bytes.substr(0, 120));
      }
    }
    // Only what begins like a JSON object or array is parsed; anything else has had just the
    // search for secrets.
    if (bytes.empty() || (bytes.front() != '{' && bytes.front() != '[')) continue;  // request heads, short texts
    json::value parsed;
    try {
      parsed = protocol::ProtocolJSON::parse(bytes);
    } catch (const std::exception&) {
      problems.push_back("not JSON: " + bytes.substr(0, 120));
      continue;
    }
    checkValue(parsed, "$", problems, extraRelayMembers);
    ++checked;
  }
  // With no JSON seen there can be no problems either, so the check would pass without having
  // looked at anything. Tests that expect no traffic turn this off.
  if (expectRelayTraffic) EXPECT_GT(checked, 0u) << "nothing crossed the relay";
  EXPECT_TRUE(problems.empty()) << "the relay saw more than routing fields:\n" << ::testing::PrintToString(problems);
}

}  // namespace mobrel::e2e
