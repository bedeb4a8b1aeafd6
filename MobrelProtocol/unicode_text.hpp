// Unicode text as the wire model counts and compares it. All text is UTF-8.
//
// Characters are user-perceived characters (extended grapheme clusters: CR LF is one,
// an emoji sequence or a letter with combining marks is one). Trimming removes white space
// and line breaks at both ends: the separator categories (Zs, Zl, Zp), U+0009 to U+000D
// and U+0085. Equality and ordering follow canonical equivalence. Ill-formed UTF-8 counts
// one character per bad byte and is otherwise left as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mobrel::protocol::unicode {

// Number of extended grapheme clusters.
std::size_t characterCount(std::string_view text);

// The first `maxCharacters` characters of `text` (all of it when it is shorter).
std::string prefixCharacters(std::string_view text, std::size_t maxCharacters);

// Whether `text` has at most `maxCharacters` characters, without counting past the limit.
bool hasAtMostCharacters(std::string_view text, std::size_t maxCharacters);

// Calls `end` with the byte offset that ends each character, in order, until it returns false.
void forEachCharacterEnd(std::string_view text, const std::function<bool(std::size_t)>& end);

// Removes white space and line breaks at both ends.
std::string trimmed(std::string_view text);
bool isTrimCharacter(char32_t scalar);

// Calls `each` for every Unicode scalar in order; a bad byte is reported as U+FFFD.
// Stops early and returns false when `each` returns false.
bool forEachScalar(std::string_view text, const std::function<bool(char32_t)>& each);

// Whether every scalar satisfies `test` (true for the empty text).
bool allScalars(std::string_view text, const std::function<bool(char32_t)>& test);

// General categories used by the model's rules.
bool isControl(char32_t scalar);       // Cc
bool isFormat(char32_t scalar);        // Cf
bool isLetterOrNumber(char32_t scalar);
bool isWhiteSpace(char32_t scalar);    // the trim set
// The ICU general category (UCharCategory) of a scalar.
int generalCategory(char32_t scalar);

// Canonical-equivalence equality and ordering (by the scalars of the NFC forms).
bool canonicallyEqual(std::string_view a, std::string_view b);
int canonicalCompare(std::string_view a, std::string_view b);  // <0, 0, >0
std::string nfc(std::string_view text);

}  // namespace mobrel::protocol::unicode
