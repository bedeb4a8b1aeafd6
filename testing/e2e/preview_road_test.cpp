// An agent in a phone task shares a preview through the `mobrel` command line: a server on a
// local port (the tests' small Beast server, and `python3 -m http.server`), a static folder of
// the project, and a managed `vite` dev server that Mobrel starts itself. The phone finds the
// preview artifact on the task and fetches the pages through the relay's tunnel with its
// preview half; WebSockets go through the local proxy. Tunnel frames cross the relay unsealed
// by design (web previews); the task's own events stay sealed and the relay's record holds
// routing fields only.
#include "connectors/codex/tests/codex_peer_support.hpp"
#include "testing/e2e/road_fixture.hpp"
#include "testing/local_web_server.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/test_peers.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

using mobrel::testing::FakeModelServer;
using protocol::TaskStatus;
using Request = FakeModelServer::Request;
using Frame = core::PreviewTunnelFrame;

const protocol::Artifact* sharedPreview(const PhoneView& view, const std::string& taskId) {
  const auto* task = view.task(taskId);
  if (!task || !task->artifacts) return nullptr;
  for (const auto& artifact : *task->artifacts) {
    if (artifact.kind == protocol::ArtifactKind::preview) return &artifact;
  }
  return nullptr;
}

class PreviewRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pairAndStartAgent();
  }

  // The agent runs `mobrel preview <arguments>`; the preview artifact the phone then sees.
  protocol::Artifact share(const std::string& arguments, const std::string& prompt) {
    secrets.insert(prompt);
    setModelScript([arguments](const Request& request, std::size_t index) {
      return index == 0 ? mobrel::connectors::codex::testing::peer::shellCall(request.json(), "\"$MOBREL_CLI\" preview " + arguments)
                        : FakeModelServer::textAnswer("shared");
    });
    taskId = startTask(prompt);
    allowTheShellCallIfAsked(taskId);
    // A command Mobrel starts is the phone's to allow, as the agent's own commands are (the
    // shell call's own approval may already have been that question).
    if (arguments.find("--cmd") != std::string::npos) {
      waitLong([&] {
        const auto* task = view.task(taskId);
        return sharedPreview(view, taskId) != nullptr ||
               (task && task->pendingRequest && kit::TaskStore::isToolRequestId(task->pendingRequest->id));
      }, "the preview command's question or the preview");
      if (sharedPreview(view, taskId) == nullptr) answerTheToolRequest(taskId);
    }
    waitUntil([&] { return sharedPreview(view, taskId) != nullptr; }, "the preview on the phone");
    return *sharedPreview(view, taskId);
  }

  std::shared_ptr<phone::PreviewPhone> openPreview(const std::string& previewId) { return openPreviewLink(previewId); }

  phone::PreviewPhone::Response get(phone::PreviewPhone& link, const std::string& path) {
    return onIo<phone::PreviewPhone::Response>([&]() -> kit::Awaitable<phone::PreviewPhone::Response> {
      co_return co_await link.get(path, mobrel::testing::kTestTimeout);
    });
  }

  void close(const std::shared_ptr<phone::PreviewPhone>& link) { closePreviewLink(link); }

  std::string taskId;
};

TEST_F(PreviewRoadTest, ALocalServerIsFetchedFromThePhoneWithItsWebSocket) {
  auto server = std::make_shared<mobrel::testing::LocalWebServer>(io.get_executor());
  const auto artifact = share("--port " + std::to_string(server->port()) + " --title Site", "share the local site");
  EXPECT_EQ(artifact.port, server->port());
  EXPECT_EQ(artifact.title, "Site");
  auto link = openPreview(artifact.id);
  auto page = get(*link, "/echo?from=phone");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.ended);
  auto echo = boost::json::parse(page.body).as_object();
  EXPECT_EQ(echo["target"], "/echo?from=phone");
  EXPECT_EQ(echo["headers"].as_object()["host"], boost::json::array{"localhost:" + std::to_string(server->port())});

  // A WebSocket through the local proxy, both ways.
  auto messages = onIo<std::vector<Frame>>([&]() -> kit::Awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    const auto id = link->newId();
    co_await link->send(Frame::webSocketOpen(id, "/ws", {}, {"chat"}));
    out.push_back(co_await link->next(id, mobrel::testing::kTestTimeout));
    co_await link->send(Frame::webSocketMessage(id, true, "ping from the phone"));
    out.push_back(co_await link->next(id, mobrel::testing::kTestTimeout));
    co_await link->send(Frame::webSocketMessage(id, true, "close:1000:done"));
    out.push_back(co_await link->next(id, mobrel::testing::kTestTimeout));
    co_return out;
  });
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].body, Frame::webSocketAccept(0, "chat").body);
  EXPECT_EQ(messages[1].body, Frame::webSocketMessage(0, true, "ping from the phone").body);
  EXPECT_EQ(messages[2].body, Frame::webSocketClose(0, 1000, "done").body);
  close(link);
  waitForStatus(taskId, TaskStatus::completed);
  // The relay holds the preview; its title stayed with the phone's sealed artifact.
  EXPECT_EQ(relay->previewTitle(artifact.id), std::nullopt);
  server->stop();
}

TEST_F(PreviewRoadTest, APythonHttpServerIsSharedByPort) {
  if (::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  std::filesystem::create_directories(project / "served");
  std::ofstream(project / "served" / "hello.txt") << "hello from python";
  const int port = freePort();
  auto python = kit::spawnProcess(io.get_executor(), kit::SpawnOptions{
      .executable = "/usr/bin/python3",
      .arguments = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", (project / "served").string()},
      .stdio = kit::ChildStdio{kit::Stdio::null, kit::Stdio::null, kit::Stdio::null},
  });
  ASSERT_TRUE(eventually([&] {
    boost::asio::io_context probeIo;
    boost::asio::ip::tcp::socket socket(probeIo);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }));
  const auto artifact = share("--port " + std::to_string(port), "share the python server");
  EXPECT_EQ(artifact.title, "localhost:" + std::to_string(port));
  auto link = openPreview(artifact.id);
  auto page = get(*link, "/hello.txt");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from python");
  EXPECT_TRUE(page.header("content-type").has_value());
  close(link);
  python.reset();  // killed and reaped
}

TEST_F(PreviewRoadTest, AStaticFolderOfTheProjectIsServed) {
  std::filesystem::create_directories(project / "site" / "docs");
  std::ofstream(project / "site" / "index.html") << "<h1>the static home</h1>";
  std::ofstream(project / "site" / ".env") << "SECRET=1";
  std::ofstream(project / "site" / "docs" / "a.css") << "body{}";
  const auto artifact = share("--dir site", "share the static folder");
  EXPECT_EQ(artifact.title, "site");
  EXPECT_FALSE(artifact.port);
  auto link = openPreview(artifact.id);
  auto home = get(*link, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<h1>the static home</h1>");
  EXPECT_EQ(home.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(*link, "/docs").header("location"), "/docs/");
  EXPECT_EQ(get(*link, "/docs/a.css").body, "body{}");
  EXPECT_EQ(get(*link, "/.env").status, 404);
  close(link);
  // A picture of the shared page lands on the task beside the preview.
  waitUntil([&] {
    const auto* task = view.task(taskId);
    if (!task || !task->artifacts) return false;
    return std::any_of(task->artifacts->begin(), task->artifacts->end(), [](const protocol::Artifact& artifact) {
      return artifact.kind == protocol::ArtifactKind::image && artifact.title == "site 截图";
    });
  }, "the picture of the preview on the phone");
}

TEST_F(PreviewRoadTest, AManagedViteDevServerIsStartedAndServed) {
  const auto peers = mobrel::testing::testPeersDirectory() / "vite";
  const auto vite = peers / "node_modules" / ".bin" / "vite";
  if (!std::filesystem::exists(vite)) GTEST_SKIP() << "vite is not installed (scripts/setup)";
  std::filesystem::create_directories(project / "app");
  std::ofstream(project / "app" / "index.html")
      << "<!doctype html><html><body style=\"background:#00ff00\"><div id=app>vite page</div>"
         "<script type=module src=/main.js></script></body></html>";
  std::ofstream(project / "app" / "main.js") << "document.getElementById('app').textContent = 'from main';\n";
  const int port = freePort();
  const auto artifact = share("--port " + std::to_string(port) + " --cmd \"" + vite.string() + " --port " + std::to_string(port) +
                                  " --strictPort --host 127.0.0.1\" --cwd app",
                              "start and share the vite app");
  EXPECT_EQ(artifact.port, port);
  auto link = openPreview(artifact.id);
  auto page = get(*link, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("vite page"), std::string::npos);
  EXPECT_NE(page.body.find("/@vite/client"), std::string::npos) << "the dev server injects its hot-reload client";
  // The hot-reload channel is a WebSocket with vite's subprotocol.
  auto accepted = onIo<Frame>([&]() -> kit::Awaitable<Frame> {
    const auto id = link->newId();
    co_await link->send(Frame::webSocketOpen(id, "/?token=x", {}, {"vite-hmr"}));
    co_return co_await link->next(id, mobrel::testing::kTestTimeout);
  });
  EXPECT_TRUE(accepted.as<Frame::WebSocketAccept>() || accepted.as<Frame::WebSocketClose>());
  close(link);
}

// A dev server whose listener is a child of the shell (as under npm or a script): the agent's
// death reaches the shell only, and the listener would keep the port, refusing the next
// preview of that port with a command. The next start ends it.
TEST_F(PreviewRoadTest, AKilledAgentsDevServerIsEndedByTheNextStartAndItsPortIsFree) {
  const int port = freePort();
  const std::string server = "python3 -m http.server --bind 127.0.0.1 " + std::to_string(port);
  const auto artifact = share("--port " + std::to_string(port) + " --cmd \"" + server + " || exit 1\"", "start a server and keep it");
  EXPECT_EQ(artifact.port, port);
  // The listener itself: its arguments are separate ("-m", "http.server"), the shell's one line.
  const std::string listenerArguments("-m\0http.server", 14);
  std::vector<pid_t> serving;
  for (const pid_t pid : descendantsOf(agent->pid())) {
    for (const pid_t child : childrenOf(pid, listenerArguments)) serving.push_back(child);
  }
  ASSERT_FALSE(serving.empty()) << "no listener below the dev server's shell";
  auto killed = agent;
  ASSERT_EQ(::kill(agentProcess(), SIGKILL), 0);
  (void)onIo<kit::ExitStatus>([killed]() -> kit::Awaitable<kit::ExitStatus> { co_return co_await killed->wait(); });
  agent.reset();

  view = PhoneView{};
  const auto upgrades = relay->upgradeCount();
  startAgent();
  waitUntil([&] { return relay->upgradeCount() > upgrades && view.snapshots > 0; }, "the restarted agent's snapshot");
  // Free for the next server: bound as servers bind, with SO_REUSEADDR. The connections the
  // killed server closed first may wait out TIME_WAIT on the port for a minute; they keep no
  // server from listening, only a bind without the option.
  const auto portFree = [port] {
    boost::asio::io_context context;
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor acceptor(context);
    acceptor.open(boost::asio::ip::tcp::v4(), error);
    if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, error);
    return !error;
  };
  EXPECT_TRUE(eventually([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return std::none_of(serving.begin(), serving.end(), alive);
  })) << "the killed agent's dev server still runs after the next start";
  EXPECT_TRUE(eventually(portFree)) << "the killed agent's dev server's port is still taken";
  for (const pid_t pid : serving) {
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
