#include "MobrelProtocol/shown_text.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace mobrel::protocol::shown {

namespace {

// Scalars one character shows raw, past its ASCII ones: a letter and its marks, a Hangul
// syllable of jamo. Text does not need more, and a pile of marks would otherwise count as one
// character however many kilobytes it carries.
constexpr std::size_t maxCharacterScalars = 10;

// Characters of the longest mark: two counts of 20 digits.
std::size_t maxMarkLength() { return unicode::characterCount(cutMark(0, 0)) + 2 * 19; }

// What shows as nothing, as a space other than the one space, or rearranges the line: the
// controls, format characters, line and paragraph separators, every default-ignorable code
// point (Hangul fillers, variation selectors, ... some of them letters or marks), every
// space separator but U+0020.
bool isHidden(char32_t scalar) {
  if (scalar >= 0x20 && scalar < 0x7F) return false;
  const auto c = static_cast<UChar32>(scalar);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

// White space a summary folds into one space. Other spaces show escaped in a summary as in a
// detail: a no-break or ideographic space in a command is not the space it looks like.
bool isSummarySpace(char32_t scalar) { return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20; }

bool isBlank(std::string_view text) {
  return unicode::allScalars(text, [](char32_t c) { return isSummarySpace(c); });
}

void appendScalar(std::string& out, char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(length));
}

void appendEscape(std::string& out, char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%X}", static_cast<unsigned>(c));
  out += hex;
}

// The scalars of the text, a bad byte as U+FFFD.
std::vector<char32_t> scalarsOf(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  unicode::forEachScalar(text, [&](char32_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

// Which scalars of the text the rule escapes for what they are or what follows them: hidden
// ones, a backslash that would read as an escape, and the opening parenthesis of the agent's
// own "（共" (spaces or line breaks between them too), the words that begin the cut mark, so
// that only the rule's mark reads as one.
std::vector<bool> escapedScalars(const std::vector<char32_t>& scalars, bool keepLineBreaks) {
  std::vector<bool> out(scalars.size());
  // Whether "共" follows position `i`, past spaces and line breaks that would not make it read otherwise.
  const auto totalFollows = [&](std::size_t i) {
    std::size_t next = i + 1;
    while (next < scalars.size() && (scalars[next] == U' ' || scalars[next] == U'\n')) ++next;
    return next < scalars.size() && scalars[next] == U'共';
  };
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    const bool escapeStart = c == U'\\' && i + 2 < scalars.size() && scalars[i + 1] == U'u' && scalars[i + 2] == U'{';
    const bool markStart = (c == U'（' || c == U'(') && totalFollows(i);
    out[i] = escapeStart || markStart || (isHidden(c) && !(keepLineBreaks && c == U'\n'));
  }
  return out;
}

// Calls `each(scalar, shownRaw)` for the scalars of every character of the text, `shownRaw`
// false for those past the first `maxCharacterScalars` that are not ASCII.
template <class F>
void forEachCharacterScalar(std::string_view text, F&& each) {
  std::size_t start = 0;
  unicode::forEachCharacterEnd(text, [&](std::size_t end) {
    std::size_t wide = 0;
    unicode::forEachScalar(text.substr(start, end - start), [&](char32_t c) {
      const bool ascii = c < 0x80;
      if (!ascii) ++wide;
      each(c, ascii || wide <= maxCharacterScalars);
      return true;
    });
    start = end;
    return true;
  });
}

bool hasOverlongCharacter(std::string_view text) {
  bool overlong = false;
  forEachCharacterScalar(text, [&](char32_t, bool shownRaw) { overlong = overlong || !shownRaw; });
  return overlong;
}

// `text` cut at `limit` shown characters with the mark; as it is when it fits.
std::string cut(std::string text, std::size_t limit) {
  const std::size_t total = unicode::characterCount(text);
  if (total <= limit) return text;
  std::string kept = unicode::prefixCharacters(text, limit);
  // Every "\u{" of escaped text begins an escape: one the cut would split goes whole.
  if (!kept.empty()) {
    if (const auto open = text.rfind("\\u{", kept.size() - 1); open != std::string::npos) {
      if (text.find('}', open) >= kept.size()) kept.resize(open);
    }
  }
  const std::size_t shownCount = unicode::characterCount(kept);
  return kept + cutMark(total, shownCount);
}

// The text before the rule's mark, when it ends with one whose counts are its own.
std::string_view withoutMark(std::string_view text) {
  static const std::string open = "…（共 ";
  static const std::string middle = " 字，只显示前 ";
  static const std::string close = " 字）";
  const auto start = text.rfind(open);
  if (start == std::string_view::npos || !text.ends_with(close)) return text;
  const auto mid = text.find(middle, start);
  if (mid == std::string_view::npos) return text;
  const auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoull(std::string(digits));
  };
  const auto total = number(text.substr(start + open.size(), mid - start - open.size()));
  const auto shownEnd = text.size() - close.size();
  const auto shownCount = mid + middle.size() <= shownEnd
                              ? number(text.substr(mid + middle.size(), shownEnd - mid - middle.size()))
                              : std::nullopt;
  const std::string_view body = text.substr(0, start);
  if (!total || !shownCount || *shownCount >= *total || unicode::characterCount(body) != *shownCount) return text;
  return body;
}

std::optional<std::uint32_t> hexDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return c - U'0';
  if (c >= U'A' && c <= U'F') return c - U'A' + 10;
  return std::nullopt;
}

// Reads the escapes of shown text back: the scalars it shows, and which of them it shows raw.
void readBack(std::string_view text, std::vector<char32_t>& scalars, std::vector<bool>& raw) {
  const auto all = scalarsOf(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == U'\\' && i + 2 < all.size() && all[i + 1] == U'u' && all[i + 2] == U'{') {
      std::uint32_t value = 0;
      std::size_t j = i + 3;
      for (; j < all.size() && j < i + 9; ++j) {
        const auto digit = hexDigit(all[j]);
        if (!digit) break;
        value = value * 16 + *digit;
      }
      if (j > i + 3 && j < all.size() && all[j] == U'}' && value <= 0x10FFFF) {
        scalars.push_back(value);
        raw.push_back(false);
        i = j;
        continue;
      }
    }
    scalars.push_back(all[i]);
    raw.push_back(true);
  }
}

// Whether the text holds what the rule never leaves in: a raw character the rule escapes
// (other than the line breaks of a detail and the rule's own mark at the end), or more
// characters than a cut text of `limit` has.
bool needsShaping(std::string_view text, bool keepLineBreaks, std::size_t limit) {
  if (!unicode::hasAtMostCharacters(text, limit + maxMarkLength())) return true;
  const std::string_view body = withoutMark(text);
  std::vector<char32_t> scalars;
  std::vector<bool> raw;
  readBack(body, scalars, raw);
  const auto escapes = escapedScalars(scalars, keepLineBreaks);
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (raw[i] && escapes[i]) return true;
  }
  return hasOverlongCharacter(body);
}

}  // namespace

std::string escaped(std::string_view text, bool keepLineBreaks) {
  const auto scalars = scalarsOf(text);
  const auto escapes = escapedScalars(scalars, keepLineBreaks);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (escapes[i]) {
      appendEscape(out, scalars[i]);
    } else {
      appendScalar(out, scalars[i]);
    }
  }
  if (!hasOverlongCharacter(out)) return out;
  // Escapes are ASCII and never part of a long character, so only its raw marks are escaped.
  std::string bounded;
  bounded.reserve(out.size());
  forEachCharacterScalar(out, [&](char32_t c, bool shownRaw) {
    if (shownRaw) {
      appendScalar(bounded, c);
    } else {
      appendEscape(bounded, c);
    }
  });
  return bounded;
}

std::string cutMark(std::size_t total, std::size_t shownCount) {
  return "…（共 " + std::to_string(total) + " 字，只显示前 " + std::to_string(shownCount) + " 字）";
}

std::string summary(std::string_view text, std::size_t limit) {
  std::string folded;
  folded.reserve(text.size());
  bool pendingSpace = false;
  for (const char32_t c : scalarsOf(text)) {
    if (isSummarySpace(c)) {
      pendingSpace = !folded.empty();
      continue;
    }
    if (pendingSpace) folded += ' ';
    pendingSpace = false;
    appendScalar(folded, c);
  }
  return cut(escaped(folded, false), limit);
}

Detail& Detail::add(std::string_view text, bool keepLineBreaks, bool isBulk) {
  // A line after bulk text could be cut away with it while the question is still asked.
  if (!isBulk && decidingParts_ != parts_.size()) throw std::logic_error("a question's detail puts bulk text last");
  blank_ = blank_ && isBlank(text);
  parts_.push_back(escaped(text, keepLineBreaks));
  if (!isBulk) decidingParts_ = parts_.size();
  return *this;
}

Detail& Detail::line(std::string_view text) { return add(text, false, false); }
Detail& Detail::block(std::string_view text) { return add(text, true, false); }
Detail& Detail::bulk(std::string_view text) { return add(text, true, true); }

std::string Detail::joined() const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts_[i];
  }
  return out;
}

std::size_t Detail::length() const { return unicode::characterCount(joined()); }

std::size_t Detail::decidingLength() const {
  // The cut keeps the first `limit` characters, and an escape never spans two parts, so the
  // deciding parts stay whole when they end within the limit.
  std::size_t count = 0;
  for (std::size_t i = 0; i < decidingParts_; ++i) count += unicode::characterCount(parts_[i]) + (i > 0 ? 1 : 0);
  return count;
}

std::optional<std::string> Detail::text(std::size_t limit) const {
  if (blank_) return std::nullopt;
  return cut(joined(), limit);
}

std::string declinedNote(std::string_view what, const Detail& detail, std::size_t limit) {
  return "Mobrel 拒绝了这次请求：" + std::string(what) + "共 " + std::to_string(detail.decidingLength()) +
         " 字，手机上最多能完整显示 " + std::to_string(limit) + " 字，没法让你看全再批准";
}

std::string declinedNote(std::string_view why) { return "Mobrel 拒绝了这次请求：" + std::string(why); }

std::optional<std::string> detail(std::string_view text, std::size_t limit) { return Detail().block(text).text(limit); }

PendingRequest pendingRequest(std::string id, PendingRequest::Kind kind, std::string_view summaryText,
                              std::optional<std::string> detailText) {
  PendingRequest request;
  request.id = std::move(id);
  request.kind = kind;
  request.summary = summary(summaryText);
  request.detail = std::move(detailText);
  return request;
}

void ensureShown(PendingRequest& request) {
  if (needsShaping(request.summary, false, summaryLimit)) request.summary = summary(request.summary);
  if (request.detail && needsShaping(*request.detail, true, detailLimit)) request.detail = detail(*request.detail);
}

}  // namespace mobrel::protocol::shown
