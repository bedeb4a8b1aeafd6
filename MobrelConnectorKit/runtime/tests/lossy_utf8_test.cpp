#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

TEST(LossyUTF8Test, ReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"plain ASCII longer than eight bytes", "plain ASCII longer than eight bytes"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      // A lone continuation byte, a byte never used, an overlong lead.
      {"a\x80" "b", "a" + r + "b"},
      {"\xFF", r},
      {"\xC0\xAF", r + r},
      // Truncated sequences: the maximal subpart is one replacement, whatever its length.
      {"\xE6\x97", r},
      {"x\xF0\x9F\x98", "x" + r},
      {"\xF0\x9F\x98" "abcdefghij", r + "abcdefghij"},
      // Second bytes out of range for their lead (surrogates, above U+10FFFF, overlong).
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE0\x80\x80", r + r + r},
      // Ill-formed bytes between well-formed runs, and at both ends of a long text.
      {"\x80" "0123456789abcdef\xE6\x97\xA5\xFF" "0123456789abcdef\x80", r + "0123456789abcdef\xE6\x97\xA5" + r + "0123456789abcdef" + r},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeUTF8Lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace mobrel::kit
