// The remote-control web page in headless Chromium, served by the remote-control server on a
// real X display (Xvfb, libx264, XTest, AT-SPI): the page seals its own requests, opens the
// sealed stream, decodes it with WebCodecs and draws the display's picture, and its arm
// button, tap and typed text reach the server and the display.
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/remote_control_page.hpp"
#include "platform/accessibility.hpp"
#include "testing/process_run.hpp"
#include "testing/run_co.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/x_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mobrel::core {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::kTestTimeout;

protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  return protocol::PairKey(raw);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The page driver (testing/remote-page/drive_page.mjs) with these options; its JSON result.
json::object drivePage(const json::object& options) {
  const auto script = std::filesystem::path(MOBREL_SOURCE_DIR) / "testing/remote-page/drive_page.mjs";
  std::vector<std::string> environment{"PATH=" + environmentValue("PATH"), "HOME=" + environmentValue("HOME")};
  for (const char* name : {"MOBREL_PEERS_DIR", "XDG_CACHE_HOME", "MOBREL_CHROMIUM"}) {
    if (std::getenv(name)) environment.push_back(std::string(name) + "=" + environmentValue(name));
  }
  auto run = testing::runProcess({"node", script.string(), json::serialize(options)}, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  auto out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto lastLine = out.substr(out.rfind('\n') + 1);
  try {
    return json::parse(lastLine).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "no result from the page driver: " << run.out << run.err;
    return {};
  }
}

std::vector<std::string> requests(const json::object& result) {
  std::vector<std::string> out;
  for (const auto& r : result.at("requests").as_array()) out.emplace_back(r.as_string());
  return out;
}

class RemoteControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x = testing::XSession::start({.width = 1280, .height = 720}, &why);
    if (!x) GTEST_SKIP() << why;
    ASSERT_EQ(x->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
    sealing->configure("agent-page", pairKey());
    server = makeDesktopRemoteControlServer(io.get_executor(), sealing, arm);
    thread = std::thread([this] { io.run(); });
    port = asio::co_spawn(io, server->start(), asio::use_future).get();
  }
  void TearDown() override {
    if (server) asio::co_spawn(io, server->stop(), asio::use_future).get();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    // Remote control's blocking thread lets go of `io` before it goes.
    RemoteControlServer::waitForBlockingWork();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string key() const {
    const auto purposeKey = pairKey().key(protocol::PairKey::Purpose::remoteControl);
    return protocol::Base64URL::encode(protocol::ByteView(purposeKey));
  }

  std::unique_ptr<testing::XSession> x;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<RemoteControlServer> server;
  std::uint16_t port = 0;
};

TEST_F(RemoteControlPageTest, WithoutTheInjectedKeyThePageSaysSoAndSendsNothing) {
  auto result = drivePage({{"url", url()}});
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  EXPECT_EQ(result.at("title"), "远程操作");
  EXPECT_EQ(result.at("fatal"), "请在 Mobrel app 里打开远程操作：画面是端到端加密的，浏览器里没有密钥。");
  for (const auto& request : requests(result)) {
    EXPECT_TRUE(request == "GET /" || request == "GET /favicon.ico") << request;
  }
}

TEST_F(RemoteControlPageTest, ThePageShowsTheScreenAndItsTapPressesAButton) {
  auto zenity = x->launch("zenity", {"--question", "--title=Mobrel test", "--text=Go?"});
  ASSERT_TRUE(x->waitForWindow("Mobrel test", kTestTimeout));
  const auto found = testing::waitForButtonFrame("Yes", kTestTimeout);
  ASSERT_TRUE(found) << "zenity's Yes button in the accessibility tree";
  const auto button = *found;

  auto result = drivePage({{"url", url()},
                           {"key", key()},
                           {"agentId", "agent-page"},
                           {"click", {{"x", button.x + button.width / 2}, {"y", button.y + button.height / 2}}}});
  if (result.contains("missing")) GTEST_SKIP() << result.at("missing");
  ASSERT_FALSE(result.contains("error")) << result.at("error");
  EXPECT_EQ(result.at("canvas"), (json::object{{"width", 1280}, {"height", 720}}));
  const auto& pixel = result.at("pixel").as_array();
  EXPECT_NEAR(pixel.at(0).to_number<int>(), 0x30, 10) << "the page draws the display's own colour";
  EXPECT_NEAR(pixel.at(1).to_number<int>(), 0x60, 10);
  EXPECT_NEAR(pixel.at(2).to_number<int>(), 0xA0, 10);
  EXPECT_EQ(result.at("pill"), "输入已锁定");
  EXPECT_EQ(result.at("armedPill"), "已解锁");
  EXPECT_TRUE(arm->isArmed()) << "the page's arm button reached the server";
  EXPECT_EQ(result.at("typeLog"), "已输入 5 个字符");
  EXPECT_TRUE(testing::XSession::waitUntil(
      [&] {
        auto status = zenity->tryReap();
        return status && status->kind == kit::ExitStatus::Kind::exited && status->value == 0;
      },
      kTestTimeout))
      << "the page's tap did not press Yes; the page logged " << result.at("clickLog");
  auto sent = requests(result);
  for (const char* route : {"GET /status", "GET /stream", "POST /arm", "POST /click", "POST /type"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), route), sent.end()) << route;
  }
}

}  // namespace
}  // namespace mobrel::core
