// The end of the workspace's preview, end to end: when the relay ends the workspace's tunnel
// for good, a real mobrel-agent tears its workspace down (disarmed, screen stopped) but keeps the
// phone's terminals, so the next share finds them again; the phone's own stop ends everything.
#include "testing/e2e/road_fixture.hpp"

#include "MobrelAgentCore/previews/preview_tunnel.hpp"
#include "MobrelProtocol/command_payloads.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using mobrel::testing::kTestTimeout;

class WorkspaceEndRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    withoutCodex = true;
    // The agent's info lines say when its workspace is torn down.
    extraEnvironment["MOBREL_LOG_LEVEL"] = "info";
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }

  // Remote control turned on from the phone; the workspace's preview id, its tunnel up.
  std::string turnOn() {
    const auto& started = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = true})));
    EXPECT_TRUE(started.ok) << started.error.value_or("");
    if (!started.artifactId) {
      ADD_FAILURE() << "no preview for the workspace";
      return {};
    }
    const auto previewId = *started.artifactId;
    EXPECT_TRUE(eventually([&] { return relay->previewTunnelUp(previewId); }));
    return previewId;
  }

  // One link to the workspace's preview: `body` gets a sealed-POST helper and the status.
  struct Session {
    protocol::WorkspaceStatus status;
    std::function<kit::Awaitable<std::string>(std::string, boost::json::value)> post;
  };
  void withLink(const std::string& previewId, std::function<kit::Awaitable<void>(Session&)> body) {
    const auto& pairing = phone->pairing();
    mobrel::testing::WorkspacePhone workspace(pairing.agentId, pairing.key());
    onIo<int>([&]() -> kit::Awaitable<int> {
      auto link = co_await phone::PreviewPhone::open(io.get_executor(),
                                                     {relay->baseURL(), previewId, pairing.pairId, pairing.clientToken});
      Session session;
      const auto status = co_await link->get("/status", kTestTimeout);
      EXPECT_EQ(status.status, 200) << status.body;
      session.status = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
          workspace.openReply(status.body, mobrel::testing::WorkspacePhone::Sealed{}));
      session.post = [&](std::string path, boost::json::value record) {
        return postSealedOnIo(*link, workspace, std::move(path), std::move(record));
      };
      co_await body(session);
      co_await link->shutDown();
      co_return 0;
    });
  }

  bool logged(const std::string& text) const { return agentLog().find(text) != std::string::npos; }
};

TEST_F(WorkspaceEndRoadTest, TheTunnelsEndTearsTheWorkspaceDownButKeepsItsTerminals) {
  const auto first = turnOn();
  ASSERT_FALSE(first.empty());
  std::string terminalId;
  withLink(first, [&](Session& session) -> kit::Awaitable<void> {
    EXPECT_FALSE(session.status.armed);
    co_await session.post("/arm", boost::json::object{{"on", true}});
    terminalId = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(
                     co_await session.post("/term/create",
                                           boost::json::object{{"cwd", project.string()}, {"cols", 80}, {"rows", 24}}))
                     .id;
  });
  ASSERT_FALSE(terminalId.empty());
  ASSERT_FALSE(logged("工作区已收起"));

  // The relay ends the tunnel for good: the agent ends the preview and, with no share of the
  // workspace left, tears the workspace down without closing the terminal.
  ASSERT_TRUE(relay->closePreviewTunnel(first, core::PreviewTunnel::revokedCloseCode, "revoked"));
  ASSERT_TRUE(eventually([&] { return logged("工作区已收起（终端保留）"); })) << agentLog();

  // A new share: disarmed, and the terminal is still there.
  const auto second = turnOn();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  withLink(second, [&](Session& session) -> kit::Awaitable<void> {
    EXPECT_FALSE(session.status.armed);
    const auto list = protocol::ProtocolJSON::decode<protocol::TerminalList>(
        co_await session.post("/term/list", boost::json::object{}));
    std::vector<std::string> ids;
    for (const auto& terminal : list.sessions) ids.push_back(terminal.id);
    EXPECT_EQ(ids, std::vector<std::string>{terminalId});
  });

  // The phone's own stop ends the share and closes the terminals.
  const auto& stopped = resultOf(send(phone->command(protocol::CommandRemoteControl{.enabled = false})));
  EXPECT_TRUE(stopped.ok) << stopped.error.value_or("");
  EXPECT_TRUE(eventually([&] { return !relay->previewTunnelUp(second); }));
  EXPECT_TRUE(eventually([&] { return logged("工作区已收起（终端已关闭）"); }));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
