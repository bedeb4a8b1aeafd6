// The hostile-string table's own pieces: reading back is the rule's inverse for every row, and
// the JSON and here-document helpers keep what the peers' own tools receive.
#include "testing/hostile_strings.hpp"

#include "MobrelProtocol/shown_text.hpp"

#include <gtest/gtest.h>

namespace mobrel::testing::hostile {
namespace MOBREL_UNITY_ID {

// Every row a detail can hold, shown as a deciding block by the rule, reads back as itself;
// the phone's text holds none of the characters the rule escapes.
TEST(HostileStrings, ReadingBackUndoesTheRuleForEveryRow) {
  for (const Row& row : rows()) {
    if (row.loneSurrogate || row.mergedKeys) continue;
    const auto shown = protocol::shown::Detail().line("工作目录：/p").block("命令：" + row.text).line("理由：x").text();
    ASSERT_TRUE(shown) << row.name;
    const auto command = labelled(*shown, "命令：", {"理由："});
    ASSERT_TRUE(command) << row.name << ": " << *shown;
    const auto back = readBack(*command);
    ASSERT_TRUE(back) << row.name;
    EXPECT_EQ(*back, codePoints(row.text)) << row.name << ": " << describe(*back);
    for (const char c : std::string("\r\t\x1B")) EXPECT_EQ(command->find(c), std::string::npos) << row.name;
    EXPECT_EQ(command->find("\u202E"), std::string::npos) << row.name;
    EXPECT_EQ(command->find("\u200B"), std::string::npos) << row.name;
  }
  EXPECT_EQ(readBack("a\\u{A×3}b\\u{5C}u{A}"), codePoints("a\n\n\nb\\u{A}"));
  EXPECT_FALSE(readBack("\\u{}"));
  EXPECT_FALSE(readBack("\\u{zz}"));
  EXPECT_FALSE(readBack("\\u{41"));
}

TEST(HostileStrings, JsonAndHereDocumentsKeepTheText) {
  for (const Row& row : rows()) {
    if (row.mergedKeys) {
      const auto members = stringMembers(argumentsJSON(row));
      ASSERT_TRUE(members);
      ASSERT_EQ(members->size(), 2u) << "both keys stay apart";
      EXPECT_EQ(members->at(1).first, codePoints(secondKey));
      continue;
    }
    const auto members = stringMembers(argumentsJSON(row));
    ASSERT_TRUE(members) << row.name;
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(members->front().second, codePoints(row.text)) << row.name;
    const auto body = heredocBody(codePoints(heredocScript(row, "/tmp/out")));
    ASSERT_TRUE(body) << row.name;
    EXPECT_EQ(*body, codePoints(row.text)) << row.name;
  }
  EXPECT_EQ(jsonLiteral("a\xED\xA0\x80"), "\"a\\ud800\"");
  EXPECT_EQ(codePoints("\xED\xA0\x80"), CodePoints(1, 0xD800));
  // A surrogate pair is one character; a lone one and a key written twice stay as written.
  EXPECT_EQ(stringMembers(R"({"a":"\ud83d\ude00","a":"\udc00x"})"),
            (std::vector<std::pair<CodePoints, CodePoints>>{{U"a", CodePoints(1, 0x1F600)}, {U"a", CodePoints{0xDC00, U'x'}}}));
  EXPECT_FALSE(stringMembers(R"({"a":1})"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::testing::hostile
