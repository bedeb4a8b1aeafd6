#include "MobrelAgentCore/remote-control/screen_stream_encoder.hpp"

#include "testing/x_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using Packet = ScreenStreamEncoder::Packet;

// Frames whose bytes name their presentation index; the avcC record can be changed between frames.
class FakeCompressor final : public platform::H264Compressor {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::uint8_t> avcC{1, 0x42, 0xC0, 0x1F, 0xFF};
    std::vector<bool> forced;
    int sessionsMade = 0;
    int failNextSessions = 0;
    std::vector<platform::H264SessionSettings> settings;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::unique_ptr<platform::H264Session> makeSession(const platform::H264SessionSettings& s) override {
    std::lock_guard lock(state->mutex);
    if (state->failNextSessions > 0) {
      --state->failNextSessions;
      return nullptr;
    }
    ++state->sessionsMade;
    state->settings.push_back(s);
    return std::make_unique<Session>(state);
  }

 private:
  struct Session final : platform::H264Session {
    explicit Session(std::shared_ptr<State> s) : state(std::move(s)) {}
    std::optional<platform::H264Output> encode(const platform::ScreenImage&, std::int64_t index,
                                               platform::ForceKeyframe force) override {
      std::lock_guard lock(state->mutex);
      bool key = force == platform::ForceKeyframe::yes;
      state->forced.push_back(key);
      return platform::H264Output{.frame = {0, 0, 0, 1, static_cast<std::uint8_t>(index)}, .isKeyframe = key, .avcC = state->avcC};
    }
    std::shared_ptr<State> state;
  };
};

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Packet> packets;
  ScreenStreamEncoder::Sink sink() {
    return [this](const Packet& p) {
      std::lock_guard lock(mutex);
      packets.push_back(p);
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return packets.size() >= count; });
  }
  // Whether a key frame arrives at `from` or after it.
  bool waitForKeyframeFrom(std::size_t from) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      for (std::size_t i = from; i < packets.size(); ++i) {
        if (auto* frame = std::get_if<ScreenStreamEncoder::Frame>(&packets[i]); frame && frame->isKeyframe) return true;
      }
      return false;
    });
  }
  std::vector<Packet> snapshot() {
    std::lock_guard lock(mutex);
    return packets;
  }
};

struct Rig {
  std::shared_ptr<FakeCompressor> compressor = std::make_shared<FakeCompressor>();
  std::vector<platform::DisplayBounds> layout{{.id = 1, .width = 1512, .height = 982}, {.id = 2, .x = 1512, .width = 1920, .height = 1080}};
  ScreenStreamEncoder encoder{[this] {
                                auto c = std::make_unique<platform::FakeScreenCapture>();
                                c->layout = layout;
                                return c;
                              },
                              compressor};
};

TEST(ScreenStreamEncoderSizes, HeightFollowsTheDisplaysAspect) {
  EXPECT_EQ(ScreenStreamEncoder::captureHeight(1512, 982, 1280), 830);
  EXPECT_EQ(ScreenStreamEncoder::captureHeight(1920, 1080, 1280), 720);
  EXPECT_EQ(ScreenStreamEncoder::captureHeight(1920, 4, 320), 2);
  EXPECT_EQ(ScreenStreamEncoder::captureHeight(100, 1, 320), 2) << "3.2 rounds to 3, lowered to 2";
}

TEST(ScreenStreamEncoderCodec, ComesFromTheRecordsProfileAndLevel) {
  EXPECT_EQ(ScreenStreamEncoder::codecString({1, 0x42, 0xC0, 0x1F}), "avc1.42C01F");
  EXPECT_FALSE(ScreenStreamEncoder::codecString({1, 0x42, 0xC0}));
}

TEST(ScreenStreamEncoder, TheFirstFrameIsAKeyframeAfterItsParameterSets) {
  Rig rig;
  Collected out;
  rig.encoder.start({.displayID = 1, .width = 1280, .framesPerSecond = 30, .bitrate = 1'000'000}, out.sink());
  ASSERT_TRUE(out.waitFor(4));
  rig.encoder.stop();
  auto packets = out.snapshot();
  auto* sets = std::get_if<ScreenStreamEncoder::ParameterSets>(&packets[0]);
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->codec, "avc1.42C01F");
  EXPECT_EQ(sets->width, 1280);
  EXPECT_EQ(sets->height, 830);
  auto& first = std::get<ScreenStreamEncoder::Frame>(packets[1]);
  EXPECT_TRUE(first.isKeyframe);
  EXPECT_EQ(first.bytes.back(), 1) << "the first frame of a run is frame 1";
  for (std::size_t i = 2; i < packets.size(); ++i) {
    auto* f = std::get_if<ScreenStreamEncoder::Frame>(&packets[i]);
    ASSERT_TRUE(f) << "no parameter sets again while the record is unchanged";
    EXPECT_FALSE(f->isKeyframe);
  }
  EXPECT_EQ(rig.compressor->state->settings.at(0).bitrate, 1'000'000);
  EXPECT_FALSE(rig.encoder.latestParameterSets()) << "stop drops the parameter sets";
}

TEST(ScreenStreamEncoder, AnUnknownDisplayCapturesTheFirstAndNoDisplayFails) {
  Rig rig;
  Collected out;
  rig.encoder.start({.displayID = 77, .width = 960}, out.sink());
  ASSERT_TRUE(out.waitFor(1));
  EXPECT_EQ(std::get<ScreenStreamEncoder::ParameterSets>(out.snapshot()[0]).height, 622);
  rig.encoder.stop();
  rig.layout.clear();
  EXPECT_THROW(rig.encoder.start({.width = 960}, out.sink()), ScreenStreamEncoder::DisplayUnavailable);
}

TEST(ScreenStreamEncoder, AKeyframeRequestForcesTheNextFrameOnce) {
  Rig rig;
  Collected out;
  rig.encoder.start({.displayID = 2, .width = 640, .framesPerSecond = 30}, out.sink());
  ASSERT_TRUE(out.waitFor(3));
  rig.encoder.requestKeyframe();
  auto before = out.snapshot().size();
  ASSERT_TRUE(out.waitFor(before + 3));
  rig.encoder.stop();
  std::lock_guard lock(rig.compressor->state->mutex);
  auto& forced = rig.compressor->state->forced;
  EXPECT_EQ(std::count(forced.begin(), forced.end(), true), 2) << "the first frame and the requested one";
}

TEST(ScreenStreamEncoder, ANewRecordIsAnnouncedAgainAndTheCodecFollowsIt) {
  Rig rig;
  Collected out;
  rig.encoder.start({.width = 640, .framesPerSecond = 30}, out.sink());
  ASSERT_TRUE(out.waitFor(3));
  {
    std::lock_guard lock(rig.compressor->state->mutex);
    rig.compressor->state->avcC = {1, 0x42, 0xC0, 0x28, 0xFF};
  }
  EXPECT_TRUE(testing::XSession::waitUntil([&] {
    auto sets = rig.encoder.latestParameterSets();
    return sets && sets->codec == "avc1.42C028";
  }, 10s));
  rig.encoder.stop();
  int announced = 0;
  for (auto& p : out.snapshot()) announced += std::holds_alternative<ScreenStreamEncoder::ParameterSets>(p);
  EXPECT_EQ(announced, 2);
}

TEST(ScreenStreamEncoder, ARestartSilencesTheOldSinkAndGreetsTheNewOne) {
  Rig rig;
  Collected first, second;
  rig.encoder.start({.width = 640, .framesPerSecond = 30}, first.sink());
  ASSERT_TRUE(first.waitFor(3));
  rig.encoder.start({.width = 320, .framesPerSecond = 30}, second.sink());
  auto firstCount = first.snapshot().size();
  ASSERT_TRUE(second.waitFor(3));
  rig.encoder.stop();
  EXPECT_EQ(first.snapshot().size(), firstCount) << "nothing reaches the old sink after the restart";
  auto packets = second.snapshot();
  EXPECT_EQ(std::get<ScreenStreamEncoder::ParameterSets>(packets[0]).width, 320);
  EXPECT_TRUE(std::get<ScreenStreamEncoder::Frame>(packets[1]).isKeyframe);
  auto afterStop = second.snapshot().size();
  rig.encoder.encodeCapturedFrame(0, {.width = 2, .height = 2, .bgra = std::vector<std::uint8_t>(16)});
  EXPECT_EQ(second.snapshot().size(), afterStop) << "frames after stop find no sink";
}

TEST(ScreenStreamEncoder, ASessionThatCannotBeMadeIsRetriedOnTheNextFrame) {
  Rig rig;
  rig.compressor->state->failNextSessions = 2;
  Collected out;
  rig.encoder.start({.width = 640, .framesPerSecond = 30}, out.sink());
  ASSERT_TRUE(out.waitFor(2));
  rig.encoder.stop();
  EXPECT_TRUE(std::get<ScreenStreamEncoder::Frame>(out.snapshot()[1]).isKeyframe);
}

// A display that changes only when the test says so.
class StillCapture final : public platform::ScreenCapture {
 public:
  struct State {
    std::atomic<bool> changed{false};
    std::atomic<int> grabs{0};
  };
  explicit StillCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::vector<platform::DisplayBounds> displays() override { return {{.id = 1, .width = 64, .height = 64}}; }
  platform::ScreenImage grab(const platform::DisplayBounds& d, platform::CursorShown) override {
    ++state_->grabs;
    state_->changed = false;
    return {.width = d.width, .height = d.height, .bgra = std::vector<std::uint8_t>(d.width * d.height * 4)};
  }
  bool changedSinceGrab(const platform::DisplayBounds&) override { return state_->changed; }

 private:
  std::shared_ptr<State> state_;
};

TEST(ScreenStreamEncoder, AStillDisplayIsGrabbedOnlyAFewTimesASecondAndAChangedOneAtTheFrameRate) {
  auto state = std::make_shared<StillCapture::State>();
  auto compressor = std::make_shared<FakeCompressor>();
  ScreenStreamEncoder encoder{[state] { return std::make_unique<StillCapture>(state); }, compressor};
  Collected out;
  encoder.start({.width = 64, .framesPerSecond = 30}, out.sink());
  ASSERT_TRUE(out.waitFor(2)) << "the first frame of a run comes whether or not anything changed";
  std::this_thread::sleep_for(1s);
  const int still = state->grabs;
  // Without change detection this second would hold 30 grabs; with it, the still refresh's 4.
  EXPECT_LE(still, 1 + 1000 / ScreenStreamEncoder::kStillRefresh.count() + 2);
  EXPECT_GE(still, 2) << "a still display is still grabbed now and then";

  // A still refresh already being encoded may come first; the key frame follows it.
  const auto packets = out.snapshot().size();
  encoder.requestKeyframe();
  EXPECT_TRUE(out.waitForKeyframeFrom(packets)) << "a key frame is sent on request though nothing changed";

  // A display that keeps changing is grabbed at the frame rate.
  std::atomic<bool> changing{true};
  std::thread painter([&] {
    while (changing) {
      state->changed = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  const int before = state->grabs;
  std::this_thread::sleep_for(1s);
  const int changed = state->grabs - before;
  changing = false;
  painter.join();
  encoder.stop();
  EXPECT_GT(changed, still + 3) << "a changing display is grabbed more often than a still one";
}

// The real pipeline: Xvfb, MIT-SHM, libswscale and libx264.
TEST(ScreenStreamEncoderOnX, StreamsTheDisplayAsBaselineH264) {
  std::string why;
  auto session = testing::XSession::start({.width = 1280, .height = 720}, &why);
  if (!session) GTEST_SKIP() << why;
  ScreenStreamEncoder encoder{[] { return platform::ScreenCapture::x11(); }, platform::H264Compressor::x264()};
  Collected out;
  encoder.start({.displayID = 1, .width = 640, .framesPerSecond = 20, .bitrate = 500'000}, out.sink());
  ASSERT_TRUE(out.waitFor(6));
  auto sets = encoder.latestParameterSets();
  encoder.stop();
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->width, 640);
  EXPECT_EQ(sets->height, 360);
  EXPECT_EQ(sets->codec.substr(0, 9), "avc1.42C0");
  auto packets = out.snapshot();
  EXPECT_TRUE(std::get<ScreenStreamEncoder::Frame>(packets.at(1)).isKeyframe);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
