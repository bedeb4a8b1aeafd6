// A phone terminal end to end: a real mobrel-agent shares its workspace when the phone turns
// remote control on; the test phone arms it, opens a terminal in the project, attaches its
// sealed socket through the test relay, runs a command and reads the output. The relay sees
// neither the command nor its output.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/process_run.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

extern char** environ;

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using Frame = core::PreviewTunnelFrame;
using mobrel::testing::kTestTimeout;
using protocol::TerminalMessage;

class TerminalRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    withoutCodex = true;
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }
};

TEST_F(TerminalRoadTest, APhoneTerminalRunsACommandThroughTheSealedTunnel) {
  for (const auto* secret : {"terminal-secret-42", "terminal-secret-$((6*7))"}) secrets.insert(secret);
  const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
  ASSERT_TRUE(started.ok) << started.error.value_or("");
  ASSERT_TRUE(started.artifactId);
  const auto previewId = *started.artifactId;
  ASSERT_TRUE(eventually([&] { return relay->previewTunnelUp(previewId); }));
  const auto& pairing = phone->pairing();
  mobrel::testing::WorkspacePhone workspace(pairing.agentId, pairing.key());

  std::string output;
  std::optional<std::int32_t> exitCode;
  std::optional<Frame::WebSocketClose> closed;
  onIo<int>([&]() -> kit::Awaitable<int> {
    auto link = co_await phone::PreviewPhone::open(io.get_executor(),
                                                   {relay->baseURL(), previewId, pairing.pairId, pairing.clientToken});
    const auto terminalId = co_await createPhoneTerminal(*link, workspace, project);

    auto socket = co_await phone::TerminalSocketPhone::open(link, pairing.key(), pairing.agentId, terminalId,
                                                            kTestTimeout);
    co_await socket->send({TerminalMessage::Resize{100, 30}});
    co_await socket->readUntil([&] { return socket->armed.has_value(); });
    co_await socket->type("pwd; echo terminal-secret-$((6*7))\n");
    co_await socket->readUntil([&] { return socket->output.find("terminal-secret-42") != std::string::npos; });
    co_await socket->type("exit 0\n");
    co_await socket->readUntil([] { return false; });
    output = socket->output;
    exitCode = socket->exitCode;
    closed = socket->closed;
    co_await link->shutDown();
    co_return 0;
  });
  EXPECT_NE(output.find("terminal-secret-42"), std::string::npos) << output;
  EXPECT_NE(output.find(project.filename().string()), std::string::npos) << output;
  EXPECT_EQ(exitCode, 0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "exited");
}

// `mobrel-test-phone term`, its typing piped in: the command runs on the computer and the
// terminal's output and exit status come back.
TEST_F(TerminalRoadTest, ThePhoneToolsTerminalRunsWhatIsTyped) {
  const std::string state = (root / "tool-phone" / "pairing.json").string();
  phone->pairing().save(state);
  secrets.insert("typed-on-the-phone-42");
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  const std::string script = "printf 'echo typed-on-the-phone-$((6*7)); exit 3\\n'";
  const auto run = mobrel::testing::runProcess(
      {"/bin/sh", "-c", "(" + script + ") | \"$0\" --state \"$1\" term \"$2\"", MOBREL_TEST_PHONE_EXECUTABLE, state,
       project.string()},
      std::move(environment));
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("typed-on-the-phone-42"), std::string::npos) << run.out << run.err;
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
