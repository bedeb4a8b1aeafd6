/*
 * Finds a session's transcript among the project folders, reads its newest messages as a page, and
 * deletes it on request. read() takes ever larger windows from the file's end, splits them into
 * lines from the newest back and hands each one to parseLine(). That tries the field scan first
 * and falls back to the full JSON tree. Both routes apply the same rules and end in lineEntries(),
 * so a change to a rule in one must be made in the other as well. File access goes through
 * descriptors, and the lines are views into the window's buffer, which must outlive them.
 */
#include "connectors/claude/claude_message_reader.hpp"

#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_line_fields.hpp"
#include "connectors/claude/claude_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace mobrel::connectors::claude {

namespace fs = std::filesystem;
namespace unicode = protocol::unicode;
using kit::ConnectorError;
using kit::JSONValue;
using kit::TranscriptEntry;
using protocol::Message;

namespace {

// Folds an absent member and a member that is not a string into one nullptr, so callers need a
// single check.
const std::string* textOf(const JSONValue* value) { return value != nullptr ? value->stringValue() : nullptr; }

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The source is set to -1 so that its destructor does not close the descriptor now held here.
  // Zero is a valid descriptor, hence the tests for >= 0.
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::system_error fileError(const fs::path& path, int code) {
  return std::system_error(code, std::generic_category(), path.string());
}

// The names of a folder, in listing order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listNames(int directoryFd) {
  // closedir() also closes the descriptor given to fdopendir(), so a duplicate is handed over and
  // the caller's own stays open for the lookups that follow. The two share one read position,
  // hence the rewind before listing.
  const int copy = ::dup(directoryFd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Plain files and links are listed along with folders; the callers find out which is which
    // when they look inside.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// ---- reading the end of a transcript ----

constexpr std::size_t kFirstWindow = 128 * 1024;

// A non-empty line of a window, and where it starts in the window.
struct Line {
  std::string_view text;
  std::size_t offset = 0;
};

// The non-empty lines of a window from the newest back, found only as far as they are asked
// for. The window's first piece is left out when the window starts inside the file (it may be
// the end of a line).
class LinesFromTheEnd {
 public:
  LinesFromTheEnd(std::string_view bytes, bool dropFirst) : bytes_(bytes), end_(bytes.size()) {
    if (dropFirst) {
      // With no line break in the window, nothing can be told to be a whole line: first_ becomes
      // the size, next() gives nothing, and read() goes on to a larger window.
      const std::size_t firstBreak = bytes.find('\n');
      first_ = firstBreak == std::string_view::npos ? bytes.size() : firstBreak + 1;
    }
    if (end_ < first_) end_ = first_;
  }

  // Each step finds the last break before end_ and takes what follows it. For "a\n\nbc\n" the
  // first step yields empty text after the final break, the second gives "bc" at offset 3, the
  // empty line is passed over, and the last gives "a" at offset 0.
  std::optional<Line> next() {
    while (end_ > first_) {
      const void* found = ::memrchr(bytes_.data() + first_, '\n', end_ - first_);
      const std::size_t lineStart =
          found == nullptr ? first_ : static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data()) + 1;
      const Line line{bytes_.substr(lineStart, end_ - lineStart), lineStart};
      // Steps over the break in front of the line. A line that begins at first_ has no such break
      // inside the range, so end_ is set to first_ and the next call stops.
      end_ = lineStart > first_ ? lineStart - 1 : first_;
      if (!line.text.empty()) return line;
    }
    return std::nullopt;
  }

  // Where the lines left out before the kept ones end.
  std::size_t keptStart() const { return first_; }

 private:
  std::string_view bytes_;
  std::size_t end_;
  std::size_t first_ = 0;
};

// Must agree with LinesFromTheEnd on what a line is: only '\n' separates, nothing is trimmed, and
// a last line without a break counts. "a\n\nb" gives 2. If the two differed, the "line-" ids would
// be off.
std::size_t countNonEmptyLines(std::string_view bytes) {
  std::size_t count = 0;
  bool inLine = false;
  for (char c : bytes) {
    if (c == '\n') {
      if (inLine) ++count;
      inLine = false;
    } else {
      inLine = true;
    }
  }
  return count + (inLine ? 1 : 0);
}

// Bytes read from a file, left uninitialised until read: a window is read once and never
// needs the zero fill a std::string would first write over it.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  // Stays valid until the next readAt() into the same object, which replaces the buffer.
  std::string_view view() const { return {data.get(), size}; }
};

// Loops because pread() may return fewer bytes than asked or be interrupted. Reaching the end of
// the file early is still a success, with size below length, so callers must use size and not the
// length they requested.
bool readAt(int fd, FileBytes& out, std::uint64_t offset, std::size_t length) {
  out.data = std::make_unique_for_overwrite<char[]>(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data.get() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.size = done;
  return true;
}

std::size_t nonToolCount(const std::vector<TranscriptEntry>& entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const TranscriptEntry& entry) {
    return entry.message.role != Message::Role::tool;
  }));
}

std::string timeText(const std::string* text) {
  // A line without a timestamp gets the Unix epoch, formatted once and kept for later calls.
  if (text != nullptr) return claudeTimestampText(*text);
  static const std::string epoch = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::time_point{});
  return epoch;
}

const std::string* textOf(const std::optional<std::string>& value) { return value ? &*value : nullptr; }

// The entries of a user or agent line: its message, then one entry per tool call.
std::vector<TranscriptEntry> lineEntries(bool user, ClaudeMessageReader::Content parsed, const std::string* uuid,
                                         const std::string* timestamp, std::size_t index, bool collectPaths) {
  // The line's id is the base of its tool entries' ids: with uuid "u7" and two tool calls the ids
  // are u7, u7#1 and u7#2. Without a uuid, index 12 gives "line-12". The id may be moved into the
  // main entry only when no tool call needs it afterwards.
  std::string id = uuid != nullptr ? *uuid : "line-" + std::to_string(index);
  const std::string createdAt = timeText(timestamp);
  std::vector<TranscriptEntry> entries;
  entries.reserve(1 + parsed.toolSummaries.size());
  // No text reads as the empty text; passing it as it is spares a copy of it.
  if (auto main = TranscriptEntry::make(parsed.toolSummaries.empty() ? std::move(id) : id,
                                        user ? Message::Role::user : Message::Role::agent, parsed.text,
                                        std::move(parsed.images), createdAt,
                                        collectPaths ? TranscriptEntry::PathCandidates::collect
                                                     : TranscriptEntry::PathCandidates::skip)) {
    entries.push_back(std::move(*main));
  }
  // The number comes from the position in toolSummaries, so an entry that make() declines leaves a
  // gap and does not shift the ids after it.
  for (std::size_t k = 0; k < parsed.toolSummaries.size(); ++k) {
    if (auto tool = TranscriptEntry::make(id + "#" + std::to_string(k + 1), Message::Role::tool, parsed.toolSummaries[k],
                                          {}, createdAt, TranscriptEntry::PathCandidates::skip)) {
      entries.push_back(std::move(*tool));
    }
  }
  return entries;
}

}  // namespace

// ---- line rules ----

std::optional<std::string> protobufLengthDelimitedField(std::uint64_t field, std::string_view message) {
  std::size_t at = 0;
  // Reads seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
  // 0x2C + (2 << 7) = 300. It fails at the end of the data or when ten bytes pass without a final
  // one.
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at >= message.size()) return false;
      const auto byte = static_cast<unsigned char>(message[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  std::optional<std::string> found;
  while (at < message.size()) {
    std::uint64_t key = 0;
    if (!varint(key)) return std::nullopt;
    // The low three bits of the key are the wire type and the rest is the field number: 0x12 is
    // field 2 with type 2, a length-delimited value.
    const std::uint64_t number = key >> 3;
    switch (key & 7) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!varint(ignored)) return std::nullopt;
        break;
      }
      case 1:
        if (message.size() - at < 8) return std::nullopt;
        at += 8;
        break;
      case 2: {
        std::uint64_t length = 0;
        // The length is compared with what is left and not added to the position first, since a
        // huge length could wrap the sum around and pass the test.
        if (!varint(length) || length > message.size() - at) return std::nullopt;
        // The scan goes on after a match, so the last of several equal fields wins, and malformed
        // data further on still makes the whole result empty.
        if (number == field) found = std::string(message.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
        break;
      }
      case 5:
        if (message.size() - at < 4) return std::nullopt;
        at += 4;
        break;
      default:
        // Group markers and unknown wire types have no length to skip by, so the scan cannot
        // continue past them.
        return std::nullopt;
    }
  }
  return found;
}

namespace {

// The trimmed thinking text when the block's signature marks it as narration.
std::optional<std::string> narrationText(const std::string* thinking, const std::string* signature) {
  if (thinking == nullptr || signature == nullptr) return std::nullopt;
  std::string trimmed = unicode::trimmed(*thinking);
  if (trimmed.empty()) return std::nullopt;
  // A signature may come without its trailing padding, which the strict decoder is given back
  // here: 22 characters get two '=' to make 24.
  std::string padded = *signature;
  while (padded.size() % 4 != 0) padded += '=';
  const auto bytes = kit::decodeBase64Strict(padded);
  if (!bytes) return std::nullopt;
  const std::string_view message(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The level lies three messages deep: field 2, in it field 1, in it field 8. A step that finds
  // nothing leaves level empty and the later steps are passed over.
  auto level = protobufLengthDelimitedField(2, message);
  if (level) level = protobufLengthDelimitedField(1, *level);
  if (level) level = protobufLengthDelimitedField(8, *level);
  if (!level || kit::decodeUTF8Lossy(*level) != "narration") return std::nullopt;
  return trimmed;
}

// Turns each run of white space into one space and drops it at both ends: "  ls \n -la " becomes
// "ls -la". Text that is missing or all white space gives nothing, which lets toolUseSummary()
// move on to its next key.
std::optional<std::string> collapsed(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  std::string collapsed;
  bool inSpace = false;
  if (std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII, the usual command or path: the same rule byte by byte.
    for (char c : *text) {
      if ((c >= 0x09 && c <= 0x0D) || c == ' ') {
        inSpace = true;
        continue;
      }
      // The space is written only once a further character arrives, so a trailing run never
      // reaches the result.
      if (inSpace && !collapsed.empty()) collapsed += ' ';
      inSpace = false;
      collapsed += c;
    }
    if (collapsed.empty()) return std::nullopt;
    return collapsed;
  }
  unicode::forEachScalar(*text, [&](char32_t scalar) {
    if (unicode::isWhiteSpace(scalar)) {
      inSpace = true;
      return true;
    }
    if (inSpace && !collapsed.empty()) collapsed += ' ';
    inSpace = false;
    appendUTF8(collapsed, scalar);
    return true;
  });
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// `field(key)` gives the input's text member under key, or nullptr.
template <class Field>
std::string toolUseSummary(const std::string& name, const Field& field) {
  // The order of the keys decides: a command hides all others, then a path, then the descriptive
  // members. A blank value counts as absent. Taking the lookup as a parameter lets the tree and
  // the scanned fields share this rule.
  if (auto command = collapsed(field("command"))) return "$ " + *command;
  for (std::string_view key : {"file_path", "notebook_path", "path"}) {
    if (auto path = collapsed(field(key))) {
      // Only the last component is shown: "/src/main.cpp" gives "main.cpp". A trailing slash makes
      // filename() empty, so "/src/lib/" is retried through its parent path and gives "lib"; for
      // "/" both are empty and the path itself is used.
      auto last = fs::path(*path).filename().string();
      if (last.empty()) last = fs::path(*path).parent_path().filename().string();
      if (last.empty()) last = *path;
      return "调用 " + name + "：" + last;
    }
  }
  for (std::string_view key : {"pattern", "query", "url", "description", "prompt"}) {
    if (auto value = collapsed(field(key))) return "调用 " + name + "：" + *value;
  }
  return "调用 " + name;
}

}  // namespace

std::optional<std::string> claudeThinkingText(const JSONValue& block) {
  const auto* type = textOf(block["type"]);
  if (type == nullptr || *type != "thinking") return std::nullopt;
  return narrationText(textOf(block["thinking"]), textOf(block["signature"]));
}

std::optional<std::string> claudeCollapsedField(const JSONValue* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  return collapsed(textOf((*object)[key]));
}

std::string claudeToolUseSummary(const std::string& name, const JSONValue* input) {
  return toolUseSummary(name, [input](std::string_view key) { return input != nullptr ? textOf((*input)[key]) : nullptr; });
}

namespace {

std::string joinedLines(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return joined;
}

}  // namespace

ClaudeMessageReader::Content ClaudeMessageReader::parseContent(const JSONValue* content, bool includeImages) {
  Content result;
  if (content == nullptr) return result;
  if (const auto* text = content->stringValue()) {
    // A content that is one string is not trimmed here, unlike the text blocks below.
    result.text = removeClaudeTaggedSections(*text);
    return result;
  }
  const auto* blocks = content->arrayValue();
  if (blocks == nullptr) return result;
  // One element that is not an object voids the whole array, so this is checked before any block
  // contributes to the result.
  for (const auto& block : *blocks)
    if (block.objectValue() == nullptr) return result;
  std::vector<std::string> texts;
  for (const auto& block : *blocks) {
    const auto* type = textOf(block["type"]);
    // Blocks without a type, or of a type not named here, add nothing and do not stop the others.
    // If no text is left at the end, result.text stays unset.
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const auto* text = textOf(block["text"])) {
        auto cleaned = unicode::trimmed(removeClaudeTaggedSections(*text));
        if (!cleaned.empty()) texts.push_back(std::move(cleaned));
      }
    } else if (*type == "thinking") {
      if (auto thinking = claudeThinkingText(block)) texts.push_back(std::move(*thinking));
    } else if (*type == "tool_use") {
      const auto* name = textOf(block["name"]);
      if (name == nullptr) continue;
      const auto* input = block["input"];
      result.toolSummaries.push_back(
          claudeToolUseSummary(*name, input != nullptr && input->objectValue() != nullptr ? input : nullptr));
    } else if (*type == "image" && includeImages) {
      const auto* source = block["source"];
      if (source == nullptr || source->objectValue() == nullptr) continue;
      const auto* sourceType = textOf((*source)["type"]);
      const auto* data = textOf((*source)["data"]);
      const auto* mediaType = textOf((*source)["media_type"]);
      // An image is taken only when its source is base64 and has both data and a media type;
      // otherwise just this block is passed over.
      if (sourceType == nullptr || *sourceType != "base64" || data == nullptr || mediaType == nullptr) continue;
      if (auto image = kit::ImageSource::fromBase64(*data, *mediaType)) result.images.push_back(std::move(*image));
    }
  }
  if (!texts.empty()) result.text = joinedLines(texts);
  return result;
}

std::vector<TranscriptEntry> ClaudeMessageReader::parseLineThroughTree(std::string_view line, std::size_t index,
                                                                      bool collectPaths) {
  JSONValue value;
  try {
    // The parser refuses ill-formed UTF-8, so a line it takes as it is reads the same as its
    // lossy decoding; only the others pay for the copy.
    value = JSONValue::parse(line);
  } catch (const std::exception&) {
    try {
      value = JSONValue::parse(kit::decodeUTF8Lossy(line));
    } catch (const std::exception&) {
      return {};
    }
  }
  if (value.objectValue() == nullptr) return {};
  const std::string* kind = textOf(value["type"]);
  // The role is consulted only when there is no text under "type". A role that is present but not
  // a string rejects the line, and so does having neither.
  if (kind == nullptr) {
    if (const auto* role = value["role"]) {
      kind = role->stringValue();
      if (kind == nullptr) return {};
    }
  }
  if (kind == nullptr || (*kind != "user" && *kind != "assistant")) return {};
  if (const auto* side = value["isSidechain"]; side != nullptr && side->boolValue() == std::optional(true)) return {};
  if (claudeLineIsInternal(value)) return {};
  const JSONValue* content = nullptr;
  if (const auto* message = value["message"]; message != nullptr && message->objectValue() != nullptr &&
                                              (*message)["content"] != nullptr) {
    content = (*message)["content"];
  } else {
    // The line's own content is the fallback for a message that is not an object or has no content
    // member.
    content = value["content"];
  }
  const bool user = *kind == "user";
  // Images are asked for on user lines only, so an image block in an agent line is ignored.
  return lineEntries(user, parseContent(content, user), textOf(value["uuid"]), textOf(value["timestamp"]), index,
                     collectPaths);
}

// ---- the same rules over the fields read straight from the parser ----

namespace {

using Shape = ClaudeContentFields::Shape;

// As claudeUserContentText.
std::optional<std::string> userContentText(const ClaudeContentFields& content) {
  if (content.shape == Shape::string) return content.text;
  if (content.shape != Shape::array || content.blocks.empty()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& block : content.blocks) {
    if (!block.object || !block.hasMembers || block.type != "text") return std::nullopt;
    if (!block.text) continue;
    if (!first) joined += "\n";
    joined += *block.text;
    first = false;
  }
  return joined;
}

// As ClaudeMessageReader::parseContent; the texts are moved out of `content`.
ClaudeMessageReader::Content contentOf(ClaudeContentFields& content, bool includeImages) {
  ClaudeMessageReader::Content result;
  if (content.shape == Shape::string) {
    result.text = removeClaudeTaggedSections(std::move(content.text));
    return result;
  }
  if (content.shape != Shape::array) return result;
  for (const auto& block : content.blocks)
    if (!block.object) return result;
  std::vector<std::string> texts;
  for (auto& block : content.blocks) {
    if (!block.type) continue;
    const std::string& type = *block.type;
    if (type == "text") {
      if (block.text) {
        auto cleaned = unicode::trimmed(removeClaudeTaggedSections(std::move(*block.text)));
        if (!cleaned.empty()) texts.push_back(std::move(cleaned));
      }
    } else if (type == "thinking") {
      if (auto thinking = narrationText(textOf(block.thinking), textOf(block.signature))) texts.push_back(std::move(*thinking));
    } else if (type == "tool_use") {
      if (!block.name) continue;
      result.toolSummaries.push_back(toolUseSummary(*block.name, [&block](std::string_view key) {
        // An input that is not an object answers nullptr for every key, which leaves the summary
        // with just the tool's name.
        return block.inputObject ? block.inputField(key) : nullptr;
      }));
    } else if (type == "image" && includeImages) {
      if (!block.sourceObject || block.sourceType != "base64" || !block.sourceData || !block.sourceMediaType) continue;
      if (auto image = kit::ImageSource::fromBase64(*block.sourceData, *block.sourceMediaType))
        result.images.push_back(std::move(*image));
    }
  }
  if (!texts.empty()) result.text = joinedLines(texts);
  return result;
}

// As ClaudeMessageReader::parseLineThroughTree, over the line's fields.
std::vector<TranscriptEntry> fieldEntries(ClaudeLineFields& line, std::size_t index, bool collectPaths) {
  if (!line.object) return {};
  const std::string* kind = textOf(line.type);
  // hasRole stands in for the tree's test that the member exists, so a role of 5 rejects the line
  // here too.
  if (kind == nullptr && line.hasRole) {
    kind = textOf(line.role);
    if (kind == nullptr) return {};
  }
  if (kind == nullptr || (*kind != "user" && *kind != "assistant")) return {};
  if (line.isSidechain == std::optional(true)) return {};
  // As claudeLineIsInternal: a meta line, an interrupt marker, a synthetic reply.
  if (line.isMeta == std::optional(true)) return {};
  // This looks at the type and not at kind, so a line recognised by its role alone does not go
  // through the interrupt check.
  if (line.type == "user" && line.messageObject) {
    if (auto text = userContentText(line.messageContent); text && claudeIsInterruptText(*text)) return {};
  }
  // An absent isApiErrorMessage counts like false: a synthetic reply is kept only when the flag is
  // true.
  if (line.messageObject && line.model == "<synthetic>" && line.isApiErrorMessage != std::optional(true)) return {};
  // A message content that is null or a number has Shape::other and not absent, so it is still
  // chosen over the line's own content and then gives no text.
  auto& content =
      line.messageObject && line.messageContent.shape != Shape::absent ? line.messageContent : line.content;
  const bool user = *kind == "user";
  return lineEntries(user, contentOf(content, user), textOf(line.uuid), textOf(line.timestamp), index, collectPaths);
}

}  // namespace

std::vector<TranscriptEntry> ClaudeMessageReader::parseLine(std::string_view line, std::size_t index, bool collectPaths) {
  // A failed scan leaves nothing behind: its fields go out of scope and the fallback starts again
  // from the raw line.
  if (ClaudeLineFields fields; scanClaudeLine(line, fields)) return fieldEntries(fields, index, collectPaths);
  return parseLineThroughTree(line, index, collectPaths);
}

// ---- finding and reading ----

std::optional<fs::path> ClaudeMessageReader::findTranscript(const fs::path& projectsDirectory, const std::string& sessionID) {
  // The id becomes part of a file name, so anything that could step out of the project folder is
  // turned away first; "../x" would otherwise lead to name/../x.jsonl.
  if (sessionID.empty() || sessionID.find('/') != std::string::npos || sessionID == "." || sessionID == "..")
    return std::nullopt;
  Descriptor projects(::open(projectsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!projects) return std::nullopt;
  const auto names = listNames(projects.get());
  if (!names) return std::nullopt;
  const std::string file = sessionID + ".jsonl";
  for (const auto& name : *names) {
    struct stat info {};
    // The first name in listing order wins. The check does not follow a link or test the file
    // type; read() does that after opening. A plain file in the projects folder just fails the
    // lookup and is passed over.
    if (::fstatat(projects.get(), (name + "/" + file).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      return projectsDirectory / name / file;
  }
  return std::nullopt;
}

ClaudeMessageReader::ClaudeMessageReader(PathsProvider paths, std::shared_ptr<kit::BlockingPool> blocking)
    : paths_(std::move(paths)), blocking_(std::move(blocking)) {
  // The default runs at each call, so the home folder is worked out per read and not once at
  // construction.
  if (!paths_) paths_ = [] { return ClaudePaths(ClaudePaths::defaultClaudeHome()); };
}

kit::Awaitable<kit::TranscriptPage> ClaudeMessageReader::readMessages(std::string taskId, int limit) {
  (void)kit::nativeTaskID(taskId, protocol::ConnectorKind::claude);
  // Without a pool the file is read right here, blocking the thread that runs the coroutine.
  if (!blocking_) co_return read(taskId, limit);
  // The job owns a reader of its own with a copy of the paths provider, so it does not touch this
  // object while it runs on the pool.
  auto job = [reader = ClaudeMessageReader(paths_), taskId = std::move(taskId), limit]() { return reader.read(taskId, limit); };
  co_return co_await blocking_->run(std::move(job));
}

kit::TranscriptPage ClaudeMessageReader::read(const std::string& taskId, int limit) const {
  const std::string sessionID = kit::nativeTaskID(taskId, protocol::ConnectorKind::claude);
  const auto path = findTranscript(paths_().projectsDirectory(), sessionID);
  if (!path) throw ConnectorError("没找到这个会话的记录文件");
  // O_NOFOLLOW makes the open fail if the last component is a link, and O_NONBLOCK keeps it from
  // hanging on a named pipe with no writer; the S_ISREG test then rejects whatever is not a
  // regular file.
  Descriptor file(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw ConnectorError("读不到会话记录文件");
  // The size is taken once, so lines appended during the read are not part of this page, and the
  // windows of successive rounds share the same end.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto wanted = static_cast<std::size_t>(std::clamp(limit, kit::TranscriptWindow::minLimit, kit::TranscriptWindow::maxLimit));

  // Backwards from the end, in windows that double, parsing lines from the newest until one
  // message more than the page is found (so the window's older-messages flag and its tool
  // entries are those of the whole file) or the file's start is reached. Lines older than that
  // are never parsed.
  FileBytes tail;
  std::vector<Line> lines;                           // newest first
  std::vector<std::vector<TranscriptEntry>> parsed;  // per line
  std::uint64_t start = size;
  std::size_t keptStart = 0;
  // Every round reads its window afresh and parses from the newest line again. For a 300 KiB file
  // the starts are 172 KiB, 44 KiB and 0. An empty file starts at 0 and ends after one round with
  // no lines.
  for (std::size_t length = kFirstWindow;; length *= 2) {
    start = size > length ? size - length : 0;
    if (!readAt(file.get(), tail, start, static_cast<std::size_t>(size - start))) throw ConnectorError("读不到会话记录文件");
    // Nothing could be read although the size was above zero, as when the file was emptied after
    // fstat(). Going on would show an empty page in place of an error.
    if (tail.size == 0 && size > 0) throw ConnectorError("读不到会话记录文件");
    LinesFromTheEnd window(tail.view(), start > 0);
    keptStart = window.keptStart();
    // The old lines view a buffer that readAt() has just replaced, so they must go before any new
    // ones are added.
    lines.clear();
    parsed.clear();
    std::size_t messages = 0;
    // With wanted at 50 the loop stops after the line that brings the count to 51 or more. Tool
    // entries do not count, so many more lines than that may be parsed.
    while (messages <= wanted) {
      const auto line = window.next();
      if (!line) break;
      // Only the lines of the page (and one message more) are parsed, so path candidates can
      // be collected here, once, for the agent messages among them. The index of a line comes
      // later, for the few lines whose ids need it.
      lines.push_back(*line);
      // The index 0 is provisional: a line without a uuid gets "line-0" for now and is parsed
      // again below with its true index.
      parsed.push_back(parseLine(line->text, 0, true));
      messages += nonToolCount(parsed.back());
    }
    if (start == 0 || messages > wanted) break;
  }
  // Both lists are turned round together, because lines[i] has to stay the source of parsed[i].
  std::reverse(lines.begin(), lines.end());
  std::reverse(parsed.begin(), parsed.end());

  // Ids of lines without "uuid" count the non-empty lines from the file's start; only a
  // window that starts inside the file needs the lines before it counted.
  auto needsIndex = [](const std::vector<TranscriptEntry>& entries) {
    // Tool entries such as "line-0#1" match as well, so a line whose main entry was not made is
    // still found. A uuid that itself begins with "line-" costs a second parse and keeps its id.
    return std::any_of(entries.begin(), entries.end(),
                       [](const TranscriptEntry& e) { return e.message.id.rfind("line-", 0) == 0; });
  };
  if (std::any_of(parsed.begin(), parsed.end(), needsIndex)) {
    std::size_t index = 0;
    if (start > 0) {
      // The window's first (dropped) piece is a partial line or a whole one; counting through
      // its end gives the lines that precede the window's first kept line.
      FileBytes before;
      // This is the position of the break that ends the dropped piece. With start 100 and
      // keptStart 10, bytes 0 to 108 are read, and the piece counts as one line even without its
      // break.
      const std::uint64_t through = start + (keptStart > 0 ? keptStart - 1 : 0);
      if (!readAt(file.get(), before, 0, static_cast<std::size_t>(through))) throw ConnectorError("读不到会话记录文件");
      index = countNonEmptyLines(before.view());
    }
    std::size_t counted = keptStart;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Adds the non-empty lines between the last counted position and this line, which from the
      // second round on includes the previous line itself. With 40 lines before the window and 3
      // unparsed ones in it, the first parsed line gets index 43; the first line of a file gets 0.
      index += countNonEmptyLines(tail.view().substr(counted, lines[i].offset - counted));
      counted = lines[i].offset;
      if (needsIndex(parsed[i])) parsed[i] = parseLine(lines[i].text, index, true);
    }
  }

  // Flattens the lines into one list, oldest first, with each message ahead of its own tool
  // entries.
  std::vector<TranscriptEntry> entries;
  std::size_t count = 0;
  for (const auto& line : parsed) count += line.size();
  entries.reserve(count);
  for (auto& line : parsed)
    for (auto& entry : line) entries.push_back(std::move(entry));
  auto window = kit::TranscriptWindow::latest(std::move(entries), limit);
  // hasMore relies on the one extra message collected above; with exactly a page's worth the
  // window could not know of older ones.
  return kit::TranscriptPage{.entries = std::move(window.entries), .hasMore = window.hasOlder};
}

// ---- deleting ----

void ClaudeMessageReader::deleteTranscript(const std::string& sessionID, const fs::path& projectsDirectory) {
  // Stricter than findTranscript(): the id must have the form of a session UUID before the disk is
  // touched at all.
  if (!isClaudeSessionUUID(sessionID)) throw ConnectorError("会话 id 不合法");
  struct stat info {};
  if (::stat(projectsDirectory.c_str(), &info) != 0) {
    // A missing projects folder means there is nothing to delete, which counts as done; other
    // errors are thrown.
    if (errno == ENOENT) return;
    throw fileError(projectsDirectory, errno);
  }
  if (!S_ISDIR(info.st_mode)) throw ConnectorError("会话记录目录不可用，不能删除");
  Descriptor projects(::open(projectsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!projects) {
    if (errno == ENOENT) return;
    throw fileError(projectsDirectory, errno);
  }
  const auto names = listNames(projects.get());
  // errno tells why the listing failed; EIO is used when it holds zero, so the exception never
  // carries a code that means success.
  if (!names) throw fileError(projectsDirectory, errno != 0 ? errno : EIO);
  const std::string file = sessionID + ".jsonl";
  for (const auto& name : *names) {
    // Only a real folder right below the projects folder, held open from here on.
    Descriptor folder(::openat(projects.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      // The entry is a plain file or a link, or it vanished after the listing. None of these can
      // hold the transcript, so the search goes on, whereas an error such as a refused permission
      // ends it.
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      throw fileError(projectsDirectory / name, errno);
    }
    struct stat candidate {};
    // The lookup goes through the opened folder, so renaming or replacing the folder meanwhile
    // does not redirect it. A link is examined as itself and so fails the regular-file test below.
    if (::fstatat(folder.get(), file.c_str(), &candidate, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw fileError(projectsDirectory / name / file, errno);
    }
    // Throws and does not move on to the next folder, so an odd entry under the transcript's name
    // is reported and left in place.
    if (!S_ISREG(candidate.st_mode)) throw ConnectorError("会话记录路径不安全，不能删除");
    // Removed by name inside the opened folder: a link put there meanwhile is itself removed,
    // never what it points to.
    if (::unlinkat(folder.get(), file.c_str(), 0) != 0) throw fileError(projectsDirectory / name / file, errno);
    // Ends at the first folder that held the file, so a second one of the same name in a later
    // folder is kept. If no folder has it, the loop runs out and the call returns quietly.
    return;
  }
}

}  // namespace mobrel::connectors::claude
