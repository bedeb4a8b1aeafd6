// Makes a video of this computer fit for the phone: no larger than a byte limit, with its
// duration and a JPEG poster. A video that already fits is left as it is (whatever its
// container); a larger one is re-encoded to MP4 in a private temporary folder (made with
// mkdtemp: "mobrel-video-" and six random characters, mode 0700), at 1280x720, then 960x540,
// then 640x480, until a copy fits.
//
// The media work is ffprobe and ffmpeg run as child processes, each under CPU-time and
// address-space limits, reading the source only through the already opened descriptor (as
// their standard input, named /proc/self/fd/0), with protocols limited to file and pipe and a
// fixed list of input containers. At most two encodes run at a time in the whole process.
//
// prepare() resumes on the caller's executor; it throws ArtifactServiceError (400), or a
// platform::FileError when the temporary folder cannot be made.
#pragma once

#include "MobrelAgentCore/artifacts/regular_file.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::core {

// The media programs and the limits they run under.
struct VideoTools {
  std::string ffmpeg = "/usr/bin/ffmpeg";
  std::string ffprobe = "/usr/bin/ffprobe";
  std::string prlimit = "/usr/bin/prlimit";
  std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path();
  std::uint64_t addressSpaceBytes = std::uint64_t{3} << 30;
  int cpuSeconds = 600;
};

class VideoPreparer {
 public:
  struct Prepared {
    std::filesystem::path url;  // the source's path, or the re-encoded copy
    bool isTemporary = false;
    std::optional<double> duration;  // seconds, to 0.1 s
    std::optional<protocol::Bytes> poster;

    // Deletes a re-encoded copy and its folder; never touches the source.
    void discard() const;
  };

  struct Preset {
    int width = 0;
    int height = 0;
    std::string label() const;  // "1280×720"
  };
  static const std::vector<Preset>& defaultPresets();

  using Tools = VideoTools;

  using Prepare =
      std::function<kit::Awaitable<Prepared>(std::shared_ptr<const RegularFile> source, std::int64_t maxBytes)>;

  static kit::Awaitable<Prepared> prepare(std::shared_ptr<const RegularFile> source, std::int64_t maxBytes,
                                          std::vector<Preset> presets, Tools tools);
  // prepare with the default ladder.
  static Prepare prepareForSharing(VideoTools tools = VideoTools{});

  // The bytes to upload: the copy's, or the source's through its descriptor; at most
  // `limit` + 1. Throws RegularFileError.
  static protocol::Bytes read(const Prepared& prepared, const RegularFile& source, std::size_t limit);

  // What the uploading services do with a video: prepare it with `prepare`, read the result
  // (off the caller's strand on `blocking` when given) and discard a temporary copy. The
  // preparer's ArtifactServiceError passes unchanged; other failures become 400 "处理视频失败：…",
  // "读不了文件 <source path>：…" or "视频太大（…），单个产物最多 10 MiB" above `limit`.
  struct ReadyToUpload {
    protocol::Bytes bytes;
    bool isTemporary = false;
    std::optional<double> duration;
    std::optional<protocol::Bytes> poster;
  };
  static kit::Awaitable<ReadyToUpload> prepareAndRead(const Prepare& prepare, std::shared_ptr<const RegularFile> source,
                                                      std::size_t limit, std::shared_ptr<kit::BlockingPool> blocking);

  // "10 MiB", "1 KiB", "1000 字节".
  static std::string formatBytes(std::int64_t count);
  // The containers ffmpeg may open (its demuxer names).
  static const char* inputFormats();
};

}  // namespace mobrel::core
