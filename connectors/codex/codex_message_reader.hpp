// The transcript of a Codex thread, read straight from Codex's own history database
// ("thread_history_<n>.sqlite" in the Codex home). Read only: nothing of Codex's is written,
// and the app-server need not run, so threads that only the desktop app or the command line
// touched read the same way.
//
// readMessages() maps the task id to the thread id on the caller's executor (an id of another
// kind fails before any file is touched), then runs the whole read on the blocking pool and
// resumes the caller on its own executor. Each read opens its own read-only handle and drops it
// at the end; Codex may be writing the file meanwhile. Throws ConnectorError
// "没找到 Codex 历史库" when the home holds no history database, SQLiteError when it cannot be
// opened or queried.
//
// Local image paths in the history (a user's attached file, a generated image's saved copy)
// are shown on the phone only when they name a regular image file of at most
// maxImageFileBytes that is not itself a symbolic link: the history is written from the
// conversation, so a path in it must not be a way to make this computer hand out an arbitrary
// file, block on a device or a pipe, or read a huge file.
#pragma once

#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "connectors/codex/codex_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
}

namespace mobrel::connectors::codex {

class CodexMessageReader final : public kit::MessageReader {
 public:
  // Rows fetched per query, newest first.
  static constexpr int pageSize = 200;
  // A local image larger than this is not shown.
  static constexpr std::uintmax_t maxImageFileBytes = 32u * 1024u * 1024u;
  static constexpr std::string_view noHistoryText = "没找到 Codex 历史库";

  // Called at every read, so a changed home is picked up at once.
  using PathsProvider = std::function<CodexPaths()>;

  struct Options {
    PathsProvider paths;
    // Where the database work runs. Required for readMessages().
    std::shared_ptr<kit::BlockingPool> blocking;
    // Where a leading "~" of a local path points; the user's home when empty.
    std::function<std::filesystem::path()> homeDirectory;
  };

  explicit CodexMessageReader(Options options);

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::codex; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override;

  // The same read, synchronously on the calling thread (it blocks on the disk).
  kit::TranscriptPage read(const std::string& taskId, int limit) const;
  // The read of one thread in an already located database.
  kit::TranscriptPage readThread(const std::filesystem::path& database, const std::string& threadId, int limit) const;

  // The entry of one `thread_items` row (item_id, item_type, item_json, created_at_ms), or
  // nullopt when it has nothing to show.
  std::optional<kit::TranscriptEntry> entry(const kit::SQLiteRow& row) const;

  struct Content {
    std::optional<std::string> text;
    std::vector<kit::ImageSource> images;
  };
  // The text and images of one item of `itemType` from its JSON text.
  Content content(std::string_view itemType, const std::optional<std::string>& itemJSON) const;

  // The file at `path` as an image for the phone when it is a regular file, not a symbolic
  // link, of 1 to `maxBytes` bytes whose first bytes are those of a PNG, JPEG, GIF, WebP,
  // BMP, TIFF or HEIF/AVIF image; nullopt otherwise. Never follows a link, never opens
  // anything but a regular file.
  static std::optional<kit::ImageSource> verifiedImageFile(const std::string& path,
                                                           std::uintmax_t maxBytes = maxImageFileBytes);

  // A path from the history made absolute: trimmed, a leading "~" (alone or before "/")
  // replaced by `home`; nullopt unless the result starts with "/".
  static std::optional<std::string> absoluteLocalPath(std::string_view text, const std::filesystem::path& home);

 private:
  std::filesystem::path home() const;

  const Options options_;
};

}  // namespace mobrel::connectors::codex
