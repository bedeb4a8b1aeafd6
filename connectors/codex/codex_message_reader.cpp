/*
 * Turns the stored rows of one Codex thread into a page of transcript entries. A read goes from
 * readMessages() over the blocking pool to read(), which locates the database, and on to
 * readThread(), which pages backwards from the newest row until the requested window is full. Rows
 * pass through entry() and content(), where unexpected JSON leaves text or images out instead of
 * failing the page. Image paths found in the JSON go through absoluteLocalPath() and then
 * verifiedImageFile() before they reach an entry. The read methods are const and share only the
 * options, so a copied reader can work on another thread.
 */
#include "connectors/codex/codex_message_reader.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/codex/codex_history_support.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace mobrel::connectors::codex {

using kit::ImageSource;
using kit::JSONValue;
using kit::SQLiteValue;
using kit::TranscriptEntry;
using Role = protocol::Message::Role;

namespace {

// Also the order of their parameters in the statement.
constexpr std::array<std::string_view, 7> itemTypes = {
    "userMessage", "agentMessage", "imageGeneration", "commandExecution", "fileChange", "mcpToolCall", "webSearch",
};

// The seven placeholders in the IN list must match the size of itemTypes; a type added there needs
// another "?" here. Parameters are bound in the order thread id, types, limit, offset. Newest rows
// come first, so the first page already holds the end of the conversation.
const std::string& pageStatement() {
  static const std::string statement =
      "SELECT item_id, item_type, item_json, created_at_ms FROM thread_items\n"
      "WHERE thread_id = ? AND item_type IN (?,?,?,?,?,?,?)\n"
      "ORDER BY rollout_ordinal DESC, updated_at_ordinal DESC LIMIT ? OFFSET ?";
  return statement;
}

// Everything that is neither user nor agent text falls through to the tool role: commands, file
// changes, MCP calls and web searches.
Role roleOf(std::string_view itemType) {
  if (itemType == "userMessage") return Role::user;
  if (itemType == "agentMessage" || itemType == "imageGeneration") return Role::agent;
  return Role::tool;
}

// Null both when the key is missing and when its value is not a string, so callers need a single
// check. The result points into `object`; copy the text before that value goes away.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* value = object[key];
  return value ? value->stringValue() : nullptr;
}

// The array when every element is an object; nullptr for anything else.
const JSONValue::Array* arrayOfObjects(const JSONValue* value) {
  if (!value) return nullptr;
  const JSONValue::Array* array = value->arrayValue();
  if (!array) return nullptr;
  // One element of another kind rejects the whole array, while an empty array passes and is
  // returned as non-null.
  for (const JSONValue& element : *array) {
    if (!element.objectValue()) return nullptr;
  }
  return array;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

bool startsWith(const unsigned char* bytes, std::size_t size, std::string_view magic, std::size_t at = 0) {
  // The length is compared first, so memcmp never reads past the bytes that were actually read
  // from a short file.
  return size >= at + magic.size() && std::memcmp(bytes + at, magic.data(), magic.size()) == 0;
}

// Needs at most the first 12 bytes: the furthest test is a four-byte tag at offset 8.
bool looksLikeImage(const unsigned char* bytes, std::size_t size) {
  if (startsWith(bytes, size, "\x89PNG\r\n\x1a\n")) return true;
  if (startsWith(bytes, size, "\xff\xd8\xff")) return true;
  if (startsWith(bytes, size, "GIF87a") || startsWith(bytes, size, "GIF89a")) return true;
  // RIFF is a container that WAV and AVI use as well, so the "WEBP" tag after the four size bytes
  // has to match too.
  if (startsWith(bytes, size, "RIFF") && startsWith(bytes, size, "WEBP", 8)) return true;
  if (startsWith(bytes, size, "BM")) return true;
  // The explicit length 4 matters: built from the plain literal, the view would stop at the NUL
  // and compare only "II*" or "MM".
  if (startsWith(bytes, size, std::string_view("II*\0", 4)) || startsWith(bytes, size, std::string_view("MM\0*", 4))) {
    return true;
  }
  // MP4 video also carries "ftyp" at offset 4, after the box size. Only the major brand at offset
  // 8 tells a still image format apart from it.
  if (startsWith(bytes, size, "ftyp", 4)) {
    for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
      if (startsWith(bytes, size, brand, 8)) return true;
    }
  }
  return false;
}

}  // namespace

CodexMessageReader::CodexMessageReader(Options options) : options_(std::move(options)) {}

std::filesystem::path CodexMessageReader::home() const {
  if (options_.homeDirectory) return options_.homeDirectory();
  return platform::homeDirectory();
}

kit::Awaitable<kit::TranscriptPage> CodexMessageReader::readMessages(std::string taskId, int limit) {
  // Checked here so that a task of another kind fails before any file is touched.
  (void)kit::nativeTaskID(taskId, protocol::ConnectorKind::codex);
  if (!options_.blocking) throw std::logic_error("the Codex message reader has no blocking pool");
  // The job owns a copy of the reader: a cancelled caller leaves it running to its end, and
  // the reader it came from may be gone by then. The copy has no pool: a job that owned the
  // pool it runs on could be the pool's last owner.
  Options own = options_;
  // Moving the pool out leaves `own` without one, and this local keeps the pool alive in the
  // coroutine frame while the job is awaited.
  const std::shared_ptr<kit::BlockingPool> pool = std::move(own.blocking);
  // The lambda is not mutable, so its captured reader is const and read() has to stay const. The
  // task id is moved in because the job may outlive the caller.
  auto job = [reader = CodexMessageReader(std::move(own)), taskId = std::move(taskId), limit]() {
    return reader.read(taskId, limit);
  };
  co_return co_await pool->run(std::move(job));
}

kit::TranscriptPage CodexMessageReader::read(const std::string& taskId, int limit) const {
  // Mapped again although readMessages() has checked it, because read() can also be called
  // directly.
  const std::string threadId = kit::nativeTaskID(taskId, protocol::ConnectorKind::codex);
  const CodexPaths paths = options_.paths ? options_.paths() : CodexPaths{};
  const auto database = paths.latestHistoryDatabase();
  if (!database) throw kit::ConnectorError(std::string(noHistoryText));
  return readThread(*database, threadId, limit);
}

kit::TranscriptPage CodexMessageReader::readThread(const std::filesystem::path& database, const std::string& threadId,
                                                   int limit) const {
  kit::SQLiteDatabase db(database.string(), kit::SQLiteDatabase::Access::readOnly);
  std::vector<SQLiteValue> parameters;
  // Room for the types plus thread id, limit and offset: 7 + 3 = 10 parameters.
  parameters.reserve(itemTypes.size() + 3);
  parameters.push_back(SQLiteValue::text(threadId));
  for (std::string_view type : itemTypes) parameters.push_back(SQLiteValue::text(std::string(type)));
  parameters.push_back(SQLiteValue::integer(pageSize));
  // The offset must stay the last parameter, since the loop below rewrites it through back().
  parameters.push_back(SQLiteValue::integer(0));

  std::vector<TranscriptEntry> newestFirst;
  std::int64_t offset = 0;
  // With 450 rows and a limit that is never filled, the queries run at offsets 0, 200 and 400; the
  // last returns 50 rows and ends the loop.
  for (;;) {
    parameters.back() = SQLiteValue::integer(offset);
    const auto rows = db.query(pageStatement(), parameters);
    for (const auto& row : rows) {
      // Rows with nothing to show are skipped, so newestFirst can grow by less than the number of
      // rows fetched.
      if (auto made = entry(row)) newestFirst.push_back(std::move(*made));
    }
    // The end is judged by rows, not by entries: a full page whose rows were all skipped must
    // still be followed by the next one. A thread of exactly 200 rows may cost one extra, empty
    // query.
    if (rows.size() < static_cast<std::size_t>(pageSize)) break;
    offset += static_cast<std::int64_t>(rows.size());
    // Once something older than the window is known to exist, further pages could not change the
    // result.
    if (kit::TranscriptWindow::hasOlder(newestFirst, limit)) break;
  }
  // The window is cut from entries in chronological order, so the list is reversed here. The
  // entries are moved out, and newestFirst must not be read afterwards.
  std::vector<TranscriptEntry> chronological(std::make_move_iterator(newestFirst.rbegin()),
                                             std::make_move_iterator(newestFirst.rend()));
  auto window = kit::TranscriptWindow::latest(std::move(chronological), limit);
  return kit::TranscriptPage{std::move(window.entries), window.hasOlder};
}

std::optional<TranscriptEntry> CodexMessageReader::entry(const kit::SQLiteRow& row) const {
  auto column = [&row](std::string_view name) -> const SQLiteValue* {
    auto it = row.find(name);
    return it == row.end() ? nullptr : &it->second;
  };
  const SQLiteValue* idValue = column("item_id");
  const SQLiteValue* typeValue = column("item_type");
  auto id = idValue ? idValue->textValue() : std::nullopt;
  auto type = typeValue ? typeValue->textValue() : std::nullopt;
  // A row without an id or a type cannot become an entry. Missing JSON or a missing time is
  // tolerated: the content is then empty and the time becomes 1970-01-01T00:00:00Z.
  if (!id || !type) return std::nullopt;
  const SQLiteValue* jsonValue = column("item_json");
  const auto itemJSON = jsonValue ? jsonValue->textValue() : std::nullopt;
  const SQLiteValue* createdValue = column("created_at_ms");
  const auto createdMs = createdValue ? createdValue->integerValue() : std::nullopt;

  Content found = content(*type, itemJSON);
  return TranscriptEntry::make(std::move(*id), roleOf(*type), found.text, std::move(found.images),
                               history::isoTimeOfMilliseconds(createdMs.value_or(0)),
                               TranscriptEntry::PathCandidates::collect);
}

CodexMessageReader::Content CodexMessageReader::content(std::string_view itemType,
                                                        const std::optional<std::string>& itemJSON) const {
  Content out;
  if (!itemJSON) return out;
  JSONValue item;
  // A row whose JSON does not parse yields empty content, so one damaged row does not fail the
  // whole page.
  try {
    item = JSONValue::parse(*itemJSON);
  } catch (const std::exception&) {
    return out;
  }
  if (!item.objectValue()) return out;

  if (itemType == "userMessage") {
    const JSONValue* content = item["content"];
    if (!content) return out;
    // The content of a user message is accepted either as one plain string or as an array of typed
    // parts.
    if (const std::string* text = content->stringValue()) {
      out.text = *text;
      return out;
    }
    const JSONValue::Array* parts = arrayOfObjects(content);
    if (!parts) return out;
    std::vector<std::string> texts;
    for (const JSONValue& part : *parts) {
      const std::string* partType = stringMember(part, "type");
      // An image that is refused is dropped silently and the rest of the message is kept. The
      // `continue` keeps image parts from adding text of their own.
      if (partType && *partType == "localImage") {
        if (const std::string* path = stringMember(part, "path")) {
          if (auto absolute = absoluteLocalPath(*path, home())) {
            if (auto image = verifiedImageFile(*absolute)) out.images.push_back(std::move(*image));
          }
        }
        continue;
      }
      if (partType && *partType == "image") {
        if (const std::string* url = stringMember(part, "url")) {
          if (auto image = ImageSource::fromDataURL(*url)) out.images.push_back(std::move(*image));
        }
        continue;
      }
      // Parts of any other type, or with no type at all, still contribute their text.
      if (const std::string* text = stringMember(part, "text")) texts.push_back(*text);
    }
    out.text = joined(texts, "\n");
    return out;
  }

  if (itemType == "agentMessage") {
    if (const std::string* text = stringMember(item, "text")) out.text = *text;
    return out;
  }

  if (itemType == "imageGeneration") {
    if (const std::string* prompt = stringMember(item, "revisedPrompt")) out.text = *prompt;
    // The saved file is preferred; the base64 result is decoded only when there is no such path or
    // the file was refused.
    std::optional<ImageSource> image;
    if (const std::string* saved = stringMember(item, "savedPath")) {
      if (auto absolute = absoluteLocalPath(*saved, home())) image = verifiedImageFile(*absolute);
    }
    if (!image) {
      if (const std::string* result = stringMember(item, "result")) image = ImageSource::fromBase64(*result, "image/png");
    }
    if (image) out.images.push_back(std::move(*image));
    return out;
  }

  if (itemType == "commandExecution") {
    const std::string* command = stringMember(item, "command");
    if (!command) return out;
    std::string text = "$ " + *command;
    if (const JSONValue* exitCode = item["exitCode"]) {
      // Only a non-zero exit code is shown: `make` ending with 2 becomes "$ make（退出码 2）", while 0
      // or a missing code leaves just "$ make".
      if (auto code = exitCode->int64Value(); code && *code != 0) text += "（退出码 " + std::to_string(*code) + "）";
    }
    out.text = std::move(text);
    return out;
  }

  if (itemType == "fileChange") {
    const JSONValue::Array* changes = arrayOfObjects(item["changes"]);
    if (!changes) return out;
    std::vector<std::string> names;
    for (const JSONValue& change : *changes) {
      if (const std::string* path = stringMember(change, "path")) names.push_back(history::lastPathComponent(*path));
    }
    if (names.empty()) return out;
    // At most five names are listed, and the min keeps the end iterator within a shorter list.
    // Seven paths give five names followed by " 等 7 个文件". Changes without a path are not in that
    // count.
    std::vector<std::string> shown(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, names.size())));
    std::string text = "改动 " + joined(shown, "、");
    if (names.size() >= 6) text += " 等 " + std::to_string(names.size()) + " 个文件";
    out.text = std::move(text);
    return out;
  }

  if (itemType == "mcpToolCall") {
    const std::string* tool = stringMember(item, "tool");
    if (!tool) return out;
    const std::string* server = stringMember(item, "server");
    // Without a server name the tool "search" reads "调用 mcp/search".
    out.text = "调用 " + (server ? *server : std::string("mcp")) + "/" + *tool;
    return out;
  }

  if (itemType == "webSearch") {
    if (const std::string* query = stringMember(item, "query")) out.text = "搜索「" + *query + "」";
    return out;
  }
  return out;
}

std::optional<std::string> CodexMessageReader::absoluteLocalPath(std::string_view text,
                                                                 const std::filesystem::path& home) {
  std::string path = protocol::unicode::trimmed(text);
  // Only the bare "~" and "~/" are expanded. With the home "/home/u/", "~/a.png" becomes
  // "/home/u/a.png"; "~bob/a.png" stays as it is and is refused below for lacking a leading slash.
  if (path == "~" || path.starts_with("~/")) {
    std::string base = home.string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    path = base + path.substr(1);
  }
  if (!path.starts_with("/")) return std::nullopt;
  return path;
}

std::optional<ImageSource> CodexMessageReader::verifiedImageFile(const std::string& path, std::uintmax_t maxBytes) {
  // lstat first: a device or a pipe is never opened (opening some devices acts on them), and a
  // link is refused whatever it points at.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  // O_NOFOLLOW refuses a link put there since the lstat, O_NONBLOCK keeps the open from hanging on
  // a pipe, O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below, whether the file is accepted or refused.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  // The same file that was looked at, not one swapped in between.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return std::nullopt;
  }
  // The sign is checked before the cast, since a negative size would turn into a huge unsigned
  // number.
  if (opened.st_size <= 0 || static_cast<std::uintmax_t>(opened.st_size) > maxBytes) return std::nullopt;
  std::array<unsigned char, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got <= 0 || !looksLikeImage(head.data(), static_cast<std::size_t>(got))) return std::nullopt;
  return ImageSource::file(path);
}

}  // namespace mobrel::connectors::codex
