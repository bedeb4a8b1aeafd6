/*
 * Walks JSON text by moving an index forward over it, without building values for what it passes.
 * The skip helpers take that index by reference and leave it just after what they accepted;
 * memberOf and elements cut views between two such positions, so their results point into the
 * caller's text and live no longer than it. decodedString hands a single piece to JSONValue to
 * have its escapes resolved. whyUnreadable is a separate scan that stops at the first cause it can
 * name.
 */
#include "MobrelConnectorKit/runtime/raw_json.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstdint>

namespace mobrel::kit {

namespace {

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, std::size_t& i) noexcept {
  while (i < s.size() && isSpace(s[i])) ++i;
}

// From the opening quote to past the closing one; false when the string breaks off.
bool skipString(std::string_view s, std::size_t& i) noexcept {
  // i must stand on the opening quote; without this step the loop would take that quote for the
  // closing one.
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      // The escaped character goes with its backslash, so an escaped quote does not end the
      // string. A backslash as the last byte leaves i one past the size, which ends the loop and
      // gives false.
      i += 2;
      continue;
    }
    ++i;
    if (c == '"') return true;
  }
  return false;
}

bool isDelimiter(char c) noexcept { return c == ',' || c == '}' || c == ']' || c == ':' || isSpace(c); }

// Past one value of any depth: a string, a container (brackets counted, strings skipped) or a
// bare word (a number, true, NaN, ...) up to the next delimiter.
bool skipValue(std::string_view s, std::size_t& i) noexcept {
  skipSpace(s, i);
  if (i >= s.size()) return false;
  const char first = s[i];
  if (first == '"') return skipString(s, i);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // The first turn consumed the opening bracket, so depth is at least 1 here and cannot
        // wrap. {"a":[1]} counts 1, 2, 1, 0. Kinds are not matched: a ] closes a { as well.
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  const std::size_t start = i;
  while (i < s.size() && !isDelimiter(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  // An empty word means no value was there, as in {"a":}, where i stands on the }.
  return i > start;
}

std::optional<std::string> decodedString(std::string_view raw) {
  // Anything but a string is turned away before parsing; a string that JSONValue refuses gives
  // nothing as well.
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  try {
    JSONValue value = JSONValue::parse(raw);
    if (const std::string* text = value.stringValue()) return *text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string_view> memberOf(std::string_view object, std::string_view key) {
  std::size_t i = 0;
  skipSpace(object, i);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace(object, i);
    // Broken text ends the walk but keeps what was found before it: {"id":7,"id":8,"x gives 8 for
    // id.
    if (i >= object.size() || object[i] != '"') break;
    const std::size_t keyStart = i;
    if (!skipString(object, i)) break;
    const std::string_view rawKey = object.substr(keyStart, i - keyStart);
    skipSpace(object, i);
    if (i >= object.size() || object[i] != ':') break;
    ++i;
    skipSpace(object, i);
    const std::size_t valueStart = i;
    if (!skipValue(object, i)) break;
    // A key is compared as the peer reads it: escapes decoded (a key that does not decode is
    // no key looked for).
    const bool plain = rawKey.find('\\') == std::string_view::npos;
    if (plain ? rawKey.substr(1, rawKey.size() - 2) == key : decodedString(rawKey) == key) {
      found = object.substr(valueStart, i - valueStart);
    }
    skipSpace(object, i);
    if (i < object.size() && object[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return found;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (the backslash), or -1.
long escapedUnit(std::string_view s, std::size_t i) noexcept {
  // The bound is tested before a byte is read, so whyUnreadable may ask at i + 6 beyond the end
  // and gets -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Whether the bytes from s[i] start a well-formed UTF-8 sequence; its length in `length`.
bool wellFormedUTF8(std::string_view s, std::size_t i, std::size_t& length) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  // The second byte has a narrower range after four leads: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates D800 to DFFF, and F4 values above 10FFFF.
  std::uint32_t lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return false;
  }
  if (i + length > s.size()) return false;
  if (byte(i + 1) < lower || byte(i + 1) > upper) return false;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
  }
  return true;
}

std::string hexEscape(long unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  return out;
}

}  // namespace

namespace RawJSON {

std::optional<std::string_view> member(std::string_view text, std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> at = text;
  for (std::string_view key : path) {
    at = memberOf(*at, key);
    if (!at) return std::nullopt;
  }
  return at;
}

std::optional<std::string> text(std::string_view text, std::initializer_list<std::string_view> path) {
  auto raw = member(text, path);
  if (!raw) return std::nullopt;
  return decodedString(*raw);
}

std::optional<std::vector<std::string_view>> elements(std::string_view text) {
  std::size_t i = 0;
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  skipSpace(text, i);
  // Only an empty array may show ] here; after a comma a value is required, so [1,] gives nothing.
  // What follows the closing bracket is not looked at.
  if (i < text.size() && text[i] == ']') return out;
  for (;;) {
    skipSpace(text, i);
    const std::size_t start = i;
    if (!skipValue(text, i)) return std::nullopt;
    out.push_back(text.substr(start, i - start));
    skipSpace(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') return out;
    return std::nullopt;
  }
}

// To be asked after a parser has refused the text: this scan does not check the whole grammar, and
// readable JSON would also end in the last answer.
std::string whyUnreadable(std::string_view s, std::size_t maxDepth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') {
          const long unit = escapedUnit(s, i);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = escapedUnit(s, i + 6);
            if (next < 0xDC00 || next > 0xDFFF) return "单独的代理项 " + hexEscape(unit);
            i += 12;
            continue;
          }
          if (unit >= 0xDC00 && unit <= 0xDFFF) return "单独的代理项 " + hexEscape(unit);
          i += unit >= 0 ? 6 : 2;
          continue;
        }
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
          std::size_t length = 0;
          if (!wellFormedUTF8(s, i, length)) return "不是 UTF-8 的字节";
          i += length;
          continue;
        }
        ++i;
      }
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > maxDepth) return "嵌套超过 " + std::to_string(maxDepth) + " 层";
    } else if (c == '}' || c == ']') {
      // The depth is unsigned, so a stray closing bracket must not take it below zero.
      if (depth > 0) --depth;
    } else if (c == 'N' || c == 'I' || (c == '-' && i + 1 < s.size() && s[i + 1] == 'I')) {
      std::size_t end = i;
      while (end < s.size() && !isDelimiter(s[end])) ++end;
      const std::string_view word = s.substr(i, end - i);
      if (word == "NaN" || word == "Infinity" || word == "-Infinity") return "JSON 没有的数 " + std::string(word);
      i = end;
      continue;
    }
    ++i;
  }
  return "不是 JSON";
}

}  // namespace RawJSON

std::string unreadableRequestReason(std::string_view peer, std::string_view why) {
  return std::string(peer) + " 发来的请求 Mobrel 读不了（" + std::string(why) + "），没法让你看清批准会做什么";
}

}  // namespace mobrel::kit
