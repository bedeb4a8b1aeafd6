#include "MobrelProtocol/shown_text.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace mobrel::protocol::shown {

namespace {

// Characters of the longest mark: two counts of 20 digits.
std::size_t maxMarkLength() { return unicode::characterCount(cutMark(0, 0)) + 2 * 19; }

bool isHidden(char32_t scalar) {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

// White space a summary folds into one space.
bool isSummarySpace(char32_t scalar) {
  return (scalar >= 0x09 && scalar <= 0x0D) || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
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

// Whether the text holds what the rule never leaves in: a raw hidden character (other than
// the line breaks of a detail), or more characters than a cut text of `limit` has.
bool needsShaping(std::string_view text, bool keepLineBreaks, std::size_t limit) {
  const bool hidden = !unicode::allScalars(
      text, [&](char32_t c) { return !isHidden(c) || (keepLineBreaks && c == U'\n'); });
  return hidden || !unicode::hasAtMostCharacters(text, limit + maxMarkLength());
}

}  // namespace

std::string escaped(std::string_view text, bool keepLineBreaks) {
  const auto scalars = scalarsOf(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    const bool escapeStart = c == U'\\' && i + 2 < scalars.size() && scalars[i + 1] == U'u' && scalars[i + 2] == U'{';
    if (escapeStart || (isHidden(c) && !(keepLineBreaks && c == U'\n'))) {
      appendEscape(out, c);
    } else {
      appendScalar(out, c);
    }
  }
  return out;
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
  blank_ = blank_ && unicode::trimmed(text).empty();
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

bool Detail::decidingFits(std::size_t limit) const {
  // The cut keeps the first `limit` characters, and an escape never spans two parts, so the
  // deciding parts stay whole when they end within the limit.
  std::size_t count = 0;
  for (std::size_t i = 0; i < decidingParts_; ++i) {
    count += unicode::characterCount(parts_[i]) + (i > 0 ? 1 : 0);
    if (count > limit) return false;
  }
  return true;
}

std::optional<std::string> Detail::text(std::size_t limit) const {
  if (blank_) return std::nullopt;
  return cut(joined(), limit);
}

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
