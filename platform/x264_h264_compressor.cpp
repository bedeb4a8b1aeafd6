// libx264 sessions with libswscale's BGRA to I420 conversion.
#include "platform/h264_compressor.hpp"

#include "platform/log.hpp"

#include <cstdint>
#include <cstring>
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

namespace mobrel::platform {

std::vector<std::uint8_t> avcDecoderConfigurationRecord(std::span<const std::uint8_t> sps,
                                                        std::span<const std::uint8_t> pps) {
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return {};
  std::vector<std::uint8_t> out;
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);       // configurationVersion
  out.push_back(sps[1]);  // AVCProfileIndication
  out.push_back(sps[2]);  // profile_compatibility
  out.push_back(sps[3]);  // AVCLevelIndication
  out.push_back(0xFC | 3);  // six reserved bits, lengthSizeMinusOne = 3
  out.push_back(0xE0 | 1);  // three reserved bits, one SPS
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

namespace {

// A NAL unit as x264 hands it with b_annexb off: 4 length bytes, then the unit.
std::span<const std::uint8_t> nalBody(const x264_nal_t& nal) {
  if (nal.i_payload < 4) return {};
  return {nal.p_payload + 4, static_cast<std::size_t>(nal.i_payload - 4)};
}

class X264Session final : public H264Session {
 public:
  X264Session(x264_t* encoder, const H264SessionSettings& settings, std::vector<std::uint8_t> avcC)
      : encoder_(encoder), settings_(settings), avcC_(std::move(avcC)) {
    x264_picture_init(&picture_);
    x264_picture_alloc(&picture_, X264_CSP_I420, settings.width, settings.height);
  }
  ~X264Session() override {
    x264_picture_clean(&picture_);
    sws_freeContext(scaler_);
    x264_encoder_close(encoder_);
  }

  std::optional<H264Output> encode(const ScreenImage& source, std::int64_t presentation, ForceKeyframe force) override {
    if (source.width <= 0 || source.height <= 0 ||
        source.bgra.size() < static_cast<std::size_t>(source.width) * source.height * 4) {
      return std::nullopt;
    }
    if (!scaler_ || scalerWidth_ != source.width || scalerHeight_ != source.height) {
      sws_freeContext(scaler_);
      bool sameSize = source.width == settings_.width && source.height == settings_.height;
      scaler_ = sws_getContext(source.width, source.height, AV_PIX_FMT_BGRA, settings_.width, settings_.height,
                               AV_PIX_FMT_YUV420P, sameSize ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr,
                               nullptr);
      scalerWidth_ = source.width;
      scalerHeight_ = source.height;
      if (!scaler_) return std::nullopt;
    }
    const std::uint8_t* planes[1] = {source.bgra.data()};
    int strides[1] = {source.width * 4};
    sws_scale(scaler_, planes, strides, 0, source.height, picture_.img.plane, picture_.img.i_stride);
    picture_.i_pts = presentation;
    picture_.i_type = force == ForceKeyframe::yes ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    if (size <= 0 || !nals) return std::nullopt;
    H264Output output{.isKeyframe = out.b_keyframe != 0, .avcC = avcC_};
    // With b_repeat_headers off the units of one frame are contiguous; SPS and PPS never come.
    output.frame.assign(nals[0].p_payload, nals[0].p_payload + size);
    return output;
  }

 private:
  x264_t* encoder_;
  H264SessionSettings settings_;
  std::vector<std::uint8_t> avcC_;
  x264_picture_t picture_{};
  SwsContext* scaler_ = nullptr;
  int scalerWidth_ = 0, scalerHeight_ = 0;
};

class X264Compressor final : public H264Compressor {
 public:
  std::unique_ptr<H264Session> makeSession(const H264SessionSettings& settings) override {
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2 ||
        settings.framesPerSecond < 1 || settings.bitrate < 1) {
      return nullptr;
    }
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
    p.i_csp = X264_CSP_I420;
    p.i_width = settings.width;
    p.i_height = settings.height;
    p.i_fps_num = static_cast<std::uint32_t>(settings.framesPerSecond);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<std::uint32_t>(settings.framesPerSecond);
    p.i_keyint_max = 2 * settings.framesPerSecond;
    p.i_bframe = 0;
    p.i_threads = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = settings.bitrate / 1000;
    p.rc.i_vbv_max_bitrate = settings.bitrate / 1000;
    p.rc.i_vbv_buffer_size = settings.bitrate / 2000;
    p.b_repeat_headers = 0;
    p.b_annexb = 0;
    p.i_log_level = X264_LOG_WARNING;
    if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) {
      log("remote")->warn("the H.264 encoder could not be made for {}x{}", settings.width, settings.height);
      return nullptr;
    }
    x264_nal_t* headers = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &headers, &count) < 0) {
      x264_encoder_close(encoder);
      return nullptr;
    }
    std::span<const std::uint8_t> sps, pps;
    for (int i = 0; i < count; ++i) {
      if (headers[i].i_type == NAL_SPS) sps = nalBody(headers[i]);
      if (headers[i].i_type == NAL_PPS) pps = nalBody(headers[i]);
    }
    auto avcC = avcDecoderConfigurationRecord(sps, pps);
    if (avcC.empty()) {
      x264_encoder_close(encoder);
      return nullptr;
    }
    return std::make_unique<X264Session>(encoder, settings, std::move(avcC));
  }
};

}  // namespace

std::shared_ptr<H264Compressor> H264Compressor::x264() { return std::make_shared<X264Compressor>(); }

}  // namespace mobrel::platform
