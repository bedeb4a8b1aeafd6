// Real-time H.264 compression of BGRA screen pictures.
//
// A session is made for one output size, frame rate and bit rate; each `encode` converts the
// picture (any size: it is scaled to the session's) to I420 and compresses it at once, with
// no frame held back (baseline profile, no B-frames, zero-latency tuning), so the output of a
// frame is available when `encode` returns. Frames are in AVCC form: every NAL unit preceded
// by its length in 4 big-endian bytes. The decoder configuration travels out of band as an
// avcC record (ISO/IEC 14496-15) built from the encoder's SPS and PPS.
//
// Threading: a session is used from one thread at a time; sessions are independent.
#pragma once

#include "platform/screen_capture.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mobrel::platform {

struct H264Output {
  std::vector<std::uint8_t> frame;  // one access unit, AVCC with 4-byte lengths
  bool isKeyframe = false;
  std::vector<std::uint8_t> avcC;   // the decoder configuration this frame needs
};

enum class ForceKeyframe { no, yes };

class H264Session {
 public:
  virtual ~H264Session() = default;
  // Compresses one picture shown at `presentation` (in frames of the session's rate). An
  // empty result: the encoder produced nothing for this picture (a failure, or a frame held
  // back); the caller drops it.
  virtual std::optional<H264Output> encode(const ScreenImage& picture, std::int64_t presentation,
                                           ForceKeyframe force) = 0;
};

struct H264SessionSettings {
  int width = 0;   // even, at least 2
  int height = 0;  // even, at least 2
  int framesPerSecond = 10;
  int bitrate = 2'000'000;  // bits per second, the average the rate control aims at
};

class H264Compressor {
 public:
  virtual ~H264Compressor() = default;
  // A new session, or nothing when one cannot be made (the status is logged).
  virtual std::unique_ptr<H264Session> makeSession(const H264SessionSettings& settings) = 0;

  // libx264 behind libswscale's conversion.
  static std::shared_ptr<H264Compressor> x264();
};

// The avcC record for one SPS and one PPS (NAL units without start codes or lengths), with
// 4-byte NAL lengths. Empty when the SPS is shorter than 4 bytes.
std::vector<std::uint8_t> avcDecoderConfigurationRecord(std::span<const std::uint8_t> sps,
                                                        std::span<const std::uint8_t> pps);

}  // namespace mobrel::platform
