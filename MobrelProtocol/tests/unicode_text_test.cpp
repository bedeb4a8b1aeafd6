/*
 * Checks functions on UTF-8 text: counting and cutting by the characters a reader sees, trimming,
 * comparing different spellings of the same character, and walking through code points.
 */
#include "MobrelProtocol/unicode_text.hpp"

#include <gtest/gtest.h>

namespace mobrel::protocol::unicode {
namespace MOBREL_UNITY_ID {

TEST(UnicodeText, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},                                  // CR LF is one
      {"\n\r", 2},
      {"e\xCC\x81", 1},                               // e + combining acute
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family ZWJ sequence
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1},        // flag JP
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},        // thumbs up + skin tone
      {"中文", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(UnicodeText, PrefixCutsWholeClusters) {
  // CR LF counts as one character, so three characters are four bytes here.
  EXPECT_EQ(prefixCharacters("ab\r\ncd", 3), "ab\r\n");
  EXPECT_EQ(prefixCharacters("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(prefixCharacters("abc", 10), "abc");
  EXPECT_EQ(prefixCharacters("abc", 0), "");
  // The literal is split because a hex escape goes on as long as hex digits follow: the e would
  // otherwise be read as part of the number.
  EXPECT_TRUE(hasAtMostCharacters("e\xCC\x81" "e\xCC\x81", 2));
  EXPECT_FALSE(hasAtMostCharacters("abc", 2));
}

TEST(UnicodeText, TrimsWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(trimmed(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trimmed("\xC2\x85\xE3\x80\x80z\xE2\x80\xA8"), "z");  // NEL, ideographic space, line separator
  EXPECT_EQ(trimmed("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");           // zero-width space is format, not space
  EXPECT_EQ(trimmed("   "), "");
}

TEST(UnicodeText, CanonicalEquivalence) {
  const std::string composed = "\xC3\xA9";     // é
  const std::string decomposed = "e\xCC\x81";  // e + ◌́
  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_EQ(canonicalCompare(composed, decomposed), 0);
  EXPECT_FALSE(canonicallyEqual("a", "b"));
  EXPECT_LT(canonicalCompare("a", "b"), 0);
  // The decomposed form begins with e, which sorts before f. A positive result means that the
  // order goes by the composed U+00E9, which is above U+0066.
  EXPECT_GT(canonicalCompare(composed, "f"), 0);
}

TEST(UnicodeText, ScalarClasses) {
  EXPECT_TRUE(isControl(U'\x07'));
  EXPECT_TRUE(isFormat(U'\x200B'));
  EXPECT_FALSE(isControl(U'a'));
  std::u32string seen;
  // The byte 0xFF never occurs in valid UTF-8. It is delivered as U+FFFD, and the walk goes on
  // with the character after it.
  forEachScalar("a\xff\xE4\xB8\xAD", [&](char32_t c) {
    seen += c;
    return true;
  });
  EXPECT_EQ(seen, std::u32string(U"a\uFFFD\u4E2D"));
}

}  // namespace
}  // namespace mobrel::protocol::unicode
