// An agent's video share: the poster goes up before the video, a kept video keeps its own
// type and a re-encoded one is MP4, the artifact carries poster and duration, a temporary copy
// never outlives the call, and what is not a regular file fails at once.
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/artifacts/tests/artifact_test_support.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace testsupport;
using mobrel::testing::runCo;

// Runs the real service and a real task store against a recorded relay and a scripted video
// preparer, so that what is checked is the order of uploads, the artifact and the cleanup, not any
// encoding.
class ArtifactServiceVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTemporaryFolder("share-video");
    store = kit::TaskStore::create(kit::TaskStore::Options{
        .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
        .host = kit::HostIdentity::current(),
        .connectors = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{}),
        .outsideProjects = kit::OutsideProjectRule{.homeDirectory = root.string()},
        .clock = kit::RealClock::shared(),
        .executor = io.get_executor()});
    // The shares below are made under this task's id, and the store is asked for its artifacts by
    // the same id.
    store->upsert(protocol::TaskRecord{.id = "t1", .source = protocol::TaskSource::codex, .title = "T",
                                       .projectPath = root.string(), .projectName = "p",
                                       .status = protocol::TaskStatus::running, .origin = protocol::TaskOrigin::watch,
                                       .controllable = true, .startedAt = "2026-01-01T00:00:00Z",
                                       .updatedAt = "2026-01-01T00:00:00Z"},
                  false);
  }
  void TearDown() override { fs::remove_all(root); }

  // The service's functions keep `this`, so it must not outlive the fixture. The id counter is the
  // fixture's: ids run on from "id1" across services, in the order the service asks for them.
  ArtifactService make() {
    return ArtifactService(ArtifactService::Options{
        .store = store,
        .uploader = uploader.make(),
        .makeId = [this] { return "id" + std::to_string(++ids); },
        .prepareVideo = [this](std::shared_ptr<const RegularFile> source,
                               std::int64_t) -> kit::Awaitable<VideoPreparer::Prepared> {
          // Without re-encoding, the prepared path is the source itself and isTemporary is left
          // unset, so a cleanup that ignored that flag would delete the user's own file.
          VideoPreparer::Prepared prepared{.url = source->path(), .duration = 12.3,
                                           .poster = protocol::Bytes{0xFF, 0xD8, 0xFF}};
          // The copy lies in a folder of its own, as the tests expect that folder to go with the
          // file and not just the file.
          if (reencode) {
            fs::create_directories(root / "tmp" / "mobrel-video-X");
            prepared.url = root / "tmp" / "mobrel-video-X" / "clip-0.mp4";
            writeFile(prepared.url, std::string("small copy"));
            prepared.isTemporary = true;
          }
          co_return prepared;
        },
    });
  }
  // Makes a new service for each call and runs the share to its end before returning, which the
  // references captured by the coroutine need. An exception from shareFile comes out here, where
  // the failure tests catch it.
  protocol::Artifact share(const fs::path& path) {
    protocol::Artifact artifact;
    auto service = make();
    runCo(io, [&]() -> kit::Awaitable<void> { artifact = co_await service.shareFile("t1", path.string(), std::nullopt); });
    return artifact;
  }

  // Declared before the store, which is given its executor, so it is destroyed after the store.
  boost::asio::io_context io;
  std::shared_ptr<kit::TaskStore> store;
  RecordingUploader uploader;
  fs::path root;
  int ids = 0;
  // Read when the video is prepared, so a test must set it before it calls share().
  bool reencode = false;
};

TEST_F(ArtifactServiceVideoTest, AKeptVideoIsUploadedWithItsOwnTypeAfterItsPoster) {
  writeFile(root / "clip.mov", std::string("the movie bytes"));
  const auto artifact = share(root / "clip.mov");
  // Poster and video make two uploads. The fatal form of the check stops the test before
  // uploads[1] is read from a shorter vector.
  ASSERT_EQ(uploader.count(), 2u);
  EXPECT_EQ(uploader.uploads[0].contentType, "image/jpeg");
  EXPECT_EQ(uploader.uploads[1].contentType, "video/quicktime");
  EXPECT_EQ(std::string(uploader.uploads[1].bytes.begin(), uploader.uploads[1].bytes.end()), "the movie bytes");
  EXPECT_EQ(artifact.kind, protocol::ArtifactKind::video);
  // The first id drawn, "id1", went to the poster and the second to the video; the artifact
  // carries the video's id and points to the poster by posterId.
  EXPECT_EQ(artifact.id, "id2");
  EXPECT_EQ(artifact.posterId, "id1");
  EXPECT_EQ(artifact.duration, 12.3);
  EXPECT_EQ(artifact.title, "clip.mov");
  EXPECT_EQ(store->artifacts("t1").size(), 1u);
  // The source is also the file that was uploaded here, so its survival shows that the cleanup
  // leaves a kept video alone.
  EXPECT_TRUE(fs::exists(root / "clip.mov"));
}

TEST_F(ArtifactServiceVideoTest, AReencodedCopyIsUploadedAsMP4AndRemovedWithItsFolder) {
  reencode = true;
  writeFile(root / "clip.mov", std::string("the large movie"));
  const auto artifact = share(root / "clip.mov");
  // The type follows the copy, not the .mov that was asked for: the source name would give
  // video/quicktime, as in the test above.
  EXPECT_EQ(artifact.contentType, "video/mp4");
  EXPECT_EQ(std::string(uploader.uploads[1].bytes.begin(), uploader.uploads[1].bytes.end()), "small copy");
  EXPECT_FALSE(fs::exists(root / "tmp" / "mobrel-video-X"));
  EXPECT_TRUE(fs::exists(root / "clip.mov"));
}

TEST_F(ArtifactServiceVideoTest, AFailedUploadStillRemovesTheCopyAndNothingIsRecorded) {
  reencode = true;
  writeFile(root / "clip.mov", std::string("the large movie"));
  // While this is set the recorder throws for poster and video alike. The service is expected to
  // turn the relay's 409 into its own 502 with a text that asks for another try.
  uploader.failStatus = 409;
  try {
    share(root / "clip.mov");
    // Without this line a share that succeeds would pass unnoticed, since the checks on the error
    // run only in the handler.
    ADD_FAILURE() << "no failure";
  } catch (const ArtifactServiceError& error) {
    EXPECT_EQ(error, ArtifactServiceError(502, "产物 id 冲突，请重试一次"));
  }
  EXPECT_FALSE(fs::exists(root / "tmp" / "mobrel-video-X"));
  EXPECT_TRUE(store->artifacts("t1").empty());
}

TEST_F(ArtifactServiceVideoTest, AFIFOOrALinkNamedLikeAVideoFailsAtOnce) {
  // No process writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.mp4").c_str(), 0600), 0);
  // If the link were followed, the read would meet a device that has no end.
  fs::create_symlink("/dev/zero", root / "zero.mp4");
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {"pipe.mp4", "不是普通文件"}, {"zero.mp4", "是符号链接，不会跟随"}}) {
    try {
      share(root / name);
      ADD_FAILURE() << name;
    } catch (const ArtifactServiceError& error) {
      // The message names the full path as asked for and then the reason, which differs for a FIFO
      // and a link.
      EXPECT_EQ(error.message(), "读不了文件 " + (root / name).string() + "：" + reason);
    }
  }
  // The refusal comes before the poster too: neither share got as far as one upload.
  EXPECT_EQ(uploader.count(), 0u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core

// The relay's 10 MiB is of content: the sealed blob of a file of exactly 10 MiB is 29 bytes
// more and must still be taken; one byte more of content is refused with the relay's text.
#include "testing/relay/test_relay.hpp"

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

// Goes through the real client and a test relay, registered agent included, so the limit is tried
// on sealed uploads as they travel and not on a recorder.
TEST(ArtifactRelayLimitTest, AFileOfExactlyTenMebibytesIsTakenAndOneByteMoreIsRefused) {
  boost::asio::io_context io;
  testing::TestRelay relay(io.get_executor(), {});
  const auto registration = relay.registerAgent();
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  const RelayCredentials credentials{.relayURL = relay.baseURL(),
                                     .agentId = registration.agentId,
                                     .agentToken = registration.agentToken,
                                     .pairKey = protocol::Base64URL::encode(key)};
  const RelayAPI api(relay.baseURL(), std::make_shared<UncachedURLSession>(io.get_executor()));
  runCo(io, [&]() -> kit::Awaitable<void> {
    // 10,485,760 bytes of content travel as a sealed blob of 10,485,789, yet the size in the reply
    // is that of the content.
    const auto reply = co_await api.uploadArtifact("exact", protocol::Bytes(ArtifactService::maxArtifactBytes, 7), credentials);
    EXPECT_EQ(reply.size, static_cast<std::int64_t>(ArtifactService::maxArtifactBytes));
    try {
      (void)co_await api.uploadArtifact("over", protocol::Bytes(ArtifactService::maxArtifactBytes + 1, 7), credentials);
      ADD_FAILURE() << "taken";
    } catch (const RelayAPIError& error) {
      // 413 is HTTP's status for content that is too large; it reaches the caller as a typed
      // error, not as a reply.
      EXPECT_EQ(error.status(), 413);
    }
    // Twenty MiB sealed and sent under the sanitizers: a loaded core takes longer than the
    // suite's usual bound, which is there to catch a hang, not to time the upload.
  }, {.timeout = std::chrono::seconds(120)});
  // The relay works on `io`, so it is stopped while that context still exists.
  relay.stop();
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
