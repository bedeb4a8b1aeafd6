#include "MobrelProtocol/shown_text.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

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
// space separator but U+0020, what has no glyph of its own (unassigned and private-use code
// points: the phone's font decides what they look like, often nothing), and the symbols whose
// glyph is drawn empty.
bool isHidden(char32_t scalar) {
  if (scalar >= 0x20 && scalar < 0x7F) return false;
  const auto c = static_cast<UChar32>(scalar);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    default: break;
  }
  // Symbols that are blank by design: the braille blank, the ideographic half fill space, the
  // musical null notehead, the object replacement character (an attachment's place).
  if (scalar == 0x2800 || scalar == 0x303F || scalar == 0x1D159 || scalar == 0xFFFC) return true;
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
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

// What a scalar reads as: its compatibility form (fullwidth, superscript and small forms are
// the letters they stand for) taken to its confusable skeleton (UTS #39: "∖", "＼" and "⧵"
// read as "\\", "❨" as "(", "ս" as "u"). Texts of ASCII read as themselves.
std::u16string readsAs(char32_t scalar) {
  if (scalar < 0x80) return std::u16string(1, static_cast<char16_t>(scalar));
  thread_local std::unordered_map<char32_t, std::u16string> known;
  if (const auto found = known.find(scalar); found != known.end()) return found->second;
  UErrorCode status = U_ZERO_ERROR;
  static const UNormalizer2* const nfkc = unorm2_getNFKCInstance(&status);
  static USpoofChecker* const spoof = [] {
    UErrorCode openStatus = U_ZERO_ERROR;
    USpoofChecker* checker = uspoof_open(&openStatus);
    return U_SUCCESS(openStatus) ? checker : nullptr;
  }();
  UChar unit[2];
  std::int32_t unitLength = 0;
  U16_APPEND_UNSAFE(unit, unitLength, static_cast<UChar32>(scalar));
  std::u16string out(unit, unit + unitLength);
  status = U_ZERO_ERROR;
  UChar compatible[64];
  std::int32_t compatibleLength = nfkc == nullptr ? 0 : unorm2_normalize(nfkc, unit, unitLength, compatible, 64, &status);
  if (nfkc != nullptr && U_SUCCESS(status) && compatibleLength > 0) {
    out.assign(compatible, compatible + compatibleLength);
    UChar skeleton[128];
    status = U_ZERO_ERROR;
    const std::int32_t skeletonLength = spoof == nullptr ? 0
                                                         : uspoof_getSkeleton(spoof, 0, compatible, compatibleLength,
                                                                              skeleton, 128, &status);
    if (spoof != nullptr && U_SUCCESS(status) && skeletonLength > 0) out.assign(skeleton, skeleton + skeletonLength);
  }
  if (known.size() > 65536) known.clear();  // bounded; a text of more distinct scalars than that is rare
  known.emplace(scalar, out);
  return out;
}

// Which scalars of the text the rule escapes for what they are or what follows them: hidden
// ones, whatever reads as the backslash of an escape when what follows reads as "u{", and an
// opening bracket (or what reads as "(") of the agent's own "（共" (spaces or line breaks
// between them too), the words that begin the cut mark: only the rule's escapes and mark read
// as such, whatever look-alike letters the text is written in.
std::vector<bool> escapedScalars(const std::vector<char32_t>& scalars, bool keepLineBreaks) {
  std::vector<bool> out(scalars.size());
  // Whether what follows position `i` reads as `word`, after `head` (what is left of the
  // scalar at `i` past the character it reads as), `skipBlank` passing spaces and line breaks.
  const auto reads = [&](std::size_t i, std::u16string head, std::u16string_view word, bool skipBlank) {
    std::size_t next = i + 1;
    while (head.size() < word.size() && next < scalars.size()) {
      if (!(skipBlank && head.empty() && (scalars[next] == U' ' || scalars[next] == U'\n'))) head += readsAs(scalars[next]);
      ++next;
    }
    return head.starts_with(word);
  };
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    if (isHidden(c) && !(keepLineBreaks && c == U'\n')) {
      out[i] = true;
      continue;
    }
    if (c < 0x80 && c != U'\\' && c != U'(' && c != U'[' && c != U'{') continue;
    const std::u16string shape = readsAs(c);
    // What is left of the shape past the backslashes or parentheses it begins with ("⑊" reads
    // as two backslashes, "⸨" as two parentheses).
    const auto past = [&](char16_t lead) { return shape.substr(std::min(shape.find_first_not_of(lead), shape.size())); };
    const bool escapeStart = shape.starts_with(u"\\") && reads(i, past(u'\\'), u"u{", false);
    const bool opening = shape.starts_with(u"(") || u_charType(static_cast<UChar32>(c)) == U_START_PUNCTUATION;
    const bool markStart = opening && reads(i, shape.starts_with(u"(") ? past(u'(') : u"", u"共", true);
    out[i] = escapeStart || markStart;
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

// Blank lines a block shows as they are, one after another; a longer run shows as escapes, so
// a command cannot push what follows it off the first screen of the phone.
constexpr std::size_t maxBlankLines = 2;

// A run of `count` copies of `c`: one escape, `\u{A×1500}` for 1,500 line feeds.
void appendEscapes(std::string& out, char32_t c, std::size_t count) {
  appendEscape(out, c);
  if (count > 1) {
    out.pop_back();
    out += "×" + std::to_string(count) + "}";
  }
}

// `text` (escaped, its line breaks raw) with each run of more than `maxBlankLines` blank lines
// (lines of nothing but spaces) written as escapes: from the run's first line feed to its last,
// each stretch of line feeds or spaces one escape with its count. `mapped`, a byte offset of
// `text`, is moved to where it lands: past the escapes of a run it falls inside.
std::string boundedBlankLines(std::string_view text, std::size_t* mapped = nullptr) {
  std::string out;
  out.reserve(text.size());
  std::optional<std::size_t> landed;
  const auto pass = [&](std::size_t at) {
    if (mapped != nullptr && !landed && at == *mapped) landed = out.size();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    pass(i);
    if (text[i] != '\n') {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    std::size_t lineFeeds = 0;
    for (std::size_t j = i; j < text.size() && (text[j] == '\n' || text[j] == ' '); ++j) {
      if (text[j] == '\n') {
        end = j + 1;
        ++lineFeeds;
      }
    }
    if (lineFeeds <= maxBlankLines + 1) {
      out += text[i++];
      continue;
    }
    for (std::size_t j = i; j < end;) {
      std::size_t same = j;
      while (same < end && text[same] == text[j]) ++same;
      appendEscapes(out, static_cast<unsigned char>(text[j]), same - j);
      j = same;
    }
    if (mapped != nullptr && !landed && *mapped > i && *mapped < end) landed = out.size();
    i = end;
  }
  pass(text.size());
  if (mapped != nullptr) *mapped = landed.value_or(out.size());
  return out;
}

// Text of bidirectional class R, AL or AN: right-to-left letters and Arabic digits, which
// reorder the text around them when shown.
bool isRightToLeft(char32_t scalar) {
  const auto direction = u_charDirection(static_cast<UChar32>(scalar));
  return direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER;
}

// Escaped text as it runs: every character holding right-to-left text escaped whole (its marks
// with it), so what decides an allow shows in its own order; `cat א>ב` cannot show as `cat ב<א`.
std::string inRunningOrder(std::string text) {
  if (unicode::allScalars(text, [](char32_t c) { return !isRightToLeft(c); })) return text;
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t start = 0;
  unicode::forEachCharacterEnd(text, [&](std::size_t end) {
    const std::string_view character = std::string_view(text).substr(start, end - start);
    if (unicode::allScalars(character, [](char32_t c) { return !isRightToLeft(c); })) {
      out += character;
    } else {
      unicode::forEachScalar(character, [&](char32_t c) {
        appendEscape(out, c);
        return true;
      });
    }
    start = end;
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
      // A run's escape, `\u{A×1500}`, stands for as many copies; a few of them show what
      // the run is (escaped line feeds), and the count is not believed further.
      std::size_t count = 1;
      if (j > i + 3 && j + 1 < all.size() && all[j] == U'×' && all[j + 1] >= U'0' && all[j + 1] <= U'9') {
        count = 0;
        for (++j; j < all.size() && all[j] >= U'0' && all[j] <= U'9'; ++j) count = std::min<std::size_t>(count * 10 + (all[j] - U'0'), 1000);
        if (count < 2) count = 0;
      }
      if (j > i + 3 && count > 0 && j < all.size() && all[j] == U'}' && value <= 0x10FFFF) {
        for (std::size_t copy = 0; copy < std::min<std::size_t>(count, maxBlankLines + 2); ++copy) {
          scalars.push_back(value);
          raw.push_back(false);
        }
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
  std::size_t rawLineFeeds = 0;  // of the run of raw line feeds and spaces so far
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (raw[i] && escapes[i]) return true;
    const bool blank = raw[i] && (scalars[i] == U'\n' || scalars[i] == U' ');
    rawLineFeeds = blank ? rawLineFeeds + (scalars[i] == U'\n' ? 1 : 0) : 0;
    if (rawLineFeeds > maxBlankLines + 1) return true;
  }
  return hasOverlongCharacter(body);
}

// The text escaped scalar by scalar (its runs of blank lines not yet bounded).
std::string escapedScalarsOf(std::string_view text, bool keepLineBreaks) {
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

}  // namespace

std::string escaped(std::string_view text, bool keepLineBreaks) {
  std::string out = escapedScalarsOf(text, keepLineBreaks);
  return keepLineBreaks ? boundedBlankLines(out) : out;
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
  std::string shown = escapedScalarsOf(text, keepLineBreaks);
  parts_.push_back(isBulk ? std::move(shown) : inRunningOrder(std::move(shown)));
  if (!isBulk) decidingParts_ = parts_.size();
  return *this;
}

Detail& Detail::line(std::string_view text) { return add(text, false, false); }
Detail& Detail::block(std::string_view text) { return add(text, true, false); }
Detail& Detail::bulk(std::string_view text) { return add(text, true, true); }

Detail& Detail::leadingLine(std::string_view text) {
  blank_ = blank_ && isBlank(text);
  parts_.insert(parts_.begin(), inRunningOrder(escapedScalarsOf(text, false)));
  ++decidingParts_;
  return *this;
}

std::string Detail::joined(std::size_t* decidingEnd) const {
  std::string out;
  std::size_t end = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts_[i];
    if (i + 1 == decidingParts_) end = out.size();
  }
  // Blank lines are bounded over the joined text: a run may span the parts' line breaks.
  std::string shown = boundedBlankLines(out, &end);
  if (decidingEnd != nullptr) *decidingEnd = end;
  return shown;
}

std::size_t Detail::length() const { return unicode::characterCount(joined()); }

std::size_t Detail::decidingLength() const {
  // The cut keeps the first `limit` characters and never splits an escape, so the deciding
  // parts stay whole when they end within the limit.
  if (decidingParts_ == 0) return 0;
  std::size_t end = 0;
  const std::string shown = joined(&end);
  return unicode::characterCount(std::string_view(shown).substr(0, end));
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
