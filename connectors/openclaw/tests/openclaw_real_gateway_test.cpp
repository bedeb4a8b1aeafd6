// The connector against the real OpenClaw gateway (pinned in scripts/setup), offline, with
// the loopback fake model. The gateway needs 30-40 s to start and ~800 MB, so one test holds
// every case and starts it once (and once more for the restart case at the end).
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "connectors/openclaw/openclaw_message_reader.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/hostile_strings_peer.hpp"
#include "testing/openclaw_peer.hpp"
#include "testing/run_co.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace mobrel::connectors::openclaw {
namespace MOBREL_UNITY_ID {

using kit::Awaitable;
using kit::JSONValue;
using protocol::TaskStatus;
using Status = OpenClawConnector::Status;
// One step of the gateway's own work (a turn, a reconnect), with room for a loaded two-core
// machine, where its first turn alone loads the agent runtime for tens of seconds.
constexpr auto kPeerWait = std::chrono::seconds(300);
// The whole case: a dozen such steps and a second start of the gateway.
constexpr auto kCaseWait = std::chrono::seconds(1500);

// The exec calls the model makes on "run call <name>", as the model writes their arguments:
// commands holding what the gateway writes in its own notation, and that notation typed.
testing::OpenClawPeer::Calls notationCalls() {
  return {
      {"lf", R"({"command":"echo first\ntouch after-lf.txt"})"},
      {"cr", R"({"command":"echo cr\rtouch after-cr.txt"})"},
      {"tab", R"({"command":"touch after\ttab.txt"})"},
      {"esc", R"({"command":"echo \u001b[2Jesc"})"},
      {"rlo", R"({"command":"touch after-\u202etxt.rlo"})"},
      {"zwsp", R"({"command":"touch after-zw\u200bsp.txt"})"},
      {"surrogate", R"({"command":"touch after-sur\ud800rogate.txt"})"},
      {"typed", R"({"command":"touch typed\\u{A}.txt"})"},
      {"secret", R"({"command":"touch after-secret-sk-proj-abcdefghijklmnopqrstuvwxyz0123"})"},
      {"literal", R"({"command":"echo 'lit\\u{41}'"})"},
  };
}

class OpenClawRealGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::OpenClawPeer::executable()) GTEST_SKIP() << "openclaw is not installed (run scripts/setup)";
    modelThread = std::thread([this] { modelIo.run(); });
    model = testing::OpenClawPeer::startFakeModel(modelIo.get_executor(), notationCalls());
    peer = std::make_unique<testing::OpenClawPeer>(home.path(), model->port(), testing::OpenClawPeer::Options{});
    peer->start();
  }
  void TearDown() override {
    if (peer) peer->stop();
    if (model) model->stop();
    modelGuard.reset();
    modelIo.stop();
    if (modelThread.joinable()) modelThread.join();
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }

  OpenClawConfig config() const {
    return OpenClawConfig::load(peer->stateDirectory(), {});
  }

  std::optional<protocol::TaskRecord> task(const std::string& id) { return store->task(id); }
  Awaitable<protocol::TaskRecord> waitFor(const std::string& id, std::function<bool(const protocol::TaskRecord&)> done,
                                          std::string what) {
    std::string failure;
    try {
      co_await testing::eventually([&] {
        auto record = task(id);
        return record && done(*record);
      }, what, kPeerWait);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty()) {
      auto record = task(id);
      throw std::runtime_error(failure + " (task: " + (record ? protocol::ProtocolJSON::encode(record->toJSON()) : std::string("none")) + ")\n" + peer->logTail());
    }
    co_return *task(id);
  }
  std::optional<std::pair<Status, std::optional<std::string>>> lastHealth() {
    std::lock_guard lock(mutex);
    if (health.empty()) return std::nullopt;
    return health.back();
  }

  boost::asio::io_context io;
  boost::asio::io_context modelIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> modelGuard{modelIo.get_executor()};
  std::thread modelThread;
  testing::TempDirectory home{"openclaw-real"};
  testing::TempDirectory project{"openclaw-project"};
  std::shared_ptr<testing::FakeModelServer> model;
  std::unique_ptr<testing::OpenClawPeer> peer;
  std::shared_ptr<kit::TaskStore> store = testing::makeTestStore(
      io.get_executor(), kit::RealClock::shared(),
      testing::singleConnectorRegistry(protocol::ConnectorKind::openclaw, "OpenClaw"), home.path());
  // The connector's options over the gateway's own WebSocket, health kept in `health`.
  OpenClawConnector::Options connectorOptions(const std::shared_ptr<kit::WebSocketTransport>& transport) {
    OpenClawConnector::Options options;
    options.store = store;
    options.configProvider = [this] { return config(); };
    options.transport = transport;
    options.clientVersion = "0.1.0";
    options.onHealth = [this](Status status, std::optional<std::string> text) -> Awaitable<void> {
      std::lock_guard lock(mutex);
      health.emplace_back(status, text);
      co_return;
    };
    options.timing.requestTimeout = 90;
    return options;
  }

  std::mutex mutex;
  std::vector<std::pair<Status, std::optional<std::string>>> health;
};

TEST_F(OpenClawRealGatewayTest, TasksApprovalsHistoryAndARestart) {
  auto transport = makeOpenClawWebSocketTransport(io.get_executor());
  auto options = connectorOptions(transport);
  options.timing.initialBackoff = 0.5;
  options.timing.maxBackoff = 2;
  options.executor = io.get_executor();
  auto connector = OpenClawConnector::create(options);
  auto reader = OpenClawMessageReader::make(connector, [this] { return config(); }, transport, "0.1.0", io.get_executor());

  testing::runCo(
      io,
      [&]() -> Awaitable<void> {
        // A wrong token is refused (and the gateway closes with 1008).
        {
          auto wrong = config();
          wrong.token = "wrong-token";
          auto gateway = OpenClawGateway::create(io.get_executor(), transport,
                                                 OpenClawGateway::Configuration::from(wrong, "0.1.0"));
          std::optional<OpenClawGatewayError> refusal;
          try {
            co_await gateway->connect();
          } catch (const OpenClawGatewayError& error) {
            refusal = error;
          }
          EXPECT_TRUE(refusal);
          if (refusal) {
            EXPECT_EQ(refusal->kind(), OpenClawGatewayError::Kind::rejected);
            EXPECT_NE(refusal->message().find("token mismatch"), std::string::npos) << refusal->message();
          }
        }

        // Handshake, subscribe and list: health ok.
        co_await connector->start();
        co_await testing::eventually([&] { return lastHealth() && lastHealth()->first == Status::ok; }, "health ok",
                                     kPeerWait);

        // A phone task in a folder reaches completed; the folder is honoured.
        auto started = co_await connector->startTask(project.path().string(), "say hello", {});
        const auto id = started.taskId;
        EXPECT_TRUE(id.starts_with("openclaw:agent:"));
        auto done = co_await waitFor(id, [](const auto& r) {
          return r.status == TaskStatus::completed && r.lastMessage == "Hello from the fake model";
        }, "the first turn");
        EXPECT_EQ(done.origin, protocol::TaskOrigin::watch);
        EXPECT_TRUE(done.controllable);
        co_await waitFor(id, [&](const auto& r) { return r.projectPath == project.path().string(); }, "the folder");

        // A follow-up.
        const auto before = model->requests().size();
        co_await connector->followUp(id, "say hello again", {});
        co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::completed; }, "the follow-up");
        EXPECT_GT(model->requests().size(), before);

        // An exec approval, allowed once from the phone: the command runs.
        co_await connector->followUp(id, "run exec echo approved-42", {});
        auto asking = co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::waitingApproval; },
                                       "an approval");
        EXPECT_TRUE(asking.pendingRequest);
        if (asking.pendingRequest) {
          EXPECT_NE(asking.pendingRequest->summary.find("echo approved-42"), std::string::npos);
          // Every member of the real request is read (none left over, or it would be denied),
          // and the command shows as it runs.
          EXPECT_NE(asking.pendingRequest->detail.value_or("").find("命令：echo approved-42"), std::string::npos)
              << asking.pendingRequest->detail.value_or("");
          // Only the decisions the gateway allows are offered, each saying what it does.
          for (const auto& option : asking.pendingRequest->questions->at(0).options) {
            EXPECT_TRUE(option.label == "只这一次" || option.label == "以后都允许");
            EXPECT_TRUE(option.description);
          }
          co_await connector->approveWithAnswers(id, asking.pendingRequest->id, protocol::CommandApprove::Decision::allow,
                                                 kit::ApprovalAnswers{{"scope", {"只这一次"}}});
        }
        co_await waitFor(id, [](const auto& r) {
          return r.status == TaskStatus::completed && r.lastMessage && r.lastMessage->find("approved-42") != std::string::npos;
        }, "the allowed command's result");

        // Denied from the phone: the run ends without running it.
        co_await connector->followUp(id, "run exec echo denied-7", {});
        asking = co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::waitingApproval; },
                                  "a second approval");
        if (asking.pendingRequest) {
          co_await connector->approve(id, asking.pendingRequest->id, protocol::CommandApprove::Decision::deny);
        }
        co_await waitFor(id, [](const auto& r) {
          return r.status != TaskStatus::waitingApproval && r.status != TaskStatus::running;
        }, "the denied run's end");

        // chat.abort.
        co_await connector->followUp(id, "please be slow", {});
        co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::running; }, "a slow run");
        co_await testing::eventually([&] { return model->requests().size() > before + 4; }, "the slow request", kPeerWait);
        co_await connector->interrupt(id);
        co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::interrupted; }, "interrupted");
        model->release();

        // History through chat.history.
        auto page = co_await reader->readMessages(id, 40);
        bool sawPrompt = false, sawAnswer = false, sawTool = false;
        for (const auto& entry : page.entries) {
          if (entry.message.text.find("say hello") != std::string::npos) sawPrompt = true;
          if (entry.message.text == "Hello from the fake model") sawAnswer = true;
          if (entry.message.text == "$ echo approved-42") sawTool = true;
        }
        EXPECT_TRUE(sawPrompt);
        EXPECT_TRUE(sawAnswer);
        EXPECT_TRUE(sawTool);

        // The gateway killed mid-turn, then restarted: the connector reconnects by itself.
        co_await connector->followUp(id, "please be slow", {});
        co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::running; }, "another slow run");
        peer->kill();
        co_await testing::eventually([&] { return lastHealth() && lastHealth()->first == Status::degraded; },
                                     "degraded after the kill", kPeerWait);
        EXPECT_FALSE(task(id)->controllable);
        model->release();
        // The gateway's start takes its own thread, so that the connector's reconnect attempts
        // run meanwhile on this one.
        auto restarted = std::async(std::launch::async, [&] { peer->start(); });
        co_await testing::eventually(
            [&] { return restarted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            "the gateway's second start", testing::OpenClawPeer::Options{}.startupTimeout + kPeerWait);
        restarted.get();
        co_await testing::eventually([&] { return lastHealth() && lastHealth()->first == Status::ok; },
                                     "ok after the restart", kPeerWait);
        co_await waitFor(id, [](const auto& r) { return r.controllable; }, "controllable again");
        co_await connector->shutdown();
      },
      {.timeout = kCaseWait});
}

// The gateway writes a command's control and invisible characters as `\u{HEX}` and leaves a
// backslash as it is, so a command holding a line feed and one holding the six characters
// `\u{A}` reach us alike: each such request is denied with the reason on the task, and
// nothing of it runs. A command holding an escape of a form the gateway never writes is asked
// as its own text, and the allow runs what the phone read.
TEST_F(OpenClawRealGatewayTest, CommandsTheGatewayWritesInItsOwnNotationAreDeniedOrShownAsTheyRun) {
  auto transport = makeOpenClawWebSocketTransport(io.get_executor());
  auto options = connectorOptions(transport);
  options.executor = io.get_executor();
  auto connector = OpenClawConnector::create(options);
  const std::string unclear =
      "Mobrel 拒绝了这次请求：OpenClaw 把「命令」里的控制字符和看不见的字符写成了它自己的转义文字（反斜杠、u、花括号里的"
      "十六进制编号），和原本就这样写的文字分不开，看不出会运行的是哪一种，没法让你看清再批准";
  const std::string masked =
      "Mobrel 拒绝了这次请求：OpenClaw 会把「命令」里像密钥的部分换成 *** 或 …，这里有这样的记号，"
      "手机上看到的可能不是会运行的文字，没法让你看清再批准";
  // The output the gateway gave the model for the call `name` made, once the round after it came.
  const auto outputOf = [this](const std::string& name) -> std::optional<std::string> {
    for (const auto& request : model->requests()) {
      const auto body = request.json();
      if (body.jsonText().find("run call " + name) == std::string::npos) continue;
      if (auto output = testing::OpenClawPeer::toolOutputAfterLastCall(body)) return output;
    }
    return std::nullopt;
  };

  testing::runCo(
      io,
      [&]() -> Awaitable<void> {
        co_await connector->start();
        co_await testing::eventually([&] { return lastHealth() && lastHealth()->first == Status::ok; }, "health ok",
                                     kPeerWait);
        auto started = co_await connector->startTask(project.path().string(), "say hello", {});
        const auto id = started.taskId;
        co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::completed; }, "the first turn");

        // A secret the gateway masks in what it sends is not shown as the text that runs either.
        for (const std::string name : {"lf", "cr", "tab", "esc", "rlo", "zwsp", "surrogate", "typed", "secret"}) {
          co_await connector->followUp(id, "run call " + name, {});
          std::optional<std::string> output;
          std::optional<std::string> asked;
          co_await testing::eventually(
              [&] {
                if (auto record = task(id); record && record->pendingRequest) asked = record->pendingRequest->detail.value_or("");
                return asked || (output = outputOf(name)).has_value();
              },
              "the round after the call " + name, kPeerWait);
          // Never put to the phone.
          if (asked) {
            ADD_FAILURE() << name << " was asked: " << *asked;
            co_await connector->approve(id, task(id)->pendingRequest->id, protocol::CommandApprove::Decision::deny);
            continue;
          }
          co_await waitFor(id, [](const auto& r) { return r.status != TaskStatus::running; }, "the end of " + name);
          EXPECT_EQ(task(id)->lastMessage, name == "secret" ? masked : unclear) << name;
          EXPECT_NE(output->find("denied"), std::string::npos) << name << ": " << *output;
        }
        // Nothing of the denied commands ran.
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(project.path())) {
          if (entry.path().filename().string().find("after") != std::string::npos ||
              entry.path().filename().string().starts_with("typed")) {
            made.push_back(entry.path().filename().string());
          }
        }
        EXPECT_EQ(made, std::vector<std::string>{});

        // An escape the gateway never writes is the command's own text: asked as such, the
        // allow runs it, and what the phone read back is what the shell was given.
        co_await connector->followUp(id, "run call literal", {});
        auto asking = co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::waitingApproval; },
                                       "the literal command's approval");
        if (!asking.pendingRequest) throw std::runtime_error("the literal command was not asked");
        const auto detail = asking.pendingRequest->detail.value_or("");
        EXPECT_NE(detail.find("命令：echo 'lit\\u{5C}u{41}'"), std::string::npos) << detail;
        co_await connector->approveWithAnswers(id, asking.pendingRequest->id, protocol::CommandApprove::Decision::allow,
                                               kit::ApprovalAnswers{{"scope", {"只这一次"}}});
        std::optional<std::string> output;
        co_await testing::eventually([&] { return (output = outputOf("literal")).has_value(); }, "the literal's output",
                                     kPeerWait);
        EXPECT_NE(output->find("lit\\u{41}"), std::string::npos) << *output;
        co_await connector->shutdown();
      },
      {.timeout = kCaseWait});
}

// A row with a control or invisible character (or a lone surrogate), which the gateway writes
// in its approval request in an escape notation of its own, or one that holds that notation
// as typed text, which reaches us alike.
bool writtenInTheGatewaysNotation(const testing::hostile::Row& row) {
  return row.loneSurrogate || row.text.find("\\u{") != std::string::npos ||
         std::any_of(row.text.begin(), row.text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80;
         });
}

// Rows of the hostile-string table as the one argument of a program the model runs through
// the gateway's exec (a recorder that writes the arguments it got): declined, or the command
// the phone shows, read back through the rule and then as the shell reads it, is the
// program's argv, and the allow runs it. A NUL no argv carries; an exec has no keys.
class OpenClawHostileStringTest : public OpenClawRealGatewayTest {
 protected:
  void runRows(bool inTheGatewaysNotation);
};

void OpenClawHostileStringTest::runRows(bool inTheGatewaysNotation) {
  namespace hostile = testing::hostile;
  const auto recorder = home.path() / "record-argv";
  const auto record = home.path() / "argv.bin";
  std::ofstream(recorder) << "#!/bin/sh\n: > '" << record.string() << ".tmp'\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << record.string() << ".tmp'; done\n"
                          << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  auto transport = makeOpenClawWebSocketTransport(io.get_executor());
  auto options = connectorOptions(transport);
  options.timing.initialBackoff = 0.5;
  options.timing.maxBackoff = 2;
  options.executor = io.get_executor();
  auto connector = OpenClawConnector::create(options);
  testing::runCo(io, [&]() -> Awaitable<void> {
    co_await connector->start();
    co_await testing::eventually([&] { return lastHealth() && lastHealth()->first == Status::ok; }, "health ok", kPeerWait);
    const auto first = (co_await connector->startTask(project.path().string(), "say hello", {})).taskId;
    co_await waitFor(first, [](const auto& r) { return r.status == TaskStatus::completed; }, "the first turn");
    const auto& rows = hostile::rows();
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const hostile::Row& row = rows[n];
      if (row.nul || row.mergedKeys || writtenInTheGatewaysNotation(row) != inTheGatewaysNotation) continue;
      SCOPED_TRACE(row.name);
      std::filesystem::remove(record);
      // A task of its own for each row: two declined rows leave the same note, so a follow-up
      // could not tell the second's end from the first's.
      const auto id =
          (co_await connector->startTask(project.path().string(), "run hostile row " + std::to_string(n) + " via " + recorder.string(), {}))
              .taskId;
      const auto reached = co_await waitFor(id, [&](const auto& r) {
        return r.pendingRequest || (r.status != TaskStatus::running && r.status != TaskStatus::waitingApproval);
      }, "what became of " + row.name);
      const auto outcome = reached.pendingRequest                       ? hostile::Outcome::asked
                           : hostile::isDeclinedNote(reached.lastMessage) ? hostile::Outcome::declined
                                                                        : hostile::Outcome::refused;
      if (inTheGatewaysNotation) {
        // The gateway's notation and the same text typed by the model reach us alike.
        EXPECT_TRUE(outcome == hostile::Outcome::declined)
            << hostile::outcomeName(outcome) << ": " << reached.lastMessage.value_or("");
      } else {
        EXPECT_TRUE(hostile::expectedOutcome(row, outcome, true)) << reached.lastMessage.value_or("");
      }
      if (outcome != hostile::Outcome::asked) {
        EXPECT_FALSE(std::filesystem::exists(record)) << "a request not asked ran";
        continue;
      }
      const std::string detail = reached.pendingRequest->detail.value_or("");
      EXPECT_FALSE(std::filesystem::exists(record)) << "ran before the allow";
      co_await connector->approveWithAnswers(id, reached.pendingRequest->id, protocol::CommandApprove::Decision::allow,
                                             kit::ApprovalAnswers{{"scope", {"只这一次"}}});
      const auto command = hostile::labelled(detail, "命令：", {""});
      const auto shown = command ? hostile::readBack(*command) : std::nullopt;
      const auto words = shown ? hostile::shellWords(*shown) : std::nullopt;
      EXPECT_TRUE(words && words->size() == 2) << detail;
      co_await testing::eventually([&] { return std::filesystem::exists(record); }, "the recorder's argv", kPeerWait);
      std::string argv = hostile::fileBytes(record).value_or("");
      if (!argv.empty() && argv.back() == '\0') argv.pop_back();
      if (words && words->size() == 2) {
        EXPECT_EQ(hostile::describe(words->front()), hostile::describe(hostile::codePoints(recorder.string())));
        EXPECT_TRUE(hostile::readsBackAs(words->back(), hostile::codePoints(argv)));
      }
      co_await waitFor(id, [](const auto& r) { return r.status == TaskStatus::completed; }, "the row's turn");
    }
    co_await connector->shutdown();
  }, {.timeout = kCaseWait});
}

TEST_F(OpenClawHostileStringTest, RowsInPlainTextAreDeclinedOrRunAsShown) { runRows(false); }

// The gateway's request writes a line feed of the command as the text `\u{A}` (likewise CR,
// tab, ESC, RLO, zero-width characters and a lone surrogate), as it passes the typed text
// `\u{A}` on: each such row is declined with the reason, and nothing of it runs.
TEST_F(OpenClawHostileStringTest, RowsWrittenInTheGatewaysNotationAreDeclinedOrRunAsShown) {
  runRows(true);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::openclaw
