// Fakes and a fixture for the command dispatcher's tests: connectors, readers and host
// services of our own that record their calls and can be held in flight, a real task store
// over a temporary state folder, and helpers that dispatch commands on the fixture's
// io_context.
//
// Only declarations here: the fakes' coroutine bodies and the fixture are compiled once, in
// dispatcher_test_support.cpp, not again in every test file that includes this one.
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
  // A multi-agent base also has the start that names its agent; it stays callable.
  using Base::startTask;

  ConnectorKind kind() const override { return kind_; }
  bool runsAgentLocally() const override { return local_; }

  Awaitable<ConnectorOutcome> startTask(std::string path, std::string prompt, LocalImages images) override;
  Awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, LocalImages images) override;
  Awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                      CommandApprove::Decision) override;
  Awaitable<ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId, CommandApprove::Decision,
                                                 std::optional<ApprovalAnswers> answers) override;
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
  Awaitable<void> deleteTask(std::string taskId) override;
  Awaitable<void> didMergeWorktree(std::string taskId) override;

  std::vector<std::string> ops() const;

  Respond respond;
  std::shared_ptr<Gate> gate;  // held calls wait here
  bool deletes = false;        // supply a working deleteTask
  std::optional<std::string> deleteFailure;
  std::vector<ConnectorCall> calls;
  int starts = 0;

 protected:
  Awaitable<ConnectorOutcome> answer(ConnectorCall call);

  ConnectorKind kind_;
  bool local_;
};

// Both are instantiated once, in the support file.
extern template class FakeConnectorT<TaskConnector>;
extern template class FakeConnectorT<MultiAgentConnector>;

using FakeConnector = FakeConnectorT<TaskConnector>;

// A connector that takes model choices itself.
class ModelConnector : public FakeConnector {
 public:
  using FakeConnector::FakeConnector;
  Awaitable<ConnectorOutcome> startTaskWithModel(std::string path, std::string prompt, LocalImages images,
                                                 ModelSelection selection) override;
  Awaitable<ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, LocalImages images,
                                                ModelSelection selection) override;
};

class FakeHub : public FakeConnectorT<MultiAgentConnector> {
 public:
  FakeHub() : FakeConnectorT<MultiAgentConnector>(ConnectorKind::acp) {}
  using FakeConnectorT<MultiAgentConnector>::startTask;
  Awaitable<void> ensureCanStartTask(std::string connectorId) override;
  Awaitable<ConnectorOutcome> startTask(std::string connectorId, std::string path, std::string prompt,
                                        LocalImages images) override;
  std::optional<std::string> refuseStart;
};

class FakeReader : public MessageReader {
 public:
  explicit FakeReader(ConnectorKind kind) : kind_(kind) {}
  ConnectorKind kind() const override { return kind_; }
  Awaitable<TranscriptPage> readMessages(std::string taskId, int limit) override;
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
                                 std::string agentId) override;
  std::vector<std::pair<std::string, std::string>> received;
  std::optional<std::string> failure;
};

// Images of entries whose message id is in `pendingIds` stay pending until drain() runs;
// after that they resolve to an attachment "img-<message id>".
class FakeAttachments : public MessageAttachmentResolving {
 public:
  Awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries, std::string) override;
  Awaitable<void> drain() override;
  std::shared_ptr<Gate> gate;
  bool drained = false;
  int resolves = 0;
  int drains = 0;
};

class FakeFiles : public FileFetching {
 public:
  Awaitable<void> fetchFile(OpenedFile file) override;
  Awaitable<std::optional<std::string>> cachedUpload(std::filesystem::path file) override;
  std::vector<std::pair<std::string, std::string>> fetched;  // path, content read through the descriptor
  std::map<std::string, std::string> uploads;
  std::optional<std::string> failure;
};

class FakeChanges : public WorkingChangesUploading {
 public:
  Awaitable<std::string> uploadChanges(std::string directory, std::optional<ManagedWorktree> worktree) override;
  std::vector<std::pair<std::string, std::optional<ManagedWorktree>>> uploads;
  std::optional<std::string> failure;
  std::string answer = "changes-1";
};

class FakeWorktrees : public WorktreeManaging {
 public:
  Awaitable<std::optional<WorktreeCreation>> createWorktree(std::string projectPath) override;
  Awaitable<std::string> removeWorktree(ManagedWorktree worktree) override;
  Awaitable<std::optional<ManagedWorktree>> managedWorktree(std::string folder) override;
  Awaitable<WorktreeMergeOutcome> mergeWorktree(ManagedWorktree worktree, std::string title) override;
  std::optional<WorktreeCreation> creation;
  std::optional<std::string> createFailure;
  bool removeFails = false;
  std::string removeNote;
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
  Awaitable<Artifact> startRemoteControl() override;
  Awaitable<void> stopRemoteControl() override;
  int starts = 0;
  int stops = 0;
};

class FakeRestarter : public ConnectorRestarting {
 public:
  Awaitable<void> restartConnector(ConnectorKind kind, std::optional<std::string> id) override;
  Awaitable<bool> isConnectorBusy(ConnectorKind, std::optional<std::string>) override;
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
  std::vector<std::string> lines();
  bool contains(const std::string& text);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  std::vector<std::string> lines_;
};

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ConnectorDescriptor descriptor(ConnectorKind kind);

TaskRecord record(const std::string& id, TaskStatus status, const std::string& project);

template <class Payload>
Command command(Payload payload, const std::string& id = "c1", const std::string& agent = kAgent) {
  return Command::make(std::move(payload), "2026-01-01T00:00:00Z", id, agent);
}

Command::StartTask startPayload(TaskSource source, std::string projectPath, std::string prompt = "hi");

Command::FollowUp followUpPayload(std::string taskId, std::string prompt = "more");

struct DispatcherFixture : ::testing::Test {
  DispatcherFixture();
  ~DispatcherFixture() override;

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

  void SetUp() override;
  void TearDown() override;

  CommandDispatcher::Options options();
  CommandDispatcher& make() { return make(options()); }
  CommandDispatcher& make(CommandDispatcher::Options o);
  CommandDispatcher& ensure() { return dispatcher ? *dispatcher : make(); }

  void add(const TaskRecord& r);
  void add(const std::string& id, TaskStatus status = TaskStatus::completed, std::optional<std::string> project = {});

  // A git worktree of `repo` as git lays one out elsewhere: its ".git" file names the
  // repository, so the store shows its tasks under `repo` with the worktree as their folder.
  fs::path makeWorktree(const std::string& name, const fs::path& repo);

  CommandResult dispatch(Command c);

  // Runs the io_context until `done` holds, bounded by the test time-out.
  void runUntil(const std::function<bool()>& done);

  std::vector<Event> drainEvents();
  std::vector<TaskMessages> pages();
};

// Spawns a dispatch whose result lands in `out` (for commands held in flight).
void spawnDispatch(boost::asio::io_context& io, std::shared_ptr<CommandDispatcher> dispatcher, Command c,
                   std::shared_ptr<std::optional<CommandResult>> out);

}  // namespace mobrel::kit::dispatchtest
