/*
 * Uploads a local file on demand and returns its artifact id, reusing an earlier upload while the
 * file is unchanged and the upload has enough life left. Requests enter by fetchFile or fetch and
 * run fetchOnStrand on the strand, which guards the index, the running uploads and the remembered
 * video failures. The slow part, prepareAndUpload, runs as a separate task on the executor and
 * works from copies of the options. Its result goes into the index, which saveIndex writes to disk
 * and loadIndex reads back at construction.
 */
#include "MobrelAgentCore/artifacts/file_fetch_service.hpp"

#include "MobrelAgentCore/artifacts/image_transcoder.hpp"
#include "MobrelAgentCore/artifacts/index_file.hpp"
#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/runtime/atomic_file.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <variant>

namespace mobrel::core {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::log("fetch-file"); }

// Judges by the name alone. The content is tested later, by the transcoder for images and by the
// signature for PDFs.
std::string extensionType(const std::string& path) {
  const auto extension = std::filesystem::path(path).extension().string();
  return kit::MediaType::mimeType(extension.empty() ? std::string_view() : std::string_view(extension).substr(1));
}

ArtifactServiceError bad(std::string message) { return ArtifactServiceError(400, std::move(message)); }

std::string tenMegabyteText(std::int64_t size) {
  return "文件太大（" + VideoPreparer::formatBytes(size) + "），单个文件最多 10 MiB";
}

// Without a pool the job runs in place and holds up the caller. The pool is taken by reference, so
// the caller must keep it alive across the await.
template <class F>
kit::Awaitable<std::invoke_result_t<F&>> offStrand(const std::shared_ptr<kit::BlockingPool>& blocking, F job) {
  if (blocking) co_return co_await blocking->run(std::move(job));
  co_return job();
}

// Reads through the checked descriptor, the size limit applied before anything is read.
kit::Awaitable<protocol::Bytes> readVerified(std::shared_ptr<const RegularFile> file, std::size_t limit,
                                             const std::string& tooLarge, std::shared_ptr<kit::BlockingPool> blocking) {
  if (static_cast<std::uint64_t>(file->size()) > limit) throw bad(tooLarge);
  auto job = [file, limit]() -> std::variant<protocol::Bytes, std::string> {
    try {
      auto bytes = file->readUpTo(limit);
      if (bytes.size() > limit) bytes.resize(limit);  // grew meanwhile: never more than checked
      return bytes;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  auto read = co_await offStrand(blocking, std::move(job));
  if (auto* reason = std::get_if<std::string>(&read)) throw bad("读不了文件 " + file->name() + "：" + *reason);
  co_return std::get<protocol::Bytes>(std::move(read));
}

// Copies of the options an upload needs, so that the spawned task does not refer back to the
// service or its strand.
struct Work {
  ArtifactService::Uploader uploader;
  VideoPreparer::Prepare prepareVideo;
  std::function<kit::Clock::WallTime()> now;
  std::function<std::string()> makeId;
  std::shared_ptr<kit::BlockingPool> blocking;
};

kit::Awaitable<FileFetchService::IndexEntry> prepareAndUpload(Work work, std::shared_ptr<const RegularFile> file) {
  // Taken before any preparation, so an expiry based on fallbackExpiry counts from the start of
  // the work and errs on the early side.
  const auto started = work.now();
  const auto name = file->name();
  const auto type = extensionType(file->path());
  protocol::Bytes bytes;
  std::string contentType;
  if (type.starts_with("video/")) {
    auto prepared =
        co_await VideoPreparer::prepareAndRead(work.prepareVideo, file, FileFetchService::maxBytes, work.blocking);
    bytes = std::move(prepared.bytes);
    contentType = prepared.isTemporary ? std::string("video/mp4") : type;
    const auto id = work.makeId();
    const auto response = co_await ArtifactService::performUpload(work.uploader, id, std::move(bytes), contentType);
    const auto expires = kit::parseInternetDateTime(response.expiresAt);
    // The relay's expiry is used if it parses; otherwise the fallback applies. This route uploads
    // no poster, so posterId stays empty.
    co_return FileFetchService::IndexEntry{id, std::nullopt, contentType,
                                           expires ? *expires : started + FileFetchService::fallbackExpiry};
  }
  // SVG is kept from the transcoder and ends in the refusal at the bottom. Source images may
  // exceed the upload limit because transcoding can shrink them; the result is measured again
  // afterwards.
  if (type.starts_with("image/") && type != "image/svg+xml") {
    auto raw = co_await readVerified(
        file, FileFetchService::maxImageFileBytes,
        "文件太大（" + VideoPreparer::formatBytes(file->size()) + "），图片最多 64 MiB", work.blocking);
    // Returns its failures as values, to be turned into messages after the await. An exception
    // other than Failure is reported as an unreadable image.
    auto job = [raw = std::move(raw), type]() -> std::variant<ImageTranscoder::Output, ImageTranscoder::Failure> {
      try {
        return ImageTranscoder::transcode(raw, type);
      } catch (const ImageTranscoder::Failure& failure) {
        return failure;
      } catch (const std::exception&) {
        return ImageTranscoder::Failure::unreadable();
      }
    };
    auto outcome = co_await offStrand(work.blocking, std::move(job));
    if (auto* failure = std::get_if<ImageTranscoder::Failure>(&outcome)) {
      // Each case throws, so the std::get below is reached with an Output.
      switch (failure->kind()) {
        case ImageTranscoder::Failure::Case::tooManyPixels:
          throw bad("图片尺寸太大（" + std::to_string(failure->width()) + "×" + std::to_string(failure->height()) +
                    "），最多 1 亿像素：" + name);
        case ImageTranscoder::Failure::Case::tooLarge: throw bad(tenMegabyteText(failure->byteCount()));
        case ImageTranscoder::Failure::Case::unreadable: throw bad("读不出这张图：" + name);
      }
    }
    auto& output = std::get<ImageTranscoder::Output>(outcome);
    bytes = std::move(output.data);
    contentType = std::move(output.contentType);
  } else if (type == "application/pdf") {
    bytes = co_await readVerified(file, FileFetchService::maxBytes, tenMegabyteText(file->size()), work.blocking);
    // A file merely named ".pdf" is refused here. The length test comes first so that memcmp does
    // not read past the end of a file shorter than 5 bytes.
    if (bytes.size() < 5 || std::memcmp(bytes.data(), "%PDF-", 5) != 0) throw bad("这不是有效的 PDF：" + name);
    contentType = "application/pdf";
  } else {
    throw bad("不支持取回这种文件：" + name);
  }
  // Matters for images, whose source limit is higher than maxBytes. PDFs were already held to
  // maxBytes while being read.
  if (bytes.size() > FileFetchService::maxBytes) throw bad(tenMegabyteText(static_cast<std::int64_t>(bytes.size())));
  const auto id = work.makeId();
  const auto response = co_await ArtifactService::performUpload(work.uploader, id, std::move(bytes), contentType);
  const auto expires = kit::parseInternetDateTime(response.expiresAt);
  co_return FileFetchService::IndexEntry{id, std::nullopt, contentType,
                                         expires ? *expires : started + FileFetchService::fallbackExpiry};
}

}  // namespace

FileFetchService::FileFetchService(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {
  auto gate = videoGate_;
  auto prepare = std::move(options_.prepareVideo);
  if (prepare) {
    // Wraps the preparer so that each video preparation goes through videoGate_. The closure keeps
    // its own copy of the gate and does not refer to the service, because a copy of this function
    // travels in Work.
    options_.prepareVideo = [gate, prepare](std::shared_ptr<const RegularFile> source,
                                            std::int64_t limit) -> kit::Awaitable<VideoPreparer::Prepared> {
      // Captures by reference, which holds because this coroutine's frame stays alive until the
      // co_await below is done.
      auto body = [&]() { return prepare(source, limit); };
      co_return co_await gate->with(body);
    };
  }
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  index_ = loadIndex(options_.indexURL);
}

// fetch and cachedUpload call shared_from_this, which requires that a shared_ptr already owns the
// object.
std::shared_ptr<FileFetchService> FileFetchService::create(Options options) {
  return std::shared_ptr<FileFetchService>(new FileFetchService(std::move(options)));
}

// Path, size and modification time together name one state of the file, for example
// "/a/x.png|1200|1700000000000". An edit that changes size or time gives a new key, so the file is
// uploaded again.
std::string FileFetchService::indexKey(const RegularFile& file) {
  return file.path() + "|" + std::to_string(file.size()) + "|" + std::to_string(file.modifiedMilliseconds());
}

// Opens the file to read the same details as the overload above. A path that RegularFile refuses
// has no key.
std::optional<std::string> FileFetchService::indexKey(const std::string& path) {
  try {
    return indexKey(*RegularFile::open(path));
  } catch (const RegularFileError&) {
    return std::nullopt;
  }
}

// An entry close to its end counts as missing, so a returned id has more than reuseMargin left.
// Reads index_, so it must run on the strand.
std::optional<FileFetchService::IndexEntry> FileFetchService::validEntry(const std::string& key) const {
  const auto found = index_.find(key);
  if (found == index_.end() || found->second.expiresAt <= options_.now() + reuseMargin) return std::nullopt;
  return found->second;
}

// Passes on the descriptor that is already open instead of opening the path again, so the file
// fetched is the one the caller opened.
kit::Awaitable<void> FileFetchService::fetchFile(kit::OpenedFile file) {
  auto path = file.path();
  co_await fetch(RegularFile::adopt(file.release(), std::move(path)));
}

// Looks up only: it starts no upload and does not wait for one in progress. The captured self
// keeps the service alive until the body has run.
kit::Awaitable<std::optional<std::string>> FileFetchService::cachedUpload(std::filesystem::path file) {
  auto body = [self = shared_from_this(), file = std::move(file)]() -> kit::Awaitable<std::optional<std::string>> {
    const auto key = indexKey(file.string());
    if (!key) co_return std::nullopt;
    const auto entry = self->validEntry(*key);
    co_return entry ? std::optional<std::string>(entry->artifactId) : std::nullopt;
  };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<std::string> FileFetchService::fetch(std::shared_ptr<const RegularFile> file) {
  auto body = [self = shared_from_this(), file = std::move(file)]() { return self->fetchOnStrand(file); };
  return kit::onStrand(strand_, std::move(body));
}

// Tries the cheapest answer first: a stored upload, one in progress, a remembered video failure,
// then new work. There is no suspension between the search of inFlight_ and the insertion below,
// so two requests for one key cannot both start an upload.
kit::Awaitable<std::string> FileFetchService::fetchOnStrand(std::shared_ptr<const RegularFile> file) {
  const auto key = indexKey(*file);
  if (const auto entry = validEntry(key)) co_return entry->artifactId;
  if (const auto flight = inFlight_.find(key); flight != inFlight_.end()) {
    // Copied out of the map because the request that started the upload erases the entry when it
    // ends. Requests that join share its result, including a failure.
    const auto task = flight->second;
    co_return (co_await task.wait()).artifactId;
  }
  if (const auto failure = videoFailures_.find(key);
      failure != videoFailures_.end() && failure->second.until > options_.now()) {
    throw failure->second.error;
  }
  Work work{options_.uploader, options_.prepareVideo, options_.now, options_.makeId, options_.blocking};
  // Spawned on the plain executor, so the strand stays free for other requests during preparation
  // and upload.
  auto task = kit::spawnTask(options_.executor, [work = std::move(work), file]() { return prepareAndUpload(work, file); });
  inFlight_.insert_or_assign(key, task);
  std::exception_ptr failure;
  IndexEntry entry;
  try {
    entry = co_await task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ArtifactServiceError& error) {
      // Remembers videos refused with 400, since preparing the same file again soon is costly and
      // likely to end alike. Relay failures (502) and a missing pairing (503) may pass, so the
      // next request tries again.
      if (error.status() == 400 && extensionType(file->path()).starts_with("video/")) {
        const auto now = options_.now();
        // Each new failure clears those whose time is over, which keeps the map from growing
        // without end.
        std::erase_if(videoFailures_, [&](const auto& item) { return item.second.until <= now; });
        videoFailures_.insert_or_assign(key, VideoFailure{ArtifactServiceError(400, error.message()), now + videoFailureMemory});
      }
    } catch (...) {
    }
    // Without this, later requests for the key would keep joining the failed task. The inner
    // rethrow only sorted the error by type; the caller gets the original one below.
    inFlight_.erase(key);
    std::rethrow_exception(failure);
  }
  // The entry is in the index before the task leaves inFlight_, so a later request finds the
  // upload in one place or the other.
  index_.insert_or_assign(key, entry);
  saveIndex();
  log()->info("按需取回已上传：type={} poster={}", entry.contentType, entry.posterId.has_value());
  inFlight_.erase(key);
  co_return entry.artifactId;
}

// Drops expired entries, then writes out the whole index. Entries inside reuseMargin are still
// saved although validEntry no longer offers them.
void FileFetchService::saveIndex() {
  const auto now = options_.now();
  std::erase_if(index_, [&](const auto& item) { return item.second.expiresAt <= now; });
  boost::json::object entries;
  for (const auto& [key, entry] : index_) {
    boost::json::object object{{"artifactId", entry.artifactId},
                               {"contentType", entry.contentType},
                               {"expiresAt", protocol::ProtocolJSON::timestamp(entry.expiresAt)}};
    if (entry.posterId) object["posterId"] = *entry.posterId;
    entries[key] = std::move(object);
  }
  IndexFile::write(options_.indexURL, "fetch-file", "fetch-index.json", 1, std::move(entries));
}

std::map<std::string, FileFetchService::IndexEntry> FileFetchService::loadIndex(const std::filesystem::path& url) {
  std::map<std::string, IndexEntry> index;
  IndexFile::read(
      url, "fetch-file", "fetch-index.json", [](double) { return true; },
      [&](std::string_view key, const boost::json::value& value) {
        const auto& entry = value.as_object();
        const auto expires = kit::parseInternetDateTime(std::string_view(entry.at("expiresAt").as_string()));
        // An entry whose expiry cannot be parsed is left out, which costs one new upload. Expired
        // entries are loaded, but validEntry ignores them and the next saveIndex drops them.
        if (!expires) return;
        IndexEntry read{std::string(entry.at("artifactId").as_string()), std::nullopt,
                        std::string(entry.at("contentType").as_string()), *expires};
        // saveIndex leaves posterId out if there is none, so an absent field is normal; null is
        // read the same way.
        if (const auto* poster = entry.if_contains("posterId"); poster && !poster->is_null()) {
          read.posterId = std::string(poster->as_string());
        }
        index.insert_or_assign(std::string(key), std::move(read));
      });
  return index;
}

}  // namespace mobrel::core
