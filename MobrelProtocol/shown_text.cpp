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

// Symbols that are blank by design: the braille blank, the ideographic half fill space, the
// musical null notehead, the object replacement character (an attachment's place).
bool isDrawnBlank(char32_t scalar) { return scalar == 0x2800 || scalar == 0x303F || scalar == 0x1D159 || scalar == 0xFFFC; }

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
  if (isDrawnBlank(scalar)) return true;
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

bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }

bool isKeycapBase(UChar32 c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

// Whether the scalars of one character are a well-formed emoji sequence in which its
// selectors and joiners only pick how emoji are drawn: an emoji with VS16 (U+FE0F), a ZWJ
// sequence of emoji (each an emoji, one with VS16 or one with a skin tone), a keycap ("1️⃣"),
// or one of the recommended tag sequences (the flags of England, Scotland, Wales). Other tag
// sequences are not: their tags spell words that show as nothing.
bool isEmojiSequence(const char32_t* scalars, std::size_t count) {
  if (count < 2) return false;
  std::size_t wide = 0;
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i) {
    if (scalars[i] >= 0x80) ++wide;
    UChar unit[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(unit, length, static_cast<UChar32>(scalars[i]));
    units.append(unit, unit + length);
  }
  // A character past the bound shows some of its scalars escaped: it is no sequence to draw.
  if (wide > maxCharacterScalars) return false;
  const auto* data = reinterpret_cast<const UChar*>(units.data());
  const auto length = static_cast<std::int32_t>(units.size());
  if (u_stringHasBinaryProperty(data, length, UCHAR_EMOJI_KEYCAP_SEQUENCE) ||
      u_stringHasBinaryProperty(data, length, UCHAR_RGI_EMOJI_TAG_SEQUENCE)) {
    return true;
  }
  // emoji (VS16 | modifier)? (ZWJ emoji (VS16 | modifier)?)*
  const bool joined = std::find(scalars, scalars + count, U'\u200D') != scalars + count;
  std::size_t elements = 0;
  for (std::size_t i = 0; i < count;) {
    if (elements > 0) {
      if (scalars[i] != 0x200D || ++i == count) return false;
    }
    const auto base = static_cast<UChar32>(scalars[i++]);
    if (!isEmoji(base) || u_hasBinaryProperty(base, UCHAR_EMOJI_MODIFIER)) return false;
    // A joined sequence is one of pictographs (a digit or a letter of a flag joins nothing).
    if (joined && !u_hasBinaryProperty(base, UCHAR_EXTENDED_PICTOGRAPHIC)) return false;
    if (i < count && scalars[i] == 0xFE0F) {
      // A digit, "#" or "*" is drawn as an emoji only in a keycap, checked above: with the
      // selector alone it reads as the plain character, so 8, U+FE0F, 080 would read 8080.
      if (isKeycapBase(base)) return false;
      ++i;
    } else if (i < count && u_hasBinaryProperty(static_cast<UChar32>(scalars[i]), UCHAR_EMOJI_MODIFIER) &&
               u_hasBinaryProperty(base, UCHAR_EMOJI_MODIFIER_BASE)) {
      ++i;
    }
    ++elements;
  }
  return true;
}

// Which scalars of the text belong to a character that is an emoji sequence (see above) whose
// selectors or joiners the rule would escape: bulk text and summaries show those as they are.
std::vector<bool> emojiSequenceScalars(const std::vector<char32_t>& scalars) {
  std::vector<bool> out(scalars.size());
  const bool any = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
    return c == 0x200D || c == 0xFE0F || (c >= 0xE0020 && c <= 0xE007F);
  });
  if (!any) return out;
  std::string text;
  std::vector<std::size_t> offsets;  // where each scalar starts in `text`
  offsets.reserve(scalars.size());
  for (const char32_t c : scalars) {
    offsets.push_back(text.size());
    appendScalar(text, c);
  }
  std::size_t next = 0;
  unicode::forEachCharacterEnd(text, [&](std::size_t end) {
    const std::size_t first = next;
    while (next < scalars.size() && offsets[next] < end) ++next;
    const std::size_t last = next;
    const bool hidden = std::any_of(scalars.begin() + first, scalars.begin() + last,
                                    [](char32_t c) { return isHidden(c); });
    if (hidden && isEmojiSequence(scalars.data() + first, last - first)) {
      std::fill(out.begin() + first, out.begin() + last, true);
    }
    return true;
  });
  return out;
}

// Which scalars of the text the rule escapes for what they are or what follows them: hidden
// ones, whatever reads as the backslash of an escape when what follows reads as "u{", and an
// opening bracket (or what reads as "(") of the agent's own "（共" (spaces or line breaks
// between them too), the words that begin the cut mark: only the rule's escapes and mark read
// as such, whatever look-alike letters the text is written in.
// `shownEmoji` marks the scalars of emoji sequences shown as they are (see above).
std::vector<bool> escapedScalars(const std::vector<char32_t>& scalars, bool keepLineBreaks,
                                 const std::vector<bool>& shownEmoji) {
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
    if (shownEmoji[i]) continue;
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

std::optional<std::uint32_t> hexDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return c - U'0';
  if (c >= U'A' && c <= U'F') return c - U'A' + 10;
  return std::nullopt;
}

// What a nearly blank line holds: white space, combining marks (a dot under a space is all a
// line of them shows) and what shows as nothing (default-ignorables and the symbols drawn
// blank, which the rule shows escaped).
bool isNearlyBlank(char32_t scalar) {
  if (scalar < 0x80) return scalar == U' ' || (scalar >= 0x09 && scalar <= 0x0D);
  const auto c = static_cast<UChar32>(scalar);
  return u_isUWhiteSpace(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 || isDrawnBlank(scalar) ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// A scalar of escaped text: `raw` when it shows as itself, else the escape standing for it.
struct ShownScalar {
  char32_t scalar;
  bool raw;
  std::size_t begin;  // its bytes in the text
  std::size_t end;
};

// The scalars escaped text shows, each escape as the scalar it stands for: every `\u{` of the
// rule's text begins one.
std::vector<ShownScalar> shownScalarsOf(std::string_view text) {
  std::vector<ShownScalar> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    if (text.substr(static_cast<std::size_t>(i)).starts_with("\\u{")) {
      std::uint32_t value = 0;
      std::size_t j = static_cast<std::size_t>(i) + 3;
      for (; j < text.size() && j < static_cast<std::size_t>(i) + 9; ++j) {
        const auto digit = hexDigit(static_cast<unsigned char>(text[j]));
        if (!digit) break;
        value = value * 16 + *digit;
      }
      if (j > static_cast<std::size_t>(i) + 3 && j < text.size() && text[j] == '}' && value <= 0x10FFFF) {
        out.push_back({value, false, static_cast<std::size_t>(begin), j + 1});
        i = static_cast<std::int32_t>(j + 1);
        continue;
      }
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), true, static_cast<std::size_t>(begin),
                   static_cast<std::size_t>(i)});
  }
  return out;
}

// `text` (escaped, its line breaks raw) with each run of more than `maxBlankLines` blank or
// nearly blank lines (lines of nothing but what `isNearlyBlank` holds, raw or escaped) written
// as escapes: from the run's first line feed to its last, each stretch of one scalar one
// escape with its count. `mapped`, a byte offset of `text`, is moved to where it lands: past
// the escapes of a run it falls inside.
std::string boundedBlankLines(std::string_view text, std::size_t* mapped = nullptr) {
  if (text.find('\n') == std::string_view::npos) {
    if (mapped != nullptr) *mapped = std::min(*mapped, text.size());
    return std::string(text);
  }
  const auto scalars = shownScalarsOf(text);
  const auto isLineFeed = [](const ShownScalar& s) { return s.raw && s.scalar == U'\n'; };
  std::string out;
  out.reserve(text.size());
  std::optional<std::size_t> landed;
  const auto pass = [&](std::size_t at) {
    if (mapped != nullptr && !landed && at == *mapped) landed = out.size();
  };
  std::size_t i = 0;
  while (i < scalars.size()) {
    pass(scalars[i].begin);
    if (!isLineFeed(scalars[i])) {
      out += text.substr(scalars[i].begin, scalars[i].end - scalars[i].begin);
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t lineFeeds = 0;
    for (std::size_t j = i; j < scalars.size() && (isLineFeed(scalars[j]) || isNearlyBlank(scalars[j].scalar)); ++j) {
      if (isLineFeed(scalars[j])) {
        end = j + 1;
        ++lineFeeds;
      }
    }
    if (lineFeeds <= maxBlankLines + 1) {
      out += '\n';
      ++i;
      continue;
    }
    for (std::size_t j = i; j < end;) {
      std::size_t same = j;
      while (same < end && scalars[same].scalar == scalars[j].scalar) ++same;
      appendEscapes(out, scalars[j].scalar, same - j);
      j = same;
    }
    if (mapped != nullptr && !landed && *mapped > scalars[i].begin && *mapped < scalars[end - 1].end) landed = out.size();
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

// Reads the escapes of shown text back: the scalars it shows, which of them it shows raw, and
// which of those raw ones are of an emoji sequence as bulk text or a summary shows it.
void readBack(std::string_view text, std::vector<char32_t>& scalars, std::vector<bool>& raw,
              std::vector<bool>& emoji) {
  const auto all = scalarsOf(text);
  const auto sequences = emojiSequenceScalars(all);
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
          emoji.push_back(false);
        }
        i = j;
        continue;
      }
    }
    scalars.push_back(all[i]);
    raw.push_back(true);
    emoji.push_back(sequences[i]);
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
  std::vector<bool> emoji;
  readBack(body, scalars, raw, emoji);
  // The store cannot tell a detail's bulk text from its lines: it leaves an emoji sequence
  // alone wherever it stands, the rule shows one only where nothing decides.
  const auto escapes = escapedScalars(scalars, keepLineBreaks, emoji);
  std::size_t rawLineFeeds = 0;  // of the run of raw line feeds and nearly blank lines so far
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (raw[i] && escapes[i]) return true;
    if (raw[i] && scalars[i] == U'\n') {
      if (++rawLineFeeds > maxBlankLines + 1) return true;
    } else if (!isNearlyBlank(scalars[i])) {
      rawLineFeeds = 0;
    }
  }
  return hasOverlongCharacter(body);
}

// The scalars written out, each marked one as its escape, then each character's scalars past
// the bound escaped.
std::string written(const std::vector<char32_t>& scalars, const std::vector<bool>& escapes) {
  std::string out;
  out.reserve(scalars.size());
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

// The text escaped scalar by scalar (its runs of blank lines not yet bounded); `showEmoji`
// (bulk text, a summary: where nothing decides) shows emoji sequences as they are.
std::string escapedScalarsOf(std::string_view text, bool keepLineBreaks, bool showEmoji) {
  const auto scalars = scalarsOf(text);
  const auto escapes =
      escapedScalars(scalars, keepLineBreaks, showEmoji ? emojiSequenceScalars(scalars) : std::vector<bool>(scalars.size()));
  return written(scalars, escapes);
}

// Whether the text is in its composed form (NFC); a text that cannot be checked is not.
bool isComposed(const std::vector<char32_t>& scalars) {
  UErrorCode status = U_ZERO_ERROR;
  static const UNormalizer2* const nfc = unorm2_getNFCInstance(&status);
  if (nfc == nullptr) return false;
  std::u16string units;
  units.reserve(scalars.size());
  for (const char32_t c : scalars) {
    UChar unit[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(unit, length, static_cast<UChar32>(c));
    units.append(unit, unit + length);
  }
  status = U_ZERO_ERROR;
  const UBool composed = unorm2_isNormalized(nfc, reinterpret_cast<const UChar*>(units.data()),
                                             static_cast<std::int32_t>(units.size()), &status);
  return U_SUCCESS(status) && composed != 0;
}

}  // namespace

std::string escapedName(std::string_view text) {
  const auto scalars = scalarsOf(text);
  auto escapes = escapedScalars(scalars, false, std::vector<bool>(scalars.size()));
  // Composed text holds no scalar that composition changes; otherwise each scalar that it may
  // change shows escaped (the Kelvin sign, a mark that composes with the letter before it), so
  // "K" and U+212A, or a precomposed letter and its decomposed spelling, read apart.
  if (!isComposed(scalars)) {
    for (std::size_t i = 0; i < scalars.size(); ++i) {
      if (u_getIntPropertyValue(static_cast<UChar32>(scalars[i]), UCHAR_NFC_QUICK_CHECK) != UNORM_YES) escapes[i] = true;
    }
  }
  return written(scalars, escapes);
}

std::string escaped(std::string_view text, bool keepLineBreaks) {
  std::string out = escapedScalarsOf(text, keepLineBreaks, false);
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
  return cut(escapedScalarsOf(folded, false, true), limit);
}

Detail& Detail::add(std::string_view text, bool keepLineBreaks, bool isBulk) {
  // A line after bulk text could be cut away with it while the question is still asked.
  if (!isBulk && decidingParts_ != parts_.size()) throw std::logic_error("a question's detail puts bulk text last");
  blank_ = blank_ && isBlank(text);
  std::string shown = escapedScalarsOf(text, keepLineBreaks, isBulk);
  parts_.push_back(isBulk ? std::move(shown) : inRunningOrder(std::move(shown)));
  if (!isBulk) decidingParts_ = parts_.size();
  return *this;
}

Detail& Detail::line(std::string_view text) { return add(text, false, false); }
Detail& Detail::block(std::string_view text) { return add(text, true, false); }
Detail& Detail::bulk(std::string_view text) { return add(text, true, true); }

Detail& Detail::leadingLine(std::string_view text) {
  blank_ = blank_ && isBlank(text);
  parts_.insert(parts_.begin(), inRunningOrder(escapedScalarsOf(text, false, false)));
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
