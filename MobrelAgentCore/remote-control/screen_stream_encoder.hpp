// Captures one display and compresses it in real time to H.264, handing the results to one
// sink: the decoder configuration (avcC record, codec string, picture size) whenever it first
// appears or changes, then every compressed frame with its keyframe flag. It knows nothing of
// HTTP, sealing or phones.
//
// Each run has a capture thread of its own ("mobrel.agent.remote.capture") that grabs a picture
// at most every 1 / frame rate, compresses it there and calls the sink on that thread, outside
// the lock. It grabs when the display changed (as soon as the frame interval allows, so a
// change waits for no timer tick), when a keyframe is wanted, and otherwise every
// kStillRefresh (or frame interval, if longer): a still screen costs a few frames a second.
// `start` and `stop` block the caller (for a round trip to the X server, and for up to one
// frame while the old run's thread ends): call them off any strand that must stay responsive.
// Runs carry a generation, so a packet of an old run never reaches the sink of a new one, and
// nothing reaches a sink once `stop` has returned.
#pragma once

#include "platform/h264_compressor.hpp"
#include "platform/screen_capture.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace mobrel::core {

class ScreenStreamEncoder {
 public:
  struct Configuration {
    std::uint32_t displayID = 0;
    int width = 1280;
    int framesPerSecond = 10;
    int bitrate = 2'000'000;
    friend bool operator==(const Configuration&, const Configuration&) = default;
  };
  struct ParameterSets {
    std::vector<std::uint8_t> avcC;
    std::string codec;
    int width = 0;
    int height = 0;
    friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
  };
  struct Frame {
    std::vector<std::uint8_t> bytes;
    bool isKeyframe = false;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  using Packet = std::variant<ParameterSets, Frame>;
  using Sink = std::function<void(const Packet&)>;

  // The capture lists no display at all.
  class DisplayUnavailable : public std::runtime_error {
   public:
    DisplayUnavailable() : std::runtime_error("no display to capture") {}
  };

  using CaptureFactory = std::function<std::unique_ptr<platform::ScreenCapture>()>;

  // How often a display that shows no change is grabbed anyway, and how often it is looked at.
  static constexpr std::chrono::milliseconds kStillRefresh{250};
  static constexpr std::chrono::milliseconds kChangePoll{4};

  ScreenStreamEncoder(CaptureFactory capture, std::shared_ptr<platform::H264Compressor> compressor);
  ~ScreenStreamEncoder();
  ScreenStreamEncoder(const ScreenStreamEncoder&) = delete;
  ScreenStreamEncoder& operator=(const ScreenStreamEncoder&) = delete;

  // Stops any run, then captures the display (the first one when the id is not listed) at
  // the width given, the height following the display's aspect. Throws DisplayUnavailable, or
  // platform::ScreenCaptureError when the displays cannot be listed.
  void start(const Configuration& configuration, Sink sink);
  // Ends the run; no packet reaches its sink after this returns.
  void stop();
  // The next frame compressed is a keyframe.
  void requestKeyframe();
  // The last avcC record of this run with the codec string and picture size.
  std::optional<ParameterSets> latestParameterSets();
  std::optional<Configuration> configuration();

  // The capture height for a display of this size at `width`: rounded, lowered to even, at least 2.
  static int captureHeight(int displayWidth, int displayHeight, int width);
  // "avc1.PPCCLL" from bytes 1 to 3 of an avcC record; nothing for a record of 3 bytes or fewer.
  static std::optional<std::string> codecString(const std::vector<std::uint8_t>& avcC);

  // One captured picture of the run `generation` (the capture thread's step, exposed for tests).
  void encodeCapturedFrame(std::uint64_t generation, const platform::ScreenImage& picture);

 private:
  struct Run;
  void handleEncodedFrame(std::uint64_t generation, platform::H264Output&& output);
  void captureLoop(std::shared_ptr<Run> run);
  bool keyframeWanted();

  CaptureFactory makeCapture_;
  std::shared_ptr<platform::H264Compressor> compressor_;
  std::mutex startStop_;  // one start or stop at a time
  std::mutex lock_;       // guards the fields below
  std::shared_ptr<Run> run_;
  std::unique_ptr<platform::H264Session> session_;  // used by the capture thread only, made under the lock
  Sink sink_;
  std::optional<std::vector<std::uint8_t>> parameterSets_;
  std::string codecString_ = "avc1.42E01E";
  int pixelWidth_ = 0, pixelHeight_ = 0;
  std::int64_t frameIndex_ = 0;
  std::optional<Configuration> configuration_;
  bool forceKeyframe_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace mobrel::core
