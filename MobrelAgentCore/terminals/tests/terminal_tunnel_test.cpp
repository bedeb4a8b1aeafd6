// A phone terminal through the real preview tunnel and the test relay: the phone creates a
// terminal, attaches its socket, runs a command and reads its output; the relay carries only
// sealed bytes.
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"
#include "MobrelAgentCore/terminals/terminal_attachment.hpp"
#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_endpoints.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

#include <filesystem>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using previewtest::Frame;
using protocol::TerminalMessage;
using mobrel::testing::kTestTimeout;

protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(11);
  return protocol::PairKey(raw);
}


class TerminalTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paired = std::make_unique<previewtest::PairedRelay>(io);
    sealing->configure(paired->credentials.agentId, pairKey());
    phone = std::make_unique<mobrel::testing::WorkspacePhone>(paired->credentials.agentId, pairKey());
    auto factory = *PseudoTerminals::posixFactory(MOBREL_PTY_HELPER);
    auto sessions = std::make_shared<TerminalSessions>(
        io.get_executor(), factory, std::make_shared<WorkspaceBlockingExecutor>(), TerminalSessions::Configuration{},
        [] { return std::chrono::system_clock::now(); }, [] { return std::string("/bin/bash"); },
        [](const std::string& shell) {
          return TerminalShell::environment(terminaltest::plainEnvironment(), shell, TerminalShell::Flavor::posix);
        });
    terminals = std::make_shared<TerminalWorkspace>(io.get_executor(), sessions, sealing, arm);
    endpoints = std::make_shared<WorkspaceEndpoints>(WorkspaceEndpoints::Parts{
        .sealing = sealing,
        .arm = arm,
        .files = WorkspaceFiles(WorkspaceFiles::xdgTrasher("/tmp/mobrel-no-trash")),
        .uploads = std::make_shared<WorkspaceUploads>(),
        .git = std::nullopt,
        .executor = std::make_shared<WorkspaceBlockingExecutor>(),
        .terminals = terminals,
        .status = [this]() -> kit::Awaitable<protocol::WorkspaceStatus> {
          co_return protocol::WorkspaceStatus{.armed = arm->isArmed(), .platform = "linux"};
        }});
  }

  std::shared_ptr<PreviewTunnel> makeTunnel(const std::string& previewId) {
    return paired->tunnel(
        io, previewId, [this](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
          return WorkspaceTunnelHandler::make({.executor = io.get_executor(),
                                               .sink = std::move(sink),
                                               .routes = endpoints,
                                               .screenPort = [] { return std::optional<std::uint16_t>(); },
                                               .makeForwarder = nullptr});
        });
  }

  kit::Awaitable<std::string> post(phone::PreviewPhone& link, std::string_view path, boost::json::value record) {
    const auto sealed = phone->seal(path, record);
    auto response = co_await link.fetch("POST", std::string(path), {{"content-type", "application/json"}}, sealed.body,
                                        kTestTimeout);
    EXPECT_EQ(response.status, 200) << response.body;
    co_return phone->openReply(response.body, sealed);
  }

  boost::asio::io_context& io = terminaltest::terminalTestIo();
  std::unique_ptr<previewtest::PairedRelay> paired;
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<TerminalWorkspace> terminals;
  std::shared_ptr<WorkspaceEndpoints> endpoints;
  std::unique_ptr<mobrel::testing::WorkspacePhone> phone;
};

TEST_F(TerminalTunnelTest, APhoneTerminalRunsACommandAndTheRelaySeesOnlySealedFrames) {
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto created = co_await paired->api->createPreview(std::string("终端"), paired->credentials);
    auto tunnel = makeTunnel(created.previewId);
    tunnel->start();
    EXPECT_EQ(co_await tunnel->waitUntilSettled(20), PreviewTunnel::State::connected());
    auto link = co_await phone::PreviewPhone::open(io.get_executor(), paired->phoneLink(created.previewId));

    co_await post(*link, "/arm", boost::json::object{{"on", true}});
    const auto made = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(co_await post(
        *link, "/term/create", boost::json::object{{"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}}));
    const auto list = protocol::ProtocolJSON::decode<protocol::TerminalList>(co_await post(*link, "/term/list", boost::json::object{}));
    CO_ASSERT_TRUE(list.sessions.size() == 1u);
    EXPECT_EQ(list.sessions[0].id, made.id);

    auto socket = co_await phone::TerminalSocketPhone::open(link, pairKey(), paired->credentials.agentId, made.id,
                                                            kTestTimeout);
    co_await socket->send({TerminalMessage::Resize{120, 40}});
    co_await socket->readUntil([&] { return socket->armed.has_value(); });
    EXPECT_EQ(socket->armed, true);
    co_await socket->type("stty size; echo hidden-$((6*7))-output\n");
    co_await socket->readUntil([&] { return socket->output.find("hidden-42-output") != std::string::npos; });
    EXPECT_NE(socket->output.find("40 120"), std::string::npos) << socket->output;
    co_await socket->type("exit 0\n");
    co_await socket->readUntil([] { return false; });
    EXPECT_EQ(socket->exitCode, 0);
    CO_ASSERT_TRUE(socket->closed.has_value());
    EXPECT_EQ(socket->closed->code, 1000);
    EXPECT_EQ(socket->closed->reason, "exited");

    co_await terminals->sessions()->closeAll();
    co_await link->shutDown();
    co_await tunnel->stop();
  });
  for (const auto& traffic : paired->relay.traffic()) {
    for (const auto* secret : {"hidden-42-output", "hidden-$((6*7))", "stty size"})
      EXPECT_EQ(traffic.bytes.find(secret), std::string::npos) << "the relay saw \"" << secret << "\"";
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
