/*
 * Checks the text rules for connector ids, model ids and efforts, and the ways a ConnectorRef is
 * built, printed, parsed, ordered and hashed. The description is the common thread: parse reads it
 * back, and sorting follows it. A reference of kind acp may carry an id, and having no id differs
 * from having an empty one.
 */
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/connector_kind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

// One input and whether the rule under test accepts it.
struct RuleCase {
  std::string text;
  bool valid;
};

const std::string kCombiningAcute = "\xCC\x81";  // U+0301, adds no character of its own

// The limit is 32 characters, tested on both sides with 32 and 33. A dash may stand anywhere, even
// alone, unlike in model ids and efforts. A plain "e" would pass, so the case with the accent
// shows that the combining mark itself is refused.
TEST(IdentifierRulesTest, AcpConnectorId) {
  const std::vector<RuleCase> cases{
      {std::string(32, 'a'), true},
      {"my-agent-2", true},
      {"-leading", true},
      {"-", true},
      {std::string(33, 'a'), false},
      {"My-agent", false},
      {"my_agent", false},
      {"my agent", false},
      {"", false},
      {"e" + kCombiningAcute, false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectorInfo::isValidAcpConnectorId(c.text), c.valid) << c.text;
}

// Allows upper case and the signs . _ : / besides the dash, up to 64 characters, but no dash at
// the start. In "mod\xC3\xA9l" the escape ends before the l only because l is not a hexadecimal
// digit; a letter from a to f there would be read as part of it.
TEST(IdentifierRulesTest, ModelId) {
  const std::vector<RuleCase> cases{
      {std::string(64, 'm'), true},
      {std::string(65, 'm'), false},
      {"gpt-5.1-Codex_mini:latest/x", true},
      {"a.b_c:d/e-f", true},
      {"A", true},
      {"9", true},
      {"-model", false},
      {"model name", false},
      {"mod\xC3\xA9l", false},
      {"o" + kCombiningAcute, false},
      {"", false},
      {"model+1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelOption::isValidModelId(c.text), c.valid) << c.text;
}

// Narrower than the model id rule: at most 16 characters, lower case, and neither an underscore
// nor a dash at the start.
TEST(IdentifierRulesTest, Effort) {
  const std::vector<RuleCase> cases{
      {"high", true},
      {"extra-high", true},
      {"x2", true},
      {std::string(16, 'e'), true},
      {std::string(17, 'e'), false},
      {"High", false},
      {"", false},
      {"-low", false},
      {"lo w", false},
      {"e" + kCombiningAcute, false},
      {"very_high", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelOption::isValidEffort(c.text), c.valid) << c.text;
}

// Pins both spelling and order. The lookups need an exact match, so "Codex" and the empty text
// give no kind.
TEST(ConnectorKindTest, AllCasesInTableOrderAndRawValues) {
  const auto all = allCases<ConnectorKind>();
  std::vector<std::string> raw;
  for (auto k : all) raw.emplace_back(toRawValue(k));
  EXPECT_EQ(raw, (std::vector<std::string>{"codex", "claude", "hermes", "pi", "openclaw", "acp", "dsh"}));
  EXPECT_EQ(fromRawValue<ConnectorKind>("openclaw"), ConnectorKind::openclaw);
  EXPECT_EQ(fromRawValue<ConnectorKind>("Codex"), std::nullopt);
  EXPECT_EQ(fromRawValue<ConnectorKind>(""), std::nullopt);
}

// The constructor drops an id given with codex, so the two references must be equal and hash
// alike. With acp the id is kept.
TEST(ConnectorRefTest, InitDropsIdForBuiltInKinds) {
  const ConnectorRef withId(ConnectorKind::codex, "x");
  EXPECT_EQ(withId.id(), std::nullopt);
  EXPECT_EQ(withId, ConnectorRef(ConnectorKind::codex));
  EXPECT_EQ(withId.hashValue(), ConnectorRef(ConnectorKind::codex).hashValue());
  EXPECT_EQ(ConnectorRef(ConnectorKind::acp, "x").id(), "x");
  EXPECT_EQ(ConnectorRef::acp("x"), ConnectorRef(ConnectorKind::acp, "x"));
}

TEST(ConnectorRefTest, Description) {
  EXPECT_EQ(ConnectorRef(ConnectorKind::claude).description(), "claude");
  EXPECT_EQ(ConnectorRef::acp("gemini").description(), "acp:gemini");
  EXPECT_EQ(ConnectorRef(ConnectorKind::acp).description(), "acp");
}

// Text with a colon parses only for acp and only with a valid id behind it, so even "codex:" is
// refused. "acp:a:b" fails too, and bare "acp" is refused although it is a kind's raw value.
TEST(ConnectorRefTest, Parse) {
  struct Case {
    std::string text;
    std::optional<ConnectorRef> expected;
  };
  const std::vector<Case> cases{
      {"codex", ConnectorRef(ConnectorKind::codex)},
      {"dsh", ConnectorRef(ConnectorKind::dsh)},
      {"acp:my-agent", ConnectorRef::acp("my-agent")},
      {"acp:-x", ConnectorRef::acp("-x")},
      {"codex:", std::nullopt},
      {"codex:x", std::nullopt},
      {"acp", std::nullopt},
      {"acp:", std::nullopt},
      {"acp:My", std::nullopt},
      {"acp:a:b", std::nullopt},
      {"acp:" + std::string(33, 'a'), std::nullopt},
      {"Codex", std::nullopt},
      {"ACP:x", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectorRef::parse(c.text), c.expected) << c.text;
}

// Covers each kind without an id, plus acp ids at the edges of the rule: one character, a lone
// dash and the longest length of 32.
TEST(ConnectorRefTest, DescriptionParsesBack) {
  std::vector<ConnectorRef> refs;
  for (auto k : allCases<ConnectorKind>()) refs.emplace_back(k);
  refs.push_back(ConnectorRef::acp("a"));
  refs.push_back(ConnectorRef::acp("-"));
  refs.push_back(ConnectorRef::acp(std::string(32, 'z')));
  for (const auto& r : refs) {
    // The bare acp reference has no text form that parses: its description is "acp".
    if (r.kind() == ConnectorKind::acp && !r.id()) continue;
    EXPECT_EQ(ConnectorRef::parse(r.description()), r) << r.description();
  }
}

// The expected order is that of the printed text and not of the enum, where codex comes first.
// "acp" sorts ahead of "acp:alpha" because a prefix is less than the longer text, as with "ab" and
// "abc" below.
TEST(ConnectorRefTest, OrderingByDescription) {
  std::vector<ConnectorRef> refs{ConnectorRef(ConnectorKind::pi),       ConnectorRef(ConnectorKind::codex),
                                 ConnectorRef::acp("zeta"),             ConnectorRef(ConnectorKind::openclaw),
                                 ConnectorRef(ConnectorKind::acp),      ConnectorRef(ConnectorKind::claude),
                                 ConnectorRef(ConnectorKind::hermes),   ConnectorRef::acp("alpha"),
                                 ConnectorRef(ConnectorKind::dsh)};
  std::sort(refs.begin(), refs.end());
  std::vector<std::string> order;
  for (const auto& r : refs) order.push_back(r.description());
  EXPECT_EQ(order, (std::vector<std::string>{"acp", "acp:alpha", "acp:zeta", "claude", "codex", "dsh", "hermes",
                                             "openclaw", "pi"}));
  EXPECT_LT(ConnectorRef::acp("ab"), ConnectorRef::acp("abc"));
}

TEST(ConnectorRefTest, WorksAsSetAndHashKey) {
  std::set<ConnectorRef> ordered{ConnectorRef::acp("a"), ConnectorRef::acp("a"), ConnectorRef(ConnectorKind::pi)};
  EXPECT_EQ(ordered.size(), 2u);
  // Four entries leave three, since acp("a") is given twice. The bare acp reference stays apart
  // from those with an id.
  std::unordered_set<ConnectorRef> hashed{ConnectorRef::acp("a"), ConnectorRef::acp("b"),
                                          ConnectorRef(ConnectorKind::acp), ConnectorRef::acp("a")};
  EXPECT_EQ(hashed.size(), 3u);
  // A missing id and an empty id must be told apart by equality and, for this pair, also by the
  // hash.
  EXPECT_NE(ConnectorRef(ConnectorKind::acp).hashValue(), ConnectorRef::acp("").hashValue());
  EXPECT_NE(ConnectorRef(ConnectorKind::acp), ConnectorRef::acp(""));
}

}  // namespace
}  // namespace mobrel::protocol
