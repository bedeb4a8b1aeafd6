// The video ladder and the poster on clips made with ffmpeg at test time; what the preparer
// refuses (a FIFO, a device, a file that is no video) and what it leaves behind.
#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/artifacts/video_preparer.hpp"
#include "testing/process_run.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using mobrel::testing::runCo;

class VideoPreparerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes apart. Leftovers of an earlier
    // process with the same id are removed before the folder is made.
    root = fs::temp_directory_path() / ("mobrel-video-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The preparer gets a folder of its own, apart from the clips, so that temporaryEntries()
    // counts nothing but what it left behind.
    fs::create_directories(root / "tmp");
    tools.temporaryDirectory = root / "tmp";
  }
  void TearDown() override { fs::remove_all(root); }

  // A clip of `seconds` at `size`; `lossless` makes it large.
  fs::path clip(const std::string& name, const std::string& size, double seconds, bool lossless) {
    const auto path = root / name;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=" + size + ":rate=30", "-t", std::to_string(seconds),
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    // Has to come before the output path is appended, because ffmpeg applies options to the output
    // that follows them. A quantizer of 0 makes x264 lossless.
    if (lossless) argv.insert(argv.end(), {"-qp", "0", "-preset", "ultrafast"});
    argv.push_back(path.string());
    const auto run = mobrel::testing::runProcess(argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
  }

  VideoPreparer::Prepared prepare(const fs::path& path, std::int64_t maxBytes,
                                  std::vector<VideoPreparer::Preset> presets = VideoPreparer::defaultPresets()) {
    VideoPreparer::Prepared prepared;
    // Encoding takes real time, hence the 120 s limit. The references stay valid because runCo
    // returns only when the coroutine is done.
    runCo(io, [&]() -> kit::Awaitable<void> {
      prepared = co_await VideoPreparer::prepare(RegularFile::open(path.string()), maxBytes, presets, tools);
    }, {.timeout = std::chrono::seconds(120)});
    return prepared;
  }

  std::string failureOf(const fs::path& path, std::int64_t maxBytes,
                        std::vector<VideoPreparer::Preset> presets = VideoPreparer::defaultPresets()) {
    try {
      prepare(path, maxBytes, std::move(presets));
    } catch (const ArtifactServiceError& error) {
      EXPECT_EQ(error.status(), 400);
      return error.message();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  // Counts direct children only, so a leftover folder is one entry however much it holds.
  std::size_t temporaryEntries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "tmp"), fs::directory_iterator()));
  }

  boost::asio::io_context io;
  fs::path root;
  VideoPreparer::Tools tools;
};

TEST_F(VideoPreparerTest, AVideoThatFitsIsLeftAsItIsWithItsDurationAndAnUprightPoster) {
  const auto source = clip("small.mp4", "640x480", 2.0, false);
  // The limit equals the file size exactly, so this also shows that the limit is inclusive.
  const auto prepared = prepare(source, static_cast<std::int64_t>(fs::file_size(source)));
  EXPECT_EQ(prepared.url, source);
  EXPECT_FALSE(prepared.isTemporary);
  ASSERT_TRUE(prepared.duration);
  EXPECT_DOUBLE_EQ(*prepared.duration, 2.0);
  ASSERT_TRUE(prepared.poster);
  ASSERT_GT(prepared.poster->size(), 3u);
  // FF D8 opens every JPEG.
  EXPECT_EQ((*prepared.poster)[0], 0xFF);
  EXPECT_EQ((*prepared.poster)[1], 0xD8);
  // With isTemporary false there is nothing to delete, and url still names the caller's file.
  prepared.discard();
  EXPECT_TRUE(fs::exists(source)) << "the caller's own file is never deleted";
  EXPECT_EQ(temporaryEntries(), 0u);
}

TEST_F(VideoPreparerTest, OneByteTooLargeIsReencodedIntoAPrivateFolderAndDiscardedWithIt) {
  const auto source = clip("clip.mov", "1280x720", 1.0, true);
  const auto size = static_cast<std::int64_t>(fs::file_size(source));
  // The largest limit that the source does not meet. The clip is lossless, which leaves a
  // re-encoded copy plenty of room to be smaller.
  const auto prepared = prepare(source, size - 1);
  ASSERT_TRUE(prepared.isTemporary);
  // The copy keeps the stem of clip.mov but becomes an MP4.
  EXPECT_EQ(prepared.url.filename(), "clip-0.mp4");
  EXPECT_TRUE(prepared.url.parent_path().filename().string().starts_with("mobrel-video-"));
  EXPECT_EQ(prepared.url.parent_path().parent_path(), root / "tmp");
  struct stat status {};
  ASSERT_EQ(::stat(prepared.url.parent_path().c_str(), &status), 0);
  // The mask drops the file type bits; 0700 means that only the owner can enter the folder.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_LE(static_cast<std::int64_t>(fs::file_size(prepared.url)), size - 1);
  EXPECT_TRUE(prepared.poster.has_value());
  prepared.discard();
  EXPECT_FALSE(fs::exists(prepared.url));
  // The private folder has to go as well, not only the video in it.
  EXPECT_EQ(temporaryEntries(), 0u);
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(VideoPreparerTest, WhenNoRungFitsTheMessageNamesTheLastRungAndNothingIsLeft) {
  const auto source = clip("big.mp4", "320x240", 1.0, true);
  // The message gives the rung's nominal 640×480 although the source is just 320x240.
  EXPECT_EQ(failureOf(source, 1000),
            "视频太大，压缩到 640×480 仍超过 1000 字节。可以先剪短一些再分享");
  EXPECT_EQ(temporaryEntries(), 0u);
  // An empty ladder has no last rung to name, so a general wording for the smallest step takes its
  // place.
  EXPECT_EQ(failureOf(source, 1000, {}), "视频太大，压缩到 最小一档 仍超过 1000 字节。可以先剪短一些再分享");
}

TEST_F(VideoPreparerTest, AFileThatIsNoVideoFailsWithItsName) {
  const auto path = root / "notes.mp4";
  std::ofstream(path) << "not a video at all";
  // 1 MiB is far above the file's 18 bytes, so size cannot be the reason for the failure. Only the
  // start is compared, which lets further detail follow the name.
  EXPECT_TRUE(failureOf(path, 1 << 20).starts_with("读不出这个视频：notes.mp4")) << failureOf(path, 1 << 20);
}

TEST_F(VideoPreparerTest, AFIFOOrADeviceIsRefusedAtOnceWithoutReading) {
  const auto fifo = root / "pipe.mp4";
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
  // so both have to be refused by file type before any read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    try {
      RegularFile::open(path);
      ADD_FAILURE() << path << " opened";
    } catch (const RegularFileError& error) {
      EXPECT_EQ(error.reason(), RegularFileError::Reason::notRegular) << path;
    }
  }
  // The target is a device, so following the link would give notRegular; the reason `link` shows
  // that the link itself was refused.
  fs::create_symlink("/dev/zero", root / "link.mp4");
  try {
    RegularFile::open((root / "link.mp4").string());
    ADD_FAILURE() << "a final link was followed";
  } catch (const RegularFileError& error) {
    EXPECT_EQ(error.reason(), RegularFileError::Reason::link);
  }
}

TEST(VideoPreparerFormatTest, ByteCountsAreWholeUnitsOrPlainBytes) {
  EXPECT_EQ(VideoPreparer::formatBytes(10'485'760), "10 MiB");
  EXPECT_EQ(VideoPreparer::formatBytes(1024), "1 KiB");
  // 1536 is one and a half KiB and so not a whole unit. 0 divides evenly by 1024 but is still
  // given in plain bytes.
  for (std::int64_t plain : {1000, 1536, 0}) {
    EXPECT_EQ(VideoPreparer::formatBytes(plain), std::to_string(plain) + " 字节");
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
