// The phone's view of the computer's screen, as the remote-control page takes it: a sealed GET
// "/stream" through the workspace tunnel, whose sealed blocks are opened one by one under the
// request's part labels (parameter sets first, then key and delta frames); and one key frame
// of it decoded into a PNG by Debian's ffmpeg, for the test phone's `screen` command.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::testing {
class WorkspacePhone;
}

namespace mobrel::phone {

class PreviewPhone;

// What the stream is asked for (the computer clamps each value to its own bounds).
struct ScreenStreamQuery {
  int width = 1280;
  int framesPerSecond = 10;
  std::optional<std::uint32_t> display;  // the main display when absent
};

// The computer answered the stream with another status than 200 (the text is its answer).
class ScreenStreamRefused : public std::runtime_error {
 public:
  ScreenStreamRefused(int status, const std::string& body);
  int status;
};

// The stream ended (or failed) before the packets wanted had come.
class ScreenStreamEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ScreenPackets = std::vector<protocol::Bytes>;

// Reads the screen stream through `link` until `enough` holds for the packets opened so far,
// then aborts it. Every block must open under its part label (a block that does not open
// throws). Throws PreviewPhoneTimeout when `timeout` runs out first.
kit::Awaitable<ScreenPackets> readScreenStream(PreviewPhone& link, testing::WorkspacePhone& sealer, ScreenStreamQuery query,
                                               std::function<bool(const ScreenPackets&)> enough,
                                               std::chrono::milliseconds timeout);

// True once a key frame has come after a parameter-set packet.
bool holdsKeyFrame(const ScreenPackets& packets);

struct ScreenPicture {
  int width = 0;
  int height = 0;
};

// Decodes the first key frame of `packets` (with the parameter sets before it) with ffmpeg and
// writes it as a PNG file at `png`; the picture's size from the parameter sets' header.
// Throws when there is no key frame or ffmpeg cannot decode it.
ScreenPicture saveKeyFrameAsPNG(const ScreenPackets& packets, const std::filesystem::path& png);

}  // namespace mobrel::phone
