/*
 * Turns an opened video into bytes small enough to upload by running ffprobe and ffmpeg under
 * prlimit. prepare() probes the source, takes a poster frame, and returns the source itself when
 * it fits; otherwise it walks the presets until an encoded copy fits. prepareAndRead() wraps that
 * step: it reads the chosen bytes, checks them against the limit and discards a temporary copy on
 * the way out. The child processes get the source as standard input from one open descriptor, so
 * they read the same file even if its path is replaced meanwhile. Encodes share one process-wide
 * gate; probes and posters do not pass through it.
 */
#include "MobrelAgentCore/artifacts/video_preparer.hpp"

#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelConnectorKit/runtime/atomic_file.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <variant>

namespace mobrel::core {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kMaxPosterBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxProbeBytes = std::size_t{1} << 20;
// Bytes of standard error kept; runTool() then cuts this down to its last line for the user's
// message.
constexpr std::size_t kErrorTail = 400;

CountingGate& encodeSlots() {
  static CountingGate gate(2);
  return gate;
}

struct ToolRun {
  kit::ExitStatus status;
  std::string output;
  std::string error;  // the end of what it wrote on standard error
};

// Reads a pipe to its end even after `keep` is passed, because a child blocked on a full pipe
// would never exit. End of file arrives as an error code, which as_tuple turns into a value
// instead of an exception. With keepTail the last `keep` bytes survive; without it the first ones
// do, and a size of keep + 1 tells the caller that the output was cut.
kit::Awaitable<std::string> drain(kit::ChildProcess::Pipe& pipe, std::size_t keep, bool keepTail) {
  std::string text;
  std::array<char, 16384> buffer{};
  while (true) {
    auto [error, n] = co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    // Bytes are taken before the error is looked at, so data delivered together with an error is
    // kept.
    if (n > 0) {
      text.append(buffer.data(), n);
      if (text.size() > keep) {
        if (keepTail) {
          text.erase(0, text.size() - keep);
        } else {
          text.resize(keep + 1);  // marks "too long"; the rest is read and dropped
        }
      }
    }
    if (error) break;
  }
  co_return text;
}

// Builds a command such as "prlimit --as=3221225472 --cpu=600 -- /usr/bin/ffprobe ...". prlimit
// sets the limits on itself and then becomes the program, so the exit status is the tool's own.
// `tools` and `program` are references held across suspensions: the caller must await the result
// while both are alive.
kit::Awaitable<ToolRun> runTool(const VideoPreparer::Tools& tools, const std::string& program,
                                std::vector<std::string> arguments, int input, std::size_t maxOutput) {
  std::vector<std::string> argv{"--as=" + std::to_string(tools.addressSpaceBytes),
                                "--cpu=" + std::to_string(tools.cpuSeconds), "--", program};
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = kit::spawnProcess(executor, kit::SpawnOptions{
                                               .executable = tools.prlimit,
                                               .arguments = std::move(argv),
                                               .environment = std::map<std::string, std::string>{{"LC_ALL", "C"}},
                                               .stdio = {.input = kit::Stdio::null},
                                               .inputDescriptor = input,
                                           });
  // Both pipes are drained at once. Reading one to its end first could deadlock, with the child
  // stuck writing to the other. The exit status is collected only after both have closed.
  auto results = co_await (drain(*child->standardOutput(), maxOutput, false) &&
                           drain(*child->standardError(), kErrorTail, true));
  ToolRun run;
  run.output = std::move(std::get<0>(results));
  run.error = std::move(std::get<1>(results));
  run.status = co_await child->wait();
  while (!run.error.empty() && (run.error.back() == '\n' || run.error.back() == '\r')) run.error.pop_back();
  // Keeps the last line only: "warning\nbad header\n" becomes "bad header". The trailing line
  // breaks have to go first, or the cut would leave an empty text.
  if (const auto cut = run.error.rfind('\n'); cut != std::string::npos) run.error = run.error.substr(cut + 1);
  co_return run;
}

void add(std::vector<std::string>& arguments, std::initializer_list<std::string> items) {
  arguments.insert(arguments.end(), items.begin(), items.end());
}

// "-nostdin" must stay the first element: prepare() erases the front one for ffprobe.
std::vector<std::string> inputArguments() {
  return {"-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist",
          VideoPreparer::inputFormats()};
}

ArtifactServiceError unreadableVideo(const std::string& name, const std::string& reason) {
  return ArtifactServiceError(400, "读不出这个视频：" + name + (reason.empty() ? "" : "（" + reason + "）"));
}

std::string secondsText(double seconds) {
  std::ostringstream out;
  out.precision(3);
  out << std::fixed << seconds;
  return out.str();
}

}  // namespace

const char* VideoPreparer::inputFormats() {
  return "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,mpeg,flv,ogg,asf";
}

std::string VideoPreparer::Preset::label() const {
  return std::to_string(width) + "×" + std::to_string(height);
}

// Order matters: prepare() tries the presets front to back, and its final error names the last
// one.
const std::vector<VideoPreparer::Preset>& VideoPreparer::defaultPresets() {
  static const std::vector<Preset> presets{{1280, 720}, {960, 540}, {640, 480}};
  return presets;
}

// Uses a unit only when it divides exactly, so nothing is rounded: 1572864 gives "1536 KiB", and
// 1048577 gives "1048577 字节" rather than a misleading "1 MiB".
std::string VideoPreparer::formatBytes(std::int64_t count) {
  if (count >= 1'048'576 && count % 1'048'576 == 0) return std::to_string(count / 1'048'576) + " MiB";
  if (count >= 1024 && count % 1024 == 0) return std::to_string(count / 1024) + " KiB";
  return std::to_string(count) + " 字节";
}

// The file goes first, since the folder can only be removed once it is empty. Errors are dropped
// because this runs from a destructor in prepareAndRead(), where throwing would end the process.
void VideoPreparer::Prepared::discard() const {
  if (!isTemporary) return;
  std::error_code ignored;
  std::filesystem::remove(url, ignored);
  std::filesystem::remove(url.parent_path(), ignored);  // only when empty
}

protocol::Bytes VideoPreparer::read(const Prepared& prepared, const RegularFile& source, std::size_t limit) {
  if (!prepared.isTemporary) return source.readUpTo(limit);
  return RegularFile::open(prepared.url.string())->readUpTo(limit);
}

kit::Awaitable<VideoPreparer::ReadyToUpload> VideoPreparer::prepareAndRead(const Prepare& prepare,
                                                                           std::shared_ptr<const RegularFile> source,
                                                                           std::size_t limit,
                                                                           std::shared_ptr<kit::BlockingPool> blocking) {
  Prepared prepared;
  try {
    prepared = co_await prepare(source, static_cast<std::int64_t>(limit));
  } catch (const ArtifactServiceError&) {
    throw;
  } catch (const std::exception& error) {
    throw ArtifactServiceError(400, std::string("处理视频失败：") + error.what());
  }
  // Removes the copy on each exit below, including the throws. It is declared after `prepared`, so
  // it is destroyed first and its reference is still valid then.
  struct Discard {
    const Prepared& prepared;
    ~Discard() { prepared.discard(); }
  } discard{prepared};
  // Returns a failure as text, so the outcome is handled the same way with or without a pool.
  // `prepared` is captured by reference and lives in this coroutine's frame, which must outlast
  // the job; `source` is shared.
  auto job = [&prepared, source, limit]() -> std::variant<protocol::Bytes, std::string> {
    try {
      return read(prepared, *source, limit);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  std::variant<protocol::Bytes, std::string> outcome;
  if (blocking) {
    outcome = co_await blocking->run(std::move(job));
  } else {
    // Without a pool the read blocks the calling thread.
    outcome = job();
  }
  if (auto* reason = std::get_if<std::string>(&outcome)) {
    throw ArtifactServiceError(400, "读不了文件 " + source->path() + "：" + *reason);
  }
  auto bytes = std::get<protocol::Bytes>(std::move(outcome));
  // read() stops one byte past the limit, and that extra byte is how an oversized result shows.
  // The size in the message is therefore the length read, not the file's full length. The check is
  // needed even after `prepare`, which is a function supplied by the caller.
  if (bytes.size() > limit) {
    throw ArtifactServiceError(400, "视频太大（" + formatBytes(static_cast<std::int64_t>(bytes.size())) +
                                        "），单个产物最多 10 MiB");
  }
  co_return ReadyToUpload{std::move(bytes), prepared.isTemporary, prepared.duration, prepared.poster};
}

VideoPreparer::Prepare VideoPreparer::prepareForSharing(Tools tools) {
  // This lambda is not a coroutine itself. It passes copies to prepare(), whose by-value
  // parameters live in that coroutine's frame, so the work does not depend on the std::function
  // staying alive.
  return [tools = std::move(tools)](std::shared_ptr<const RegularFile> source,
                                    std::int64_t maxBytes) -> kit::Awaitable<Prepared> {
    return prepare(std::move(source), maxBytes, defaultPresets(), tools);
  };
}

kit::Awaitable<VideoPreparer::Prepared> VideoPreparer::prepare(std::shared_ptr<const RegularFile> source,
                                                               std::int64_t maxBytes, std::vector<Preset> presets,
                                                               Tools tools) {
  const std::string name = source->name();
  // Borrowed from `source`, whose shared pointer in this frame keeps it open through all the runs
  // below. Opening it through /proc/self/fd/0 gives each tool its own file position, so one run
  // does not disturb the next.
  const int input = source->descriptor();

  // Tracks and duration.
  auto probeArguments = inputArguments();
  probeArguments.erase(probeArguments.begin());  // ffprobe has no -nostdin
  // Asks for output shaped like
  // {"streams":[{"codec_type":"video"}],"format":{"duration":"12.345"}}; the duration comes as a
  // string.
  add(probeArguments, {"-show_entries", "format=duration:stream=codec_type", "-of", "json", "file:/proc/self/fd/0"});
  ToolRun probe;
  try {
    probe = co_await runTool(tools, tools.ffprobe, std::move(probeArguments), input, kMaxProbeBytes);
  } catch (const kit::SpawnError& error) {
    throw unreadableVideo(name, error.what());
  }
  if (!probe.status.succeeded()) throw unreadableVideo(name, probe.error.empty() ? probe.status.description() : probe.error);
  std::size_t tracks = 0;
  bool hasVideo = false;
  std::optional<double> duration;
  // Output cut at kMaxProbeBytes is no longer complete JSON, so it fails to parse and is reported
  // as an unreadable video.
  try {
    const auto json = boost::json::parse(probe.output);
    if (const auto* streams = json.as_object().if_contains("streams"); streams && streams->is_array()) {
      for (const auto& stream : streams->as_array()) {
        ++tracks;
        if (const auto* type = stream.as_object().if_contains("codec_type"); type && type->is_string()) {
          hasVideo = hasVideo || type->as_string() == "video";
        }
      }
    }
    if (const auto* format = json.as_object().if_contains("format"); format && format->is_object()) {
      if (const auto* text = format->as_object().if_contains("duration"); text && text->is_string()) {
        char* end = nullptr;
        const std::string value(text->as_string());
        const double seconds = std::strtod(value.c_str(), &end);
        // "12.345" becomes 12.3. Text with no leading number leaves `end` at the start and is
        // ignored, as are infinite and negative values; the video is still accepted, just without
        // a duration.
        if (end != value.c_str() && std::isfinite(seconds) && seconds >= 0) duration = std::round(seconds * 10.0) / 10.0;
      }
    }
  } catch (const std::exception& error) {
    throw unreadableVideo(name, error.what());
  }
  if (tracks == 0) throw unreadableVideo(name, "");

  // The poster, from the source, upright, within 1280 x 1280; none is never an error.
  Prepared prepared{.url = source->path(), .isTemporary = false, .duration = duration, .poster = std::nullopt};
  if (hasVideo) {
    double rawDuration = 0;
    if (duration) rawDuration = *duration;
    // Half a second in, or the middle of a shorter clip, so the seek does not run past the end:
    // 12.3 s gives 0.5, 0.6 s gives 0.3, and an unknown duration gives the start.
    const double at = duration ? std::min(rawDuration / 2.0, 0.5) : 0.0;
    auto arguments = inputArguments();
    // The min() terms prevent enlarging: 1920x1080 gets a 1280x1080 box and comes out as 1280x720,
    // while 640x360 stays as it is. The single quotes keep the commas inside min() from ending the
    // filter.
    add(arguments, {"-ss", secondsText(at), "-i", "file:/proc/self/fd/0", "-frames:v", "1", "-vf",
                    "scale='min(1280,iw)':'min(1280,ih)':force_original_aspect_ratio=decrease", "-q:v", "3", "-f",
                    "image2pipe", "-c:v", "mjpeg", "pipe:1"});
    try {
      auto run = co_await runTool(tools, tools.ffmpeg, std::move(arguments), input, kMaxPosterBytes);
      // A poster over the limit was cut by drain() and would be a broken JPEG, so the size test
      // drops it.
      if (run.status.succeeded() && !run.output.empty() && run.output.size() <= kMaxPosterBytes) {
        prepared.poster = protocol::Bytes(run.output.begin(), run.output.end());
      }
    } catch (const std::exception& error) {
      platform::log("artifacts")->info("视频封面没做出来：{}", error.what());
    }
  }

  // Comes after the probe and poster on purpose: a video that already fits must still be readable
  // and still gets its duration and poster.
  if (source->size() <= maxBytes) co_return prepared;

  // Re-encode, largest picture first.
  // Made exclusively with a random name and mode 0700: nobody else can have placed it there.
  std::string pattern = (tools.temporaryDirectory / "mobrel-video-XXXXXX").string();
  // mkdtemp writes the chosen name into `pattern`, which is why `folder` is taken from it
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw platform::FileError("cannot make a temporary folder", tools.temporaryDirectory, errno);
  }
  const std::filesystem::path folder = pattern;
  const auto base = std::filesystem::path(name).stem().string();
  // For the failure paths. On success the folder stays, and Prepared::discard() removes it later.
  const auto removeFolder = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto& preset = presets[i];
    // Keeps the source's name: "clip.mov" at the second preset becomes "clip-1.mp4".
    const auto output = folder / (base + "-" + std::to_string(i) + ".mp4");
    auto arguments = inputArguments();
    // For 1280x720, a 1080x1920 source gets a 1080x720 box, fits at 405x720 and is lowered to
    // 404x720. The sides must be even because x264 cannot encode yuv420p with odd ones.
    const std::string scale = "scale='min(" + std::to_string(preset.width) + ",iw)':'min(" +
                              std::to_string(preset.height) +
                              ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2";
    // The copy goes to a file and not a pipe because the MP4 muxer has to seek back; faststart
    // then moves the index to the front so playback can begin before the whole file arrives.
    add(arguments, {"-i", "file:/proc/self/fd/0", "-vf", scale, "-c:v", "libx264", "-preset", "veryfast", "-crf", "26",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", "-threads", "2",
                    "-f", "mp4", "-y", "file:" + output.string()});
    ToolRun run;
    try {
      auto encode = [&]() -> kit::Awaitable<ToolRun> {
        // Nothing is expected on standard output, so a limit of 0 keeps at most one byte.
        // `arguments` is moved away here and is built afresh for each preset.
        co_return co_await runTool(tools, tools.ffmpeg, std::move(arguments), input, 0);
      };
      run = co_await encodeSlots().with(std::move(encode));
    } catch (const std::exception& error) {
      removeFolder();
      throw ArtifactServiceError(400, std::string("视频压缩失败：") + error.what());
    }
    // A failed encode ends the search; only a finished copy that is too large leads to the next
    // preset.
    if (!run.status.succeeded()) {
      removeFolder();
      throw ArtifactServiceError(400, "视频压缩失败：" + (run.error.empty() ? run.status.description() : run.error));
    }
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(output, sizeError);
    if (!sizeError && size <= static_cast<std::uintmax_t>(maxBytes)) {
      prepared.url = output;
      prepared.isTemporary = true;
      co_return prepared;
    }
    std::error_code ignored;
    // Clears the oversized copy before the next try, which saves disk space and leaves the folder
    // holding only the final copy, as discard() needs in order to remove it.
    std::filesystem::remove(output, ignored);
  }
  removeFolder();
  // An empty preset list skips the loop and lands here, where back() would be undefined.
  const std::string label = presets.empty() ? std::string("最小一档") : presets.back().label();
  throw ArtifactServiceError(400, "视频太大，压缩到 " + label + " 仍超过 " + formatBytes(maxBytes) + "。可以先剪短一些再分享");
}

}  // namespace mobrel::core
