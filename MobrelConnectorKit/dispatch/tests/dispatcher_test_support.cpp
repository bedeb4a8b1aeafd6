/*
 * Replaces what a command dispatcher talks to with scripted fakes and drives it from plain
 * synchronous tests. A fake that records a call does so before it waits at a gate or throws the
 * failure a test has set, so the test can inspect calls that are held or failed. The fixture joins
 * the fakes to a real registry and task store, keeps their files in a temporary folder and runs
 * the coroutines on its own io_context. SetUp builds the store, options() gathers it with the
 * fakes, and make() creates the dispatcher from them; the fakes stay shared, so a test can change
 * their behaviour between commands.
 */
#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace mobrel::kit::dispatchtest {

// Parameters are taken by value, here and in the other fakes, so the coroutine frame owns them
// while the call is held at a gate and the caller's variables may be gone.
template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::startTask(std::string path, std::string prompt, LocalImages images) {
  ConnectorCall call{.op = "startTask", .path = path, .prompt = prompt, .images = images};
  co_return co_await answer(std::move(call));
}

template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::followUp(std::string taskId, std::string prompt, LocalImages images) {
  ConnectorCall call{.op = "followUp", .taskId = taskId, .prompt = prompt, .images = images};
  co_return co_await answer(std::move(call));
}

// The decision is not recorded. Tests can check the task and the request id, but not whether the
// connector was told to allow or deny.
template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::approve(std::string taskId, std::string requestId,
                                                          CommandApprove::Decision) {
  ConnectorCall call{.op = "approve", .taskId = taskId, .requestId = requestId};
  co_return co_await answer(std::move(call));
}

template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::approveWithAnswers(std::string taskId, std::string requestId,
                                                                     CommandApprove::Decision,
                                                                     std::optional<ApprovalAnswers> answers) {
  ConnectorCall call{.op = "approveWithAnswers", .taskId = taskId, .requestId = requestId, .answers = answers};
  co_return co_await answer(std::move(call));
}

template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::interrupt(std::string taskId) {
  ConnectorCall call{.op = "interrupt", .taskId = taskId};
  co_return co_await answer(std::move(call));
}

// With deletes off the call goes to the base class and leaves no entry in calls, so ops() counts
// only deletions the fake took on itself. A set deleteFailure is thrown after the gate, which lets
// a test hold a deletion that is going to fail.
template <class Base>
Awaitable<void> FakeConnectorT<Base>::deleteTask(std::string taskId) {
  if (!deletes) co_return co_await Base::deleteTask(taskId);
  calls.push_back({.op = "deleteTask", .taskId = taskId});
  if (gate) {
    gate->reached.set();
    co_await gate->opened.wait();
  }
  if (deleteFailure) throw ConnectorError(*deleteFailure);
}

// Asio awaitables start lazily, so the entry appears when the dispatcher awaits this call, not
// when it merely creates it.
template <class Base>
Awaitable<void> FakeConnectorT<Base>::didMergeWorktree(std::string taskId) {
  calls.push_back({.op = "didMergeWorktree", .taskId = taskId});
  co_return;
}

template <class Base>
std::vector<std::string> FakeConnectorT<Base>::ops() const {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.op);
  return out;
}

// The common path of the task calls: record, count starts, wait at the gate, then let respond
// decide or fall back to a default. The default for a start is a new id; for anything else it is
// the id that was passed in.
template <class Base>
Awaitable<ConnectorOutcome> FakeConnectorT<Base>::answer(ConnectorCall call) {
  calls.push_back(call);
  if (call.op == "startTask") ++starts;
  if (gate) {
    // Set before the wait, so a test that awaits reached knows the call is recorded and held here
    // until it opens the gate.
    gate->reached.set();
    co_await gate->opened.wait();
  }
  if (respond) co_return co_await respond(call);
  if (call.op == "startTask") {
    // The count is read after the gate, so two starts held together both see 2 and both answer
    // new-2. Writing this-> is required because taskId comes from a base that depends on the
    // template parameter.
    co_return ConnectorOutcome{.taskId = this->taskId("new-" + std::to_string(starts)), .runsUnderMobrel = true};
  }
  co_return ConnectorOutcome{.taskId = call.taskId, .runsUnderMobrel = true};
}

// The member bodies are visible only in this source file, so the instantiations other files link
// against have to be made here. A new Base needs its own line.
template class FakeConnectorT<TaskConnector>;
template class FakeConnectorT<MultiAgentConnector>;

// Recorded under the same op name as the plain start, so answer() counts it and gives it a new id;
// only the filled selection shows that a model was passed.
Awaitable<ConnectorOutcome> ModelConnector::startTaskWithModel(std::string path, std::string prompt,
                                                               LocalImages images, ModelSelection selection) {
  ConnectorCall call{.op = "startTask", .path = path, .prompt = prompt, .images = images, .selection = selection};
  co_return co_await answer(std::move(call));
}

Awaitable<ConnectorOutcome> ModelConnector::followUpWithModel(std::string taskId, std::string prompt,
                                                              LocalImages images, ModelSelection selection) {
  ConnectorCall call{.op = "followUp", .taskId = taskId, .prompt = prompt, .images = images, .selection = selection};
  co_return co_await answer(std::move(call));
}

// The connector id is stored in the taskId field, since there is no task yet. A refusal is thrown
// after recording, so ops() shows that the question was asked.
Awaitable<void> FakeHub::ensureCanStartTask(std::string connectorId) {
  calls.push_back({.op = "ensureCanStartTask", .taskId = connectorId});
  if (refuseStart) throw ConnectorError(*refuseStart);
  co_return;
}

// Does not go through answer(), so gate and respond have no effect on it. The first start for
// "gem" returns "acp:gem:s1", the three-part form that record() also parses.
Awaitable<ConnectorOutcome> FakeHub::startTask(std::string connectorId, std::string path, std::string prompt,
                                               LocalImages images) {
  ++starts;
  calls.push_back({.op = "hubStart", .taskId = connectorId, .path = path, .prompt = prompt, .images = images});
  co_return ConnectorOutcome{.taskId = "acp:" + connectorId + ":s" + std::to_string(starts), .runsUnderMobrel = true};
}

Awaitable<TranscriptPage> FakeReader::readMessages(std::string taskId, int limit) {
  limits.push_back(limit);
  reads.push_back(taskId);
  if (failure) throw ConnectorError(*failure, failurePrivate);
  co_return page;
}

// Only builds paths and writes no file: command c1 with artifact a1 gives /inbox/c1/a1.
Awaitable<LocalImages> FakeInbox::receive(std::string commandId, std::vector<MessageAttachment> attachments,
                                          std::string agentId) {
  received.push_back({commandId, agentId});
  if (failure) throw ConnectorError(*failure);
  LocalImages out;
  for (const auto& a : attachments) out.emplace_back("/inbox/" + commandId + "/" + a.artifactId);
  co_return out;
}

// Before drain() has finished, an entry with images is reported as pending and its message is left
// as it was; afterwards it gets one PNG attachment named after the message. For m1 without and m2
// with an image, pending goes from {false, true} to {false, false}, and m2 gains img-m2. The two
// output lists always match the entries in length and order.
Awaitable<ResolvedAttachments> FakeAttachments::resolveAttachments(std::vector<TranscriptEntry> entries, std::string) {
  ++resolves;
  ResolvedAttachments out;
  for (const auto& entry : entries) {
    Message message = entry.message;
    bool pending = false;
    if (!entry.images.empty()) {
      if (drained) {
        message.attachments = std::vector<MessageAttachment>{
            MessageAttachment{.artifactId = "img-" + message.id, .contentType = "image/png", .size = 1}};
      } else {
        pending = true;
      }
    }
    out.messages.push_back(std::move(message));
    out.pending.push_back(pending);
  }
  co_return out;
}

// Waits without setting reached, so a test has to watch drains to learn that the call has begun.
// Because drained is set after the gate, entries resolved in the meantime are still pending.
Awaitable<void> FakeAttachments::drain() {
  ++drains;
  if (gate) co_await gate->opened.wait();
  drained = true;
}

// Reads through the descriptor it was given and does not reopen the path, so the recorded content
// is that of the opened file even if the path has since been replaced. Reading stops at end of
// file or at an error.
Awaitable<void> FakeFiles::fetchFile(OpenedFile file) {
  std::string content;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(file.descriptor(), buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  fetched.push_back({file.path(), content});
  if (failure) throw ConnectorError(*failure);
  // Since C++17 the right side is evaluated first, so the size does not yet count a new path. The
  // first file becomes artifact-1, and fetching that same file again makes it artifact-2. A failed
  // fetch never gets here, so cachedUpload() keeps finding nothing for it.
  uploads[file.path()] = "artifact-" + std::to_string(uploads.size() + 1);
  co_return;
}

Awaitable<std::optional<std::string>> FakeFiles::cachedUpload(std::filesystem::path file) {
  auto found = uploads.find(file.string());
  if (found == uploads.end()) co_return std::nullopt;
  co_return found->second;
}

// Throws a plain std::runtime_error where the connector fakes throw ConnectorError, so tests can
// also cover failures of a general type.
Awaitable<std::string> FakeChanges::uploadChanges(std::string directory, std::optional<ManagedWorktree> worktree) {
  uploads.push_back({directory, worktree});
  if (failure) throw std::runtime_error(*failure);
  co_return answer;
}

Awaitable<std::optional<WorktreeCreation>> FakeWorktrees::createWorktree(std::string projectPath) {
  created.push_back(projectPath);
  if (createFailure) throw ConnectorError(*createFailure);
  co_return creation;
}

Awaitable<std::string> FakeWorktrees::removeWorktree(ManagedWorktree worktree) {
  removed.push_back(worktree);
  if (removeFails) throw std::runtime_error("remove failed");
  co_return removeNote;
}

// Matches the folder string exactly. A subfolder of a managed worktree gets nullopt, so a test
// whose task works deeper inside has to rely on the dispatcher to relate the two.
Awaitable<std::optional<ManagedWorktree>> FakeWorktrees::managedWorktree(std::string folder) {
  auto found = managed.find(folder);
  if (found == managed.end()) co_return std::nullopt;
  co_return found->second;
}

// The gate comes before the failure, so a merge that will fail can also be held while other
// commands are tried against it.
Awaitable<WorktreeMergeOutcome> FakeWorktrees::mergeWorktree(ManagedWorktree worktree, std::string title) {
  merges.push_back({worktree, title});
  if (gate) {
    gate->reached.set();
    co_await gate->opened.wait();
  }
  if (mergeFailure) throw std::runtime_error(*mergeFailure);
  co_return outcome;
}

Awaitable<Artifact> FakeRemote::startRemoteControl() {
  ++starts;
  Artifact a{};
  a.id = "remote-1";
  a.kind = ArtifactKind::link;
  a.title = "remote";
  a.createdAt = "2026-01-01T00:00:00Z";
  co_return a;
}

Awaitable<void> FakeRemote::stopRemoteControl() {
  ++stops;
  co_return;
}

Awaitable<void> FakeRestarter::restartConnector(ConnectorKind kind, std::optional<std::string> id) {
  restarts.push_back({kind, id});
  if (gate) {
    gate->reached.set();
    co_await gate->opened.wait();
  }
  if (refusal) throw ConnectorControlRefusal(*refusal);
}

// Has a gate of its own, so a test can hold the busy check and the restart separately. The count
// rises before the wait and before a failure.
Awaitable<bool> FakeRestarter::isConnectorBusy(ConnectorKind, std::optional<std::string>) {
  ++busyChecks;
  if (busyGate) {
    busyGate->reached.set();
    co_await busyGate->opened.wait();
  }
  if (busyCheckFails) throw std::runtime_error("the busy check broke");
  co_return busy;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::string> CapturingSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingSink::contains(const std::string& text) {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The spdlog base sink calls this with mutex_ already held, so it must not lock again or call
// lines(). Messages from loggers without "dispatcher" in their name are dropped, and the bare
// payload is kept, without time or level. The name is not sure to end in a null byte, hence the
// view built from pointer and size.
void CapturingSink::sink_it_(const spdlog::details::log_msg& message) {
  if (std::string_view(message.logger_name.data(), message.logger_name.size()).find("dispatcher") ==
      std::string_view::npos) {
    return;
  }
  lines_.emplace_back(message.payload.data(), message.payload.size());
}

void CapturingSink::flush_() {}

// mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array.
// On macOS /tmp is a link, and canonical() resolves it so that these paths equal the ones code
// under test gets after resolving links.
TempFolder::TempFolder() {
  char pattern[] = "/tmp/mobrel-dispatch-XXXXXX";
  path_ = fs::canonical(::mkdtemp(pattern));
}

// A test may have taken away its own rights to the folder, and without them the removal would
// fail. The error_code forms keep the destructor from throwing.
TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

ConnectorDescriptor descriptor(ConnectorKind kind) {
  return ConnectorDescriptor{.kind = kind,
                             .displayName = std::string(toRawValue(kind)),
                             .defaultEnabled = true,
                             .reportsWhenUnavailable = true,
                             .probe = [] { return ConnectorProbe{.available = true}; }};
}

// The part before the first colon must name a known TaskSource, as it is dereferenced unchecked.
// For "acp:gem:s1" the colons are at 3 and 7, so the connector id is the three characters from 4,
// "gem"; other sources leave connectorId unset.
TaskRecord record(const std::string& id, TaskStatus status, const std::string& project) {
  TaskRecord r{};
  r.id = id;
  const auto colon = id.find(':');
  r.source = *fromRawValue<TaskSource>(id.substr(0, colon));
  if (r.source == TaskSource::acp) {
    const auto second = id.find(':', colon + 1);
    r.connectorId = id.substr(colon + 1, second - colon - 1);
  }
  r.title = "title of " + id;
  r.projectPath = project;
  r.projectName = fs::path(project).filename().string();
  r.status = status;
  r.origin = TaskOrigin::desktop;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  return r;
}

Command::StartTask startPayload(TaskSource source, std::string projectPath, std::string prompt) {
  Command::StartTask p{};
  p.source = source;
  p.projectPath = std::move(projectPath);
  p.prompt = std::move(prompt);
  return p;
}

Command::FollowUp followUpPayload(std::string taskId, std::string prompt) {
  Command::FollowUp p{};
  p.taskId = std::move(taskId);
  p.prompt = std::move(prompt);
  return p;
}

DispatcherFixture::DispatcherFixture() = default;
DispatcherFixture::~DispatcherFixture() = default;

void DispatcherFixture::SetUp() {
  fs::create_directories(home);
  fs::create_directories(app);
  platform::addLogSink(sink);
  // Lists a descriptor for hermes although options() passes no hermes connector, which is how
  // tests reach the answer for a known kind without one.
  registry = std::make_shared<ConnectorRegistry>(std::vector<ConnectorDescriptor>{
      descriptor(ConnectorKind::codex), descriptor(ConnectorKind::claude), descriptor(ConnectorKind::hermes),
      descriptor(ConnectorKind::pi), descriptor(ConnectorKind::openclaw)});
  registry->setAcpEntries({ConnectorRegistry::AcpEntry{.id = "gem", .displayName = "Gemini"}});
  registry->setModels(std::vector<ModelOption>{ModelOption{.id = "gpt-5", .displayName = "GPT-5"}}, ConnectorKind::codex);
  store = TaskStore::create(TaskStore::Options{
      .identity = AgentIdentity(kAgent, "Mac", "1.0"),
      .host = HostIdentity::current(),
      .connectors = registry,
      .autoApproveURL = dir.path() / "state" / "auto-approve.json",
      .hiddenTasksURL = dir.path() / "state" / "hidden-tasks.json",
      .turnsInFlightURL = dir.path() / "state" / "turns-in-flight.json",
      .supportsProjectParent = true,
      .outsideProjects = OutsideProjectRule{.homeDirectory = home.string(), .projectsRoot = projects.string()},
      .worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [clock = clock] { return clock->now(); }),
      .clock = clock,
      .executor = io.get_executor(),
  });
  // Taken before the test body adds any task, so drainEvents() also sees the events of the first
  // add().
  events = store->events();
}

// The sink is registered with the platform and not with the fixture, so it would go on receiving
// other tests' messages if it were left in place.
void DispatcherFixture::TearDown() {
  platform::removeLogSink(sink);
  dispatcher.reset();
}

// Returns a fresh set on each call, so a test can swap or drop a part and pass the changed set to
// make().
CommandDispatcher::Options DispatcherFixture::options() {
  return CommandDispatcher::Options{
      .store = store,
      .connectors = {codex, claude, pi, openclaw, hub},
      .readers = {codexReader, hermesReader},
      .attachments = attachments,
      .inbox = inbox,
      .files = files,
      .changes = changes,
      .worktrees = worktrees,
      .restarter = restarter,
      .clock = clock,
      .executor = io.get_executor(),
  };
}

// Replaces the fixture's earlier dispatcher, so a reference from a previous call may dangle
// afterwards.
CommandDispatcher& DispatcherFixture::make(CommandDispatcher::Options o) {
  dispatcher = CommandDispatcher::create(std::move(o));
  return *dispatcher;
}

void DispatcherFixture::add(const TaskRecord& r) { store->upsertAndPublish(r, false); }

void DispatcherFixture::add(const std::string& id, TaskStatus status, std::optional<std::string> project) {
  add(record(id, status, project.value_or(app.string())));
}

// Imitates a linked worktree without running git: there .git is a file that points into the
// repository. For "w1" it reads "gitdir: <repo>/.git/worktrees/w1". The temporary stream closes at
// the end of the statement, so the file is complete before the path is returned.
fs::path DispatcherFixture::makeWorktree(const std::string& name, const fs::path& repo) {
  const auto wt = dir.path() / "wts" / "worktrees" / name;
  fs::create_directories(wt);
  std::ofstream(wt / ".git") << "gitdir: " << (repo / ".git" / "worktrees" / name).string() << "\n";
  return wt;
}

// Runs the command to its end before returning, so one that waits at a closed gate needs
// spawnDispatch() instead. Some tests never call make(), which is why ensure() comes first.
CommandResult DispatcherFixture::dispatch(Command c) {
  ensure();
  std::optional<CommandResult> out;
  runCo(io, [&]() -> Awaitable<void> { out = co_await dispatcher->dispatch(c); });
  return *out;
}

// Polls every millisecond; each timer wait gives the other coroutines on this io_context a turn,
// which is what moves spawned commands forward. After kTestTimeout it stops and the assertion
// fails. That failure ends only this function, so the calling test still carries on to its next
// line.
void DispatcherFixture::runUntil(const std::function<bool()>& done) {
  runCo(io, [&]() -> Awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  });
  ASSERT_TRUE(done());
}

// Takes what is queued and does not wait for more, so events must already have been published.
// Whatever it returns is gone for the next call.
std::vector<Event> DispatcherFixture::drainEvents() {
  std::vector<Event> out;
  while (auto e = events->tryNext()) out.push_back(std::move(*e));
  return out;
}

// Drains the whole queue, so events of other kinds are lost; a test that needs both has to call
// drainEvents() and filter for itself.
std::vector<TaskMessages> DispatcherFixture::pages() {
  std::vector<TaskMessages> out;
  for (auto& e : drainEvents()) {
    if (e.kind == EventKind::taskMessages && e.taskMessages) out.push_back(*e.taskMessages);
  }
  return out;
}

// Returns at once, and the command moves only while runCo() or runUntil() drives io. The captures
// are copies because the coroutine can outlive the caller, and out is shared so both sides can
// reach the result. With detached, an exception from dispatch is dropped and out stays empty,
// which a test sees as a timeout in runUntil().
void spawnDispatch(boost::asio::io_context& io, std::shared_ptr<CommandDispatcher> dispatcher, Command c,
                   std::shared_ptr<std::optional<CommandResult>> out) {
  boost::asio::co_spawn(
      io,
      [dispatcher, c, out]() -> Awaitable<void> { *out = co_await dispatcher->dispatch(c); },
      boost::asio::detached);
}

}  // namespace mobrel::kit::dispatchtest
