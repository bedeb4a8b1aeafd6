/*
 * Builds one OpenClawConfig value from the settings text in a state folder and a map of
 * environment variables. load reads the file under size and encoding checks and hands its text, or
 * an empty one after a problem, to parse. parse has normalizeJSON5 rewrite the text as strict
 * JSON, then looks up each setting and fills gaps from the environment or defaults. Precedence
 * differs by setting: the environment wins for the port, the file wins for token and password.
 * HOME is read straight from the process, not from the map that callers pass in.
 */
#include "connectors/openclaw/openclaw_config.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/regular_file.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace mobrel::connectors::openclaw {

using kit::JSONValue;

namespace {

// An unset or empty HOME gives "/", so paths built on it stay absolute, such as "/.openclaw".
std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/");
}

bool isWordStart(unsigned char c) {
  // Bytes from 0x80 up count as letters, which keeps a bare key in multi-byte UTF-8 together as
  // one word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool isWordPart(unsigned char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The last character written that is not white space.
char lastSignificant(const std::string& out) {
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (!isSpace(static_cast<unsigned char>(*it))) return *it;
  }
  // Nothing but white space written so far; normalizeJSON5 takes this as a value position, so a
  // number at the very start is handled too.
  return '\0';
}

// Takes an integer, a floating number or a numeric string. Absent values, other kinds and unusable
// numbers all give nullopt, which lets parse move on to its next source.
std::optional<int> portFrom(const JSONValue* value) {
  if (!value) return std::nullopt;
  std::optional<std::int64_t> number;
  if (value->kind() == JSONValue::Kind::integer) {
    number = value->int64Value();
  } else if (value->kind() == JSONValue::Kind::floating) {
    const double d = *value->doubleValue();
    // The range test comes before the cast because converting a double that does not fit in int64
    // is undefined; NaN fails both comparisons. 18789.9 becomes 18789.
    if (d > -1e12 && d < 1e12) number = static_cast<std::int64_t>(d);  // cut toward zero
  } else if (const auto* text = value->stringValue()) {
    std::string_view t = *text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // std::from_chars does not accept a leading plus sign, so "+8080" needs it removed first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    // The whole text must be a number: "18789abc" stops at the "a" and is refused rather than read
    // as 18789.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    number = parsed;
  }
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A variable that is unset and one that holds only white space look the same to callers, so both
// lead to the fallback.
std::optional<std::string> variable(const Environment& environment, std::string_view name) {
  auto found = environment.find(std::string(name));
  if (found == environment.end()) return std::nullopt;
  auto value = protocol::unicode::trimmed(found->second);
  if (value.empty()) return std::nullopt;
  return value;
}

// "${NAME}" references inside a longer text, as OpenClaw itself expands them: only upper-case
// names, "$${" stays a literal "${", and a reference to a missing variable stays as written.
std::string substituteEmbedded(std::string_view text, const Environment& environment) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Consuming all three characters keeps the "${" from being seen as a reference on the next
    // turn: "$${A}" comes out as "${A}".
    if (text.compare(i, 3, "$${") == 0) {
      out += "${";
      i += 3;
      continue;
    }
    if (text.compare(i, 2, "${") == 0) {
      const auto close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        const auto name = text.substr(i + 2, close - i - 2);
        if (isVariableName(name)) {
          if (auto found = environment.find(std::string(name)); found != environment.end()) {
            // The value goes in untrimmed and the scan resumes after the brace, so a "${B}" inside
            // an inserted value is not expanded in turn.
            out += found->second;
            i = close + 1;
            continue;
          }
        }
      }
    }
    // Also reached by a "${" that could not be expanded: only its "$" is copied here, and the rest
    // follows character by character.
    out += text[i++];
  }
  return out;
}

std::optional<std::string> resolvedString(const JSONValue* value, const Environment& environment) {
  if (!value) return std::nullopt;
  const auto* text = value->stringValue();
  if (!text) return std::nullopt;
  auto trimmedText = protocol::unicode::trimmed(*text);
  if (trimmedText.empty()) return std::nullopt;
  // The text is one single reference. Requiring the first "}" to be the last character rules out
  // "${A}-${B}", which also starts and ends the right way. Here a missing variable gives nullopt
  // instead of the literal text, so parse can still try its own environment variable.
  if (trimmedText.size() >= 4 && trimmedText.starts_with("${") && trimmedText.ends_with("}") &&
      trimmedText.find('}') == trimmedText.size() - 1) {
    return variable(environment, std::string_view(trimmedText).substr(2, trimmedText.size() - 3));
  }
  // Trimmed a second time because inserted values can bring white space to the ends or leave
  // nothing at all.
  auto substituted = protocol::unicode::trimmed(substituteEmbedded(trimmedText, environment));
  if (substituted.empty()) return std::nullopt;
  return substituted;
}

std::optional<std::string> environmentText(const Environment& environment, const char* name) {
  return variable(environment, name);
}

}  // namespace

std::filesystem::path OpenClawPaths::defaultStateDirectory() {
  return std::filesystem::path(homeDirectory()) / ".openclaw";
}

std::string OpenClawConfig::gatewayURL() const { return "ws://127.0.0.1:" + std::to_string(port); }
std::string OpenClawConfig::address() const { return "127.0.0.1:" + std::to_string(port); }
std::string OpenClawConfig::defaultWorkspace(const std::filesystem::path& stateDirectory) {
  return (stateDirectory / "workspace").string();
}

Environment OpenClawConfig::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Split at the first "=", since a value may contain more of them: "A=b=c" gives A the value
    // "b=c". For a repeated name, emplace keeps the first entry.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::string OpenClawConfig::description() const {
  return "OpenClawConfig(port: " + std::to_string(port) + ", token: " + (token ? "<redacted>" : "nil") +
         ", password: " + (password ? "<redacted>" : "nil") + ", workspace: " + workspaceDirectory + ")";
}

std::string OpenClawConfig::normalizeJSON5(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const char quote = c;
      out += '"';
      ++i;
      while (i < n) {
        const char d = text[i];
        if (d == '\\' && i + 1 < n) {
          // JSON has no \' escape, so within single quotes it becomes a plain apostrophe.
          if (quote == '\'' && text[i + 1] == '\'') {
            out += '\'';
          } else {
            // Both characters of an escape are copied together, so an escaped quote does not end
            // the string and the second half of "\\" does not start another escape.
            out += d;
            out += text[i + 1];
          }
          i += 2;
          continue;
        }
        if (d == quote) {
          ++i;
          break;
        }
        // A bare double quote would end the rewritten string early: 'say "hi"' becomes "say
        // \"hi\"".
        if (quote == '\'' && d == '"') {
          out += "\\\"";
        } else {
          out += d;
        }
        ++i;
      }
      out += '"';
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      i = end == std::string_view::npos ? n : end;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    if (c == '}' || c == ']') {
      for (auto pos = out.size(); pos > 0; --pos) {
        const char o = out[pos - 1];
        if (isSpace(static_cast<unsigned char>(o))) continue;
        if (o == ',') out.erase(pos - 1, 1);
        break;
      }
      out += c;
      ++i;
      continue;
    }
    // Numbers in value position: a leading "+" is dropped and hexadecimal integers become
    // decimal, as OpenClaw's own reader takes them.
    const char before = lastSignificant(out);
    // Signs elsewhere must stay: in "1e+5" the last character written before the "+" is "e", so
    // the exponent keeps its sign.
    const bool valuePosition = before == ':' || before == '[' || before == ',' || before == '\0';
    if (valuePosition && (c == '+' || c == '-' || (c >= '0' && c <= '9'))) {
      std::size_t j = i;
      bool negative = false;
      if (text[j] == '+' || text[j] == '-') {
        negative = text[j] == '-';
        ++j;
      }
      if (j + 2 < n + 1 && j + 1 < n && text[j] == '0' && (text[j + 1] == 'x' || text[j + 1] == 'X')) {
        std::size_t k = j + 2;
        std::uint64_t value = 0;
        bool overflow = false;
        while (k < n && isHexDigit(static_cast<unsigned char>(text[k]))) {
          const char h = text[k];
          const int digit = h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10;
          // Tested before multiplying: above this bound, another factor of 16 would push bits out
          // of the 64.
          if (value > (UINT64_MAX >> 4)) overflow = true;
          value = value * 16 + static_cast<unsigned>(digit);
          ++k;
        }
        // Converts only with at least one digit, no overflow and no word character right after:
        // "0x1F" becomes 31 and "-0x10" becomes -16, while "0x1G" is copied as it stands.
        if (k > j + 2 && !overflow && (k == n || !isWordPart(static_cast<unsigned char>(text[k])))) {
          if (negative) out += '-';
          out += std::to_string(value);
          i = k;
          continue;
        }
      }
      if (c == '+' && j < n && text[j] >= '0' && text[j] <= '9') {
        ++i;  // drop the sign; the digits follow as they are
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (isWordStart(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < n && isWordPart(static_cast<unsigned char>(text[j]))) ++j;
      const auto word = text.substr(i, j - i);
      std::size_t k = j;
      while (k < n && isSpace(static_cast<unsigned char>(text[k]))) ++k;
      // Only a word followed by a colon is a key and gets quotes; true, false and null stay bare.
      if (k < n && text[k] == ':') {
        out += '"';
        out += word;
        out += '"';
      } else {
        out += word;
      }
      // Resumes right after the word, not at k, so the white space that was looked over is still
      // copied.
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

OpenClawConfig OpenClawConfig::parse(std::string_view text, const std::filesystem::path& stateDirectory,
                                     const Environment& environment) {
  OpenClawConfig config;
  config.workspaceDirectory = defaultWorkspace(stateDirectory);
  std::optional<JSONValue> root;
  const auto normalized = normalizeJSON5(text);
  // Text that is empty or holds only comments is not a problem: root stays empty and every lookup
  // below finds nothing. This is how a missing file yields defaults without a fileProblem.
  if (!protocol::unicode::trimmed(normalized).empty()) {
    try {
      auto value = JSONValue::parse(normalized);
      if (value.objectValue()) {
        root = std::move(value);
      } else {
        config.fileProblem = "openclaw.json 的顶层不是对象";
      }
    } catch (const std::exception&) {
      config.fileProblem = "openclaw.json 不是有效的 JSON5";
    }
  }
  const JSONValue* fileRoot = root ? &*root : nullptr;
  auto member = [&](std::initializer_list<std::string_view> path) -> const JSONValue* {
    return fileRoot ? fileRoot->lookup(path) : nullptr;
  };

  std::optional<int> port;
  if (auto found = environment.find("OPENCLAW_GATEWAY_PORT"); found != environment.end()) {
    // Wrapped as a JSON value so that the variable passes through the same trimming and range
    // check as the file's port.
    const JSONValue value(found->second);
    port = portFrom(&value);
  }
  // An unusable variable falls back to the file, not straight to the default: with "70000" in the
  // environment and 19000 in the file, the port is 19000.
  if (!port) port = portFrom(member({"gateway", "port"}));
  config.port = port.value_or(defaultPort);

  config.token = resolvedString(member({"gateway", "auth", "token"}), environment);
  if (!config.token) config.token = environmentText(environment, "OPENCLAW_GATEWAY_TOKEN");
  config.password = resolvedString(member({"gateway", "auth", "password"}), environment);
  if (!config.password) config.password = environmentText(environment, "OPENCLAW_GATEWAY_PASSWORD");

  if (const auto* workspace = member({"agents", "defaults", "workspace"})) {
    if (const auto* path = workspace->stringValue()) {
      auto trimmedPath = protocol::unicode::trimmed(*path);
      if (!trimmedPath.empty()) {
        if (trimmedPath == "~") {
          trimmedPath = homeDirectory();
        } else if (trimmedPath.starts_with("~/")) {
          // Dropping only the "~" keeps the slash, so "~/work" joins onto the home folder. A form
          // such as "~other/work" is left as written.
          trimmedPath = homeDirectory() + trimmedPath.substr(1);
        }
        config.workspaceDirectory = std::move(trimmedPath);
      }
    }
  }
  return config;
}

OpenClawConfig OpenClawConfig::load(const std::filesystem::path& stateDirectory, const Environment& environment) {
  const auto file = stateDirectory / "openclaw.json";
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing, and load then
  // goes on as for a missing file.
  const bool exists = std::filesystem::exists(file, error);
  std::string text;
  std::optional<std::string> problem;
  if (exists) {
    // Settings files are small; a huge one is not read. Opened non-blocking and read only when
    // it is a regular file: a FIFO in its place would hold the caller.
    constexpr std::size_t kMaxBytes = 4u << 20;
    try {
      const auto opened = kit::RegularFile::open(file.string(), kit::FinalLink::follow);
      // Asks for one byte beyond the limit, which tells a file of exactly 4 MiB, still accepted,
      // from a larger one.
      text = opened->readText(0, kMaxBytes + 1);
      if (text.size() > kMaxBytes) {
        problem = "openclaw.json 太大";
        text.clear();
      } else if (!protocol::unicode::forEachScalar(text, [](char32_t s) { return s != 0xFFFD; })) {
        // The scan stops at U+FFFD, so a file that contains that character itself is reported as
        // well.
        problem = "openclaw.json 不是 UTF-8 文本";
        text.clear();
      }
    } catch (const kit::RegularFileError&) {
      problem = "读不了 openclaw.json";
      text.clear();
    }
  }
  auto config = parse(text, stateDirectory, environment);
  // Set after parse, which builds a fresh config. The condition keeps a problem that parse found
  // itself from being overwritten with nothing.
  if (problem) config.fileProblem = problem;
  return config;
}

}  // namespace mobrel::connectors::openclaw
