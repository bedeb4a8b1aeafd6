// The whole road in one run: one mobrel-agent process, paired once, with every connector this
// machine can serve switched on at the same time (the real pinned Codex, Claude Code,
// codex-acp, OpenCode, Pi and OpenClaw behind one loopback fake model, and the Hermes
// stand-in), the test relay and the test phone. The run is a list of steps: tasks started,
// followed up, approved, interrupted and deleted on each connector; the working changes of a
// worktree seen and merged; a link and a file shared through `mobrel` and MCP; then the faults
// (the relay going down mid-turn, an agent CLI killed mid-turn, a burst of malformed commands
// and frames, the agent killed with SIGKILL mid-turn and started again); then, on the agent
// started again, a picture from the phone that the agent's process reads from disk, a preview
// shared by an agent and fetched on the phone, the workspace listed, read and written, a
// terminal, the screen streamed with one click injected on a private X display, and a DeepSeek
// Harness task on its stand-in. A later capability is one more step in the list.
//
// After the run the fixture checks that the relay saw routing fields only and that no child
// process was left; the run checks that every file the agent keeps in its state folders parses.
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "connectors/pi-hermes/tests/pi_peer_support.hpp"
#include "testing/claude_peer.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/fake_chat_completions.hpp"
#include "testing/fake_messages_api.hpp"
#include "testing/openclaw_peer.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "MobrelProtocol/working_changes.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "platform/accessibility.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/process_run.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/workspace_phone.hpp"
#include "testing/x_session.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace chat = mobrel::testing::FakeChatCompletions;
namespace messages = mobrel::testing::messages;
namespace codexPeer = mobrel::connectors::codex::testing::peer;
namespace piPeer = mobrel::connectors::pi::testing::peer;
using mobrel::testing::FakeModelServer;
using protocol::TaskSource;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;
using Reply = FakeModelServer::Reply;

// ---- one fake model for every peer ----

// What the model does for a turn whose prompt it recognises in a request.
struct Turn {
  enum class Kind { text, shell, slow, toolUse } kind = Kind::text;
  std::string text;     // the answer (text), or the first words of a slow answer
  std::string command;  // the shell command (shell)
  std::string tool;     // the tool's name and its input as JSON (toolUse, Messages API)
  std::string input;
};

// The wire each peer's requests come on.
enum class Api { responses, messages, chat };

Api apiOf(const Request& request) {
  if (chat::isChatCompletion(request)) return Api::chat;
  if (request.target.find("/messages") != std::string::npos) return Api::messages;
  return Api::responses;
}

// Every step registers its prompts here; a request is answered by the turn whose prompt comes
// last in its body (the history of a session carries the earlier ones before it).
class ModelRouter {
 public:
  void add(const std::string& prompt, Turn turn) {
    std::lock_guard lock(mutex_);
    turns_[prompt] = std::move(turn);
  }

  Reply answer(const Request& request) {
    if (request.method == "GET") {
      return Reply{.contentType = "application/json", .events = {R"({"data": [], "models": []})"}};
    }
    const Api api = apiOf(request);
    if (api == Api::chat) {
      const auto body = request.json();
      const auto* tools = body["tools"];
      // A session's title, asked for without tools.
      if (!tools || !tools->arrayValue() || tools->arrayValue()->empty()) return chat::textAnswer("Road title");
    }
    std::optional<Turn> turn;
    std::size_t at = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [prompt, candidate] : turns_) {
        const auto found = request.body.rfind(prompt);
        if (found == std::string::npos || (turn && found < at)) continue;
        turn = candidate;
        at = found;
      }
    }
    if (!turn) return text(api, "no turn for this request");
    const std::string after = request.body.substr(at);
    const bool toolAnswered = after.find("function_call_output") != std::string::npos ||
                              after.find("tool_result") != std::string::npos ||
                              after.find("tool_call_id") != std::string::npos;
    switch (turn->kind) {
      case Turn::Kind::text:
        return text(api, turn->text);
      case Turn::Kind::slow:
        if (api == Api::chat) return chat::slowAnswer(turn->text);
        if (api == Api::messages) return messages::slowText(turn->text);
        return FakeModelServer::slowAnswer(turn->text);
      case Turn::Kind::shell:
        if (toolAnswered) return text(api, turn->text);
        if (api == Api::messages) return messages::bashWrite("toolu_road", turn->command);
        if (api == Api::chat) {
          return chat::toolCall("call_road", "bash",
                                kit::JSONValue::object({{"command", turn->command}, {"description", "a road step"}}).jsonText());
        }
        return codexPeer::shellCall(request.json(), turn->command);
      case Turn::Kind::toolUse:
        if (toolAnswered) return text(api, turn->text);
        return messages::toolUse("toolu_road_tool", turn->tool, turn->input);
    }
    return text(api, turn->text);
  }

 private:
  static Reply text(Api api, const std::string& answer) {
    if (api == Api::chat) return chat::textAnswer(answer);
    if (api == Api::messages) return messages::textAnswer(answer);
    return FakeModelServer::textAnswer(answer);
  }

  std::mutex mutex_;
  std::map<std::string, Turn> turns_;
};

const protocol::Artifact* artifactOf(const PhoneView& view, const std::string& taskId, protocol::ArtifactKind kind) {
  const auto* task = view.task(taskId);
  if (!task || !task->artifacts) return nullptr;
  for (const auto& artifact : *task->artifacts) {
    if (artifact.kind == kind) return &artifact;
  }
  return nullptr;
}

// A connector as the phone addresses it, and what of a task's life it is driven through.
struct Peer {
  std::string name;
  TaskSource source;
  std::optional<std::string> connectorId;
  std::string taskPrefix;
  bool approves = false;
  bool interrupts = false;
  // Pi and OpenClaw keep their sessions: deleting one from the phone is refused.
  bool deletes = true;
  // The answer when the peer's stand-in answers by itself (Hermes).
  std::optional<std::string> fixedAnswer;
};

class WholeRoadTest : public RoadTest {
 public:
  void SetUp() override {
    // The agent runs on a private X display, for the screen step.
    x = mobrel::testing::XSession::start({.width = 1280, .height = 720}, &noDisplay);
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (x) {
      extraAgentEnvironment["DISPLAY"] = x->display();
      extraAgentEnvironment["DBUS_SESSION_BUS_ADDRESS"] = x->busAddress();
      extraAgentEnvironment["XDG_RUNTIME_DIR"] = std::getenv("XDG_RUNTIME_DIR");
      // The display and the bus go once the agent has ended, before the leftover check.
      afterAgentExit = [this] { x.reset(); };
    }
    // The relay's preview endpoint takes a preview's id and title in the clear.
    extraRelayMembers = {"previewId", "title"};
    setModelScript([router = router](const Request& request, std::size_t) {
      if (apiOf(request) == Api::messages) {
        return messages::messagesScript([router](const Request& turn, std::size_t) { return router->answer(turn); })(request, 0);
      }
      return router->answer(request);
    });
    // The merge commits under the user's own git identity.
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = Phone User\n\temail = phone@example.invalid\n";
    std::ofstream(project / "README") << "the project\n";
    ASSERT_EQ(std::system(("git -C '" + project.string() + "' add README && git -C '" + project.string() +
                           "' -c user.name=t -c user.email=t@example.invalid commit -q -m readme")
                              .c_str()),
              0);
    peers.push_back({.name = "codex", .source = TaskSource::codex, .taskPrefix = "codex:", .approves = true, .interrupts = true});
    prepareClaude();
    prepareAcp();
    preparePi();
    prepareHermes();
    prepareOpenClaw();
    prepareDsh();
    seedAgentCredentials();
    claimAsPhone(newPairLink());
    startAgent();
    waitUntil([&] { return view.snapshots > 0; }, "the agent's first snapshot");
    if (gateway) {
      // OpenClaw is off until the phone turns it on.
      protocol::CommandSetConnectorEnabled enable;
      enable.connector = protocol::ConnectorKind::openclaw;
      enable.enabled = true;
      const auto& result = resultOf(send(phone->command(std::move(enable))));
      ASSERT_TRUE(result.ok) << result.error.value_or("");
    }
  }

  void TearDown() override {
    // The gateway is this test's child, not one the agent may leave behind.
    if (gateway) gateway->stop();
    RoadTest::TearDown();
    x.reset();
  }

  // ---- the peers, each where a user's installation puts it ----

  void prepareClaude() {
    claude = mobrel::testing::pinnedClaudeExecutable();
    if (!claude) return;
    for (const auto& [name, value] : mobrel::testing::claudePeerEnvironment(home, messages::baseURL(*model))) {
      if (name != "HOME" && name != "PATH") extraAgentEnvironment[name] = value;
    }
    extraAgentEnvironment["MOBREL_CLAUDE_BINARY"] = *claude;
    peers.push_back({.name = "claude", .source = TaskSource::claude, .taskPrefix = "claude:", .approves = true, .interrupts = true});
  }

  void prepareAcp() {
    const auto codexAcp = connectors::acp::testing::codexAcpBinary();
    const auto openCode = connectors::acp::testing::openCodeBinary();
    if (!codexAcp && !openCode) return;
    const auto manifests = home / ".mobrel" / "agents";
    fs::create_directories(manifests);
    fs::permissions(home / ".mobrel", fs::perms::owner_all);
    fs::permissions(manifests, fs::perms::owner_all);
    if (codexAcp) {
      const auto acpHome = root / "codex-acp";
      connectors::acp::testing::writeCodexAcpConfig(acpHome, model->baseURL());
      writeManifest(manifests, kit::JSONValue::object({
                                   {"id", "codex-agent"},
                                   {"name", "Codex ACP"},
                                   {"command", *codexAcp},
                                   {"env", kit::JSONValue::object({{"CODEX_HOME", acpHome.string()}})},
                               }));
      peers.push_back({.name = "codex-acp", .source = TaskSource::acp, .connectorId = "codex-agent",
                       .taskPrefix = "acp:codex-agent:", .approves = true, .interrupts = true, .deletes = false});
    }
    if (openCode) {
      // OpenCode is one of the agent's own ACP agents: found where its installer puts it, run
      // with the agent's environment (its configuration under the agent's XDG folders).
      fs::create_directories(home / ".opencode" / "bin");
      fs::create_symlink(*openCode, home / ".opencode" / "bin" / "opencode");
      connectors::acp::testing::writeOpenCodeConfig(config / "opencode" / "opencode.json", model->baseURL());
      for (const char* name : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_LSP_DOWNLOAD",
                               "OPENCODE_DISABLE_DEFAULT_PLUGINS"}) {
        extraAgentEnvironment[name] = "1";
      }
      peers.push_back({.name = "opencode", .source = TaskSource::acp, .connectorId = "opencode",
                       .taskPrefix = "acp:opencode:", .approves = true, .deletes = false});
    }
  }

  static void writeManifest(const fs::path& folder, const kit::JSONValue& manifest) {
    const auto file = folder / (*manifest["id"]->stringValue() + ".json");
    std::ofstream(file) << manifest.jsonText();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  void preparePi() {
    const auto pi = piPeer::pinnedPi();
    if (!pi) return;
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(*pi, home / ".local" / "bin" / "pi");
    piPeer::writeFakeModelAgent(home, model->baseURL());
    extraEnvironment["PATH"] = bin.string() + ":" + piPeer::nodeBinDirectory().value_or("") + ":/usr/local/bin:/usr/bin:/bin";
    extraEnvironment["PI_OFFLINE"] = "1";
    peers.push_back({.name = "pi", .source = TaskSource::pi, .taskPrefix = "pi:", .deletes = false});
  }

  void prepareHermes() {
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(MOBREL_FAKE_HERMES, home / ".local" / "bin" / "hermes");
    const std::string answer = "hermes-says-road";
    hermesLog = root / "hermes-calls.log";
    extraAgentEnvironment["FAKE_HERMES_ANSWER"] = answer;
    extraAgentEnvironment["FAKE_HERMES_LOG"] = hermesLog.string();
    secrets.insert(answer);
    peers.push_back({.name = "hermes", .source = TaskSource::hermes, .taskPrefix = "hermes:", .deletes = false, .fixedAnswer = answer});
  }

  void prepareOpenClaw() {
    auto executable = mobrel::testing::OpenClawPeer::executable();
    if (!executable) return;
    fs::create_directories(home / ".local" / "bin");
    fs::create_symlink(*executable, home / ".local" / "bin" / "openclaw");
    gateway = std::make_unique<mobrel::testing::OpenClawPeer>(home, model->port(), mobrel::testing::OpenClawPeer::Options{});
    gateway->start();
    peers.push_back({.name = "openclaw", .source = TaskSource::openclaw, .taskPrefix = "openclaw:", .deletes = false});
  }

  // DeepSeek Harness where a user's installer puts `dsh`: the scripted ACP agent stands in for
  // its ACP profile.
  void prepareDsh() {
    const auto sdk = connectors::acp::testing::sdkModule();
    const auto node = connectors::acp::testing::nodeBinary();
    if (!sdk || !node) return;
    const auto dsh = home / ".local" / "bin" / "dsh";
    fs::create_directories(dsh.parent_path());
    std::ofstream(dsh) << "#!/bin/sh\nMOBREL_ACP_SDK=" << kit::shellQuoted(*sdk) << " exec " << kit::shellQuoted(*node) << " "
                       << kit::shellQuoted(MOBREL_ACP_SCRIPTED_AGENT) << "\n";
    fs::permissions(dsh, fs::perms(0755));
    withDsh = true;
  }

  // ---- the phone's side of a task ----

  std::string ask(const std::string& prompt, Turn turn) {
    secrets.insert(prompt);
    if (!turn.text.empty()) secrets.insert(turn.text);
    router->add(prompt, std::move(turn));
    return prompt;
  }

  protocol::CommandStartTask startPayload(const Peer& peer, const std::string& prompt) {
    protocol::CommandStartTask payload;
    payload.source = peer.source;
    payload.connectorId = peer.connectorId;
    payload.projectPath = project.string();
    payload.prompt = prompt;
    return payload;
  }

  // A connector may still be coming up right after the agent's first snapshot: a start it
  // refuses is tried again.
  std::string startOn(const Peer& peer, const std::string& prompt) {
    const auto payload = startPayload(peer, prompt);
    for (int attempt = 0;; ++attempt) {
      const auto& result = resultOf(send(phone->command(payload)));
      if (result.ok && result.taskId) return *result.taskId;
      if (attempt == 60) throw std::runtime_error(peer.name + " refused the start: " + result.error.value_or("(no error text)"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  void followUp(const std::string& taskId, const std::string& prompt) {
    protocol::CommandFollowUp payload;
    payload.taskId = taskId;
    payload.prompt = prompt;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
  }

  void approve(const std::string& taskId) {
    const auto* task = view.task(taskId);
    ASSERT_TRUE(task && task->pendingRequest);
    protocol::CommandApprove payload;
    payload.taskId = taskId;
    payload.requestId = task->pendingRequest->id;
    payload.decision = protocol::CommandApprove::Decision::allow;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
  }

  void waitForAnswer(const std::string& taskId, const std::string& answer) {
    waitLong(
        [&] {
          const auto* task = view.task(taskId);
          return task && task->status == TaskStatus::completed && task->lastMessage == answer;
        },
        "task " + taskId + " completed with \"" + answer + "\"");
  }

  void waitForState(const std::string& taskId, const std::function<bool(const protocol::TaskRecord&)>& holds,
                    const std::string& what) {
    waitForTask(taskId, holds, what);
  }

  bool modelSaw(const std::string& text) const {
    for (const auto& request : model->requests()) {
      if (request.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Started, answered, followed up, approved, interrupted and deleted, as the peer can.
  void driveTaskLife(const Peer& peer) {
    SCOPED_TRACE(peer.name);
    const auto answer = [&](const std::string& text) { return peer.fixedAnswer.value_or(text); };
    const auto first = ask("ask-" + peer.name + "-first", {.text = "reply-" + peer.name + "-first"});
    const auto taskId = startOn(peer, first);
    EXPECT_THAT(taskId, ::testing::StartsWith(peer.taskPrefix));
    waitForAnswer(taskId, answer("reply-" + peer.name + "-first"));
    EXPECT_EQ(view.task(taskId)->source, peer.source);
    EXPECT_EQ(view.task(taskId)->projectPath, project.string());

    const auto second = ask("ask-" + peer.name + "-again", {.text = "reply-" + peer.name + "-again"});
    followUp(taskId, second);
    if (::testing::Test::HasFatalFailure()) return;
    if (peer.fixedAnswer) {
      // The stand-in's answer does not change: its record of the calls shows the session resumed.
      ASSERT_TRUE(eventually([&] {
        const auto calls = fileText(hermesLog);
        return calls.find(second) != std::string::npos && calls.find("--resume") != std::string::npos;
      })) << "the follow-up did not resume the session:\n" << fileText(hermesLog);
      waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::completed; }, "completed");
    } else {
      waitForAnswer(taskId, "reply-" + peer.name + "-again");
    }

    if (peer.approves) {
      const std::string file = peer.name + "-approved.txt";
      const auto third = ask("ask-" + peer.name + "-approval",
                             {.kind = Turn::Kind::shell, .text = "reply-" + peer.name + "-approved", .command = "touch " + file});
      followUp(taskId, third);
      if (::testing::Test::HasFatalFailure()) return;
      waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::waitingApproval && task.pendingRequest; },
                   "the approval");
      waitUntil([&] { return view.notice(taskId, protocol::Notify::Category::taskApproval) != nullptr; },
                "the approval notice");
      approve(taskId);
      if (::testing::Test::HasFatalFailure()) return;
      waitForAnswer(taskId, "reply-" + peer.name + "-approved");
      EXPECT_TRUE(fs::exists(project / file)) << peer.name << " did not run the approved command";
    }

    if (peer.interrupts) {
      const auto slow = ask("ask-" + peer.name + "-slow", {.kind = Turn::Kind::slow, .text = "thinking-" + peer.name});
      const auto slowTask = startOn(peer, slow);
      waitForState(slowTask, [](const auto& task) { return task.status == TaskStatus::running; }, "running");
      ASSERT_TRUE(eventually([&] { return modelSaw(slow); })) << "the slow turn never reached the model";
      protocol::CommandInterrupt interrupt;
      interrupt.taskId = slowTask;
      const auto& result = resultOf(send(phone->command(std::move(interrupt))));
      EXPECT_TRUE(result.ok) << result.error.value_or("");
      waitForState(slowTask, [](const auto& task) { return task.status == TaskStatus::interrupted; }, "interrupted");
      model->release();
    }

    // A task is deleted (or refused as undeletable) only once its turn has settled: while it
    // runs, every agent answers "still running" first.
    waitForState(taskId, [](const auto& task) {
      return task.status != TaskStatus::running && task.status != TaskStatus::waitingApproval &&
             task.status != TaskStatus::waitingInput;
    }, "settled before the delete");
    protocol::CommandDeleteTask remove;
    remove.taskId = taskId;
    const auto& removed = resultOf(send(phone->command(std::move(remove))));
    if (!peer.deletes) {
      EXPECT_FALSE(removed.ok);
      EXPECT_EQ(removed.error, "这个 Agent 不支持删除电脑端会话");
      EXPECT_NE(view.task(taskId), nullptr);
      return;
    }
    EXPECT_TRUE(removed.ok) << peer.name << ": " << removed.error.value_or("");
    waitUntil([&] { return view.task(taskId) == nullptr; }, "the deleted task gone from the phone");
  }

  const Peer* peerNamed(const std::string& name) const {
    for (const auto& peer : peers) {
      if (peer.name == name) return &peer;
    }
    return nullptr;
  }

  // ---- the agent's state on disk ----

  std::vector<fs::path> stateFolders() const { return {config / "mobrel", data / "Mobrel", root / "state" / "mobrel"}; }

  // Every file the agent keeps parses (JSON, or JSON lines), and none is left half-written.
  // Right after a kill a write's temporary twin may be left (the kill can land between its
  // creation and the rename); the next start removes it.
  enum class Twins { none, mayBeLeft };
  void checkStateFiles(Twins twins = Twins::none) {
    std::size_t files = 0;
    for (const auto& folder : stateFolders()) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) {
          EXPECT_EQ(twins, Twins::mayBeLeft) << "a half-written file was left: " << entry.path();
          continue;
        }
        const auto extension = entry.path().extension();
        if (extension == ".json") {
          ++files;
          EXPECT_NO_THROW((void)boost::json::parse(fileText(entry.path()))) << entry.path();
        } else if (extension == ".jsonl") {
          ++files;
          std::istringstream lines(fileText(entry.path()));
          std::string line;
          for (int number = 1; std::getline(lines, line); ++number) {
            if (line.empty()) continue;
            EXPECT_NO_THROW((void)boost::json::parse(line)) << entry.path() << " line " << number;
          }
        }
      }
    }
    EXPECT_GT(files, 0u) << "the agent kept no state files";
  }

  // Names and contents of the agent's state files, to show that nothing changed. The journal
  // of admitted command ids is left out: a command that decodes is recorded before it runs,
  // whatever its handler then answers.
  std::map<std::string, std::string> stateContents() const {
    std::map<std::string, std::string> contents;
    for (const auto& folder : stateFolders()) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // The replay journal, the record of the running children (git and the agents' own
        // come and go), and a file being replaced (its temporary twin comes and goes).
        if (name.starts_with("recent-commands.") || name.starts_with("child-groups") ||
            name.find(".tmp.") != std::string::npos) {
          continue;
        }
        if (entry.is_regular_file()) contents[entry.path().string()] = fileText(entry.path());
      }
    }
    return contents;
  }

  // The files that differ between two readings, with both texts.
  static std::string stateDifference(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
    std::string out;
    std::set<std::string> names;
    for (const auto& [name, text] : before) names.insert(name);
    for (const auto& [name, text] : after) names.insert(name);
    for (const auto& name : names) {
      const auto was = before.find(name);
      const auto is = after.find(name);
      const auto wasText = was == before.end() ? std::string("(none)") : was->second;
      const auto isText = is == after.end() ? std::string("(none)") : is->second;
      if (wasText != isText) out += "\n" + name + "\n  before: " + wasText + "\n  after:  " + isText;
    }
    return out;
  }

  std::vector<pid_t> childrenOfAgentMatching(const std::string& argument) const {
    if (!agent) return {};
    return childrenOf(agentProcess(), argument);
  }

  // ---- the steps beyond a task's life ----

  void allowIfAsked(const std::string& taskId) {
    waitForState(taskId, [](const auto& task) {
      return task.status == TaskStatus::waitingApproval || task.status == TaskStatus::completed;
    }, "the approval or the end of the turn");
    if (view.task(taskId)->status == TaskStatus::waitingApproval) approve(taskId);
  }

  std::string startCodex(const std::string& prompt, bool worktree = false) {
    auto payload = startPayload(*peerNamed("codex"), prompt);
    if (worktree) payload.worktree = true;
    const auto& result = resultOf(send(phone->command(std::move(payload))));
    if (!result.ok || !result.taskId) throw std::runtime_error("startTask failed: " + result.error.value_or(""));
    return *result.taskId;
  }

  void worktreeStep() {
    const std::string note = "note-written-in-the-worktree";
    secrets.insert(note);
    const auto prompt = ask("ask-worktree-note", {.kind = Turn::Kind::shell, .text = "reply-worktree-done",
                                                  .command = "printf '%s\\n' '" + note + "' > agent-note.txt"});
    const auto taskId = startCodex(prompt, true);
    allowIfAsked(taskId);
    waitForAnswer(taskId, "reply-worktree-done");
    const auto* task = view.task(taskId);
    ASSERT_TRUE(task->worktreePath);
    const fs::path worktree = *task->worktreePath;
    EXPECT_EQ(fileText(worktree / "agent-note.txt"), note + "\n");
    EXPECT_FALSE(fs::exists(project / "agent-note.txt"));

    protocol::CommandFetchChanges fetch;
    fetch.taskId = taskId;
    const auto fetched = resultOf(send(phone->command(std::move(fetch))));
    ASSERT_TRUE(fetched.ok) << fetched.error.value_or("");
    ASSERT_TRUE(fetched.artifactId);
    const auto changes = protocol::ProtocolJSON::decode<protocol::WorkingChanges>(protocol::asText(fetchFromRelay(*fetched.artifactId)));
    ASSERT_EQ(changes.files.size(), 1u);
    EXPECT_EQ(changes.files[0].path, "agent-note.txt");
    EXPECT_EQ(changes.files[0].patch, "@@ -0,0 +1,1 @@\n+" + note + "\n");

    protocol::CommandMergeWorktree merge;
    merge.taskId = taskId;
    const auto merged = resultOf(send(phone->command(std::move(merge))));
    ASSERT_TRUE(merged.ok) << merged.error.value_or("");
    EXPECT_EQ(fileText(project / "agent-note.txt"), note + "\n");
    EXPECT_FALSE(fs::exists(worktree));
  }

  // What the relay holds under the id, opened with the phone's own key.
  protocol::Bytes fetchFromRelay(const std::string& artifactId) {
    const auto sealed = relay->artifact(registration.agentId, artifactId);
    if (!sealed) throw std::runtime_error("the relay holds nothing under " + artifactId);
    core::RelayCredentials phoneKey{.agentId = registration.agentId, .pairKey = phone->pairing().pairKey};
    return core::RelayAPI::openUpload(protocol::asBytes(*sealed), artifactId, phoneKey);
  }

  void shareThroughCommandLineStep() {
    const std::string picture = "\x89PNG\r\n\x1a\n picture-bytes-of-the-whole-road";
    secrets.insert("picture-bytes-of-the-whole-road");
    std::ofstream(project / "road-shot.png", std::ios::binary) << picture;
    const auto prompt = ask("ask-codex-share", {.kind = Turn::Kind::shell, .text = "reply-codex-shared",
                                                .command = "\"$MOBREL_CLI\" link https://example.com/road --title Road && "
                                                           "\"$MOBREL_CLI\" share road-shot.png --title Shot"});
    const auto taskId = startCodex(prompt);
    allowIfAsked(taskId);
    waitUntil([&] {
      return artifactOf(view, taskId, protocol::ArtifactKind::link) && artifactOf(view, taskId, protocol::ArtifactKind::image);
    }, "the shared link and file on the phone");
    EXPECT_EQ(artifactOf(view, taskId, protocol::ArtifactKind::link)->url, "https://example.com/road");
    const auto image = *artifactOf(view, taskId, protocol::ArtifactKind::image);
    EXPECT_EQ(image.title, "Shot");
    EXPECT_EQ(image.size, static_cast<std::int64_t>(picture.size()));
    EXPECT_EQ(protocol::asText(fetchFromRelay(image.id)), picture);
    waitForAnswer(taskId, "reply-codex-shared");
  }

  void shareThroughMcpStep() {
    const auto* claudePeer = peerNamed("claude");
    if (!claudePeer) {
      // A skip here would skip the whole run.
      std::fprintf(stderr, "[ road ] skipped: the pinned Claude Code is not installed\n");
      return;
    }
    const auto prompt = ask("ask-claude-share", {.kind = Turn::Kind::toolUse, .text = "reply-claude-shared",
                                                 .tool = "mcp__mobrel__share_link",
                                                 .input = R"({"url":"https://example.com/claude-road","title":"From Claude"})"});
    const auto taskId = startOn(*claudePeer, prompt);
    waitUntil([&] { return artifactOf(view, taskId, protocol::ArtifactKind::link) != nullptr; }, "the link Claude shared");
    EXPECT_EQ(artifactOf(view, taskId, protocol::ArtifactKind::link)->url, "https://example.com/claude-road");
    waitForAnswer(taskId, "reply-claude-shared");
  }

  void relayOutageStep() {
    const auto prompt = ask("ask-codex-outage", {.kind = Turn::Kind::slow, .text = "across-the-outage"});
    const auto command = phone->command(startPayload(*peerNamed("codex"), prompt));
    // The relay goes down the moment the agent takes the command, before it can answer.
    relay->goDownAfterAck(command.id);
    send(command);
    ASSERT_TRUE(eventually([&] { return relay->isDown(); })) << "the agent never acknowledged the command";
    ASSERT_TRUE(eventually([&] { return modelSaw(prompt); })) << "the turn never reached the model";
    relay->comeBack();
    const auto& result = resultOf(command.id);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    model->release();
    waitForState(*result.taskId, [](const auto& task) { return task.status == TaskStatus::completed; }, "completed");
    // The commands after the outage are answered too.
    const auto after = ask("ask-codex-after-outage", {.text = "reply-after-outage"});
    waitForAnswer(startCodex(after), "reply-after-outage");
  }

  void cliKilledStep() {
    const auto prompt = ask("ask-codex-dies", {.kind = Turn::Kind::slow, .text = "before-the-kill"});
    const auto taskId = startCodex(prompt);
    waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::running; }, "running");
    ASSERT_TRUE(eventually([&] { return modelSaw(prompt); })) << "the turn never reached the model";
    const auto servers = childrenOfAgentMatching(std::string("app-server\0", 11));
    ASSERT_EQ(servers.size(), 1u) << "no single codex app-server under the agent";
    ASSERT_EQ(::kill(servers.front(), SIGKILL), 0);
    waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::failed; }, "failed");
    EXPECT_THAT(view.task(taskId)->lastMessage.value_or(""), ::testing::HasSubstr("SIGKILL"));
    model->release();
    // The connector recovers: a new app-server, and the same task goes on.
    ASSERT_TRUE(eventually([&] {
      const auto next = childrenOfAgentMatching(std::string("app-server\0", 11));
      return next.size() == 1 && next.front() != servers.front();
    })) << "the app-server was not started again";
    const auto again = ask("ask-codex-after-kill", {.text = "reply-after-kill"});
    for (int attempt = 0;; ++attempt) {
      protocol::CommandFollowUp payload;
      payload.taskId = taskId;
      payload.prompt = again;
      const auto& result = resultOf(send(phone->command(std::move(payload))));
      if (result.ok) break;
      // Refused while the new app-server comes up; anything else is a fault.
      ASSERT_EQ(result.error, "Codex app-server 还没就绪");
      ASSERT_LT(attempt, 40);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    waitForAnswer(taskId, "reply-after-kill");
  }

  // Claude Code runs one process per turn: killed mid-turn, the task ends failed with the
  // reason, and the next turn of the same session runs.
  void claudeKilledStep() {
    const auto* claudePeer = peerNamed("claude");
    if (!claudePeer) {
      // A skip here would skip the whole run.
      std::fprintf(stderr, "[ road ] skipped: the pinned Claude Code is not installed\n");
      return;
    }
    const auto prompt = ask("ask-claude-dies", {.kind = Turn::Kind::slow, .text = "claude-before-the-kill"});
    const auto taskId = startOn(*claudePeer, prompt);
    waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::running; }, "running");
    ASSERT_TRUE(eventually([&] { return modelSaw(prompt); })) << "the turn never reached the model";
    std::vector<pid_t> turns;
    ASSERT_TRUE(eventually([&] {
      turns = childrenOfAgentMatching(prompt);
      return turns.size() == 1;
    })) << "no single claude process for the turn under the agent";
    ASSERT_EQ(::kill(turns.front(), SIGKILL), 0);
    waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::failed; }, "failed");
    // The reason, or the words this turn had already streamed when it was killed; never an
    // empty text or an earlier turn's answer.
    const auto last = view.task(taskId)->lastMessage;
    EXPECT_TRUE(last == "Claude Code 在这一轮中途退出了，没有留下结果，这一轮没有完成" || last == "claude-before-the-kill")
        << (last ? *last : std::string("(none)"));
    killedClaudeTask = taskId;
    model->release();
    // The connector goes on: the next task on it runs.
    const auto next = ask("ask-claude-after-kill", {.text = "reply-claude-after-kill"});
    waitForAnswer(startOn(*claudePeer, next), "reply-claude-after-kill");
  }

  void malformedBurstStep() {
    // What the steps before still write (a task first seen, a session's record) settles first:
    // unchanged for longer than the store holds back a write (a second for the artifacts).
    auto before = stateContents();
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto now = stateContents();
      if (now == before) break;
      before = std::move(now);
    }
    const auto upgrades = relay->upgradeCount();
    const auto modelRequests = model->requests().size();
    std::vector<std::string> answerable;
    std::vector<std::string> unopenable;
    for (int i = 0; i < 50; ++i) {
      // Sealed under the pair's key, but broken in transit.
      auto sealed = phone->sealer().sealCommand(
          phone->command(protocol::CommandSetConnectorEnabled{.connector = protocol::ConnectorKind::codex, .enabled = false}));
      auto& text = sealed.sealed.text;
      text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
      unopenable.push_back(sealed.id);
      relay->deliverCommand(sealed);
    }
    const std::vector<std::pair<std::string, boost::json::value>> malformed = {
        {"startTask", boost::json::object{{"source", "codex"}}},
        {"startTask", boost::json::object{{"source", "no-such-agent"}, {"projectPath", project.string()}, {"prompt", "x"}}},
        {"followUp", boost::json::object{{"taskId", "codex:no-such-task"}, {"prompt", "x"}}},
        {"deleteTask", boost::json::object{{"taskId", ""}}},
        {"approve", boost::json::object{{"taskId", 7}}},
        {"no-such-command", boost::json::object{}},
        {"fetchFile", boost::json::object{{"taskId", "codex:x"}, {"messageId", "m"}, {"path", "../../etc/passwd"}}},
        {"mergeWorktree", boost::json::object{{"taskId", "codex:no-such-task"}}},
    };
    for (int i = 0; i < 100; ++i) {
      // Sealed under the pair's key as the phone seals, around a command this agent cannot read.
      const auto& [kind, payload] = malformed[i % malformed.size()];
      const auto envelope = phone->command(protocol::CommandFetchMessages{.taskId = "codex:x"});
      boost::json::object object{{"id", envelope.id}, {"agentId", envelope.agentId}, {"createdAt", envelope.createdAt}, {"kind", kind}};
      object[kind] = payload;
      answerable.push_back(envelope.id);
      relay->deliverCommand(protocol::SealedCommand{
          .id = envelope.id,
          .agentId = envelope.agentId,
          .createdAt = envelope.createdAt,
          .sealed = phone->sealer().content().sealJSON(boost::json::value(std::move(object)),
                                                       protocol::SealingContext::command(envelope.agentId, envelope.id)),
      });
    }
    for (int i = 0; i < 50; ++i) {
      static const std::vector<std::string> frames = {"", "not json", "[]", "{\"type\":\"command\"}",
                                                      "{\"type\":\"command\",\"command\":{\"id\":\"x\"}}",
                                                      "{\"type\":7}", std::string(4096, 'x')};
      relay->sendRaw(registration.agentId, frames[i % frames.size()]);
    }
    // The agent goes on: the next command runs on the same link.
    const auto& after = resultOf(send(phone->command(protocol::CommandSetConnectorEnabled{.connector = protocol::ConnectorKind::codex, .enabled = true})));
    EXPECT_TRUE(after.ok) << after.error.value_or("");
    for (const auto& id : answerable) {
      const auto& result = resultOf(id);
      EXPECT_FALSE(result.ok) << id;
      EXPECT_FALSE(result.error.value_or("").empty()) << id << " was refused without a reason";
    }
    EXPECT_TRUE(eventually([&] { return relay->unacknowledged(registration.agentId) == 0; }))
        << "the relay still holds commands it will deliver on every link";
    for (const auto& id : unopenable) EXPECT_EQ(view.resultEvents.count(id), 0u) << "an unopenable command was answered";
    EXPECT_EQ(relay->upgradeCount(), upgrades) << "the link was cut";
    EXPECT_EQ(model->requests().size(), modelRequests);
    const auto kept = stateContents();
    EXPECT_TRUE(kept == before) << "a refused command changed what the agent keeps:" << stateDifference(before, kept);
  }

  void agentKilledStep() {
    const auto prompt = ask("ask-codex-agent-dies", {.kind = Turn::Kind::slow, .text = "the-agent-dies"});
    const auto taskId = startCodex(prompt);
    waitForState(taskId, [](const auto& task) { return task.status == TaskStatus::running; }, "running");
    ASSERT_TRUE(eventually([&] { return modelSaw(prompt); })) << "the turn never reached the model";
    std::vector<std::string> known;
    for (const auto& [id, task] : view.tasks) known.push_back(id);
    // The test's own children (the gateway, the display and its bus) run beside the agent.
    auto own = childrenOf(::getpid());
    std::erase(own, agent->pid());

    // The agent itself, not its keeper: the keeper must end what the agent started.
    auto child = agent;
    ASSERT_EQ(::kill(agentProcess(), SIGKILL), 0);
    const auto status = onIo<kit::ExitStatus>([child]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await child->wait(); });
    EXPECT_FALSE(status.succeeded());
    agent.reset();
    model->release();
    checkStateFiles(Twins::mayBeLeft);
    // The killed agent's children are this process's now; what has not ended after a while
    // (an agent CLI that does not end when its input closes) is ended here and named.
    std::vector<pid_t> left;
    eventually([&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      left = childrenOf(::getpid());
      std::erase_if(left, [&](pid_t pid) { return std::find(own.begin(), own.end(), pid) != own.end(); });
      return left.empty();
    });
    for (const pid_t pid : left) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "[ road ] left running by the killed agent: %d (%s)\n", pid, name.c_str());
      ::kill(pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }

    view = PhoneView{};
    const auto upgrades = relay->upgradeCount();
    startAgent();
    // The pairing survived: the same phone sees the new agent's snapshot.
    waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the restarted agent's snapshot");
    // Each connector lists its tasks again as it comes up. The Hermes stand-in keeps no
    // history database of its own, so its tasks cannot come back.
    std::vector<std::string> missing;
    try {
      waitLong([&] {
        missing.clear();
        for (const auto& id : known) {
          if (!id.starts_with("hermes:") && id != killedClaudeTask && !view.task(id)) missing.push_back(id);
        }
        return missing.empty();
      }, "every task again after the crash");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(missing.empty()) << "gone after the crash: " << ::testing::PrintToString(missing);
    // A Claude Code turn killed before it wrote any answer leaves a session that is not listed
    // again after a restart (noted, not yet mended).
    if (!killedClaudeTask.empty() && !view.task(killedClaudeTask)) {
      std::fprintf(stderr, "[ road ] not listed after the restart: the killed Claude turn %s\n", killedClaudeTask.c_str());
    }
    waitForState(taskId, [](const auto& task) { return task.status != TaskStatus::running; }, "no longer running");
    const auto again = ask("ask-codex-after-crash", {.text = "reply-after-crash"});
    followUp(taskId, again);
    waitForAnswer(taskId, "reply-after-crash");
  }

  // ---- the steps on the agent started again ----

  // The phone uploads a picture with a follow-up; the agent keeps it in its inbox and Codex reads
  // it from there into its model request.
  void imageFollowUpStep() {
    const auto picturePath = root / "phone-picture.png";
    const auto made = mobrel::testing::runProcess(
        {"sh", "-c", "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 '" + picturePath.string() + "'"},
        {"PATH=/usr/bin:/bin"});
    if (made.status != 0) {
      std::fprintf(stderr, "[ road ] skipped: ffmpeg could not make a picture: %s\n", made.err.c_str());
      return;
    }
    const auto picture = fileText(picturePath);
    secrets.insert(picture);
    const auto first = ask("ask-codex-before-picture", {.text = "reply-codex-before-picture"});
    const auto taskId = startCodex(first);
    waitForAnswer(taskId, "reply-codex-before-picture");
    const auto attachment = onIo<protocol::MessageAttachment>([&]() -> kit::Awaitable<protocol::MessageAttachment> {
      co_return co_await phone->uploadImage(protocol::Bytes(picture.begin(), picture.end()), "image/png");
    });
    const auto prompt = ask("ask-codex-look-at-the-picture", {.text = "reply-codex-saw-the-picture"});
    protocol::CommandFollowUp payload;
    payload.taskId = taskId;
    payload.prompt = prompt;
    payload.attachments = std::vector<protocol::MessageAttachment>{attachment};
    const auto command = phone->command(std::move(payload));
    const auto& result = resultOf(send(command));
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    const auto saved = data / "Mobrel" / "attachments" / command.id / "1.png";
    ASSERT_TRUE(fs::exists(saved)) << saved;
    EXPECT_EQ(fileText(saved), picture);
    waitForAnswer(taskId, "reply-codex-saw-the-picture");
    bool sent = false;
    for (const auto& request : model->requests()) {
      if (request.body.find(prompt) != std::string::npos && request.body.find("input_image") != std::string::npos) sent = true;
    }
    EXPECT_TRUE(sent) << "Codex's model request carries no image";
  }

  // An agent shares a static folder of the project through `mobrel preview`; the phone fetches
  // its page through the relay's tunnel.
  void previewStep() {
    fs::create_directories(project / "road-site");
    const std::string page = "<h1>the road's own page</h1>";
    std::ofstream(project / "road-site" / "index.html") << page;
    const auto prompt = ask("ask-codex-preview", {.kind = Turn::Kind::shell, .text = "reply-codex-preview",
                                                  .command = "\"$MOBREL_CLI\" preview --dir road-site"});
    const auto taskId = startCodex(prompt);
    allowIfAsked(taskId);
    waitUntil([&] { return artifactOf(view, taskId, protocol::ArtifactKind::preview) != nullptr; }, "the preview on the phone");
    const auto artifact = *artifactOf(view, taskId, protocol::ArtifactKind::preview);
    EXPECT_EQ(artifact.title, "road-site");
    auto link = openPreviewLink(artifact.id);
    const auto fetched = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
      co_return co_await link->get("/", mobrel::testing::kTestTimeout);
    });
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, page);
    closePreviewLink(link);
    waitForAnswer(taskId, "reply-codex-preview");
  }

  // Remote control on, once for the workspace, the terminal and the screen.
  const std::string& remoteControl() {
    if (remotePreview.empty()) remotePreview = startRemoteControl();
    return remotePreview;
  }

  mobrel::testing::WorkspacePhone workspaceSealer() const {
    return mobrel::testing::WorkspacePhone(phone->pairing().agentId, phone->pairing().key());
  }

  // The project listed from the phone, a file the agent merged read back, a new one written.
  void workspaceStep() {
    const std::string upload = "written-from-the-phone-into-the-workspace";
    for (const auto* secret : {"written-from-the-phone-into-the-workspace", "phone-written.txt", "agent-note.txt"}) secrets.insert(secret);
    auto link = openPreviewLink(remoteControl());
    auto workspace = workspaceSealer();
    const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
        postSealed(*link, workspace, "/fs/list", boost::json::object{{"path", project.string()}}));
    EXPECT_EQ(listing.repoRoot, fs::canonical(project).string());
    std::set<std::string> names;
    for (const auto& entry : listing.entries) names.insert(entry.name);
    EXPECT_TRUE(names.contains("README")) << ::testing::PrintToString(names);
    EXPECT_TRUE(names.contains("agent-note.txt")) << "the merged note is not listed: " << ::testing::PrintToString(names);

    // Read: the note the worktree step merged into the project.
    const auto readRequest = workspace.seal("/fs/read", boost::json::object{{"path", (project / "agent-note.txt").string()}});
    const auto streamed = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
      co_return co_await link->fetch("POST", "/fs/read", {}, readRequest.body, mobrel::testing::kTestTimeout);
    });
    ASSERT_TRUE(streamed.ended);
    EXPECT_EQ(workspace.openReadStream(streamed.body, readRequest).content, "note-written-in-the-worktree\n");

    // Written: armed, then one upload.
    EXPECT_TRUE(protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
                    postSealed(*link, workspace, "/arm", boost::json::object{{"on", true}}))
                    .armed);
    const auto begun = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadStarted>(postSealed(
        *link, workspace, "/fs/upload/begin",
        boost::json::object{{"dir", project.string()}, {"name", "phone-written.txt"}, {"size", static_cast<std::int64_t>(upload.size())}}));
    postSealed(*link, workspace, "/fs/upload/chunk",
               boost::json::object{{"uploadId", begun.uploadId}, {"offset", 0}, {"bytes", mobrel::testing::standardBase64(upload)}});
    const auto committed = protocol::ProtocolJSON::decode<protocol::WorkspaceCommitted>(
        postSealed(*link, workspace, "/fs/upload/commit", boost::json::object{{"uploadId", begun.uploadId}}));
    EXPECT_EQ(committed.path, (fs::canonical(project) / "phone-written.txt").string());
    EXPECT_EQ(fileText(project / "phone-written.txt"), upload);
    closePreviewLink(link);
  }

  // A terminal opened in the project, a command typed, its output read, the shell exited.
  void terminalStep() {
    for (const auto* secret : {"road-terminal-$((6*7))", "road-terminal-42"}) secrets.insert(secret);
    auto link = openPreviewLink(remoteControl());
    auto workspace = workspaceSealer();
    postSealed(*link, workspace, "/arm", boost::json::object{{"on", true}});
    const auto created = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(postSealed(
        *link, workspace, "/term/create", boost::json::object{{"cwd", project.string()}, {"cols", 80}, {"rows", 24}}));
    const auto& pairing = phone->pairing();
    std::string output;
    std::optional<std::int32_t> exitCode;
    onIo<int>([&]() -> kit::Awaitable<int> {
      auto socket = co_await phone::TerminalSocketPhone::open(link, pairing.key(), pairing.agentId, created.id,
                                                              mobrel::testing::kTestTimeout);
      // The shell starts once the phone's screen size is known.
      co_await socket->send({protocol::TerminalMessage::Resize{100, 30}});
      co_await socket->readUntil([&] { return socket->armed.has_value(); });
      co_await socket->type("echo road-terminal-$((6*7))\n");
      co_await socket->readUntil([&] { return socket->output.find("road-terminal-42") != std::string::npos; });
      co_await socket->type("exit 0\n");
      co_await socket->readUntil([] { return false; });
      output = socket->output;
      exitCode = socket->exitCode;
      co_return 0;
    });
    EXPECT_NE(output.find("road-terminal-42"), std::string::npos) << output;
    EXPECT_EQ(exitCode, 0);
    closePreviewLink(link);
  }

  // The screen of the private display streamed to the phone, and the phone's click pressing a
  // real GTK button on it.
  void screenStep() {
    if (!x) {
      std::fprintf(stderr, "[ road ] skipped: no X display: %s\n", noDisplay.c_str());
      return;
    }
    ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
    auto zenity = x->launch("zenity", {"--question", "--title=Mobrel road", "--text=Go?"});
    ASSERT_TRUE(x->waitForWindow("Mobrel road", mobrel::testing::kTestTimeout));
    const auto frame = mobrel::testing::waitForButtonFrame("Yes", mobrel::testing::kTestTimeout);
    ASSERT_TRUE(frame) << "no Yes button on the display";
    const auto button = *frame;

    auto link = openPreviewLink(remoteControl());
    auto sealer = workspaceSealer();
    const auto packets = watchScreen(*link, sealer, 4, 640);
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets[0].at(0), 0) << "parameter sets first";
    EXPECT_EQ(packets[1].at(0), 1) << "then a key frame";
    // The frame's own bytes must not cross the relay in the clear.
    const std::string keyFrame(packets[1].begin(), packets[1].end());
    if (keyFrame.size() > 64) secrets.insert(keyFrame.substr(keyFrame.size() / 2, 32));
    const auto stream = mobrel::testing::annexBFromPackets(packets);
    const auto file = root / "road-screen.h264";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    const auto probe = mobrel::testing::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "default=noprint_wrappers=1", file.string()},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("width=640"), std::string::npos) << probe.out;

    postSealed(*link, sealer, "/arm", boost::json::object{{"on", true}});
    const auto click = sealer.seal("/click", boost::json::object{{"x", button.x + button.width / 2}, {"y", button.y + button.height / 2}});
    const auto clicked = onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
      co_return co_await link->fetch("POST", "/click", {{"content-type", "application/json"}}, click.body, mobrel::testing::kTestTimeout);
    });
    EXPECT_EQ(clicked.status, 200) << clicked.body;
    closePreviewLink(link);
    EXPECT_TRUE(mobrel::testing::XSession::waitUntil(
        [&] {
          auto status = zenity->tryReap();
          return status && status->kind == kit::ExitStatus::Kind::exited && status->value == 0;
        },
        mobrel::testing::kTestTimeout))
        << "the phone's click did not press Yes";
  }

  void remoteControlOffStep() {
    if (remotePreview.empty()) return;
    const auto& stopped = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = false})));
    EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
    EXPECT_TRUE(eventually([&] { return !relay->previewTunnelUp(remotePreview); }));
  }

  const protocol::ConnectorInfo* dshConnector() const {
    if (!view.snapshot || view.snapshot->agents.empty()) return nullptr;
    for (const auto& info : view.snapshot->agents.front().connectors) {
      if (info.kind == protocol::ConnectorKind::dsh) return &info;
    }
    return nullptr;
  }

  // A DeepSeek Harness task runs to its answer on the stand-in.
  void dshStep() {
    if (!withDsh) {
      std::fprintf(stderr, "[ road ] skipped: the pinned ACP SDK or node is missing\n");
      return;
    }
    waitUntil([&] { return dshConnector() && dshConnector()->available; }, "DeepSeek Harness in the connector list");
    const std::string prompt = "text road-harness-finished";
    secrets.insert(prompt);
    secrets.insert("road-harness-finished");
    const auto taskId = startOn(Peer{.name = "dsh", .source = TaskSource::dsh, .taskPrefix = "dsh:"}, prompt);
    EXPECT_THAT(taskId, ::testing::StartsWith("dsh:"));
    waitForAnswer(taskId, "road-harness-finished");
    EXPECT_EQ(view.task(taskId)->source, TaskSource::dsh);
  }

  std::unique_ptr<mobrel::testing::XSession> x;
  std::string noDisplay;
  std::string remotePreview;
  bool withDsh = false;

  std::shared_ptr<ModelRouter> router = std::make_shared<ModelRouter>();
  std::vector<Peer> peers;
  std::optional<std::string> claude;
  fs::path hermesLog;
  std::string killedClaudeTask;
  std::unique_ptr<mobrel::testing::OpenClawPeer> gateway;
};

struct Step {
  std::string name;
  std::function<void(WholeRoadTest&)> run;
};

TEST_F(WholeRoadTest, EveryCapabilityThroughThePhoneInOneRun) {
  std::vector<Step> steps;
  for (const auto& peer : peers) {
    steps.push_back({"the life of a task on " + peer.name, [peer](WholeRoadTest& t) { t.driveTaskLife(peer); }});
  }
  steps.push_back({"a worktree's changes seen and merged", [](WholeRoadTest& t) { t.worktreeStep(); }});
  steps.push_back({"a link and a file shared through mobrel", [](WholeRoadTest& t) { t.shareThroughCommandLineStep(); }});
  steps.push_back({"a link shared through MCP", [](WholeRoadTest& t) { t.shareThroughMcpStep(); }});
  steps.push_back({"the relay down mid-turn", [](WholeRoadTest& t) { t.relayOutageStep(); }});
  steps.push_back({"an agent CLI killed mid-turn", [](WholeRoadTest& t) { t.cliKilledStep(); }});
  steps.push_back({"Claude Code killed mid-turn", [](WholeRoadTest& t) { t.claudeKilledStep(); }});
  steps.push_back({"a burst of malformed commands and frames", [](WholeRoadTest& t) { t.malformedBurstStep(); }});
  steps.push_back({"the agent killed mid-turn and started again", [](WholeRoadTest& t) { t.agentKilledStep(); }});
  steps.push_back({"a picture from the phone read by the agent", [](WholeRoadTest& t) { t.imageFollowUpStep(); }});
  steps.push_back({"a preview shared by an agent and fetched", [](WholeRoadTest& t) { t.previewStep(); }});
  steps.push_back({"the workspace listed, read and written", [](WholeRoadTest& t) { t.workspaceStep(); }});
  steps.push_back({"a terminal opened and a command run", [](WholeRoadTest& t) { t.terminalStep(); }});
  steps.push_back({"the screen streamed and a click injected", [](WholeRoadTest& t) { t.screenStep(); }});
  steps.push_back({"remote control switched off", [](WholeRoadTest& t) { t.remoteControlOffStep(); }});
  steps.push_back({"a DeepSeek Harness task", [](WholeRoadTest& t) { t.dshStep(); }});

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::fprintf(stderr, "[ road ] %s\n", step.name.c_str());
    try {
      step.run(*this);
    } catch (const std::exception& error) {
      ADD_FAILURE() << step.name << ": " << error.what();
    }
    if (HasFatalFailure()) break;
  }
  checkStateFiles();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
