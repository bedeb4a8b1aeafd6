// Capture and H.264 compression against a real X server (Xvfb) and ffmpeg's decoder.
#include "platform/h264_compressor.hpp"
#include "platform/input_events.hpp"
#include "platform/screen_capture.hpp"
#include "testing/process_run.hpp"
#include "testing/run_co.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/x_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using mobrel::testing::XSession;

// Gives each test an X server of its own, 1280 by 720, and a folder for files. Where no server can
// be started the test is skipped with the reason; TearDown still runs then, with dir_ still empty,
// and has nothing to remove. The session lives until the fixture is destroyed unless a test resets
// it earlier.
class ScreenPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = XSession::start({.width = 1280, .height = 720}, &why);
    if (!session_) GTEST_SKIP() << why;
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("mobrel-screen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<XSession> session_;
  std::filesystem::path dir_;
};

TEST_F(ScreenPipelineTest, GrabsTheRootColourOfTheWholeScreen) {
  // The colour is picked with three different channels, so that swapped bytes would show: #3060A0
  // is stored as A0 60 30, blue first.
  ASSERT_EQ(session_->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  auto capture = ScreenCapture::x11();
  auto displays = capture->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(displays[0], (DisplayBounds{.id = 1, .x = 0, .y = 0, .width = 1280, .height = 720}));
  auto image = capture->grab(displays[0], CursorShown::no);
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 720);
  // Looks at the first, a middle and the last pixel. Dividing by 4 and multiplying again rounds
  // the middle offset down to the start of a pixel, as each takes four bytes; otherwise the
  // channel checks could begin at green or red.
  for (std::size_t at : {std::size_t{0}, image.bgra.size() / 2 / 4 * 4, image.bgra.size() - 4}) {
    EXPECT_EQ(image.bgra[at], 0xA0);
    EXPECT_EQ(image.bgra[at + 1], 0x60);
    EXPECT_EQ(image.bgra[at + 2], 0x30);
  }
}

TEST_F(ScreenPipelineTest, ListsVirtualMonitorsAndGrabsEachOne) {
  // The geometry is pixels/millimetres for each side, then the offset: 640 of the 1280 pixels
  // wide, starting at 0 here and at 640 for the second. "none" ties the monitor to no output, so
  // one virtual screen can be split in two.
  ASSERT_EQ(session_->run("xrandr", {"--setmonitor", "left", "640/169x720/190+0+0", "none"}).status, 0);
  ASSERT_EQ(session_->run("xrandr", {"--setmonitor", "right", "640/169x720/190+640+0", "none"}).status, 0);
  auto capture = ScreenCapture::x11();
  auto displays = capture->displays();
  bool sawRight = false;
  for (const auto& d : displays) {
    if (d.x == 640 && d.width == 640 && d.height == 720) sawRight = true;
  }
  EXPECT_TRUE(sawRight) << displays.size() << " displays";
  // The bounds are written by hand with an id of their own, so this grab does not depend on the
  // order or ids that displays() gave.
  auto image = capture->grab({.id = 9, .x = 640, .y = 0, .width = 640, .height = 720}, CursorShown::no);
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 720);
}

TEST_F(ScreenPipelineTest, DrawsThePointerWhenAsked) {
  ASSERT_EQ(session_->run("xsetroot", {"-solid", "#000000"}).status, 0);
  // The pointer is put well inside the screen, so that its image falls within the grab; on a plain
  // black root it is the only thing that can make the two pictures differ.
  ASSERT_EQ(session_->run("xdotool", {"mousemove", "100", "100"}).status, 0);
  auto capture = ScreenCapture::x11();
  auto display = capture->displays().at(0);
  auto plain = capture->grab(display, CursorShown::no);
  auto withCursor = capture->grab(display, CursorShown::yes);
  EXPECT_NE(plain.bgra, withCursor.bgra);
}

// DAMAGE tells the capture what changed since its last grab: drawings on the display, not
// on another one, and pointer moves when the pointer is drawn in.
TEST_F(ScreenPipelineTest, TellsWhetherTheDisplayChangedSinceTheLastGrab) {
  ASSERT_EQ(session_->run("xsetroot", {"-solid", "#000000"}).status, 0);
  ASSERT_EQ(session_->run("xdotool", {"mousemove", "100", "100"}).status, 0);
  auto capture = ScreenCapture::x11();
  const DisplayBounds left{.id = 1, .x = 0, .y = 0, .width = 640, .height = 720};
  const DisplayBounds right{.id = 2, .x = 640, .y = 0, .width = 640, .height = 720};
  // Changes are counted from a grab, so this first one sets the starting point for the check
  // below.
  capture->grab(left, CursorShown::yes);
  EXPECT_FALSE(capture->changedSinceGrab(left)) << "nothing was drawn";
  // A window drawn on the right half only.
  ASSERT_EQ(session_->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  // The server reports drawing asynchronously, so the answer may turn true a little after xsetroot
  // has ended; a single check here could come too early.
  EXPECT_TRUE(XSession::waitUntil([&] { return capture->changedSinceGrab(left); }, mobrel::testing::kTestTimeout))
      << "the root's new colour covers the left half too";
  capture->grab(left, CursorShown::yes);
  EXPECT_FALSE(capture->changedSinceGrab(left)) << "the grab took the change in";

  // A second capture keeps its own account of changes: what one grab takes in does not settle the
  // other's.
  auto other = ScreenCapture::x11();
  other->grab(right, CursorShown::no);
  auto window = session_->launch("xmessage", {"-geometry", "+40+40", "left half"});
  EXPECT_TRUE(XSession::waitUntil([&] { return capture->changedSinceGrab(left); }, mobrel::testing::kTestTimeout))
      << "a window opened on the left half";
  // Asked only after the first capture has seen the window, so the drawing is known to have
  // happened and a "no" here is not just an early answer.
  EXPECT_FALSE(other->changedSinceGrab(right)) << "the window lies on the left half only";

  // Both captures grab again to take in the window, so that only the pointer move is left to be
  // reported.
  capture->grab(left, CursorShown::yes);
  other->grab(right, CursorShown::no);
  ASSERT_EQ(session_->run("xdotool", {"mousemove", "300", "300"}).status, 0);
  EXPECT_TRUE(capture->changedSinceGrab(left)) << "the pointer drawn in moved";
  EXPECT_FALSE(other->changedSinceGrab(right)) << "a pointer not drawn in does not count";
  window->signal(SIGTERM);
}

TEST_F(ScreenPipelineTest, EncodedFramesDecodeToTheCapturedPicture) {
  ASSERT_EQ(session_->run("xsetroot", {"-solid", "#3060A0"}).status, 0);
  auto capture = ScreenCapture::x11();
  auto display = capture->displays().at(0);
  // The session's size is half the screen's on each side, so encoding also has to scale the 1280
  // by 720 grab down to 640 by 360.
  auto session = H264Compressor::x264()->makeSession({.width = 640, .height = 360, .framesPerSecond = 10, .bitrate = 1'000'000});
  ASSERT_TRUE(session);
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> avcC;
  for (int i = 1; i <= 12; ++i) {
    // Key frames are forced at 1 and 7, and the check below wants them nowhere else: the encoder
    // may not add its own within these twelve frames.
    auto out = session->encode(capture->grab(display, CursorShown::no), i, i == 1 || i == 7 ? ForceKeyframe::yes : ForceKeyframe::no);
    ASSERT_TRUE(out) << "frame " << i;
    EXPECT_EQ(out->isKeyframe, i == 1 || i == 7) << "frame " << i;
    // The configuration of the last frame is kept and used for the whole stream.
    avcC = out->avcC;
    frames.push_back(out->frame);
  }
  ASSERT_GE(avcC.size(), 8u);
  EXPECT_EQ(avcC[0], 1);
  EXPECT_EQ(avcC[1], 0x42) << "baseline profile";
  EXPECT_EQ(avcC[4], 0xFF) << "4-byte NAL lengths";
  auto stream = mobrel::testing::annexB(avcC, frames);
  auto file = dir_ / "screen.h264";
  // The stream object is a temporary, closed at the end of this statement, so the file is complete
  // before ffprobe opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  // With -count_frames ffprobe decodes the stream and counts what comes out, so nb_read_frames=12
  // means that each of the twelve frames could be decoded.
  auto probe = mobrel::testing::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                    "stream=nb_read_frames,width,height,profile", "-of", "default=noprint_wrappers=1",
                                    file.string()},
                                   {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("width=640"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("height=360"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("nb_read_frames=12"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("Baseline"), std::string::npos) << probe.out;
  // Cuts a 2 by 2 block at the centre of the first picture, as raw BGRA: 2 * 2 * 4 = 16 bytes.
  auto pixel = mobrel::testing::runProcess({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf", "crop=2:2:320:180",
                                    "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
                                   {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(pixel.status, 0) << pixel.err;
  ASSERT_EQ(pixel.out.size(), 16u);
  // The output is held as char, which may be signed: without the cast 0xA0 could read as -96. The
  // margin of 6 allows for the loss in colour conversion and compression.
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[0]), 0xA0, 6);
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[1]), 0x60, 6);
  EXPECT_NEAR(static_cast<std::uint8_t>(pixel.out[2]), 0x30, 6);
}

TEST_F(ScreenPipelineTest, ALostServerFailsTheGrabInsteadOfEndingTheProcess) {
  auto capture = ScreenCapture::x11();
  auto input = InputEvents::xtest();
  auto display = capture->displays().at(0);
  capture->grab(display, CursorShown::no);
  session_.reset();  // the X server goes away under both connections
  EXPECT_THROW(capture->grab(display, CursorShown::no), ScreenCaptureError);
  // Input calls have no error to report: on a lost connection they must simply return, and the
  // name query answers with an empty string.
  input->moveTo(1, 1);
  input->button(PointerButton::left, Press::down);
  EXPECT_EQ(input->focusedApplicationName(), "");
}

TEST(AvcDecoderConfigurationRecord, CarriesProfileLevelAndBothSets) {
  // The record repeats bytes 1 to 3 of the SPS (42 C0 1F) after its version byte, then holds each
  // set behind a count and a two-byte length: 0, 5 for the SPS and 0, 2 for the PPS. An SPS of
  // three bytes has no level byte to copy, so the result is empty.
  const std::vector<std::uint8_t> sps{0x67, 0x42, 0xC0, 0x1F, 0xAA}, pps{0x68, 0xCE};
  auto record = avcDecoderConfigurationRecord(sps, pps);
  EXPECT_EQ(record, (std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1F, 0xAA, 1, 0, 2,
                                               0x68, 0xCE}));
  EXPECT_TRUE(avcDecoderConfigurationRecord(std::vector<std::uint8_t>{0x67, 0x42, 0xC0}, pps).empty());
}

TEST(H264Compressor, RefusesOddSizes) {
  // An odd side cannot be halved for 4:2:0 chroma. Zero is even, and is refused as well.
  EXPECT_FALSE(H264Compressor::x264()->makeSession({.width = 641, .height = 360}));
  EXPECT_FALSE(H264Compressor::x264()->makeSession({.width = 0, .height = 0}));
}

}  // namespace
}  // namespace mobrel::platform
