/*
 * Turns a file, an image or a web link into an Artifact record and attaches it to a task.
 * shareFile checks the path, opens and reads the file (on the blocking pool if one is set), then
 * sends a video through shareVideo and other files through upload, where shareImage joins. These
 * routes share performUpload, which runs the injected uploader and rewrites its failures for the
 * user. A record reaches the store after its uploads have succeeded, while shareLink uploads
 * nothing. The coroutines use options_ through this, so the service must outlive the calls still
 * running.
 */
#include "MobrelAgentCore/artifacts/artifact_service.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <variant>

namespace mobrel::core {

namespace {

// Compared with the whole lowercased type. A type not listed, such as image/svg+xml, or one with
// parameters, such as "image/png; q=1", is recorded by upload as a plain file.
constexpr std::array kImageContentTypes{"image/png", "image/jpeg", "image/gif", "image/webp",
                                        "image/bmp", "image/heic", "image/heif"};

// The unsigned char parameter matters: tolower is undefined for the negative values that bytes
// above 0x7F give where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isImageType(const std::string& contentType) {
  const auto l = lower(contentType);
  return std::any_of(kImageContentTypes.begin(), kImageContentTypes.end(), [&](const char* t) { return l == t; });
}

std::string cut(const std::string& text, std::size_t characters) { return protocol::unicode::prefixCharacters(text, characters); }

// Blank text counts as absent, so a title of two spaces falls back to the default. Text that
// passes is returned untrimmed.
std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
  if (!text || protocol::unicode::trimmed(*text).empty()) return std::nullopt;
  return text;
}

// "." and ".." folded, no link resolved (the file is then opened without following a final link).
std::string standardised(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Holds the open file when only opening was asked for, the bytes after a read, or the failure.
// File errors travel as values out of the job, and shareFile throws them once it has resumed.
struct ReadOutcome {
  std::variant<std::shared_ptr<const RegularFile>, protocol::Bytes, ArtifactServiceError> value;
};

ArtifactServiceError unreadable(const std::string& path, const std::string& reason) {
  return ArtifactServiceError(400, "读不了文件 " + path + "：" + reason);
}

// Opens without following a final link and refuses anything but a regular file (a FIFO or a
// device fails at once). With `read`, reads at most `limit` + 1 bytes through the descriptor,
// so that a file that grows meanwhile is still caught.
ReadOutcome openRegularFile(const std::string& path, std::size_t limit, bool read) {
  std::shared_ptr<const RegularFile> file;
  try {
    file = RegularFile::open(path);
  } catch (const RegularFileError& error) {
    switch (error.reason()) {
      case RegularFileError::Reason::link: return ReadOutcome{unreadable(path, "是符号链接，不会跟随")};
      case RegularFileError::Reason::notRegular: return ReadOutcome{unreadable(path, "不是普通文件")};
      default: return ReadOutcome{unreadable(path, error.what())};
    }
  }
  // A video stops here without a size check, since preparation may still bring it under the limit.
  // The later steps get this same open file, not its path.
  if (!read) return ReadOutcome{std::move(file)};
  // Refuses by the size known at opening, before any memory is spent on the content: 10'485'760
  // bytes pass, 10'485'761 do not.
  if (static_cast<std::uint64_t>(file->size()) > limit) {
    return ReadOutcome{ArtifactServiceError(400, "文件太大（" + VideoPreparer::formatBytes(file->size()) +
                                                     "），单个产物最多 10 MiB。可以先压缩或截取一部分")};
  }
  protocol::Bytes bytes;
  try {
    bytes = file->readUpTo(limit);
  } catch (const std::exception& error) {
    return ReadOutcome{unreadable(path, error.what())};
  }
  if (bytes.size() > limit) {
    return ReadOutcome{ArtifactServiceError(
        400, "文件太大（" + VideoPreparer::formatBytes(static_cast<std::int64_t>(bytes.size())) + "），单个产物最多 10 MiB")};
  }
  return ReadOutcome{std::move(bytes)};
}

}  // namespace

// The clock alone gets a fallback. store, uploader and makeId are used without a check, so they
// must be set.
ArtifactService::ArtifactService(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// Cuts the title to 80 characters and makes it end in the file's extension, unless the name has no
// usable extension or the title already ends in a matching one.
std::string ArtifactService::fileTitle(const std::string& fileName, const std::optional<std::string>& title) {
  auto base = cut(nonBlank(title).value_or(fileName), 80);
  const auto dot = fileName.rfind('.');
  // A leading dot does not start an extension, so a file named ".env" gets its title back as it
  // is.
  if (dot == std::string::npos || dot == 0) return base;
  const auto extension = fileName.substr(dot + 1);
  // An ending counts as an extension if it is 1 to 16 letters or digits. "notes.v2-final" gives
  // "v2-final", which the hyphen rules out.
  if (extension.empty() || extension.size() > 16 ||
      !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); })) {
    return base;
  }
  const auto titleDot = base.rfind('.');
  const auto titleExtension = titleDot == std::string::npos ? std::string() : base.substr(titleDot + 1);
  // A title ending in ".PDF" already fits a ".pdf" file, as does an ending that sameType finds
  // equal; appending again would double it.
  if (lower(titleExtension) == lower(extension) || kit::MediaType::sameType(titleExtension, extension)) return base;
  // Room for the dot and the extension is taken from the title, so the whole stays within 80
  // characters: "pdf" leaves 76 for the title and uses 4.
  return cut(base, 80 - (1 + extension.size())) + "." + extension;
}

// Checks the path first, so that nothing is read or uploaded for a bad one, then opens the file
// and picks the upload route. The type comes from the extension, not from the content.
kit::Awaitable<protocol::Artifact> ArtifactService::shareFile(std::string taskId, std::string path,
                                                              std::optional<std::string> title) {
  auto expanded = protocol::unicode::trimmed(path);
  // Keeping the slash in substr(1) turns "~/a.pdf" into "/home/u/a.pdf" for the home directory
  // "/home/u". A form such as "~name/a" is not expanded and then fails the absolute path test.
  if (expanded == "~") {
    expanded = platform::homeDirectory().string();
  } else if (expanded.starts_with("~/")) {
    expanded = platform::homeDirectory().string() + expanded.substr(1);
  }
  if (expanded.empty()) throw ArtifactServiceError(400, "缺少 path");
  if (!expanded.starts_with('/')) throw ArtifactServiceError(400, "path 必须是绝对路径：" + path);
  const auto file = standardised(expanded);
  struct stat status {};
  // lstat describes a link itself, so a link to a directory is not reported as a directory here;
  // openRegularFile refuses it as a link. This step exists for clearer messages, as the opening
  // makes its own checks.
  if (::lstat(file.c_str(), &status) != 0) throw ArtifactServiceError(400, "文件不存在：" + file);
  if (S_ISDIR(status.st_mode)) {
    throw ArtifactServiceError(400, file + " 是目录。要把静态网页给手机看，请用 share_preview 的 directory");
  }
  const auto name = std::filesystem::path(file).filename().string();
  const auto extension = std::filesystem::path(file).extension().string();
  const auto contentType = kit::MediaType::mimeType(extension.empty() ? std::string_view() : std::string_view(extension).substr(1));
  const bool media = isImageType(contentType) || contentType.starts_with("video/");
  // Images and videos take the title as given, while other files go through fileTitle to keep
  // their extension.
  const auto finalTitle = media ? cut(nonBlank(title).value_or(name), 80) : fileTitle(name, title);
  const bool video = contentType.starts_with("video/");
  if (video && !options_.prepareVideo) throw ArtifactServiceError(503, "视频分享尚未启用");
  // Captures copies and touches no member, because it may run on another thread while this
  // coroutine is suspended.
  auto job = [file, video] { return openRegularFile(file, maxArtifactBytes, !video); };
  ReadOutcome read;
  if (options_.blocking) {
    read = co_await options_.blocking->run(std::move(job));
  } else {
    read = job();
  }
  if (auto* error = std::get_if<ArtifactServiceError>(&read.value)) throw *error;
  // Once errors are ruled out, the alternative follows from the flag passed to openRegularFile: an
  // open file for a video, bytes otherwise. The two must stay in step or std::get throws.
  if (video) {
    co_return co_await shareVideo(std::move(taskId), std::get<std::shared_ptr<const RegularFile>>(std::move(read.value)),
                                  contentType, finalTitle);
  }
  co_return co_await upload(std::move(taskId), std::get<protocol::Bytes>(std::move(read.value)), contentType, finalTitle);
}

// The poster goes up before the video because the record has to carry its id. A failure in either
// upload ends the call before attachArtifact, so the task gets no video without its poster.
kit::Awaitable<protocol::Artifact> ArtifactService::shareVideo(std::string taskId,
                                                               std::shared_ptr<const RegularFile> file,
                                                               std::string contentType, std::string title) {
  auto prepared = co_await VideoPreparer::prepareAndRead(options_.prepareVideo, file, maxArtifactBytes,
                                                         options_.blocking);
  auto bytes = std::move(prepared.bytes);
  std::optional<std::string> posterId;
  if (prepared.poster) {
    auto id = options_.makeId();
    co_await performUpload(options_.uploader, id, *prepared.poster, "image/jpeg");
    posterId = std::move(id);
  }
  // A temporary result was produced by the preparation and is labelled MP4; otherwise the source
  // was used and its own type stands.
  const std::string uploadedType = prepared.isTemporary ? std::string("video/mp4") : contentType;
  auto id = options_.makeId();
  // The id is copied into the call because the artifact takes over the original below. Size and
  // expiry are taken from the response, as bytes has been moved away by then.
  const auto response = co_await performUpload(options_.uploader, id, std::move(bytes), uploadedType);
  protocol::Artifact artifact{
      .id = std::move(id),
      .kind = protocol::ArtifactKind::video,
      .title = std::move(title),
      .createdAt = protocol::ProtocolJSON::timestamp(options_.now()),
      .contentType = uploadedType,
      .size = response.size,
      .expiresAt = response.expiresAt,
      .posterId = posterId,
      .duration = prepared.duration,
  };
  options_.store->attachArtifact(taskId, artifact);
  platform::log("artifacts")->info("视频已上传：size={} transcoded={} poster={}", response.size, prepared.isTemporary,
                                   posterId.has_value());
  co_return artifact;
}

// The bytes are labelled image/png without being inspected, so callers must pass PNG data. Exactly
// maxArtifactBytes is still accepted.
kit::Awaitable<protocol::Artifact> ArtifactService::shareImage(std::string taskId, protocol::Bytes png,
                                                               std::optional<std::string> title) {
  if (png.empty()) throw ArtifactServiceError(400, "图片是空的");
  if (png.size() > maxArtifactBytes) {
    throw ArtifactServiceError(400, "图片太大（" + std::to_string(png.size()) + " 字节），单个产物最多 10 MiB");
  }
  auto finalTitle = cut(nonBlank(title).value_or("截图"), 80);
  co_return co_await upload(std::move(taskId), std::move(png), "image/png", std::move(finalTitle));
}

// Expects bytes already within the size limit, which shareFile and shareImage enforce beforehand.
// The kind becomes image or file, never video, so videos must go through shareVideo.
kit::Awaitable<protocol::Artifact> ArtifactService::upload(std::string taskId, protocol::Bytes bytes,
                                                           std::string contentType, std::string title) {
  auto id = options_.makeId();
  const auto response = co_await performUpload(options_.uploader, id, std::move(bytes), contentType);
  protocol::Artifact artifact{
      .id = std::move(id),
      .kind = isImageType(contentType) ? protocol::ArtifactKind::image : protocol::ArtifactKind::file,
      .title = std::move(title),
      .createdAt = protocol::ProtocolJSON::timestamp(options_.now()),
      .contentType = contentType,
      .size = response.size,
      .expiresAt = response.expiresAt,
  };
  options_.store->attachArtifact(taskId, artifact);
  platform::log("artifacts")->info("产物已上传：kind={} size={}", protocol::toRawValue(artifact.kind), response.size);
  co_return artifact;
}

// Expects a host without a port. The brackets of an IPv6 literal are removed first, so "[::1]" is
// tested as "::1". "app.localhost" matches by its suffix; a bare "localhost" lacks the leading dot
// and is left to isLoopbackHost.
bool ArtifactService::isLocalAddress(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto l = lower(host);
  return l.ends_with(".localhost") || kit::LocalHookServer::isLoopbackHost(host) || host == "0.0.0.0";
}

kit::Awaitable<protocol::Artifact> ArtifactService::shareLink(std::string taskId, std::string url,
                                                              std::optional<std::string> title) {
  const auto text = protocol::unicode::trimmed(url);
  if (text.empty()) throw ArtifactServiceError(400, "缺少 url");
  if (!protocol::unicode::hasAtMostCharacters(text, maxLinkLength)) {
    throw ArtifactServiceError(400, "链接太长（超过 " + std::to_string(maxLinkLength) + " 字符）");
  }
  // parsed holds views into text, so text must stay alive and unchanged while it is used. The
  // reference grammar also takes relative addresses: "example.com" parses as a path without a
  // scheme, and the scheme test below turns it away.
  const auto parsed = boost::urls::parse_uri_reference(text);
  const auto refuse = [&] { return ArtifactServiceError(400, "只能分享 http 或 https 链接：" + text); };
  if (!parsed || !parsed->has_scheme()) throw refuse();
  const auto scheme = lower(std::string(parsed->scheme()));
  // After an authority a path begins with "/": Boost.URL 1.81 splits "http://1.2.3.4.x/" into
  // host 1.2.3.4 and path ".x/", which would hide the real host.
  const bool splitHost = !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/';
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty() || splitHost) {
    throw refuse();
  }
  const std::string host(parsed->encoded_host());
  if (isLocalAddress(host)) {
    throw ArtifactServiceError(400, host + " 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 directory）");
  }
  const auto defaultTitle = text.substr(std::min(text.size(), parsed->scheme().size() + 3));
  protocol::Artifact artifact{
      .id = options_.makeId(),
      .kind = protocol::ArtifactKind::link,
      .title = cut(nonBlank(title).value_or(defaultTitle), 80),
      .createdAt = protocol::ProtocolJSON::timestamp(options_.now()),
      .url = text,
  };
  options_.store->attachArtifact(taskId, artifact);
  co_return artifact;
}

// A 413 shows the relay's own text if it sent any. A status without its own case shows its number,
// so 500 ends in "（HTTP 500）".
std::string ArtifactService::relayFailureMessage(int status, const std::string& body) {
  switch (status) {
    case 401:
    case 403: return "Relay 拒绝了本机的凭据：配对可能已被撤销，请在电脑上重新配对";
    case 409: return "产物 id 冲突，请重试一次";
    case 413: return body.empty() ? "文件超过 Relay 的 10 MiB 上限" : body;
    case 429: return "上传太频繁（Relay 限速每小时 120 次），请稍后再试";
    default: return "上传到 Relay 失败（HTTP " + std::to_string(status) + "）";
  }
}

// The uploader is taken by reference, so it must live until the returned operation has finished.
kit::Awaitable<protocol::ArtifactUploadResponse> ArtifactService::performUpload(const Uploader& uploader, std::string id,
                                                                                protocol::Bytes bytes,
                                                                                std::string contentType) {
  std::optional<ArtifactServiceError> failure;
  try {
    co_return co_await uploader(std::move(id), std::move(bytes), std::move(contentType));
  } catch (const RelayAPIError& error) {
    failure.emplace(502, relayFailureMessage(error.status(), error.body()));
  } catch (const ArtifactServiceError& error) {
    // Passed on unchanged, so that the 503 of notPaired does not become a 502. This handler must
    // stay ahead of the one for std::exception, a base class that would catch it first.
    failure = error;
  } catch (const protocol::ProtocolIncompatibilityError& error) {
    failure.emplace(502, error.reason() == protocol::ProtocolIncompatibility::relayOutdated
                             ? "Relay 版本太旧，低于这版 Mobrel 的要求，请先升级 Relay"
                             : "电脑上的 Mobrel 版本太旧，Relay 已不再接受，请先升级 Mobrel");
  } catch (const std::exception& error) {
    failure.emplace(502, std::string("上传到 Relay 失败：") + error.what());
  }
  // Success has already returned and each handler above fills failure, so it holds a value here.
  // An exception not derived from std::exception passes through unmapped.
  throw *failure;
}

// Credentials are asked for at each upload, so a new pairing applies to the next upload without
// building another uploader.
ArtifactService::Uploader ArtifactService::relayUploader(
    std::function<kit::Awaitable<std::optional<RelayCredentials>>()> credentials,
    std::function<RelayAPI(const std::string& relayURL)> makeAPI) {
  // makeAPI is read from the closure after the first suspension, so the Uploader that holds it
  // must not be destroyed while an upload is running.
  return [credentials = std::move(credentials), makeAPI = std::move(makeAPI)](
             std::string id, protocol::Bytes bytes, std::string) -> kit::Awaitable<protocol::ArtifactUploadResponse> {
    const auto current = co_await credentials();
    if (!current) throw ArtifactServiceError::notPaired();
    const RelayAPI api = makeAPI(current->relayURL);
    co_return co_await api.uploadArtifact(std::move(id), std::move(bytes), *current);
  };
}

}  // namespace mobrel::core
