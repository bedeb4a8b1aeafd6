#include "connectors/claude/claude_session_history.hpp"
#include "connectors/claude/claude_support.hpp"

#include "MobrelProtocol/unicode_text.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mobrel::connectors::claude {

namespace fs = std::filesystem;
using kit::JSONValue;
namespace unicode = protocol::unicode;
using TitleSource = ClaudeConnector::TitleSource;

namespace {

const std::string* textOf(const JSONValue* value) { return value != nullptr ? value->stringValue() : nullptr; }

bool excludedEntrypoint(const std::optional<std::string>& entrypoint) {
  return entrypoint && std::find(std::begin(claudeExcludedEntrypoints), std::end(claudeExcludedEntrypoints),
                                 *entrypoint) != std::end(claudeExcludedEntrypoints);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// An open regular file; nothing for links, FIFOs, devices and what cannot be opened.
struct RegularFile {
  int fd = -1;
  struct stat info {};
  RegularFile() = default;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const fs::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  }
  // Up to `count` bytes from `offset`; nothing on a read failure.
  std::optional<std::string> read(off_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd, bytes.data() + got, count - got, offset + static_cast<off_t>(got));
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
};

struct Candidate {
  fs::path file;
  std::chrono::system_clock::time_point modified;
  std::size_t size;
};

}  // namespace

std::vector<std::string_view> splitJSONLines(std::string_view bytes, bool dropFirst, bool dropLast) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\n', start);
    pieces.push_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (dropFirst && !pieces.empty()) pieces.erase(pieces.begin());
  if (dropLast && !pieces.empty()) pieces.pop_back();
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  return pieces;
}

std::optional<std::string> rawJSONStringValue(std::string_view key, std::string_view bytes, bool last) {
  const std::string text = kit::decodeUTF8Lossy(bytes);
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = last ? text.rfind(pattern) : text.find(pattern);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + pattern.size();
  bool escaped = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (text[i] == '\\') {
      escaped = true;
    } else if (text[i] == '"') {
      try {
        const JSONValue value = JSONValue::parse(text.substr(begin - 1, i - begin + 2));
        if (const std::string* decoded = value.stringValue()) return *decoded;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> claudePromptText(const JSONValue& line) {
  if (line["isMeta"] != nullptr && line["isMeta"]->boolValue() == true) return std::nullopt;
  if (line["isSidechain"] != nullptr && line["isSidechain"]->boolValue() == true) return std::nullopt;
  const JSONValue* message = line["message"];
  if (message == nullptr || message->objectValue() == nullptr) return std::nullopt;
  const JSONValue* content = (*message)["content"];
  if (content == nullptr) return std::nullopt;
  std::string text;
  if (const std::string* whole = content->stringValue()) {
    text = *whole;
  } else if (const JSONValue::Array* blocks = content->arrayValue()) {
    bool first = true;
    for (const JSONValue& block : *blocks) {
      const std::string* type = textOf(block["type"]);
      const std::string* blockText = textOf(block["text"]);
      if (block.objectValue() == nullptr || type == nullptr || *type != "text" || blockText == nullptr) continue;
      if (!first) text += "\n";
      text += *blockText;
      first = false;
    }
  } else {
    return std::nullopt;
  }
  text = unicode::trimmed(removeClaudeTaggedSections(std::move(text)));
  if (text.empty() || text.starts_with("<") || text.starts_with("Caveat:")) return std::nullopt;
  return text;
}

std::optional<ClaudeSessionHistory::Entry> ClaudeSessionHistory::summarize(std::string_view head,
                                                                           std::optional<std::string_view> tail,
                                                                           bool headIsWhole, const std::string& sessionID,
                                                                           Time modified) {
  std::vector<std::string_view> lines = splitJSONLines(head, false, !headIsWhole);
  if (tail) {
    const auto more = splitJSONLines(*tail, true, false);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  std::optional<std::string> entrypoint, cwd, customTitle, aiTitle, lastPrompt, firstPrompt, assistantText, model;
  std::optional<Time> start;
  for (const std::string_view bytes : lines) {
    JSONValue line;
    try {
      line = JSONValue::parse(bytes);
    } catch (const std::exception&) {
      continue;
    }
    if (line.objectValue() == nullptr) continue;
    if (const std::string* value = textOf(line["entrypoint"]); value != nullptr && !entrypoint) entrypoint = *value;
    if (const std::string* value = textOf(line["cwd"]); value != nullptr && !value->empty()) cwd = *value;
    if (!start) {
      if (const std::string* value = textOf(line["timestamp"])) start = parseClaudeTimestamp(*value);
    }
    const std::string* type = textOf(line["type"]);
    if (type == nullptr) continue;
    const auto trimmedText = [&](std::string_view key) -> std::optional<std::string> {
      const std::string* value = textOf(line[key]);
      if (value == nullptr) return std::nullopt;
      std::string text = unicode::trimmed(*value);
      return text.empty() ? std::nullopt : std::optional(std::move(text));
    };
    if (*type == "custom-title") {
      if (auto text = trimmedText("customTitle")) customTitle = std::move(text);
    } else if (*type == "ai-title") {
      if (auto text = trimmedText("aiTitle")) aiTitle = std::move(text);
    } else if (*type == "last-prompt") {
      if (auto text = trimmedText("lastPrompt")) lastPrompt = std::move(text);
    } else if (*type == "user") {
      if (!firstPrompt) firstPrompt = claudePromptText(line);
    } else if (*type == "assistant") {
      if (auto text = claudeAssistantText(line)) assistantText = std::move(text);
      if (const JSONValue* message = line["message"]; message != nullptr && message->objectValue() != nullptr) {
        if (const std::string* id = textOf((*message)["model"]); id != nullptr && parseClaudeModelID(*id)) model = *id;
      }
    }
  }
  if (!entrypoint) entrypoint = rawJSONStringValue("entrypoint", head, false);
  if (!entrypoint && tail) entrypoint = rawJSONStringValue("entrypoint", *tail, false);
  if (!cwd && tail) cwd = rawJSONStringValue("cwd", *tail, true);
  if (!cwd) cwd = rawJSONStringValue("cwd", head, true);
  if (excludedEntrypoint(entrypoint) || !cwd || cwd->empty()) return std::nullopt;

  Entry entry;
  entry.sessionID = sessionID;
  entry.projectPath = *cwd;
  if (customTitle) {
    entry.title = customTitle, entry.titleSource = TitleSource::named;
  } else if (aiTitle) {
    entry.title = aiTitle, entry.titleSource = TitleSource::generated;
  } else if (firstPrompt) {
    entry.title = firstPrompt, entry.titleSource = TitleSource::prompt;
  } else if (lastPrompt) {
    entry.title = lastPrompt, entry.titleSource = TitleSource::prompt;
  } else if (!assistantText) {
    return std::nullopt;
  }
  if (entry.title) entry.title = unicode::prefixCharacters(*entry.title, 80);
  if (assistantText) entry.lastMessage = unicode::prefixCharacters(*assistantText, ClaudeConnector::maxTextLength);
  entry.model = model;
  entry.updatedAt = modified;
  entry.startedAt = start && *start < modified ? *start : modified;
  return entry;
}

std::vector<ClaudeSessionHistory::Entry> ClaudeSessionHistory::scan(const fs::path& projectsDirectory, Time now,
                                                                    std::size_t limit, double maxAge) {
  const Time cutoff =
      now - std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(std::max(maxAge, 0.0)));
  std::vector<Candidate> candidates;
  for (const auto& folder : listDirectory(projectsDirectory).value_or(std::vector<fs::directory_entry>{})) {
    if (!isRealDirectory(folder)) continue;
    auto files = listDirectory(folder.path());
    if (!files) continue;
    for (const auto& file : *files) {
      if (file.path().extension() != ".jsonl") continue;
      struct stat info {};
      if (::lstat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const Time modified = modificationTime(info);
      if (modified < cutoff) continue;
      candidates.push_back(Candidate{file.path(), modified, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.file < b.file;
  });
  std::vector<Entry> entries;
  for (const Candidate& candidate : candidates) {
    if (entries.size() >= limit) break;
    const std::string sessionID = candidate.file.stem().string();
    if (sessionID.empty()) continue;
    RegularFile file;
    if (!file.open(candidate.file)) continue;
    const auto head = file.read(0, headBytes);
    if (!head || head->empty()) continue;
    if (excludedEntrypoint(rawJSONStringValue("entrypoint", *head, false))) continue;
    // The size read now, which may have grown since the listing.
    const auto size = static_cast<std::size_t>(std::max<off_t>(file.info.st_size, 0));
    std::optional<std::string> tail;
    const bool headIsWhole = size <= headBytes;
    if (!headIsWhole) {
      const std::size_t from = size <= wholeTailLimit ? headBytes : size - tailBytes;
      tail = file.read(static_cast<off_t>(from), size - from);
    }
    if (auto entry = summarize(*head, tail ? std::optional<std::string_view>(*tail) : std::nullopt, headIsWhole,
                               sessionID, candidate.modified)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::optional<ClaudeSessionHistory::TurnEnding> ClaudeSessionHistory::turnEnding(const fs::path& transcript,
                                                                                 const fs::path& projectsDirectory) {
  auto tail = readTranscriptTail(transcript, projectsDirectory, turnEndBytes);
  if (!tail) return std::nullopt;
  return claudeTurnEnding(*tail);
}

bool lineHasToolResult(std::string_view line, std::string_view toolUseID) {
  if (toolUseID.empty() || line.find(toolUseID) == std::string_view::npos) return false;
  JSONValue value;
  try {
    value = JSONValue::parse(line);
  } catch (const std::exception&) {
    return false;
  }
  const auto* type = textOf(value["type"]);
  const auto* message = value["message"];
  if (type == nullptr || *type != "user" || message == nullptr || message->objectValue() == nullptr) return false;
  const auto* content = (*message)["content"];
  if (content == nullptr || content->arrayValue() == nullptr) return false;
  for (const auto& block : *content->arrayValue())
    if (block.objectValue() == nullptr) return false;
  for (const auto& block : *content->arrayValue()) {
    const auto* blockType = textOf(block["type"]);
    const auto* id = textOf(block["tool_use_id"]);
    if (blockType != nullptr && *blockType == "tool_result" && id != nullptr && *id == toolUseID) return true;
  }
  return false;
}

bool ClaudeSessionHistory::hasToolResult(const std::string& toolUseID, const fs::path& transcript,
                                         const fs::path& projectsDirectory) {
  if (toolUseID.empty()) return false;
  // One byte more than the window tells whether the window starts inside the file.
  auto tail = readTranscriptTail(transcript, projectsDirectory, tailBytes + 1);
  if (!tail) return false;
  const bool cut = tail->size() > tailBytes;
  const std::string_view window = cut ? std::string_view(*tail).substr(tail->size() - tailBytes) : std::string_view(*tail);
  for (const auto line : splitJSONLines(window, cut, false))
    if (lineHasToolResult(line, toolUseID)) return true;
  return false;
}

std::optional<std::set<std::string>> listTranscriptSessionIDs(const fs::path& projectsDirectory) {
  auto folders = listDirectory(projectsDirectory);
  if (!folders) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& folder : *folders) {
    if (!isRealDirectory(folder)) continue;
    auto files = listDirectory(folder.path());
    if (!files) return std::nullopt;
    for (const auto& file : *files) {
      const std::string name = file.path().filename().string();
      if (name.size() > 6 && name.ends_with(".jsonl")) ids.insert(name.substr(0, name.size() - 6));
    }
  }
  return ids;
}

}  // namespace mobrel::connectors::claude
