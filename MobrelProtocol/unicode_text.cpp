/*
 * Counts, cuts, trims, classifies and normalizes UTF-8 text through ICU, with shortcuts for plain
 * ASCII. Counting and cutting share one walk over grapheme cluster ends, which hands byte offsets
 * to a callback that can stop it early. Trimming and the scalar walk decode code points directly,
 * and comparison goes through NFC. The cluster walk borrows a per-thread iterator, so the text
 * must be detached from it before the walk ends.
 */
#include "MobrelProtocol/unicode_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace mobrel::protocol::unicode {

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A character break iterator per thread: creating one is costly, and they are not shareable.
icu::BreakIterator& characterIterator() {
  // The initializer runs once per thread, on first use. If it throws, the iterator stays
  // uninitialized and the next call on that thread tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
    return it;
  }();
  return *iterator;
}

// Calls `boundary(byteOffset)` for every cluster end, in order, until it returns false.
template <class F>
void forEachClusterEnd(std::string_view text, F&& boundary) {
  if (text.empty()) return;
  if (isASCII(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // CR LF is one cluster, as in ICU: "a\r\nb" gives the ends 1, 3 and 4.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (!boundary(i + 1)) return;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU could not open text");
  auto& it = characterIterator();
  it.setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw std::runtime_error("ICU could not iterate text");
  }
  it.first();
  // Boundaries over a UTF-8 UText are byte offsets, not UTF-16 ones, so a two-byte "é" ends at 2.
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; end = it.next()) {
    // Leaves the loop rather than the function, so the detach and close below still run after an
    // early stop.
    if (!boundary(static_cast<std::size_t>(end))) break;
  }
  // Detach the iterator from the text before closing it.
  icu::UnicodeString empty;
  it.setText(empty);
  utext_close(ut);
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  forEachClusterEnd(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

bool hasAtMostCharacters(std::string_view text, std::size_t maxCharacters) {
  if (text.size() <= maxCharacters) return true;  // a character is at least one byte
  std::size_t count = 0;
  bool within = true;
  forEachClusterEnd(text, [&](std::size_t) {
    // Stops at the first cluster over the limit, so a long text is not walked to its end.
    if (++count > maxCharacters) {
      within = false;
      return false;
    }
    return true;
  });
  return within;
}

void forEachCharacterEnd(std::string_view text, const std::function<bool(std::size_t)>& end) {
  forEachClusterEnd(text, end);
}

std::string prefixCharacters(std::string_view text, std::size_t maxCharacters) {
  // Needed because the count below is already 1 at its first comparison and would never equal 0,
  // which would return the whole text.
  if (maxCharacters == 0) return {};
  std::size_t count = 0;
  // Stays at the full length when the text has fewer clusters than the limit.
  std::size_t cut = text.size();
  forEachClusterEnd(text, [&](std::size_t end) {
    if (++count == maxCharacters) {
      cut = end;
      return false;
    }
    return true;
  });
  return std::string(text.substr(0, cut));
}

bool isTrimCharacter(char32_t c) {
  // Tab to CR and U+0085 are control characters by category, so the separator test below would
  // miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
  if (c < 0x80) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWhiteSpace(char32_t c) { return isTrimCharacter(c); }

std::string trimmed(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // Ill-formed bytes decode as a negative value and end the trimming, so they are kept in the
    // result.
    if (c < 0 || !isTrimCharacter(static_cast<char32_t>(c))) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Passing start as the lower bound keeps the backward step out of the part already trimmed.
    // For text that is all white space, start equals length and this loop does not run.
    U8_PREV(s, start, prev, c);
    if (c < 0 || !isTrimCharacter(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool forEachScalar(std::string_view text, const std::function<bool(char32_t)>& each) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Each ill-formed sequence is reported as U+FFFD, so the callback cannot tell it from a real
    // U+FFFD.
    if (!each(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c))) return false;
  }
  return true;
}

// True for empty text, since no scalar fails the test; otherwise it stops at the first one that
// does.
bool allScalars(std::string_view text, const std::function<bool(char32_t)>& test) {
  return forEachScalar(text, test);
}

int generalCategory(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)); }
bool isControl(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_CONTROL_CHAR; }
bool isFormat(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_FORMAT_CHAR; }
// u_isalnum accepts letters and decimal digits, so "7" passes while "½", a number of another
// category, does not.
bool isLetterOrNumber(char32_t scalar) { return u_isalnum(static_cast<UChar32>(scalar)) != 0; }

std::string nfc(std::string_view text) {
  // ASCII is already in NFC, so neither ICU nor a UTF-16 copy is needed.
  if (isASCII(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normalizer unavailable");
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls do nothing when handed a failed status, so a failure in the check above must be
  // cleared before normalizing.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// Orders by NFC form and reduces the result to -1, 0 or 1. "é" as U+00E9 and as e plus U+0301 both
// normalize to the bytes C3 A9, so they compare as 0.
int canonicalCompare(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  // UTF-8 byte order is scalar order.
  const std::string na = nfc(a);
  const std::string nb = nfc(b);
  const int c = na.compare(nb);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two ASCII texts that differ in bytes cannot be canonically equal, so normalization is skipped.
  if (isASCII(a) && isASCII(b)) return false;
  return canonicalCompare(a, b) == 0;
}

}  // namespace mobrel::protocol::unicode
