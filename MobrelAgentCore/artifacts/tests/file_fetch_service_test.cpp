// Fetching files on the phone's demand: what is uploaded for each kind of file, what is
// refused, when an earlier upload is reused, the index surviving a restart, and remembered
// video failures.
#include "MobrelAgentCore/artifacts/file_fetch_service.hpp"
#include "MobrelAgentCore/artifacts/tests/artifact_test_support.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace testsupport;
using mobrel::testing::runCo;

// Every service that make() returns shares this fixture's clock, uploader and id counter, and
// reads the same index path under root. A second make() therefore behaves like a restarted
// process: it gets a new object, and only the index file carries over.
class FileFetchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { root = makeTemporaryFolder("fetch"); }
  void TearDown() override { fs::remove_all(root); }

  std::shared_ptr<FileFetchService> make() {
    return FileFetchService::create(FileFetchService::Options{
        .indexURL = root / "state" / "fetch-index.json",
        .uploader = uploader.make(),
        .prepareVideo = [this](std::shared_ptr<const RegularFile>, std::int64_t) -> kit::Awaitable<VideoPreparer::Prepared> {
          // Counted before the throw, so a failing attempt shows up in videoCalls as well.
          ++videoCalls;
          // The body is a coroutine because of the co_return below, so this exception surfaces
          // where the preparation is awaited, not where the lambda is called.
          if (videoFailure) throw *videoFailure;
          co_return VideoPreparer::Prepared{};
        },
        .now = [this] { return clock.now(); },
        .makeId = [this] { return "id" + std::to_string(++ids); },
        .executor = io.get_executor(),
    });
  }

  // Opens the file again on each call, so the service sees its state at that moment and not that
  // of an earlier handle. runCo drives io until the coroutine ends, which is what makes the
  // captured reference to id valid.
  std::string fetch(FileFetchService& service, const fs::path& path) {
    std::string id;
    runCo(io, [&]() -> kit::Awaitable<void> { id = co_await service.fetch(RegularFile::open(path.string())); });
    return id;
  }
  // Expects a refusal with status 400 and returns its message. Another exception type passes
  // through and fails the test; a failure with another status needs its own try block, as in the
  // relay test.
  std::string failureOf(FileFetchService& service, const fs::path& path) {
    try {
      fetch(service, path);
    } catch (const ArtifactServiceError& error) {
      EXPECT_EQ(error.status(), 400) << error.message();
      return error.message();
    }
    ADD_FAILURE() << "no failure for " << path;
    return {};
  }
  // Asks by path, without opening the file or starting an upload; nullopt means that nothing
  // reusable is remembered for the file as it is now.
  std::optional<std::string> cached(FileFetchService& service, const fs::path& path) {
    std::optional<std::string> id;
    runCo(io, [&]() -> kit::Awaitable<void> { id = co_await service.cachedUpload(path); });
    return id;
  }

  boost::asio::io_context io;
  kit::ManualClock clock;
  RecordingUploader uploader;
  fs::path root;
  int ids = 0;
  int videoCalls = 0;
  std::optional<ArtifactServiceError> videoFailure;
};

TEST_F(FileFetchServiceTest, AnUnchangedFileIsUploadedOnceAndRememberedAcrossARestart) {
  writeFile(root / "shot.png", smallPNG(40, 30));
  auto service = make();
  EXPECT_EQ(fetch(*service, root / "shot.png"), "id1");
  EXPECT_EQ(fetch(*service, root / "shot.png"), "id1");
  EXPECT_EQ(uploader.count(), 1u);
  EXPECT_EQ(uploader.uploads[0].contentType, "image/png");

  // The first service is still alive here, so the index has to be on disk by the time fetch()
  // returns, not only once the service is destroyed.
  auto restarted = make();
  EXPECT_EQ(cached(*restarted, root / "shot.png"), "id1");
  EXPECT_EQ(fetch(*restarted, root / "shot.png"), "id1");
  EXPECT_EQ(uploader.count(), 1u);

  // A touched file is a new file state.
  struct timespec times[2] = {{0, UTIME_NOW}, {1'000'000, 0}};
  // Sets the access time to now and the modification time to 1,000,000 s after the epoch. Content
  // and size stay the same, so the changed time alone has to invalidate the entry.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "shot.png").c_str(), times, 0), 0);
  EXPECT_EQ(cached(*restarted, root / "shot.png"), std::nullopt);
  EXPECT_EQ(fetch(*restarted, root / "shot.png"), "id2");
}

TEST_F(FileFetchServiceTest, AnUploadCloseToItsExpiryIsNotReused) {
  writeFile(root / "a.png", smallPNG(10, 10));
  // Expires 599 s after now: too close.
  uploader.expiresAt = protocol::ProtocolJSON::timestamp(clock.now() + std::chrono::seconds(599));
  auto service = make();
  EXPECT_EQ(fetch(*service, root / "a.png"), "id1");
  // The clock has not moved and the file has not changed. Only the 599 s left on id1 force a
  // second upload.
  EXPECT_EQ(fetch(*service, root / "a.png"), "id2");
  // An expiry that does not read counts 7 days from the fetch.
  uploader.expiresAt = "soon";
  writeFile(root / "b.png", smallPNG(12, 10));
  EXPECT_EQ(fetch(*service, root / "b.png"), "id3");
  // Leaves 601 s of the assumed 7 days, so id3 is still reused. Together with the 599 s case above
  // this places the limit between the two values.
  clock.advance(std::chrono::hours(24 * 7) - std::chrono::seconds(601));
  EXPECT_EQ(fetch(*service, root / "b.png"), "id3");
}

TEST_F(FileFetchServiceTest, OnlyImagesPDFsAndVideosAreFetchedAndEachIsChecked) {
  auto service = make();
  writeFile(root / "real.pdf", std::string("%PDF-1.4 tiny"));
  // A PDF signature followed by a few characters is enough, so the check does not require a
  // complete document.
  EXPECT_EQ(fetch(*service, root / "real.pdf"), "id1");
  EXPECT_EQ(uploader.uploads.back().contentType, "application/pdf");

  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  // The SVG is refused although it is an image. The large PDF holds 11 × 1,048,576 = 11,534,336
  // filler bytes plus the 5 of "%PDF-", which gives the 11,534,341 in its message. The broken PNG
  // has a correct signature, so it fails only when the image itself is read.
  const std::vector<Case> cases{
      {"drawing.svg", "<svg/>", "不支持取回这种文件：drawing.svg"},
      {"notes.txt", "hello", "不支持取回这种文件：notes.txt"},
      {"fake.pdf", "just text", "这不是有效的 PDF：fake.pdf"},
      {"big.pdf", "%PDF-" + std::string(11 << 20, 'x'), "文件太大（11534341 字节），单个文件最多 10 MiB"},
      {"broken.png", "\x89PNG\r\n\x1a\n not really", "读不出这张图：broken.png"},
  };
  for (const auto& c : cases) {
    writeFile(root / c.name, c.content);
    EXPECT_EQ(failureOf(*service, root / c.name), c.message) << c.name;
  }
  // The single upload is real.pdf from the start of the test; each refusal came before the
  // uploader was reached.
  EXPECT_EQ(uploader.count(), 1u);
}

TEST_F(FileFetchServiceTest, TwoRequestsForOneFileAtOnceShareOneUpload) {
  writeFile(root / "shot.png", smallPNG(40, 30));
  auto service = make();
  std::string first, second;
  runCo(io, [&]() -> kit::Awaitable<void> {
    // Both tasks are spawned before either is awaited, so the second request can arrive while the
    // first is under way. Each opens its own handle, so sharing cannot depend on the handle being
    // the same.
    auto a = kit::spawnTask(io.get_executor(), [&]() -> kit::Awaitable<void> {
      first = co_await service->fetch(RegularFile::open((root / "shot.png").string()));
    });
    auto b = kit::spawnTask(io.get_executor(), [&]() -> kit::Awaitable<void> {
      second = co_await service->fetch(RegularFile::open((root / "shot.png").string()));
    });
    co_await a.wait();
    co_await b.wait();
  });
  EXPECT_EQ(first, second);
  // Two empty ids would be equal as well; the count proves that an upload took place, and just
  // one.
  EXPECT_EQ(uploader.count(), 1u);
}

TEST_F(FileFetchServiceTest, AFailingVideoIsNotTriedAgainFor600Seconds) {
  writeFile(root / "clip.mp4", std::string("not a video"));
  videoFailure = ArtifactServiceError(400, "读不出这个视频：clip.mp4");
  auto service = make();
  EXPECT_EQ(failureOf(*service, root / "clip.mp4"), "读不出这个视频：clip.mp4");
  EXPECT_EQ(failureOf(*service, root / "clip.mp4"), "读不出这个视频：clip.mp4");
  // The second failure carried the same message without running the preparer again.
  EXPECT_EQ(videoCalls, 1);
  // One second past the 600 s, so the next request runs the preparer again.
  clock.advance(std::chrono::seconds(601));
  failureOf(*service, root / "clip.mp4");
  EXPECT_EQ(videoCalls, 2);
}

TEST_F(FileFetchServiceTest, ARelayFailureIsNotRememberedAndIsMappedForThePhone) {
  writeFile(root / "a.png", smallPNG(10, 10));
  auto service = make();
  uploader.failStatus = 429;
  try {
    fetch(*service, root / "a.png");
    ADD_FAILURE() << "no failure";
  } catch (const ArtifactServiceError& error) {
    // The relay's 429 reaches the phone as a 502 with its own text, not as the 400 used for files
    // that are refused.
    EXPECT_EQ(error, ArtifactServiceError(502, "上传太频繁（Relay 限速每小时 120 次），请稍后再试"));
  }
  uploader.failStatus = 0;
  // Succeeds without moving the clock, unlike a failed video. The id is id2 because the failed
  // attempt had already taken id1.
  EXPECT_EQ(fetch(*service, root / "a.png"), "id2");
}

TEST_F(FileFetchServiceTest, AnIndexThatDoesNotParseIsKeptAsideAndABadEntryIsDroppedAlone) {
  fs::create_directories(root / "state");
  writeFile(root / "state" / "fetch-index.json", std::string("{not json"));
  // A broken index yields an empty one instead of an error, and its content moves to a ".corrupt"
  // neighbour.
  EXPECT_TRUE(FileFetchService::loadIndex(root / "state" / "fetch-index.json").empty());
  EXPECT_EQ(readFile(root / "state" / "fetch-index.json.corrupt"), "{not json");

  // Entry b has no expiresAt and entry c has one that is no timestamp. Both are dropped here,
  // whereas an unreadable expiry in a fresh upload's answer is replaced by 7 days.
  writeFile(root / "state" / "fetch-index.json",
            std::string(R"({"version":1,"entries":{)"
                        R"("a|1|2":{"artifactId":"A","contentType":"image/png","expiresAt":"2026-02-01T00:00:00Z"},)"
                        R"("b|1|2":{"artifactId":"B","contentType":"image/png"},)"
                        R"("c|1|2":{"artifactId":"C","contentType":"image/png","expiresAt":"yesterday"}}})"));
  const auto index = FileFetchService::loadIndex(root / "state" / "fetch-index.json");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("a|1|2").artifactId, "A");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
