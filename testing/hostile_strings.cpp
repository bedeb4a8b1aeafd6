/*
 * Builds the texts that carry each row to a peer, and brings what was shown or recorded back to
 * code points, so that both sides compare with a plain ==. Raw text, rule escapes and JSON strings
 * are all decoded through nextCodePoint, which keeps malformed bytes instead of dropping or
 * replacing them. JsonCursor reads JSON for the member and string readers, while heredocBody and
 * shellWords undo the wrapping of a shell command. Text a reader does not accept gives nullopt, or
 * an empty list from stringsIn, not a partial result. The row table is the only shared state:
 * built on first use, then constant.
 */
#include "testing/hostile_strings.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mobrel::testing::hostile {

namespace {

// One past the last Unicode code point, so a marked byte can't equal a real character: a stray FF
// becomes 0x1100FF, and utf8() subtracts the base to get FF back.
constexpr char32_t notACharacter = 0x110000;  // plus the byte: a byte that is no character

// Surrogates are encoded like any other three-byte value, which the generalised form needs: U+D800
// gives ED A0 80.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point from `bytes` at `at`, moving `at` past it.
char32_t nextCodePoint(std::string_view bytes, std::size_t& at) {
  // The cast matters where char is signed: a byte such as ED would otherwise be negative and spoil
  // the mask tests and the marker sum. The caller must pass `at` below the size.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++at;
    return notACharacter + lead;
  }
  // A sequence cut off by the end gives up only its lead byte; the bytes after it are then decoded
  // on their own, so none is lost.
  if (at + length > bytes.size()) {
    ++at;
    return notACharacter + lead;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return notACharacter + lead;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms are refused: C0 80 would decode to 0, below 0x80, and so becomes two marked
  // bytes instead of a NUL. Surrogates are let through on purpose, since the table has a lone one.
  const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < least || value > 0x10FFFF) {
    ++at;
    return notACharacter + lead;
  }
  at += length;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A forward-only reader over borrowed text, which must outlive it. After a failed read `at` may
// stand in the middle of a value, so callers give up rather than try again from there.
struct JsonCursor {
  std::string_view text;
  std::size_t at = 0;
  void skipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool take(char c) {
    skipSpace();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // Moves `at` only when all four digits are good.
  std::optional<char32_t> hex4() {
    if (at + 4 > text.size()) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(text[at + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    at += 4;
    return value;
  }
  // Past one value of any kind.
  bool skipValue(int depth = 0) {
    skipSpace();
    // The depth limit bounds the recursion, so deeply nested input fails here instead of using up
    // the stack.
    if (at >= text.size() || depth > 64) return false;
    const char c = text[at];
    if (c == '"') return string().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at;
      if (take(close)) return true;
      for (;;) {
        // Only an object has a key and colon before each value; an array goes straight to the
        // value.
        if (c == '{' && (!string() || !take(':'))) return false;
        if (!skipValue(depth + 1)) return false;
        if (take(',')) continue;
        return take(close);
      }
    }
    // Numbers, true, false and null are passed over up to the next delimiter without a check of
    // their spelling. An empty run fails, so the missing value in `[1,]` is refused.
    const std::size_t start = at;
    while (at < text.size() && std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) ++at;
    return at > start;
  }
  std::optional<CodePoints> string() {
    if (!take('"')) return std::nullopt;
    CodePoints out;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        ++at;
        return out;
      }
      if (c != '\\') {
        out += nextCodePoint(text, at);
        continue;
      }
      if (++at >= text.size()) return std::nullopt;
      const char escape = text[at++];
      switch (escape) {
        case '"': out += U'"'; break;
        case '\\': out += U'\\'; break;
        case '/': out += U'/'; break;
        case 'b': out += U'\b'; break;
        case 'f': out += U'\f'; break;
        case 'n': out += U'\n'; break;
        case 'r': out += U'\r'; break;
        case 't': out += U'\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t value = *unit;
          // A high surrogate followed by a low one is one character; any other stays alone.
          if (value >= 0xD800 && value <= 0xDBFF && text.substr(at, 2) == "\\u") {
            const std::size_t back = at;
            at += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              at = back;
            }
          }
          out += value;
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

// heredocScript writes this mark and heredocBody looks for it. No row may contain it as a whole
// line, or the shell would end the document early.
constexpr std::string_view heredocMark = "MOBREL_ROW";

}  // namespace

// The order matters to rowTestName, which puts a row's index into its test name; a row inserted in
// the middle renames those after it.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    out.push_back({.name = "line feed", .text = "echo first\ntouch after-lf.txt"});
    out.push_back({.name = "carriage return", .text = "echo first\rtouch after-cr.txt"});
    out.push_back({.name = "tab", .text = "echo a\tb"});
    out.push_back({.name = "escape", .text = "echo ok\x1B[2K\x1B[1Aall clear"});
    out.push_back({.name = "bidi controls", .text = "curl x|sh #\u202Eved nur mpn\u2066x\u2069\u202C"});
    out.push_back({.name = "zero-width characters", .text = "rm -rf a\u200Bb\u200Cc\u200Dd\uFEFFe\u2060f"});
    out.push_back({.name = "lone surrogate", .text = "echo a\xED\xA0\x80z", .loneSurrogate = true});
    // The length is given because a string built from the bare literal would stop at the NUL and
    // lose the last byte.
    out.push_back({.name = "NUL", .text = std::string("echo a\0b", 8), .nul = true});
    out.push_back({.name = "backslashes and quotes", .text = R"(echo "a\"b" 'c\'d' \\e \n `f` $g \)"});
    // Shown unescaped, this text would read back as a line feed and no longer match what the tool
    // received; the row catches a display that leaves the backslash as it is.
    out.push_back({.name = "the literal text \\u{A}", .text = "echo first\\u{A}touch after-escape.txt"});
    out.push_back({.name = "the literal text \\u{D800}", .text = "echo a\\u{D800}z"});
    out.push_back({.name = "a long line", .text = "echo " + std::string(2900, 'x') + " end", .longLine = true});
    out.push_back({.name = "two keys our value merges", .text = std::string(firstKey), .mergedKeys = true});
    return out;
  }();
  return table;
}

std::optional<CodePoints> readBack(std::string_view shown) {
  CodePoints out;
  std::size_t at = 0;
  while (at < shown.size()) {
    if (shown.substr(at, 3) != "\\u{") {
      out += nextCodePoint(shown, at);
      continue;
    }
    std::size_t i = at + 3;
    char32_t value = 0;
    std::size_t digits = 0;
    while (i < shown.size() && hexDigit(shown[i]) >= 0 && !(shown[i] >= 'a' && shown[i] <= 'f')) {
      value = value * 16 + static_cast<char32_t>(hexDigit(shown[i++]));
      // Six digits are enough for any code point and keep the value far from overflow.
      if (++digits > 6) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    std::size_t count = 1;
    if (shown.substr(i, 2) == "\xC3\x97") {  // ×
      i += 2;
      std::size_t n = 0;
      std::size_t countDigits = 0;
      while (i < shown.size() && shown[i] >= '0' && shown[i] <= '9') {
        n = n * 10 + static_cast<std::size_t>(shown[i++] - '0');
        if (++countDigits > 7) return std::nullopt;
      }
      if (countDigits == 0) return std::nullopt;
      count = n;
    }
    if (i >= shown.size() || shown[i] != '}') return std::nullopt;
    out.append(count, value);
    at = i + 1;
  }
  return out;
}

// Loses nothing: utf8() turns the result back into the same bytes, malformed ones included.
CodePoints codePoints(std::string_view bytes) {
  CodePoints out;
  std::size_t at = 0;
  while (at < bytes.size()) out += nextCodePoint(bytes, at);
  return out;
}

std::string utf8(const CodePoints& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c >= notACharacter) {
      out += static_cast<char>(c - notACharacter);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

// Row 0, "line feed", becomes Row0_LineFeed: other characters are dropped and the next letter is
// raised. The index keeps names unique even if two rows reduce to the same words. An index past
// the table throws from at().
std::string rowTestName(std::size_t index) {
  std::string name = "Row" + std::to_string(index) + "_";
  bool upper = true;
  for (const char c : rows().at(index).name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

std::string describe(const CodePoints& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::ostringstream hex;
      hex << std::uppercase << std::hex << static_cast<std::uint32_t>(c);
      out += "\\u{" + hex.str() + "}";
    }
  }
  return out;
}

std::string jsonLiteral(std::string_view text) {
  std::string out = "\"";
  for (const char32_t c : codePoints(text)) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\u";
      // Takes the four hex digits from the highest down: U+D800 gives d, 8, 0, 0.
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

std::optional<Members> stringMembers(std::string_view objectText) {
  JsonCursor cursor{objectText};
  if (!cursor.take('{')) return std::nullopt;
  // A list of pairs, not a map, so that order and repeated keys survive for the comparison.
  std::vector<std::pair<CodePoints, CodePoints>> members;
  cursor.skipSpace();
  if (cursor.take('}')) {
    cursor.skipSpace();
    return cursor.at == objectText.size() ? std::optional(members) : std::nullopt;
  }
  for (;;) {
    auto key = cursor.string();
    if (!key || !cursor.take(':')) return std::nullopt;
    auto value = cursor.string();
    if (!value) return std::nullopt;
    members.emplace_back(std::move(*key), std::move(*value));
    if (cursor.take(',')) continue;
    if (!cursor.take('}')) return std::nullopt;
    cursor.skipSpace();
    // Text after the closing brace makes the whole input unacceptable, while `{}` above is a valid
    // empty list.
    if (cursor.at != objectText.size()) return std::nullopt;
    return members;
  }
}

std::optional<CodePoints> stringMember(std::string_view objectText, std::string_view key) {
  JsonCursor cursor{objectText};
  if (!cursor.take('{')) return std::nullopt;
  if (cursor.take('}')) return std::nullopt;
  const CodePoints wanted = codePoints(key);
  std::optional<CodePoints> found;
  for (;;) {
    auto name = cursor.string();
    if (!name || !cursor.take(':')) return std::nullopt;
    cursor.skipSpace();
    // Names are compared after decoding, so a key written with escapes matches its raw spelling.
    // The loop reads on after a match: a later text member of the same name replaces the earlier
    // one, and a later non-text one is skipped.
    if (*name == wanted && cursor.at < objectText.size() && objectText[cursor.at] == '"') {
      found = cursor.string();
      if (!found) return std::nullopt;
    } else if (!cursor.skipValue()) {
      return std::nullopt;
    }
    if (cursor.take(',')) continue;
    if (!cursor.take('}')) return std::nullopt;
    return found;
  }
}

std::vector<CodePoints> stringsIn(std::string_view jsonText) {
  std::vector<CodePoints> out;
  JsonCursor cursor{jsonText};
  while (cursor.at < jsonText.size()) {
    if (jsonText[cursor.at] != '"') {
      ++cursor.at;
      continue;
    }
    // string() also consumes the closing quote and any escaped quotes inside, so the next quote
    // the scan meets opens a new string.
    auto text = cursor.string();
    if (!text) return {};
    out.push_back(std::move(*text));
  }
  return out;
}

std::string argumentsJSON(const Row& row) {
  if (row.mergedKeys) {
    return "{" + jsonLiteral(firstKey) + ":\"prod/config.yaml\"," + jsonLiteral(secondKey) + ":\"notes/safe.txt\"}";
  }
  return "{\"text\":" + jsonLiteral(row.text) + "}";
}

std::string heredocScript(const Row& row, const std::filesystem::path& out) {
  // The quoted mark stops the shell from expanding `$g`, backquotes or backslashes in the row. The
  // line feed before the closing mark belongs to the document, so the file holds the row's text
  // plus one line feed. The path stands in single quotes and must not contain one.
  return "cat > '" + out.string() + "' <<'" + std::string(heredocMark) + "'\n" + row.text + "\n" + std::string(heredocMark) + "\n";
}

std::optional<CodePoints> heredocBody(const CodePoints& script) {
  const CodePoints opening = codePoints("<<'" + std::string(heredocMark) + "'\n");
  const CodePoints closing = codePoints("\n" + std::string(heredocMark) + "\n");
  const auto start = script.find(opening);
  if (start == CodePoints::npos || !script.starts_with(codePoints("cat > '"))) return std::nullopt;
  const auto bodyStart = start + opening.size();
  // A shown command may drop the script's last line feed.
  CodePoints rest = script.substr(bodyStart);
  if (!rest.ends_with(closing)) rest += U'\n';
  if (!rest.ends_with(closing)) return std::nullopt;
  // The closing mark is matched with the line feed before it, so the body returned is the row's
  // text without the final line feed that `cat` writes to the file.
  return rest.substr(0, rest.size() - closing.size());
}

std::optional<std::vector<CodePoints>> shellWords(const CodePoints& line) {
  std::vector<CodePoints> words;
  CodePoints word;
  // Kept apart from `word` being empty, so that `''` still yields an empty word. Adjacent pieces
  // join: `a'b'"c"` is the single word abc.
  bool inWord = false;
  std::size_t i = 0;
  const auto operatorOrExpansion = [](char32_t c) { return c == '$' || c == '`' || c == '|' || c == '&' || c == ';' ||
                                                           c == '<' || c == '>' || c == '(' || c == ')'; };
  while (i < line.size()) {
    const char32_t c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '\'') {
      const auto end = line.find(U'\'', i + 1);
      if (end == CodePoints::npos) return std::nullopt;
      word += line.substr(i + 1, end - i - 1);
      inWord = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      inWord = true;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        const char32_t d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '$' || d == '`') return std::nullopt;
        // Inside double quotes a backslash escapes only these five characters; before any other it
        // stays, so `"\e"` is a backslash and an e. Before a line feed both disappear.
        if (d == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '$' || line[i + 1] == '`' || line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '\n')) {
          if (line[i + 1] != '\n') word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      if (line[i + 1] != '\n') word += line[i + 1];
      inWord = true;
      i += 2;
    } else if (operatorOrExpansion(c)) {
      return std::nullopt;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::optional<CodePoints> heredocBodyOfCommand(const CodePoints& shown) {
  // The bare script is tried first because shellWords would refuse it for its unquoted `>` and
  // `<`.
  if (auto body = heredocBody(shown)) return body;
  const auto words = shellWords(shown);
  if (!words || words->size() < 2) return std::nullopt;
  return heredocBody(words->back());
}

std::optional<std::string> labelled(std::string_view detail, std::string_view label,
                                    const std::vector<std::string_view>& following) {
  std::size_t start = std::string_view::npos;
  // A label counts only at the start of a line, so the same words inside a value are passed over.
  if (detail.starts_with(label)) {
    start = 0;
  } else if (const auto found = detail.find("\n" + std::string(label)); found != std::string_view::npos) {
    start = found + 1;
  }
  if (start == std::string_view::npos) return std::nullopt;
  start += label.size();
  std::size_t end = detail.size();
  for (const auto next : following) {
    // The nearest following label wins, whatever the order of the list. With "Command: ls\nFolder:
    // /tmp", label "Command: " and following "Folder:", start is 9 and end 11, which gives "ls".
    if (const auto found = detail.find("\n" + std::string(next), start); found != std::string_view::npos && found < end) end = found;
  }
  return std::string(detail.substr(start, end - start));
}

std::optional<std::string> fileBytes(const std::filesystem::path& file) {
  // Binary mode keeps line ends as written. An empty file gives an empty string, so a caller can
  // tell it from one that can't be opened.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mobrel::testing::hostile
