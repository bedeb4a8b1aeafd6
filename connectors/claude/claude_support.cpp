#include "connectors/claude/claude_support.hpp"

#include "connectors/claude/claude_message_reader.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace mobrel::connectors::claude {

using kit::ConnectorError;
using kit::JSONValue;
using protocol::FailureDiagnosis;
namespace unicode = protocol::unicode;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

const std::string* textOf(const JSONValue* value) { return value != nullptr ? value->stringValue() : nullptr; }

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string trimASCII(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// ---- failures ----

std::optional<FailureDiagnosis> claudeAuthDiagnosis(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string l = lower(*text);
  if (contains(l, "oauth token has expired") || contains(l, "oauth access token has been revoked") ||
      contains(l, "authentication_error") || contains(l, "failed to authenticate")) {
    return FailureDiagnosis::signInExpired();
  }
  if (contains(l, "not logged in") || contains(l, "please run /login") || contains(l, "invalid api key")) {
    return FailureDiagnosis::notSignedIn();
  }
  return std::nullopt;
}

std::optional<FailureDiagnosis> claudeUsageDiagnosis(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (auto auth = claudeAuthDiagnosis(text)) return auth;
  const std::string l = lower(*text);
  if (contains(l, "usage limit reached") || contains(l, "hit your limit") || contains(l, "rate_limit_error") ||
      (contains(l, "limit reached") && contains(l, "resets"))) {
    return FailureDiagnosis::usageLimit(claudeResetTime(*text));
  }
  return std::nullopt;
}

std::optional<std::string> claudeResetTime(std::string_view text) {
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::size_t end = bar + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  const std::string_view digits = text.substr(bar + 1, end - bar - 1);
  if (digits.size() < 9) return std::nullopt;
  long long seconds = 0;
  auto [ptr, code] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (code != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return protocol::ProtocolJSON::timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::optional<FailureDiagnosis> classifyClaudeFailure(const std::optional<std::string>& code,
                                                      const std::optional<std::string>& details) {
  const std::string trimmedCode = code ? lower(unicode::trimmed(*code)) : std::string();
  if (trimmedCode.empty()) return claudeUsageDiagnosis(details);
  if (trimmedCode == "rate_limit" || trimmedCode == "billing_error") {
    return FailureDiagnosis::usageLimit(details ? claudeResetTime(*details) : std::nullopt);
  }
  if (trimmedCode == "authentication_failed") {
    if (auto auth = claudeAuthDiagnosis(details)) return auth;
    return FailureDiagnosis::notSignedIn();
  }
  return std::nullopt;
}

// ---- models and efforts ----

std::optional<std::vector<std::string>> parseEffortLevels(std::string_view helpText) {
  const auto lines = splitAt(helpText, '\n');
  std::size_t index = 0;
  while (index < lines.size() && !contains(lines[index], "--effort <level>")) ++index;
  if (index == lines.size()) return std::nullopt;
  std::string joined(lines[index]);
  for (std::size_t next = index + 1; next < lines.size(); ++next) {
    const std::string_view line = lines[next];
    if (line.empty() || !std::isspace(static_cast<unsigned char>(line.front()))) break;
    const std::string trimmed = trimASCII(line);
    if (trimmed.empty() || trimmed.front() == '-') break;
    joined += " " + trimmed;
  }
  const std::size_t open = joined.find('(');
  const std::size_t close = joined.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string> levels;
  std::set<std::string> seen;
  for (std::string_view piece : splitAt(std::string_view(joined).substr(open + 1, close - open - 1), ',')) {
    if (piece.empty()) continue;
    std::string level = trimASCII(piece);
    if (!protocol::ModelOption::isValidEffort(level) || !seen.insert(level).second) return std::nullopt;
    levels.push_back(std::move(level));
  }
  if (levels.empty()) return std::nullopt;
  if (levels.size() > 8) levels.resize(8);
  return levels;
}

std::optional<ClaudeModelID> parseClaudeModelID(std::string_view id) {
  std::string text = lower(id);
  if (!text.starts_with("claude-")) return std::nullopt;
  if (const std::size_t cut = text.find_first_of("[@"); cut != std::string::npos) text.resize(cut);
  std::optional<std::string> family;
  std::vector<int> version;
  for (std::string_view part : splitAt(std::string_view(text).substr(7), '-')) {
    if (part.empty()) continue;
    if (!family && (part == "fable" || part == "opus" || part == "sonnet" || part == "haiku")) {
      family = std::string(part);
      continue;
    }
    if (part.size() < 3 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      version.push_back(std::stoi(std::string(part)));
    }
  }
  if (!family) return std::nullopt;
  return ClaudeModelID{*family, version.empty() ? std::nullopt : std::optional(version)};
}

bool versionIsGreater(const std::vector<int>& a, const std::vector<int>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

const protocol::ModelOption* findModelOption(const std::optional<std::string>& id,
                                             const std::vector<protocol::ModelOption>& models) {
  if (!id) return nullptr;
  for (const auto& option : models) {
    if (option.id == *id) return &option;
  }
  return nullptr;
}

ClaudeSelection validateClaudeSelection(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                        const std::optional<ClaudeSessionChoice>& session,
                                        const std::vector<protocol::ModelOption>& models) {
  ClaudeSelection chosen;
  std::optional<std::string> applying;
  if (model) {
    if (findModelOption(model, models) == nullptr) throw ConnectorError("Claude Code 没有「" + *model + "」这个模型");
    chosen.model = model;
    applying = model;
  } else if (session) {
    chosen.model = session->chosenModel;
    applying = session->chosenModel ? session->chosenModel : session->model;
  }
  std::vector<std::string> allowed;
  if (const auto* option = findModelOption(applying, models)) {
    allowed = option->efforts.value_or(std::vector<std::string>{});
  } else if (!models.empty()) {
    allowed = models.front().efforts.value_or(std::vector<std::string>{});
  }
  const auto isAllowed = [&](const std::string& level) {
    return std::find(allowed.begin(), allowed.end(), level) != allowed.end();
  };
  if (effort) {
    if (!isAllowed(*effort)) {
      if (!allowed.empty()) throw ConnectorError("Claude Code 没有「" + *effort + "」这档思考强度");
      throw ConnectorError("这个模型不能调思考强度");
    }
    chosen.effort = effort;
  } else if (session && session->chosenEffort && isAllowed(*session->chosenEffort)) {
    chosen.effort = session->chosenEffort;
  }
  return chosen;
}

std::vector<protocol::ModelOption> claudeModelOptions(const std::vector<std::string>& efforts,
                                                      const std::map<std::string, std::vector<int>>& versions) {
  std::vector<protocol::ModelOption> options;
  for (const auto& family : claudeModelFamilies) {
    protocol::ModelOption option;
    option.id = std::string(family.id);
    option.displayName = std::string(family.displayName);
    if (auto found = versions.find(option.id); found != versions.end()) {
      std::string version;
      for (int number : found->second) version += (version.empty() ? "" : ".") + std::to_string(number);
      option.displayName += " " + version;
    }
    if (family.takesEffort) option.efforts = efforts;
    options.push_back(std::move(option));
  }
  return options;
}

// ---- launch ----

void appendUTF8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string claudeSessionID(std::string_view taskId) {
  const std::size_t colon = taskId.find(':');
  if (colon == std::string_view::npos) return std::string(taskId);
  if (colon + 1 == taskId.size()) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
  return std::string(taskId.substr(colon + 1));
}

bool isClaudeSessionUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> claudeNameArgument(std::string_view prompt) {
  const std::string cut = unicode::prefixCharacters(unicode::trimmed(prompt), 80);
  std::string name;
  bool pendingSpace = false;
  unicode::forEachScalar(cut, [&](char32_t c) {
    if (unicode::isControl(c) || unicode::isWhiteSpace(c)) {
      pendingSpace = true;
      return true;
    }
    if (pendingSpace && !name.empty()) name += ' ';
    pendingSpace = false;
    appendUTF8(name, c);
    return true;
  });
  if (name.empty()) return std::nullopt;
  return name;
}

std::string claudeProjectName(std::string_view projectPath) {
  std::string_view path = projectPath;
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string claudePlaceholderTitle(std::string_view projectPath) {
  std::string name = claudeProjectName(projectPath);
  return name.empty() ? "Claude 会话" : name;
}

std::string claudeImageMediaType(const fs::path& file) {
  const std::string extension = lower(file.extension().string());
  if (extension == ".png") return "image/png";
  if (extension == ".heic") return "image/heic";
  if (extension == ".webp") return "image/webp";
  if (extension == ".gif") return "image/gif";
  return "image/jpeg";
}

std::string claudeUserMessageJSON(std::string_view prompt, const std::vector<std::pair<std::string, std::string>>& images) {
  JSONValue::Array content;
  for (const auto& [data, mediaType] : images) {
    std::string encoded(4 * ((data.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
    content.push_back(JSONValue::object(
        {{"type", "image"},
         {"source", JSONValue::object({{"type", "base64"}, {"media_type", mediaType}, {"data", std::move(encoded)}})}}));
  }
  if (!unicode::trimmed(prompt).empty() || images.empty()) {
    content.push_back(JSONValue::object({{"type", "text"}, {"text", prompt}}));
  }
  return JSONValue::object(
             {{"type", "user"}, {"message", JSONValue::object({{"role", "user"}, {"content", JSONValue(std::move(content))}})}})
             .jsonText() +
         "\n";
}

std::string loadClaudePromptImages(std::string_view prompt, const kit::LocalImages& images) {
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const auto& file : images) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConnectorError("读不到要发送的图片");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ConnectorError("读不到要发送的图片");
    loaded.emplace_back(std::move(data), claudeImageMediaType(file));
  }
  return claudeUserMessageJSON(prompt, loaded);
}

// ---- transcripts ----

std::optional<std::vector<fs::directory_entry>> listDirectory(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    entries.push_back(*it);
  }
  if (error) return std::nullopt;
  return entries;
}

bool isRealDirectory(const fs::directory_entry& entry) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  return !error && fs::is_directory(status);
}

std::optional<std::string> readTranscriptTail(const fs::path& path, const fs::path& projectsDirectory,
                                              std::size_t maxBytes) {
  std::error_code error;
  const fs::path root = fs::canonical(projectsDirectory, error);
  if (error) return std::nullopt;
  const fs::path folder = fs::canonical(path.parent_path(), error);
  if (error) return std::nullopt;
  auto [rootEnd, folderIt] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (rootEnd != root.end()) return std::nullopt;
  const fs::path file = folder / path.filename();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const off_t size = info.st_size;
  const off_t start = size > static_cast<off_t>(maxBytes) ? size - static_cast<off_t>(maxBytes) : 0;
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  return tail;
}

std::string removeClaudeTaggedSections(std::string text) {
  if (text.find('<') == std::string::npos) return text;  // the usual text: no tag at all
  for (const std::string_view tag : {std::string_view("system-reminder"), std::string_view("task-notification")}) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open)) {
      const std::size_t end = text.find(close, at);
      text.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
    }
  }
  return text;
}

std::optional<std::string> claudeUserContentText(const JSONValue* content) {
  if (content == nullptr) return std::nullopt;
  if (const std::string* text = content->stringValue()) return *text;
  const JSONValue::Array* blocks = content->arrayValue();
  if (blocks == nullptr || blocks->empty()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const JSONValue& block : *blocks) {
    const auto* object = block.objectValue();
    const std::string* type = textOf(block["type"]);
    if (object == nullptr || object->empty() || type == nullptr || *type != "text") return std::nullopt;
    const std::string* text = textOf(block["text"]);
    if (text == nullptr) continue;
    if (!first) joined += "\n";
    joined += *text;
    first = false;
  }
  return joined;
}

bool claudeLineIsInterruptMarker(const JSONValue& line) {
  const std::string* type = textOf(line["type"]);
  const JSONValue* message = line["message"];
  if (type == nullptr || *type != "user" || message == nullptr || message->objectValue() == nullptr) return false;
  auto text = claudeUserContentText((*message)["content"]);
  return text && claudeIsInterruptText(*text);
}

bool claudeIsInterruptText(std::string_view text) {
  if (text.find("[Request interrupted by user") == std::string_view::npos) return false;  // the usual text
  const std::string trimmed = unicode::trimmed(text);
  return trimmed == "[Request interrupted by user]" || trimmed == "[Request interrupted by user for tool use]";
}

bool claudeLineIsInternal(const JSONValue& line) {
  if (const JSONValue* meta = line["isMeta"]; meta != nullptr && meta->boolValue() == std::optional(true)) return true;
  if (claudeLineIsInterruptMarker(line)) return true;
  const JSONValue* message = line["message"];
  if (message != nullptr && message->objectValue() != nullptr) {
    const std::string* model = textOf((*message)["model"]);
    const JSONValue* apiError = line["isApiErrorMessage"];
    if (model != nullptr && *model == "<synthetic>" && !(apiError != nullptr && apiError->boolValue() == std::optional(true))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> claudeAssistantText(const JSONValue& line) {
  const std::string* kind = textOf(line["type"]);
  if (kind == nullptr) kind = textOf(line["role"]);
  if (kind == nullptr || *kind != "assistant" || claudeLineIsInternal(line)) return std::nullopt;
  const JSONValue* content = nullptr;
  if (const JSONValue* message = line["message"]; message != nullptr && message->objectValue() != nullptr &&
                                                  (*message)["content"] != nullptr) {
    content = (*message)["content"];
  } else {
    content = line["content"];
  }
  if (content == nullptr) return std::nullopt;
  if (const std::string* text = content->stringValue()) {
    std::string trimmed = unicode::trimmed(*text);
    return trimmed.empty() ? std::nullopt : std::optional(trimmed);
  }
  const JSONValue::Array* blocks = content->arrayValue();
  if (blocks == nullptr) return std::nullopt;
  std::string joined;
  for (const JSONValue& block : *blocks) {
    std::optional<std::string> piece;
    if (const std::string* text = textOf(block["text"])) {
      piece = *text;
    } else {
      // Only thinking that Claude Code marks as narration is shown; the rest stays hidden.
      piece = claudeThinkingText(block);
    }
    if (!piece) continue;
    if (!joined.empty()) joined += "\n";
    joined += *piece;
  }
  std::string trimmed = unicode::trimmed(joined);
  return trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

std::optional<std::string> claudeLastAssistantText(std::string_view tail) {
  auto lines = splitAt(tail, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    try {
      JSONValue line = JSONValue::parse(*it);
      if (line.objectValue() == nullptr) continue;
      if (auto text = claudeAssistantText(line)) return text;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<std::string> latestModelInTranscript(std::string_view tail) {
  static constexpr std::string_view key = "\"model\":\"";
  std::size_t position = tail.rfind(key);
  while (position != std::string_view::npos) {
    const std::size_t start = position + key.size();
    const std::size_t end = tail.find('"', start);
    if (end != std::string_view::npos) {
      const std::string_view id = tail.substr(start, end - start);
      if (parseClaudeModelID(id)) return std::string(id);
    }
    if (position == 0) break;
    position = tail.rfind(key, position - 1);
  }
  return std::nullopt;
}

std::optional<ClaudeTranscriptTitle> claudeTranscriptTitle(std::string_view tail) {
  std::optional<std::string> custom;
  std::optional<std::string> generated;
  for (const std::string_view line : splitAt(tail, '\n')) {
    // Only title lines are parsed at all.
    if (line.find("\"custom-title\"") == std::string_view::npos && line.find("\"ai-title\"") == std::string_view::npos) continue;
    try {
      const JSONValue object = JSONValue::parse(line);
      if (object.objectValue() == nullptr) continue;
      const JSONValue* type = object["type"];
      if (type == nullptr || type->stringValue() == nullptr) continue;
      const bool isCustom = *type->stringValue() == "custom-title";
      if (!isCustom && *type->stringValue() != "ai-title") continue;
      const JSONValue* value = object[isCustom ? "customTitle" : "aiTitle"];
      if (value == nullptr || value->stringValue() == nullptr) continue;
      std::string text = unicode::trimmed(*value->stringValue());
      if (text.empty()) continue;
      (isCustom ? custom : generated) = std::move(text);
    } catch (const std::exception&) {
    }
  }
  if (custom) return ClaudeTranscriptTitle{unicode::prefixCharacters(*custom, 80), true};
  if (generated) return ClaudeTranscriptTitle{unicode::prefixCharacters(*generated, 80), false};
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> parseClaudeTimestamp(std::string_view text) {
  if (text.size() < 20 || text[19] != '.') return kit::parseInternetDateTime(text);
  std::size_t end = 20;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 20) return std::nullopt;
  std::string whole(text.substr(0, 19));
  whole += text.substr(end);
  auto at = kit::parseInternetDateTime(whole);
  if (!at) return std::nullopt;
  // Nanoseconds from the first nine digits of the fraction.
  std::int64_t nanoseconds = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    nanoseconds = nanoseconds * 10 + (20 + i < end ? text[20 + i] - '0' : 0);
  }
  return *at + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

namespace {

// The usual timestamp, "2026-03-01T10:00:05.250Z" (a fraction or none) with a real date and a
// second below 60, already is its time text up to the seconds (also in a year the clock cannot
// hold, which the full reading refuses).
bool isPlainUTCSecond(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z') return false;
  const auto number = [&t](std::size_t at, std::size_t length, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      value = value * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, year) || t[4] != '-' || !number(5, 2, month) || t[7] != '-' || !number(8, 2, day) || t[10] != 'T' ||
      !number(11, 2, hour) || t[13] != ':' || !number(14, 2, minute) || t[16] != ':' || !number(17, 2, second)) {
    return false;
  }
  if (t.size() > 20) {
    if (t[19] != '.' || t.size() == 21) return false;
    for (std::size_t i = 20; i + 1 < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

std::string claudeTimestampText(std::string_view text) {
  if (isPlainUTCSecond(text)) return std::string(text.substr(0, 19)) + 'Z';
  return protocol::ProtocolJSON::timestamp(parseClaudeTimestamp(text).value_or(std::chrono::system_clock::time_point{}));
}

std::optional<ClaudeTurnEnding> claudeTurnEnding(std::string_view tail) {
  const auto lines = splitAt(tail, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty()) continue;
    JSONValue line;
    try {
      line = JSONValue::parse(*it);
    } catch (const std::exception&) {
      continue;
    }
    if (line.objectValue() == nullptr) continue;
    const JSONValue* type = line["type"];
    if (type == nullptr || type->stringValue() == nullptr) continue;
    const auto at = [&line]() -> std::optional<std::chrono::system_clock::time_point> {
      const JSONValue* stamp = line["timestamp"];
      if (stamp == nullptr || stamp->stringValue() == nullptr) return std::nullopt;
      return parseClaudeTimestamp(*stamp->stringValue());
    };
    if (*type->stringValue() == "assistant") return std::nullopt;
    if (*type->stringValue() == "user") {
      if (!claudeLineIsInterruptMarker(line)) return std::nullopt;
      auto time = at();
      if (!time) return std::nullopt;
      return ClaudeTurnEnding{true, *time};
    }
    if (*type->stringValue() == "system") {
      const JSONValue* subtype = line["subtype"];
      if (subtype != nullptr && subtype->stringValue() != nullptr && *subtype->stringValue() == "stop_hook_summary") {
        auto time = at();
        if (!time) return std::nullopt;
        return ClaudeTurnEnding{false, *time};
      }
    }
  }
  return std::nullopt;
}

}  // namespace mobrel::connectors::claude
