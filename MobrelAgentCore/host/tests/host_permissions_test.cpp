// The host's system-permission notices: one per dialog for 600 s, a screenshot upgrade, the
// 32-notice cap, the text and screenshot limits, and the host's inspection around the injected
// capture and upload (one upload per dialog, nothing kept after the pairing changed).
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/host/permission_notices.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Time = PermissionNotices::TimePoint;

// Time and text are fixed, so two captures with the same id can differ only in their PNG. Leaving
// png out means a sighting without a screenshot.
SystemPermissionCapture capture(std::string id, std::optional<std::vector<std::uint8_t>> png = std::nullopt) {
  return SystemPermissionCapture(std::move(id), "2026-12-18T01:00:00Z", "允许访问？", std::move(png));
}

TEST(PermissionNotices, ADialogKeepsItsNoticeFor600SecondsUnlessAScreenshotArrives) {
  PermissionNotices notices;
  // Times are passed in explicitly, so the 600 s window is tested without waiting.
  const Time t0{std::chrono::seconds(1'000'000)};
  auto first = PermissionNotices::noticeOf(capture("d1"));
  notices.store(first, t0);
  EXPECT_EQ(notices.reuse(capture("d1"), t0 + 599s), first);
  EXPECT_EQ(notices.reuse(capture("d2"), t0 + 599s), std::nullopt);
  // The lookup yields nothing here, but the stored notice stays: the next check still finds it for
  // a capture whose PNG is empty.
  EXPECT_EQ(notices.reuse(capture("d1", std::vector<std::uint8_t>{1}), t0 + 1s), std::nullopt)
      << "a notice without a screenshot gives way to a sighting with one";
  EXPECT_EQ(notices.reuse(capture("d1", std::vector<std::uint8_t>{}), t0 + 1s), first) << "an empty PNG is no screenshot";
  // The limit is exclusive: at 599 s the notice was reused, at 600 s it is not. The size check
  // below shows the expired entry is removed, not merely skipped.
  EXPECT_EQ(notices.reuse(capture("d1"), t0 + 600s), std::nullopt) << "600 s old is gone";
  EXPECT_EQ(notices.size(), 0u);
}

TEST(PermissionNotices, The33rdDialogEvictsTheOldest) {
  PermissionNotices notices;
  const Time t0{std::chrono::seconds(1'000'000)};
  // Stores d0 at t0 up to d32 at t0 + 32 s, so each dialog has a distinct age and d0 is the
  // oldest.
  for (int i = 0; i < 33; ++i) {
    notices.store(PermissionNotices::noticeOf(capture("d" + std::to_string(i))), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(notices.size(), 32u);
  // At t0 + 40 s no entry is near 600 s old, so d0 can be missing only because of the cap.
  EXPECT_EQ(notices.reuse(capture("d0"), t0 + 40s), std::nullopt);
  EXPECT_TRUE(notices.reuse(capture("d1"), t0 + 40s));
  EXPECT_TRUE(notices.reuse(capture("d32"), t0 + 40s));
}

TEST(PermissionNotices, TextAndScreenshotLimits) {
  std::string text;
  // The character takes 3 bytes in UTF-8, so the text is 6000 bytes long and the cut keeps 4800. A
  // cut at 1600 bytes would split a character, since 1600 = 533 * 3 + 1.
  for (int i = 0; i < 2000; ++i) text += "授";
  auto notice = PermissionNotices::noticeOf(SystemPermissionCapture("d", "t", text));
  EXPECT_EQ(notice.dialogText, text.substr(0, 1600 * 3)) << "cut to 1600 characters, not bytes";
  // 4194304 bytes (4 MiB) is still accepted and one byte more is refused. A capture without a PNG
  // has nothing to upload.
  EXPECT_TRUE(PermissionNotices::uploadable(capture("d", std::vector<std::uint8_t>(4194304, 1))));
  EXPECT_FALSE(PermissionNotices::uploadable(capture("d", std::vector<std::uint8_t>(4194305, 1))));
  EXPECT_FALSE(PermissionNotices::uploadable(capture("d")));
  // The creation time comes from the capture, while size and expiry come from the upload response:
  // this capture has no PNG, yet the size is 42.
  const auto artifact = PermissionNotices::screenshotArtifact(
      "a1", capture("d"), protocol::ArtifactUploadResponse{.id = "a1", .size = 42, .expiresAt = "2026-12-19T00:00:00Z"});
  EXPECT_EQ(artifact.kind, protocol::ArtifactKind::image);
  EXPECT_EQ(artifact.title, "系统授权弹窗");
  EXPECT_EQ(artifact.createdAt, "2026-12-18T01:00:00Z");
  EXPECT_EQ(artifact.contentType, "image/png");
  EXPECT_EQ(artifact.size, 42);
  EXPECT_EQ(artifact.expiresAt, "2026-12-19T00:00:00Z");
}

// Runs a real AgentHost whose capture and upload are replaced by closures over the fixture. A test
// chooses the visible dialog through seen, can act in mid-upload through duringUpload, and reads
// captures and uploads afterwards.
class HostPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::MainActor::install(io.get_executor()); }
  void TearDown() override {
    // The host is released while the main actor is still installed and the members its closures
    // reach through this still exist.
    host.reset();
    kit::MainActor::uninstall();
  }
  void make() {
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    d.systemPermissionCapture = [this]() -> kit::Awaitable<std::optional<SystemPermissionCapture>> {
      ++captures;
      co_return seen;
    };
    d.permissionScreenshotUpload = [this](RelayCredentials, std::string id,
                                          protocol::Bytes png) -> kit::Awaitable<protocol::ArtifactUploadResponse> {
      // Recorded before the hook runs, so the attempt counts even when the hook changes the
      // pairing.
      uploads.push_back(png.size());
      // Runs after the host has begun the upload and before it gets the response, which is the
      // window a pairing change must hit.
      if (duringUpload) duringUpload();
      // Echoes the PNG's byte count, so a size of 100 in a notice shows that the response reached
      // it.
      co_return protocol::ArtifactUploadResponse{.id = id, .size = static_cast<std::int64_t>(png.size()), .expiresAt = "x"};
    };
    const auto credentials = RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "agent-p", .agentToken = "t"};
    auto settings = std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>());
    host = AgentHost::create(settings, [credentials] { return CredentialLoad{CredentialLoad::Credentials{credentials}}; },
                             std::move(d), AgentHost::Runtime{.executor = io.get_executor(), .clock = clock});
  }
  kit::Awaitable<std::optional<protocol::SystemPermissionNotice>> inspect() {
    // The inspection runs through the main actor, which SetUp must have installed. The lambda
    // holds its own shared pointer, so the host outlives the call.
    co_return co_await kit::MainActor::run([h = host] { return h->inspectSystemPermission(); });
  }

  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<AgentHost> host;
  std::optional<SystemPermissionCapture> seen;
  int captures = 0;
  std::vector<std::size_t> uploads;
  std::function<void()> duringUpload;
};

TEST_F(HostPermissionTest, TheSameDialogTwiceIsOneNoticeAndOneUpload) {
  make();
  seen = capture("dialog", std::vector<std::uint8_t>(100, 7));
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    EXPECT_EQ(co_await inspect(), std::nullopt) << "no inspection before the host is paired";
    co_await host->start();
    auto first = co_await inspect();
    auto second = co_await inspect();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first && first->screenshot && first->screenshot->size == 100) << "the notice carries the uploaded screenshot";
    // The stored notice already has a screenshot, so the second sighting reuses it although it
    // brings a PNG as well.
    EXPECT_EQ(uploads, std::vector<std::size_t>{100});
    // Both paired inspections capture, because the dialog's id is known only from a capture; reuse
    // saves the upload alone. The inspection before start adds nothing to the count.
    EXPECT_EQ(captures, 2);
    co_await host->shutdown();
    EXPECT_EQ(co_await inspect(), std::nullopt) << "none once shutdown began";
  });
}

TEST_F(HostPermissionTest, UnpairingDuringTheUploadLeavesNoNotice) {
  make();
  seen = capture("dialog", std::vector<std::uint8_t>(10, 7));
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await host->start();
    // Drops the credentials while the upload is in flight. The upload still succeeds, but the
    // inspection must return no notice.
    duringUpload = [&] { host->setCredentials(std::nullopt); };
    EXPECT_EQ(co_await inspect(), std::nullopt);
    co_await host->shutdown();
  });
  // Proves the upload was reached, so the empty result above comes from the unpairing and not from
  // an inspection that stopped early.
  EXPECT_EQ(uploads.size(), 1u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
