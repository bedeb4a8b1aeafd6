/*
 * Runs a real PreviewManager against the loopback relay, with a fake dev-server launcher and a
 * local web server as the shared port. A test shares origins through the fixture's manager, then
 * checks the returned artifact or the exact error text. Side effects are read from three places:
 * the relay's request log, the handles kept by the launcher, and the list filled by the onEnded
 * callback. The tests with a body on the event loop run it as one coroutine on the fixture's
 * io_context. Most of them finish with stopAll, after which the manager refuses further shares.
 */
#include "MobrelAgentCore/previews/preview_manager.hpp"
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/tests/preview_test_support.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "testing/local_web_server.hpp"

#include <filesystem>
#include <fstream>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

// Launches nothing: hands out handles that count their stops.
class FakeLauncher final : public DevServerLaunching {
 public:
  // The stop counter lets a test tell a dev server left running (0) from one stopped exactly once
  // (1).
  struct Handle final : DevServerHandle {
    int processGroup() const override { return 42; }
    kit::Awaitable<void> stop() override {
      ++stops;
      co_return;
    }
    std::atomic<int> stops{0};
  };
  // Settles nothing and returns null; the count shows whether the manager asked for a command to
  // be settled. It is mutable because this method is const.
  std::shared_ptr<const DevServerCommand> prepare(const std::string&, const std::filesystem::path&,
                                                  const std::optional<std::string>&) const override {
    ++prepared;
    return nullptr;
  }
  // Handle and command are pushed together, so launched[i] and commands[i] describe the same
  // launch.
  kit::Awaitable<std::shared_ptr<DevServerHandle>> launch(std::shared_ptr<const DevServerCommand> command, int) override {
    auto handle = std::make_shared<Handle>();
    launched.push_back(handle);
    commands.push_back(std::move(command));
    co_return handle;
  }
  std::vector<std::shared_ptr<Handle>> launched;
  std::vector<std::shared_ptr<const DevServerCommand>> commands;  // what each launch was given
  mutable std::atomic<int> prepared{0};
};

class PreviewManagerTest : public ::testing::Test {
 protected:
  PreviewManagerTest() : paired(io), server(io.get_executor()) {
    // The process id keeps test processes running side by side out of each other's folder.
    folder = fs::temp_directory_path() / ("mobrel-manager-" + std::to_string(::getpid()));
    fs::create_directories(folder / "site");
    std::ofstream(folder / "file.txt") << "x";
    manager = make(5);
  }
  ~PreviewManagerTest() override { fs::remove_all(folder); }

  std::shared_ptr<PreviewManager> make(int maxActive) {
    // The closure and credentialsSlot share one optional, so assigning through the slot changes
    // what the manager gets the next time it asks. Each call to make points the slot at the newest
    // manager's credentials.
    auto credentials = std::make_shared<std::optional<RelayCredentials>>(paired.credentials);
    credentialsSlot = credentials;
    return PreviewManager::create(PreviewManager::Options{
        .api = paired.api,
        .credentials = [credentials]() -> kit::Awaitable<std::optional<RelayCredentials>> { co_return *credentials; },
        .transport = paired.transport,
        .devServers = launcher,
        .clock = kit::RealClock::shared(),
        .maxActive = maxActive,
        .tunnelConfiguration = {},
        .connectWaitTimeout = 5,
        .onEnded = [this](std::string taskId, std::string previewId, PreviewOrigin) {
          std::lock_guard lock(mutex);
          ended.push_back(taskId + "/" + previewId);
        },
        .executor = io.get_executor(),
    });
  }

  static PreviewOrigin port(int number) { return PreviewOrigin{PreviewOrigin::Port{number}}; }

  // Returns the message of the PreviewError, or "no failure" when the share succeeds, so an
  // unexpected success shows up as a text mismatch. Other exception types pass through to the
  // test. A share that succeeds here stays active.
  kit::Awaitable<std::string> failureOf(std::string taskId, PreviewOrigin origin) {
    try {
      co_await manager->share(taskId, origin, std::nullopt);
    } catch (const PreviewError& error) {
      co_return error.message();
    }
    co_return "no failure";
  }

  // Adds one for each DELETE the relay has logged since the fixture was built; the tests compare
  // this running total, not a per-step count.
  std::size_t deletions() const {
    std::size_t count = 0;
    for (const auto& request : paired.relay.requests()) count += request.method == "DELETE";
    return count;
  }

  // Declared ahead of paired and server because members are initialised in declaration order and
  // both take this context or its executor.
  boost::asio::io_context io;
  PairedRelay paired;
  testing::LocalWebServer server;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<std::optional<RelayCredentials>> credentialsSlot;
  std::shared_ptr<PreviewManager> manager;
  fs::path folder;
  std::mutex mutex;
  std::vector<std::string> ended;
};

TEST_F(PreviewManagerTest, RefusesOriginsThatCannotBeServed) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // 0 and 65536 are the values just outside the accepted range on either side.
    EXPECT_EQ(co_await failureOf("t", port(0)), "端口必须在 1–65535 之间");
    EXPECT_EQ(co_await failureOf("t", port(65536)), "端口必须在 1–65535 之间");
    EXPECT_EQ(co_await failureOf("t", PreviewOrigin{PreviewOrigin::Directory{folder / "none"}}), "目录不存在：" + (folder / "none").string());
    EXPECT_EQ(co_await failureOf("t", PreviewOrigin{PreviewOrigin::Directory{folder / "file.txt"}}), "不是目录：" + (folder / "file.txt").string());
    // The folder is missing and the port is 0 as well, yet the blank command is what gets
    // reported, which pins the order of the checks. The next case has a real command and a valid
    // port, so the folder is reported.
    EXPECT_EQ(co_await failureOf("t", PreviewOrigin{PreviewOrigin::Command{" \n ", folder / "none", 0, std::nullopt}}), "托管命令不能为空");
    EXPECT_EQ(co_await failureOf("t", PreviewOrigin{PreviewOrigin::Command{"run", folder / "none", 3000, std::nullopt}}),
              "工作目录不存在：" + (folder / "none").string());
    EXPECT_EQ(co_await failureOf("t", PreviewOrigin{PreviewOrigin::InProcess{"", nullptr}}), "进程内来源缺少 key");
    *credentialsSlot = std::nullopt;
    // The credentials are cleared just before this call and the port is a served one, so the lack
    // of pairing is what remains to refuse.
    EXPECT_EQ(co_await failureOf("t", port(server.port())), "尚未配对手机，无法分享预览");
    // None of the refusals above may leave a preview behind at the relay.
    EXPECT_TRUE(paired.relay.previewIds(paired.credentials.agentId).empty());
  });
}

TEST_F(PreviewManagerTest, SharesReplaceTheSameTasksTargetAndRespectTheLimit) {
  // Replaces the fixture's manager, whose limit is 5, so that two previews are enough to reach the
  // limit.
  manager = make(2);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // The title comes back without its surrounding whitespace, while the spaces inside it would
    // stay.
    auto first = co_await manager->share("task-a", port(server.port()), std::string("  My site \n"));
    EXPECT_EQ(first.kind, protocol::ArtifactKind::preview);
    EXPECT_EQ(first.title, "My site");
    EXPECT_EQ(first.port, server.port());
    EXPECT_EQ(first.expiresAt, "2099-01-01T00:00:00Z");
    EXPECT_TRUE(paired.relay.previewTunnelUp(first.id));
    // The same task and port: the first ends (deleted at the relay, onEnded told) before the limit test.
    auto second = co_await manager->share("task-a", port(server.port()), std::nullopt);
    // Without a title, a port share is named after its local address.
    EXPECT_EQ(second.title, "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(deletions(), 1u);
    EXPECT_EQ(ended, std::vector<std::string>{"task-a/" + first.id});
    // Another task shares the same port: a preview of its own.
    auto third = co_await manager->share("task-b", port(server.port()), std::nullopt);
    auto list = co_await manager->activePreviews();
    // gtest's ASSERT macros use a plain return, which a coroutine does not allow, hence the CO_
    // variant. It has to stop the test here because the list is indexed next.
    CO_ASSERT_TRUE(list.size() == 2);
    // The later share is listed first.
    EXPECT_EQ(list[0].previewId, third.id);
    EXPECT_EQ(list[1].previewId, second.id);
    EXPECT_TRUE(list[0].connected);
    // The second and third previews fill the limit of 2. The folder exists, so the limit is the
    // reason for this refusal and not the origin.
    EXPECT_EQ(co_await failureOf("task-c", PreviewOrigin{PreviewOrigin::Directory{folder / "site"}}),
              "同时分享的预览已达上限（2 个），请先停止一个");
    // Stopping an unknown id does nothing at all.
    const auto before = deletions();
    co_await manager->stop("pv-unknown");
    EXPECT_EQ(deletions(), before);
    co_await manager->stopAll();
    EXPECT_TRUE(paired.relay.previewIds(paired.credentials.agentId).empty());
    // stopAll also closes the manager to new shares, so it has to come after every share a test
    // expects to succeed.
    EXPECT_EQ(co_await failureOf("task-a", port(server.port())), "Mobrel 正在退出，暂时不能分享预览");
  });
}

TEST_F(PreviewManagerTest, RelayRefusalsAndEndedTunnelsFailTheShare) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // The fake launcher starts no process, so the command names the port of the fixture's web
    // server, which is already listening.
    const PreviewOrigin command{PreviewOrigin::Command{"npm run dev", folder, server.port(), std::nullopt}};
    paired.relay.failRequests(429, 1, "/agent/previews");
    EXPECT_EQ(co_await failureOf("t", command), "创建预览太频繁（每小时最多 60 次），请稍后再试");
    CO_ASSERT_TRUE(launcher->launched.size() == 1);
    // The dev server was launched before the relay refused the preview, so the failed share has to
    // stop it again, once.
    EXPECT_EQ(launcher->launched[0]->stops, 1);
    paired.relay.failRequests(500, 1, "/agent/previews");
    EXPECT_EQ(co_await failureOf("t", port(server.port())), "Relay 创建预览失败（HTTP 500）");

    // Creation succeeds here and the tunnel is then refused with 404. The relay no longer knows
    // the preview, so the share fails without sending a DELETE and the count stays 0.
    paired.relay.refusePreviewTunnels({404});
    EXPECT_EQ(co_await failureOf("t", port(server.port())), "Relay 上找不到这个预览（可能已过期或被删除）");
    EXPECT_EQ(deletions(), 0u);
    EXPECT_TRUE((co_await manager->activePreviews()).empty());

    paired.relay.setPreviewExpiry("not a time");
    EXPECT_EQ(co_await failureOf("t", port(server.port())), "Relay 返回的过期时间无法解析：not a time");
    // The relay had already created this preview when its expiry proved unreadable, so it is
    // deleted: the first DELETE of this test.
    EXPECT_EQ(deletions(), 1u);
    co_await manager->stopAll();
  });
}

TEST_F(PreviewManagerTest, APortShareTakesOverTheDevServerOfTheSameTask) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const PreviewOrigin command{PreviewOrigin::Command{"npm run dev", folder, server.port(), std::nullopt}};
    auto managed = co_await manager->share("t", command, std::nullopt);
    CO_ASSERT_TRUE(launcher->launched.size() == 1);
    // The port equals the command's port and the task is the same, so this replaces the managed
    // preview. The dev server must survive the change, or the new preview would point at a dead
    // port.
    auto adopted = co_await manager->share("t", port(server.port()), std::nullopt);
    EXPECT_NE(adopted.id, managed.id);
    EXPECT_EQ(launcher->launched[0]->stops, 0);
    co_await manager->stop(adopted.id);
    // The adopted preview now owns the dev server, so ending that preview stops it.
    EXPECT_EQ(launcher->launched[0]->stops, 1);
    co_await manager->stopAll();
  });
}

// What the phone's question showed is what starts: a command settled for it is launched as it
// is, never settled again (a program planted since would then be found in its place).
TEST_F(PreviewManagerTest, ACommandSettledForTheQuestionIsLaunchedAsSettled) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    auto asked = PreviewOrigin::Command{"true", folder, server.port(), std::nullopt};
    // Settled by the real launcher, so there is a non-null object to recognise later; the fake's
    // prepare would give null.
    asked.prepared = DevServerLauncher{}.prepare(asked.command, asked.cwd, asked.path);
    co_await manager->share("t", PreviewOrigin{asked}, std::nullopt);
    CO_ASSERT_TRUE(launcher->commands.size() == 1);
    // Compares shared pointers, so an equal command settled afresh would not pass.
    EXPECT_EQ(launcher->commands[0], asked.prepared);
    EXPECT_EQ(launcher->prepared, 0);
    co_await manager->stopAll();
  });
}

TEST(PreviewManagerTitles, FromTheOriginAndCut) {
  EXPECT_EQ(PreviewManager::makeTitle(std::nullopt, PreviewOrigin{PreviewOrigin::Directory{"/a/site"}}), "site");
  // A blank title counts as none, and the root path has no last component to use as a name, so the
  // fixed text is used.
  EXPECT_EQ(PreviewManager::makeTitle(std::string(" "), PreviewOrigin{PreviewOrigin::Directory{"/"}}), "静态目录");
  EXPECT_EQ(PreviewManager::makeTitle(std::nullopt, PreviewOrigin{PreviewOrigin::InProcess{"workspace", nullptr}}), "Mobrel");
  std::string long_title;
  // Each of these characters takes three bytes in UTF-8: 300 bytes in all. The expected 80
  // therefore shows that the cut counts characters, not bytes.
  for (int i = 0; i < 100; ++i) long_title += "页";
  EXPECT_EQ(protocol::unicode::characterCount(PreviewManager::makeTitle(long_title, PreviewOrigin{PreviewOrigin::Port{1}})), 80u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
