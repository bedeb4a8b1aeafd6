/*
 * Fetches a command's images concurrently, writes them as numbered files into that command's
 * folder and returns their paths. receive works in fixed phases: check the id and the count,
 * download, rebuild the folder, write, then register each image. Nothing is written until all
 * downloads have succeeded, and a failed download or write removes the whole folder, so the agent
 * is not handed half a set. relayDownload supplies a download function backed by the relay, and
 * removeExpired clears folders by their modification time.
 */
#include "MobrelAgentCore/artifacts/attachment_inbox.hpp"

#include "MobrelConnectorKit/runtime/atomic_file.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace mobrel::core {

AttachmentInboxError AttachmentInboxError::tooMany(int limit) {
  return AttachmentInboxError(Case::tooMany, "一次最多发 " + std::to_string(limit) + " 张图");
}
AttachmentInboxError AttachmentInboxError::downloadFailed(std::string text) {
  return AttachmentInboxError(Case::downloadFailed, "图片下载失败：" + text);
}
AttachmentInboxError AttachmentInboxError::saveFailed(std::string text) {
  return AttachmentInboxError(Case::saveFailed, "图片保存失败：" + text);
}
AttachmentInboxError AttachmentInboxError::invalidCommandId() {
  return AttachmentInboxError(Case::invalidCommandId, "命令 id 不合法，无法接收图片");
}
AttachmentInboxError AttachmentInboxError::notPaired() { return AttachmentInboxError(Case::notPaired, "尚未配对手机"); }

AttachmentInbox::AttachmentInbox(std::filesystem::path root, DownloadFunction download,
                                 RegisterFunction registerFunction, std::function<kit::Clock::WallTime()> now)
    : root_(std::move(root)), download_(std::move(download)), register_(std::move(registerFunction)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// The id becomes a folder name under root_, so separators are refused, and refusing a leading dot
// rules out "." and "..". It also keeps folders visible to removeExpired, which skips names that
// start with a dot. The ASCII test keeps isalnum from accepting other letters in some locales.
bool AttachmentInbox::isValidCommandId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Uses the first non-empty part between semicolons, without regard to case. "; Image/PNG; q=1" has
// an empty first part, so " Image/PNG" is taken, trimmed and lowercased, giving "png". Text made
// of semicolons alone matches nothing and gives nullopt.
std::optional<std::string> AttachmentInbox::fileExtension(std::string_view contentType) {
  std::string_view first = contentType;
  std::size_t start = 0;
  while (start <= contentType.size()) {
    const auto end = contentType.find(';', start);
    const auto piece = contentType.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      first = piece;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  std::string lower(first);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "image/jpeg" || lower == "image/jpg") return "jpg";
  if (lower == "image/png") return "png";
  if (lower == "image/heic") return "heic";
  if (lower == "image/webp") return "webp";
  if (lower == "image/gif") return "gif";
  return std::nullopt;
}

// Rethrows the stored exception to sort it by type. A status of 0 with a body is treated like a
// 404: the body is the text to show. Something not derived from std::exception still yields a
// text.
std::string AttachmentInbox::failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RelayAPIError& relay) {
    // The relay client puts the user's text in the body ("图片已过期或不存在" for a 404).
    if (relay.status() == 404 || (relay.status() == 0 && !relay.body().empty())) return relay.body();
    return relay.what();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

kit::Awaitable<kit::LocalImages> AttachmentInbox::receive(std::string commandId,
                                                         std::vector<protocol::MessageAttachment> attachments,
                                                         std::string agentId) {
  if (!isValidCommandId(commandId)) throw AttachmentInboxError::invalidCommandId();
  if (attachments.size() > maxAttachments) throw AttachmentInboxError::tooMany(static_cast<int>(maxAttachments));
  // Comes after the id check, so a bad id is refused even without images. A folder left by an
  // earlier call is not touched.
  if (attachments.empty()) co_return kit::LocalImages{};
  const auto folder = root_ / commandId;
  const auto removeFolder = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };

  // All downloads at once; the first failure cancels the others.
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<kit::SpawnedTask<Download>> downloads;
  for (const auto& attachment : attachments) {
    downloads.push_back(kit::spawnTask(executor, [download = download_, id = attachment.artifactId]() { return download(id); }));
  }
  std::vector<Download> results;
  std::exception_ptr failure;
  // Waiting in attachment order keeps results[i] matched to attachments[i], whichever download
  // ends first. The failure reported is therefore the first one in that order.
  for (const auto& task : downloads) {
    try {
      results.push_back(co_await task.wait());
    } catch (...) {
      // co_await is not allowed inside a handler, so the exception is kept and the clean-up waits
      // until after the loop.
      failure = std::current_exception();
      break;
    }
  }
  if (failure) {
    // Every download is told to cancel before the first stop is awaited, so the later ones need
    // not run on while an earlier one winds down.
    for (const auto& task : downloads) task.cancel();
    for (const auto& task : downloads) co_await task.stop();
    removeFolder();
    throw AttachmentInboxError::downloadFailed(failureText(failure));
  }

  // A repeated command id starts from an empty folder. Otherwise a second run with two images
  // would leave "3.png" from a first run with three.
  removeFolder();
  try {
    kit::ensurePrivateDirectory(folder);
  } catch (const std::exception& error) {
    removeFolder();
    throw AttachmentInboxError::saveFailed(error.what());
  }
  kit::LocalImages files;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    // The type named in the command wins, then the type that came with the download, then "bin". A
    // first attachment of type image/png becomes "1.png"; if neither type is known it becomes
    // "1.bin".
    const auto extension =
        fileExtension(attachments[i].contentType).value_or(fileExtension(results[i].contentType).value_or("bin"));
    const auto file = folder / (std::to_string(i + 1) + "." + extension);
    try {
      kit::writeFileAtomically(file, protocol::asText(results[i].data), 0600);
    } catch (const std::exception& error) {
      removeFolder();
      throw AttachmentInboxError::saveFailed(error.what());
    }
    files.push_back(file);
  }
  if (register_) {
    // Computed once, so all images of a command share one expiry, 604'800 seconds ahead.
    // Registration starts after the last file is written, so a failed save registers nothing.
    const auto expiry = now_() + retention;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      co_await register_(results[i].data, attachments[i], agentId, expiry);
    }
  }
  co_return files;
}

void AttachmentInbox::removeExpired() const {
  std::error_code error;
  std::filesystem::directory_iterator items(root_, error);
  if (error) return;
  // An item changed exactly at the cutoff is kept; it has to be older to go. For a folder this
  // time moves when entries are added, so the age runs from its last saved image.
  const auto cutoff = now_() - retention;
  for (const auto& item : items) {
    const auto name = item.path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat status {};
    // Looks at the item itself, so a link is judged by its own age and not by that of its target.
    // Items that cannot be examined are left in place.
    if (::lstat(item.path().c_str(), &status) != 0) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (modified >= cutoff) continue;
    std::error_code removeError;
    std::filesystem::remove_all(item.path(), removeError);
    // A folder that cannot be removed is logged and the loop goes on, so it does not hold up the
    // others.
    if (removeError) platform::log("inbox")->error("清理手机发来的图失败 {}：{}", name, removeError.message());
  }
}

AttachmentInbox::DownloadFunction AttachmentInbox::relayDownload(
    std::function<kit::Awaitable<std::optional<RelayCredentials>>()> credentials,
    std::function<RelayAPI(const std::string& relayURL)> makeAPI) {
  // Credentials are read for each download. makeAPI is used after a suspension, so the function
  // object must stay alive until the download ends.
  return [credentials = std::move(credentials), makeAPI = std::move(makeAPI)](std::string id) -> kit::Awaitable<Download> {
    const auto current = co_await credentials();
    if (!current) throw AttachmentInboxError::notPaired();
    const RelayAPI api = makeAPI(current->relayURL);
    auto fetched = co_await api.fetchUpload(std::move(id), *current);
    co_return Download{std::move(fetched.data), std::move(fetched.contentType)};
  };
}

}  // namespace mobrel::core
