// Fakes and a fixture for the command dispatcher's tests: connectors, readers and host
// services of our own that record their calls and can be held in flight, a real task store
// over a temporary state folder, and helpers that dispatch commands on the fixture's
// io_context.
#pragma once

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "platform/log.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::kit::dispatchtest {

namespace fs = std::filesystem;
using namespace protocol;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;

inline constexpr const char* kAgent = "agent-1";

// A gate a fake waits on while a test holds its call in flight.
struct Gate {
  AsyncEvent opened;
  AsyncEvent reached;  // the call got to the gate
  void open() const { opened.set(); }
};

struct ConnectorCall {
  std::string op;
  std::string taskId;   // or the connector id of a hub start
  std::string path;     // project path of a start
  std::string prompt;
  LocalImages images;
  std::optional<ModelSelection> selection;
  std::string requestId;
  std::optional<ApprovalAnswers> answers;
};

// A connector whose answers the test scripts. `respond` decides every start, follow-up,
// approval and interruption; by default a start answers "<kind>:new-<n>" and the rest the
// task id they were given, with the run under this host.
template <class Base>
class FakeConnectorT : public Base {
 public:
  using Respond = std::function<Awaitable<ConnectorOutcome>(const ConnectorCall&)>;

  explicit FakeConnectorT(ConnectorKind kind, bool local = true) : kind_(kind), local_(local) {}

  ConnectorKind kind() const override { return kind_; }
  bool runsAgentLocally() const override { return local_; }

  Awaitable<ConnectorOutcome> startTask(std::string path, std::string prompt, LocalImages images) override {
    ConnectorCall call{.op = "startTask", .path = path, .prompt = prompt, .images = images};
    co_return co_await answer(std::move(call));
  }
  Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, LocalImages images) override {
    ConnectorCall call{.op = "followUp", .taskId = taskId, .prompt = prompt, .images = images};
    co_return co_await answer(std::move(call));
  }
  Awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                      CommandApprove::Decision) override {
    ConnectorCall call{.op = "approve", .taskId = taskId, .requestId = requestId};
    co_return co_await answer(std::move(call));
  }
  Awaitable<ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId, CommandApprove::Decision,
                                                 std::optional<ApprovalAnswers> answers) override {
    ConnectorCall call{.op = "approveWithAnswers", .taskId = taskId, .requestId = requestId, .answers = answers};
    co_return co_await answer(std::move(call));
  }
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override {
    ConnectorCall call{.op = "interrupt", .taskId = taskId};
    co_return co_await answer(std::move(call));
  }
  Awaitable<void> deleteTask(std::string taskId) override {
    if (!deletes) co_return co_await Base::deleteTask(taskId);
    calls.push_back({.op = "deleteTask", .taskId = taskId});
    if (gate) {
      gate->reached.set();
      co_await gate->opened.wait();
    }
    if (deleteFailure) throw ConnectorError(*deleteFailure);
  }
  Awaitable<void> didMergeWorktree(std::string taskId) override {
    calls.push_back({.op = "didMergeWorktree", .taskId = taskId});
    co_return;
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.op);
    return out;
  }

  Respond respond;
  std::shared_ptr<Gate> gate;  // held calls wait here
  bool deletes = false;        // supply a working deleteTask
  std::optional<std::string> deleteFailure;
  std::vector<ConnectorCall> calls;
  int starts = 0;

 protected:
  Awaitable<ConnectorOutcome> answer(ConnectorCall call) {
    calls.push_back(call);
    if (call.op == "startTask") ++starts;
    if (gate) {
      gate->reached.set();
      co_await gate->opened.wait();
    }
    if (respond) co_return co_await respond(call);
    if (call.op == "startTask") {
      co_return ConnectorOutcome{.taskId = this->taskId("new-" + std::to_string(starts)), .runsUnderMobrel = true};
    }
    co_return ConnectorOutcome{.taskId = call.taskId, .runsUnderMobrel = true};
  }

  ConnectorKind kind_;
  bool local_;
};

using FakeConnector = FakeConnectorT<TaskConnector>;

// A connector that takes model choices itself.
class ModelConnector : public FakeConnector {
 public:
  using FakeConnector::FakeConnector;
  Awaitable<ConnectorOutcome> startTaskWithModel(std::string path, std::string prompt, LocalImages images,
                                                 ModelSelection selection) override {
    ConnectorCall call{.op = "startTask", .path = path, .prompt = prompt, .images = images, .selection = selection};
    co_return co_await answer(std::move(call));
  }
  Awaitable<ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, LocalImages images,
                                                ModelSelection selection) override {
    ConnectorCall call{.op = "followUp", .taskId = taskId, .prompt = prompt, .images = images, .selection = selection};
    co_return co_await answer(std::move(call));
  }
};

class FakeHub : public FakeConnectorT<MultiAgentConnector> {
 public:
  FakeHub() : FakeConnectorT<MultiAgentConnector>(ConnectorKind::acp) {}
  using FakeConnectorT<MultiAgentConnector>::startTask;
  Awaitable<void> ensureCanStartTask(std::string connectorId) override {
    calls.push_back({.op = "ensureCanStartTask", .taskId = connectorId});
    if (refuseStart) throw ConnectorError(*refuseStart);
    co_return;
  }
  Awaitable<ConnectorOutcome> startTask(std::string connectorId, std::string path, std::string prompt,
                                        LocalImages images) override {
    ++starts;
    calls.push_back({.op = "hubStart", .taskId = connectorId, .path = path, .prompt = prompt, .images = images});
    co_return ConnectorOutcome{.taskId = "acp:" + connectorId + ":s" + std::to_string(starts), .runsUnderMobrel = true};
  }
  std::optional<std::string> refuseStart;
};

class FakeReader : public MessageReader {
 public:
  explicit FakeReader(ConnectorKind kind) : kind_(kind) {}
  ConnectorKind kind() const override { return kind_; }
  Awaitable<TranscriptPage> readMessages(std::string taskId, int limit) override {
    limits.push_back(limit);
    reads.push_back(taskId);
    if (failure) throw ConnectorError(*failure, failurePrivate);
    co_return page;
  }
  TranscriptPage page;
  std::optional<std::string> failure;
  bool failurePrivate = false;
  std::vector<int> limits;
  std::vector<std::string> reads;

 private:
  ConnectorKind kind_;
};

class FakeInbox : public AttachmentReceiving {
 public:
  Awaitable<LocalImages> receive(std::string commandId, std::vector<MessageAttachment> attachments,
                                 std::string agentId) override {
    received.push_back({commandId, agentId});
    if (failure) throw ConnectorError(*failure);
    LocalImages out;
    for (const auto& a : attachments) out.emplace_back("/inbox/" + commandId + "/" + a.artifactId);
    co_return out;
  }
  std::vector<std::pair<std::string, std::string>> received;
  std::optional<std::string> failure;
};

// Images of entries whose message id is in `pendingIds` stay pending until drain() runs;
// after that they resolve to an attachment "img-<message id>".
class FakeAttachments : public MessageAttachmentResolving {
 public:
  Awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries, std::string) override {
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
  Awaitable<void> drain() override {
    ++drains;
    if (gate) co_await gate->opened.wait();
    drained = true;
  }
  std::shared_ptr<Gate> gate;
  bool drained = false;
  int resolves = 0;
  int drains = 0;
};

class FakeFiles : public FileFetching {
 public:
  Awaitable<void> fetchFile(OpenedFile file) override {
    std::string content;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(file.descriptor(), buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    fetched.push_back({file.path(), content});
    if (failure) throw ConnectorError(*failure);
    uploads[file.path()] = "artifact-" + std::to_string(uploads.size() + 1);
    co_return;
  }
  Awaitable<std::optional<std::string>> cachedUpload(std::filesystem::path file) override {
    auto found = uploads.find(file.string());
    if (found == uploads.end()) co_return std::nullopt;
    co_return found->second;
  }
  std::vector<std::pair<std::string, std::string>> fetched;  // path, content read through the descriptor
  std::map<std::string, std::string> uploads;
  std::optional<std::string> failure;
};

class FakeChanges : public WorkingChangesUploading {
 public:
  Awaitable<std::string> uploadChanges(std::string directory, std::optional<ManagedWorktree> worktree) override {
    uploads.push_back({directory, worktree});
    if (failure) throw std::runtime_error(*failure);
    co_return "changes-1";
  }
  std::vector<std::pair<std::string, std::optional<ManagedWorktree>>> uploads;
  std::optional<std::string> failure;
};

class FakeWorktrees : public WorktreeManaging {
 public:
  Awaitable<std::optional<WorktreeCreation>> createWorktree(std::string projectPath) override {
    created.push_back(projectPath);
    if (createFailure) throw ConnectorError(*createFailure);
    co_return creation;
  }
  Awaitable<void> removeWorktree(ManagedWorktree worktree) override {
    removed.push_back(worktree);
    if (removeFails) throw std::runtime_error("remove failed");
    co_return;
  }
  Awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) override {
    auto found = managed.find(folder);
    if (found == managed.end()) co_return std::nullopt;
    co_return found->second;
  }
  Awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) override {
    merges.push_back({worktree, title});
    if (gate) {
      gate->reached.set();
      co_await gate->opened.wait();
    }
    if (mergeFailure) throw std::runtime_error(*mergeFailure);
    co_return outcome;
  }
  std::optional<WorktreeCreation> creation;
  std::optional<std::string> createFailure;
  bool removeFails = false;
  std::map<std::string, ManagedWorktree> managed;
  WorktreeMergeOutcome outcome = WorktreeMergeOutcome::merged;
  std::optional<std::string> mergeFailure;
  std::shared_ptr<Gate> gate;
  std::vector<std::string> created;
  std::vector<ManagedWorktree> removed;
  std::vector<std::pair<ManagedWorktree, std::string>> merges;
};

class FakeRemote : public RemoteControlling {
 public:
  Awaitable<Artifact> startRemoteControl() override {
    ++starts;
    Artifact a{};
    a.id = "remote-1";
    a.kind = ArtifactKind::link;
    a.title = "remote";
    a.createdAt = "2026-01-01T00:00:00Z";
    co_return a;
  }
  Awaitable<void> stopRemoteControl() override {
    ++stops;
    co_return;
  }
  int starts = 0;
  int stops = 0;
};

class FakeRestarter : public ConnectorRestarting {
 public:
  Awaitable<void> restartConnector(ConnectorKind kind, std::optional<std::string> id) override {
    restarts.push_back({kind, id});
    if (gate) {
      gate->reached.set();
      co_await gate->opened.wait();
    }
    if (refusal) throw ConnectorControlRefusal(*refusal);
  }
  Awaitable<bool> isConnectorBusy(ConnectorKind, std::optional<std::string>) override {
    ++busyChecks;
    if (busyGate) {
      busyGate->reached.set();
      co_await busyGate->opened.wait();
    }
    if (busyCheckFails) throw std::runtime_error("the busy check broke");
    co_return busy;
  }
  int busyChecks = 0;
  bool busyCheckFails = false;
  std::shared_ptr<Gate> busyGate;
  std::vector<std::pair<ConnectorKind, std::optional<std::string>>> restarts;
  std::optional<ConnectorControlRefusal::Reason> refusal;
  bool busy = false;
  std::shared_ptr<Gate> gate;
};

// Captures the "dispatcher" log lines.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.logger_name.data(), message.logger_name.size()).find("dispatcher") ==
        std::string_view::npos) {
      return;
    }
    lines_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/mobrel-dispatch-XXXXXX";
    path_ = fs::canonical(::mkdtemp(pattern));
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline ConnectorDescriptor descriptor(ConnectorKind kind) {
  return ConnectorDescriptor{.kind = kind,
                             .displayName = std::string(toRawValue(kind)),
                             .defaultEnabled = true,
                             .reportsWhenUnavailable = true,
                             .probe = [] { return ConnectorProbe{.available = true}; }};
}

inline TaskRecord record(const std::string& id, TaskStatus status, const std::string& project) {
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

template <class Payload>
Command command(Payload payload, const std::string& id = "c1", const std::string& agent = kAgent) {
  return Command::make(std::move(payload), "2026-01-01T00:00:00Z", id, agent);
}

inline Command::StartTask startPayload(TaskSource source, std::string projectPath, std::string prompt = "hi") {
  Command::StartTask p{};
  p.source = source;
  p.projectPath = std::move(projectPath);
  p.prompt = std::move(prompt);
  return p;
}

inline Command::FollowUp followUpPayload(std::string taskId, std::string prompt = "more") {
  Command::FollowUp p{};
  p.taskId = std::move(taskId);
  p.prompt = std::move(prompt);
  return p;
}

struct DispatcherFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempFolder dir;
  fs::path home = dir.path() / "home";
  fs::path projects = dir.path() / "projects";
  fs::path app = dir.path() / "projects" / "app";
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskEventStream> events;
  std::shared_ptr<FakeConnector> codex = std::make_shared<ModelConnector>(ConnectorKind::codex);
  std::shared_ptr<FakeConnector> claude = std::make_shared<FakeConnector>(ConnectorKind::claude);
  std::shared_ptr<FakeConnector> pi = std::make_shared<FakeConnector>(ConnectorKind::pi);
  std::shared_ptr<FakeConnector> openclaw = std::make_shared<FakeConnector>(ConnectorKind::openclaw);
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<FakeReader> codexReader = std::make_shared<FakeReader>(ConnectorKind::codex);
  std::shared_ptr<FakeReader> hermesReader = std::make_shared<FakeReader>(ConnectorKind::hermes);
  std::shared_ptr<FakeInbox> inbox = std::make_shared<FakeInbox>();
  std::shared_ptr<FakeAttachments> attachments = std::make_shared<FakeAttachments>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeChanges> changes = std::make_shared<FakeChanges>();
  std::shared_ptr<FakeWorktrees> worktrees = std::make_shared<FakeWorktrees>();
  std::shared_ptr<FakeRestarter> restarter = std::make_shared<FakeRestarter>();
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<CommandDispatcher> dispatcher;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(app);
    platform::addLogSink(sink);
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
        .supportsProjectParent = true,
        .outsideProjects = OutsideProjectRule{.homeDirectory = home.string(), .projectsRoot = projects.string()},
        .worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [clock = clock] { return clock->now(); }),
        .clock = clock,
        .executor = io.get_executor(),
    });
    events = store->events();
  }
  void TearDown() override {
    platform::removeLogSink(sink);
    dispatcher.reset();
  }

  CommandDispatcher::Options options() {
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
  CommandDispatcher& make() { return make(options()); }
  CommandDispatcher& make(CommandDispatcher::Options o) {
    dispatcher = CommandDispatcher::create(std::move(o));
    return *dispatcher;
  }
  CommandDispatcher& ensure() { return dispatcher ? *dispatcher : make(); }

  void add(const TaskRecord& r) { store->upsertAndPublish(r, false); }
  void add(const std::string& id, TaskStatus status = TaskStatus::completed, std::optional<std::string> project = {}) {
    add(record(id, status, project.value_or(app.string())));
  }

  // A git worktree of `repo` as git lays one out elsewhere: its ".git" file names the
  // repository, so the store shows its tasks under `repo` with the worktree as their folder.
  fs::path makeWorktree(const std::string& name, const fs::path& repo) {
    const auto wt = dir.path() / "wts" / "worktrees" / name;
    fs::create_directories(wt);
    std::ofstream(wt / ".git") << "gitdir: " << (repo / ".git" / "worktrees" / name).string() << "\n";
    return wt;
  }

  CommandResult dispatch(Command c) {
    ensure();
    std::optional<CommandResult> out;
    runCo(io, [&]() -> Awaitable<void> { out = co_await dispatcher->dispatch(c); });
    return *out;
  }

  // Runs the io_context until `done` holds, bounded by the test time-out.
  void runUntil(const std::function<bool()>& done) {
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

  std::vector<Event> drainEvents() {
    std::vector<Event> out;
    while (auto e = events->tryNext()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<TaskMessages> pages() {
    std::vector<TaskMessages> out;
    for (auto& e : drainEvents()) {
      if (e.kind == EventKind::taskMessages && e.taskMessages) out.push_back(*e.taskMessages);
    }
    return out;
  }
};

// Spawns a dispatch whose result lands in `out` (for commands held in flight).
inline void spawnDispatch(boost::asio::io_context& io, std::shared_ptr<CommandDispatcher> dispatcher, Command c,
                          std::shared_ptr<std::optional<CommandResult>> out) {
  boost::asio::co_spawn(
      io,
      [dispatcher, c, out]() -> Awaitable<void> { *out = co_await dispatcher->dispatch(c); },
      boost::asio::detached);
}

}  // namespace mobrel::kit::dispatchtest
