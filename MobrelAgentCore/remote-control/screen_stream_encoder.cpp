/*
 * Keeps at most one capture thread running and passes its pictures from captureLoop through
 * encodeCapturedFrame and handleEncodedFrame to the sink. startStop_ is held for the whole of a
 * start or stop, joins included, while lock_ covers short accesses to the shared fields and is
 * released before a join, an encode or a sink call. Both start and stop raise generation_, which
 * makes frames of an earlier run recognisable and dropped. Neither may be called from the sink,
 * since they would join the thread they run on.
 */
#include "MobrelAgentCore/remote-control/screen_stream_encoder.hpp"

#include "platform/log.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>

namespace mobrel::core {

// Shared by run_ and the capture thread. The capture, display, sizes and rate are set before the
// thread starts and not reassigned, so it reads them without a lock; mutex guards stopping. The
// thread must be joined before a Run is destroyed, as destroying a joinable std::thread ends the
// process.
struct ScreenStreamEncoder::Run {
  std::uint64_t generation = 0;
  std::unique_ptr<platform::ScreenCapture> capture;
  platform::DisplayBounds display;
  int width = 0, height = 0, framesPerSecond = 1;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

ScreenStreamEncoder::ScreenStreamEncoder(CaptureFactory capture, std::shared_ptr<platform::H264Compressor> compressor)
    : makeCapture_(std::move(capture)), compressor_(std::move(compressor)) {}

// The capture thread uses a plain this pointer, so it has to be joined before the members go away.
ScreenStreamEncoder::~ScreenStreamEncoder() { stop(); }

int ScreenStreamEncoder::captureHeight(int displayWidth, int displayHeight, int width) {
  if (displayWidth <= 0) return 2;
  // Computed in double, so the product cannot overflow int. A 1440 x 900 display at width 1000
  // gives 625, lowered to 624.
  double exact = static_cast<double>(displayHeight) * width / displayWidth;
  auto rounded = static_cast<long long>(std::round(exact));
  rounded -= rounded % 2;
  return static_cast<int>(std::max<long long>(rounded, 2));
}

std::optional<std::string> ScreenStreamEncoder::codecString(const std::vector<std::uint8_t>& avcC) {
  if (avcC.size() <= 3) return std::nullopt;
  char text[16];
  // Bytes 42 E0 1E give "avc1.42E01E", 11 characters and a terminator, which fit the buffer.
  std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", avcC[1], avcC[2], avcC[3]);
  return std::string(text);
}

void ScreenStreamEncoder::start(const Configuration& configuration, Sink sink) {
  std::lock_guard serial(startStop_);
  // The old run ends before anything of the new one is armed.
  {
    std::shared_ptr<Run> old;
    {
      // Clearing the sink and raising the generation first makes the old thread discard a frame it
      // is still compressing. A sink call already under way is waited for by the join below.
      std::lock_guard lock(lock_);
      old = std::move(run_);
      sink_ = nullptr;
      parameterSets_.reset();
      ++generation_;
    }
    if (old) {
      {
        // Set under the mutex the loop waits with, so the wake-up cannot fall between its check of
        // stopping and its wait.
        std::lock_guard l(old->mutex);
        old->stopping = true;
      }
      old->wake.notify_all();
      // Joined without lock_, which the old thread may still need to finish its frame; holding it
      // here would deadlock.
      if (old->thread.joinable()) old->thread.join();
    }
    std::lock_guard lock(lock_);
    session_.reset();
  }
  // The old run is already gone, so a throw from here or from the display list leaves the encoder
  // stopped.
  auto capture = makeCapture_();
  auto displays = capture->displays();
  if (displays.empty()) throw DisplayUnavailable();
  platform::DisplayBounds chosen = displays.front();
  for (const auto& d : displays) {
    if (d.id == configuration.displayID) chosen = d;
  }
  auto run = std::make_shared<Run>();
  run->capture = std::move(capture);
  run->display = chosen;
  run->width = configuration.width;
  run->height = captureHeight(chosen.width, chosen.height, configuration.width);
  // At least 1, because captureLoop divides by it.
  run->framesPerSecond = std::max(configuration.framesPerSecond, 1);
  {
    std::lock_guard lock(lock_);
    configuration_ = configuration;
    sink_ = std::move(sink);
    frameIndex_ = 0;
    // A viewer of the new run has no earlier picture to decode a delta frame against.
    forceKeyframe_ = true;
    run->generation = ++generation_;
    run_ = run;
  }
  // Assigned without lock_: a concurrent stop waits on startStop_ and so finds the thread ready to
  // join.
  run->thread = std::thread([this, run] { captureLoop(run); });
}

// Ends a run in the same order as start does; with no run the join is skipped, so repeated calls
// do no harm.
void ScreenStreamEncoder::stop() {
  std::lock_guard serial(startStop_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(lock_);
    run = std::move(run_);
    sink_ = nullptr;
    parameterSets_.reset();
    ++generation_;
  }
  if (run) {
    {
      std::lock_guard l(run->mutex);
      run->stopping = true;
    }
    run->wake.notify_all();
    if (run->thread.joinable()) run->thread.join();
  }
  std::lock_guard lock(lock_);
  session_.reset();
}

// Does not wake the capture thread, which sees the flag when its current wait ends. Several
// requests before the next frame yield one keyframe.
void ScreenStreamEncoder::requestKeyframe() {
  std::lock_guard lock(lock_);
  forceKeyframe_ = true;
}

std::optional<ScreenStreamEncoder::ParameterSets> ScreenStreamEncoder::latestParameterSets() {
  std::lock_guard lock(lock_);
  if (!parameterSets_) return std::nullopt;
  return ParameterSets{*parameterSets_, codecString_, pixelWidth_, pixelHeight_};
}

// Still gives the last configuration after stop, which does not clear it.
std::optional<ScreenStreamEncoder::Configuration> ScreenStreamEncoder::configuration() {
  std::lock_guard lock(lock_);
  return configuration_;
}

void ScreenStreamEncoder::captureLoop(std::shared_ptr<Run> run) {
  // Linux allows thread names of at most 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "mobrel.capture");
  // At 10 frames a second the interval is 100 ms and the refresh below stays at 250 ms; at 2 a
  // second both are 500 ms.
  const auto interval = std::chrono::microseconds(1'000'000 / run->framesPerSecond);
  // A still screen is grabbed again this often, so a change the capture cannot see still
  // reaches the viewer; a changing one as soon as the frame interval allows.
  const auto refresh = std::max<std::chrono::steady_clock::duration>(interval, kStillRefresh);
  auto next = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> lastGrab;
  bool warned = false;
  while (true) {
    {
      std::unique_lock l(run->mutex);
      run->wake.wait_until(l, next, [&] { return run->stopping; });
      if (run->stopping) return;
    }
    // Due: grab at once when something changed (or a keyframe is wanted), else look again
    // every few milliseconds until something does or the still refresh is due.
    if (lastGrab && std::chrono::steady_clock::now() - *lastGrab < refresh && !keyframeWanted()) {
      bool changed = false;
      try {
        changed = run->capture->changedSinceGrab(run->display);
      } catch (const std::exception&) {
        // A failed check counts as a change, so the loop goes on to a real grab instead of
        // standing still.
        changed = true;
      }
      if (!changed) {
        // Looks again after kChangePoll, but no later than the still refresh falls due.
        next = std::min(std::chrono::steady_clock::now() + kChangePoll, *lastGrab + refresh);
        continue;
      }
    }
    // Taken before the grab, so the time spent grabbing and compressing counts toward the interval
    // instead of adding to it.
    const auto now = std::chrono::steady_clock::now();
    lastGrab = now;
    // The next grab comes one interval after this one at the earliest; a run that fell behind
    // drops the frames it missed rather than bursting.
    next = std::max(next + interval, now);
    if (next > now + interval) next = now + interval;
    try {
      auto picture = run->capture->grab(run->display, platform::CursorShown::yes);
      encodeCapturedFrame(run->generation, picture);
    } catch (const std::exception& e) {
      if (!warned) platform::log("remote")->warn("screen grab failed: {}", e.what());
      warned = true;
    }
  }
}

// Only looks at the flag; encodeCapturedFrame takes it, so a grab that fails does not use up the
// request.
bool ScreenStreamEncoder::keyframeWanted() {
  std::lock_guard lock(lock_);
  return forceKeyframe_;
}

void ScreenStreamEncoder::encodeCapturedFrame(std::uint64_t generation, const platform::ScreenImage& picture) {
  if (picture.width <= 0 || picture.height <= 0) return;
  std::int64_t index = 0;
  bool force = false;
  platform::H264Session* session = nullptr;
  {
    std::lock_guard lock(lock_);
    if (!configuration_ || !sink_ || generation != generation_ || !run_) return;
    if (!session_) {
      session_ = compressor_->makeSession({.width = run_->width, .height = run_->height,
                                           .framesPerSecond = configuration_->framesPerSecond,
                                           .bitrate = configuration_->bitrate});
      // Returns before the flag is taken, so a wanted keyframe stays wanted.
      if (!session_) return;  // the next frame tries again
      pixelWidth_ = run_->width;
      pixelHeight_ = run_->height;
    }
    session = session_.get();
    index = ++frameIndex_;
    force = forceKeyframe_;
    // Read and cleared under one lock: a request that arrives during the encode sets the flag
    // again and applies to the following frame.
    forceKeyframe_ = false;
  }
  // Only the capture thread of this run uses the session, and stop() joins that thread before
  // it drops the session, so it stays valid outside the lock.
  auto output = session->encode(picture, index, force ? platform::ForceKeyframe::yes : platform::ForceKeyframe::no);
  if (output) handleEncodedFrame(generation, std::move(*output));
}

void ScreenStreamEncoder::handleEncodedFrame(std::uint64_t generation, platform::H264Output&& output) {
  std::optional<ParameterSets> announce;
  {
    std::lock_guard lock(lock_);
    if (generation != generation_) return;
    // start and stop reset parameterSets_, so each run announces its first record even if it
    // equals the previous run's.
    if (!output.avcC.empty() && (!parameterSets_ || *parameterSets_ != output.avcC)) {
      parameterSets_ = output.avcC;
      if (auto codec = codecString(output.avcC)) codecString_ = *codec;
      announce = ParameterSets{output.avcC, codecString_, pixelWidth_, pixelHeight_};
    }
  }
  if (output.frame.empty()) return;
  Sink sink;
  {
    std::lock_guard lock(lock_);
    if (generation != generation_) return;
    // Copied so that it can be called without lock_; a sink may then call requestKeyframe or
    // latestParameterSets, which take that lock.
    sink = sink_;
  }
  if (!sink) return;
  // Sent ahead of the frame, since a decoder needs the new parameters before it can read it.
  if (announce) sink(*announce);
  sink(Frame{std::move(output.frame), output.isKeyframe});
}

}  // namespace mobrel::core
