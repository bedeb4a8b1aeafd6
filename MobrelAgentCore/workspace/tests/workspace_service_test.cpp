#include "MobrelAgentCore/workspace/workspace_service.hpp"

#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;

// Shares in memory: each share is a preview that lives until stopped.
class FakeShares final : public WorkspaceShares {
 public:
  kit::Awaitable<protocol::Artifact> share(std::string taskId, std::string title, PreviewHandlerFactory) override {
    // Thrown before anything is counted or listed, so a failed share leaves made and live as they
    // were. The caller meets the exception at its co_await.
    if (fail) throw PreviewError("no relay");
    const std::string id = "p" + std::to_string(++made);
    live.push_back({.previewId = id, .taskId = taskId, .expiresAt = expiresAt});
    co_return protocol::Artifact{.id = id, .kind = protocol::ArtifactKind::preview, .title = title, .createdAt = "t"};
  }
  kit::Awaitable<void> stop(std::string previewId) override {
    stopped.push_back(previewId);
    std::erase_if(live, [&](const Active& a) { return a.previewId == previewId; });
    co_return;
  }
  kit::Awaitable<std::vector<Active>> active() override { co_return live; }

  std::vector<Active> live;
  std::vector<std::string> stopped;
  int made = 0;
  bool fail = false;
  // Copied into each new share. One hour is well above the ten minutes a share must have left to
  // be reused.
  kit::Clock::WallTime expiresAt = std::chrono::system_clock::now() + 1h;
};

class FakeScreen final : public WorkspaceScreen {
 public:
  kit::Awaitable<std::uint16_t> start() override {
    ++starts;
    listening = 5900;
    co_return *listening;
  }
  kit::Awaitable<void> stop() override {
    ++stops;
    listening.reset();
    co_return;
  }
  // Empty while nothing listens. start fills it and stop clears it, whereas the two counters keep
  // growing.
  std::optional<std::uint16_t> port() const override { return listening; }
  // Reports capture as available whatever authorised says; permission is asked through
  // screenCaptureAuthorized, so a test can change that answer alone.
  WorkspaceScreenStatus status() override {
    return {.screenCapture = true, .displays = {{.id = 1, .x = -10, .width = 5, .height = 6}}};
  }
  kit::Awaitable<WorkspaceScreenStatus> currentStatus() override { co_return status(); }
  bool screenCaptureAuthorized() override { return authorised; }
  std::optional<std::uint16_t> listening;
  bool authorised = false;
  int starts = 0, stops = 0;
};

class WorkspaceServiceTest : public ::testing::Test {
 protected:
  // Declared before the service, which holds its executor, so that it is destroyed after it.
  boost::asio::io_context io;
  std::shared_ptr<FakeShares> shares = std::make_shared<FakeShares>();
  std::shared_ptr<WorkspaceService> service = WorkspaceService::create({.executor = io.get_executor(),
                                                                        .shares = shares,
                                                                        .trasher = [](const std::string&) {},
                                                                        .home = "/home/u",
                                                                        .clock = kit::RealClock::shared()});
  // Gives the sealing an agent and a key. Without this startRemoteControl throws, as the first
  // test shows.
  void pair() {
    std::array<std::uint8_t, 32> raw{};
    service->sealing()->configure("agent", protocol::PairKey(raw));
  }
};

TEST_F(WorkspaceServiceTest, StartNeedsAPairingAndLeavesTheGateFree) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    try {
      co_await service->startRemoteControl();
      // FAIL would expand to a plain return, which a coroutine does not allow; ADD_FAILURE records
      // the failure and goes on.
      ADD_FAILURE() << "started unpaired";
    } catch (const WorkspaceService::Failure& e) {
      EXPECT_EQ(std::string(e.what()), WorkspaceService::needsPairingText);
    }
    co_await service->stop();  // the gate was released
    EXPECT_TRUE(shares->live.empty());
  });
}

TEST_F(WorkspaceServiceTest, ReusesAShareOfTheSameTaskAndStopEndsEverything) {
  pair();
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto first = co_await service->startRemoteControl();
    EXPECT_EQ(first.remoteControl, true);
    EXPECT_EQ(first.title, WorkspaceService::defaultTitle);
    const auto again = co_await service->startRemoteControl();
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(shares->made, 1);
    // Another task gets a share of its own even though the first one is still live.
    const auto other = co_await service->start("task-2", std::string("Mine"));
    EXPECT_NE(other.id, first.id);
    // A share that runs out within ten minutes is not reused.
    shares->live[0].expiresAt = std::chrono::system_clock::now() + 5min;
    const auto fresh = co_await service->startRemoteControl();
    EXPECT_NE(fresh.id, first.id);

    service->arm()->set(true);
    co_await service->stop();
    EXPECT_FALSE(service->arm()->isArmed());
    EXPECT_TRUE(shares->live.empty());
    // The shares p1, p2 and p3 were made in turn. p1 was passed over for reuse because it expires
    // soon, but it was still live and has to be stopped too.
    EXPECT_EQ(shares->stopped.size(), 3u);
  });
}

TEST_F(WorkspaceServiceTest, StatusListsFilesAndTheArmedWindow) {
  auto status = service->status();
  EXPECT_EQ(status.features, std::vector<std::string>{"files"});
  EXPECT_FALSE(status.armedUntil);
  EXPECT_EQ(status.home, "/home/u");
  EXPECT_EQ(status.platform, "linux");
  service->arm()->set(true);
  // The status is a snapshot, so arming shows up only in a newly fetched one.
  status = service->status();
  EXPECT_TRUE(status.armed);
  EXPECT_TRUE(status.armedUntil);
}

TEST_F(WorkspaceServiceTest, TheScreenStartsOnceWhenAuthorisedAndStopsWithTheWorkspace) {
  auto screen = std::make_shared<FakeScreen>();
  // A reference into the fake, so setting it later changes what the service is told at its next
  // start.
  bool& authorised = screen->authorised;
  auto withScreen = WorkspaceService::create({.executor = io.get_executor(),
                                              .shares = shares,
                                              .trasher = [](const std::string&) {},
                                              .home = "/home/u",
                                              .clock = kit::RealClock::shared(),
                                              .screen = [&](auto, auto) { return screen; }});
  std::array<std::uint8_t, 32> raw{};
  withScreen->sealing()->configure("agent", protocol::PairKey(raw));
  // Supplying a screen adds two features to the plain service's files, before the screen has been
  // started.
  EXPECT_EQ(withScreen->status().features, (std::vector<std::string>{"files", "screen", "pointer"}));
  EXPECT_EQ(withScreen->status().screenCapture, true);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await withScreen->start("a", std::nullopt);
    EXPECT_EQ(screen->starts, 0);  // not authorised: shared without the screen
    authorised = true;
    // Different task names keep these starts from being answered by an earlier share, so the
    // screen is considered each time.
    co_await withScreen->start("b", std::nullopt);
    co_await withScreen->start("c", std::nullopt);
    EXPECT_EQ(screen->starts, 1);  // already listening
    co_await withScreen->stop();
    EXPECT_EQ(screen->stops, 1);
    // The stop above emptied the list, so when this share fails no preview is left that could need
    // the screen.
    shares->fail = true;
    try {
      co_await withScreen->start("d", std::nullopt);
    } catch (const PreviewError&) {
    }
    EXPECT_EQ(screen->stops, 2);  // the failed share left no workspace preview
  });
}

TEST_F(WorkspaceServiceTest, ConcurrentStartsAndStopsTakeTurns) {
  pair();
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both coroutines together and resumes when both are done. Without turns,
    // each could find no active share and make its own, giving p1 and p2.
    auto [a, b] = co_await (service->start("t", std::nullopt) && service->start("t", std::nullopt));
    EXPECT_EQ(a.id, b.id);  // the second waited for the first and reused its share
    // Both want to tear down at once; each must finish, without waiting for ever on the other.
    co_await (service->stop() && service->tearDownIfUnshared());
    EXPECT_TRUE(shares->live.empty());
  });
}

// The preview manager's side of the workspace's shares: what it was asked and what it lists.
class RecordingSharing final : public PreviewSharing {
 public:
  kit::Awaitable<protocol::Artifact> share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) override {
    shared.push_back({taskId, origin, title});
    co_return protocol::Artifact{.id = "w1", .kind = protocol::ArtifactKind::preview, .title = title.value_or("")};
  }
  kit::Awaitable<void> stop(std::string previewId) override {
    stopped.push_back(previewId);
    co_return;
  }
  // Returns what the test put in listed. share and stop record their calls but do not change it.
  kit::Awaitable<std::vector<ActivePreview>> activePreviews() override { co_return listed; }

  struct Share {
    std::string taskId;
    PreviewOrigin origin;
    std::optional<std::string> title;
  };
  std::vector<Share> shared;
  std::vector<std::string> stopped;
  std::vector<ActivePreview> listed;
};

TEST(ManagedWorkspaceSharesTest, SharesAsTheWorkspaceOriginAndListsOnlyTheWorkspacesPreviews) {
  boost::asio::io_context io;
  auto sharing = std::make_shared<RecordingSharing>();
  const auto inProcess = [](std::string key) { return PreviewOrigin{PreviewOrigin::InProcess{std::move(key), nullptr}}; };
  // One preview of each sort: a port, the workspace's own, and another in-process one. The last
  // shows that being in-process is not enough; the key must be workspace.
  sharing->listed = {{.previewId = "port", .taskId = "t", .origin = PreviewOrigin{PreviewOrigin::Port{3000}}},
                     {.previewId = "w1", .taskId = "t", .origin = inProcess("workspace")},
                     {.previewId = "other", .taskId = "t", .origin = inProcess("screen")}};
  std::shared_ptr<PreviewSharing> current = sharing;
  // The manager is fetched through a callable, not held, so the test can replace it with null
  // later and the same object notices.
  ManagedWorkspaceShares shares([&] { return current; });
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto artifact = co_await shares.share("t", "操作电脑", [](std::shared_ptr<PreviewFrameSink>) { return nullptr; });
    EXPECT_EQ(artifact.id, "w1");
    EXPECT_EQ(sharing->shared.size(), 1u);
    // ASSERT macros return from the function and cannot be used in a coroutine, so this check
    // keeps the index below in range.
    if (!sharing->shared.empty()) {
      EXPECT_EQ(sharing->shared[0].origin.key(), "inproc:workspace");
      EXPECT_EQ(sharing->shared[0].title, "操作电脑");
      const auto& origin = std::get<PreviewOrigin::InProcess>(sharing->shared[0].origin.value);
      EXPECT_TRUE(origin.makeHandler);  // the workspace's own handlers serve its tunnel
    }
    const auto active = co_await shares.active();
    EXPECT_EQ(active.size(), 1u);
    if (!active.empty()) EXPECT_EQ(active[0].previewId, "w1");
    co_await shares.stop("w1");
    EXPECT_EQ(sharing->stopped, std::vector<std::string>{"w1"});

    // Once the previews are shut down there is nothing to share through and nothing listed.
    current = nullptr;
    // With no manager, listing gives an empty result but sharing throws PreviewError, as the
    // caller would otherwise believe that something was shared.
    EXPECT_TRUE((co_await shares.active()).empty());
    bool refused = false;
    try {
      co_await shares.share("t", "x", nullptr);
    } catch (const PreviewError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
}

// An accessibility layer whose focused application does not answer: each search for the
// focus waits until the test lets it go (or the test's time-out passes), as a hung desktop
// application holds an AT-SPI walk.
class HungAccessibility final : public platform::Accessibility {
 public:
  bool trusted() override { return true; }
  std::shared_ptr<platform::AccessibleElement> focusedElement(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex);
    ++walks;
    // The wait gives up the mutex, so release can take it from another thread. The predicate
    // covers a release that came first: released stays true, and later searches return at once.
    // Running out of time is recorded for the test to check.
    if (!changed.wait_for(lock, testing::kTestTimeout, [&] { return released; })) timedOut = true;
    return nullptr;
  }
  std::shared_ptr<platform::AccessibleElement> elementAt(double, double) override { return nullptr; }
  std::optional<platform::FrontApplication> frontApplication() override { return std::nullopt; }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void release() {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a search cannot test the flag and then miss the notification before
    // it starts to wait.
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool timedOut = false;
  int walks = 0;
};

// The workspace's /status meets a hung application: the screen's part waits on remote control's
// blocking thread while the event loop (one thread) goes on; here a timer on it lets the
// application go, which it could not do if the status held the loop.
TEST_F(WorkspaceServiceTest, TheEventLoopRunsWhileTheStatusWaitsForAHungApplication) {
  auto tree = std::make_shared<HungAccessibility>();
  auto events = std::make_shared<platform::FakeInputEvents>();
  std::shared_ptr<RemoteControlServer> server;
  auto withScreen = WorkspaceService::create(
      {.executor = io.get_executor(),
       .shares = shares,
       .trasher = [](const std::string&) {},
       .home = "/home/u",
       .clock = kit::RealClock::shared(),
       .screen = [&](std::shared_ptr<RemoteControlSealing> sealing, std::shared_ptr<WorkspaceArm> arm) {
         // The same tree serves input and accessibility, so a search for the focus from either one
         // meets the hang.
         auto input = std::make_shared<RemoteInput>(events, tree, [](auto) {});
         server = RemoteControlServer::create({.executor = io.get_executor(),
                                               .sealing = std::move(sealing),
                                               .arm = std::move(arm),
                                               .input = input,
                                               .accessibility = std::make_shared<RemoteAccessibility>(tree, input)});
         return server;
       }});
  std::array<std::uint8_t, 32> raw{};
  withScreen->sealing()->configure("agent", protocol::PairKey(raw));
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    boost::asio::steady_timer timer(io, 20ms);
    // Runs on the same loop as the route call below. If that call blocked the loop, the timer
    // could not fire and the search would end by its time-out, setting timedOut.
    timer.async_wait([&](const boost::system::error_code&) { tree->release(); });
    const auto reply = co_await withScreen->endpoints()->route({.method = "GET", .path = "/status"});
    EXPECT_TRUE(std::holds_alternative<WorkspaceHTTPResponse::JSON>(reply.value));
  });
  // Shows that the status did reach the accessibility layer; without a search the time-out check
  // would pass for nothing.
  EXPECT_GE(tree->walks, 1);
  EXPECT_FALSE(tree->timedOut) << "the status held the event loop until the application's wait ran out";
  // Comes last, while the tree and the server still exist for work on the blocking thread.
  RemoteControlServer::waitForBlockingWork();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
