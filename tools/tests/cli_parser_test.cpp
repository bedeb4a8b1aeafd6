/*
 * Pins which argument lists CLIParser accepts, the command each becomes, and the exact Chinese
 * message for each rejected one. The lists start at the subcommand, without the program name.
 * Accepted input is compared as whole CLICommand values, so a wrong default in any compared field
 * shows up; rejected input goes through a helper that turns the exception into its message.
 */
#include "tools/cli_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using Args = std::vector<std::string>;

CLICommand parse(const Args& args) { return CLIParser::parse(args); }

// Catches usage errors only; another exception type escapes and fails the test by itself.
std::string failure(const Args& args) {
  try {
    CLIParser::parse(args);
  } catch (const CLIUsageError& error) {
    return error.message();
  }
  // A marker that matches no expected message, so a list that is wrongly accepted shows up as a
  // readable mismatch.
  return "<parsed>";
}

TEST(CLIParserTest, CommandsParse) {
  EXPECT_EQ(parse({"share", "a.png", "--title", "Demo", "--json"}), (CLICommand{CLICommand::Share{"a.png", "Demo", true}}));
  EXPECT_EQ(parse({"share", "--title=Demo", "a.png"}), (CLICommand{CLICommand::Share{"a.png", "Demo", false}}));
  // A title of spaces alone counts as no title, but the next case shows that spaces around real
  // text are kept.
  EXPECT_EQ(parse({"share", "a.png", "--title", "   "}), (CLICommand{CLICommand::Share{"a.png", std::nullopt, false}}));
  EXPECT_EQ(parse({"share", "a.png", "--title", " x "}), (CLICommand{CLICommand::Share{"a.png", " x ", false}}));
  // After "--" every word is positional, even one that looks like an option or like --help.
  EXPECT_EQ(parse({"share", "--", "-x.png"}), (CLICommand{CLICommand::Share{"-x.png", std::nullopt, false}}));
  EXPECT_EQ(parse({"share", "--", "--help"}), (CLICommand{CLICommand::Share{"--help", std::nullopt, false}}));
  EXPECT_EQ(parse({"share", "-"}), (CLICommand{CLICommand::Share{"-", std::nullopt, false}}));
  // An option that needs a value takes the next word whatever it looks like: the title becomes
  // "--json" and JSON output stays off.
  EXPECT_EQ(parse({"share", "--title", "--json", "a.png"}), (CLICommand{CLICommand::Share{"a.png", "--json", false}}));
  EXPECT_EQ(parse({"link", "https://x.dev"}), (CLICommand{CLICommand::Link{"https://x.dev", std::nullopt, false}}));
  // Repeating a flag is harmless, whereas an option with a value may be given only once.
  EXPECT_EQ(parse({"list", "--json", "--json"}), (CLICommand{CLICommand::List{true}}));
  EXPECT_EQ(parse({"stop", "p1"}), (CLICommand{CLICommand::Stop{"p1", false}}));
  EXPECT_EQ(parse({"mcp"}), (CLICommand{CLICommand::MCP{}}));
  EXPECT_EQ(parse({"preview", "--port", "3000"}),
            (CLICommand{CLICommand::Preview{PreviewTarget{PreviewTarget::Port{3000, std::nullopt, std::nullopt}}, std::nullopt, false}}));
  // Spaces around the number are ignored, but a trailing newline is refused (see UsageErrors).
  EXPECT_EQ(parse({"preview", "--port", " 3000 "}),
            (CLICommand{CLICommand::Preview{PreviewTarget{PreviewTarget::Port{3000, std::nullopt, std::nullopt}}, std::nullopt, false}}));
  EXPECT_EQ(parse({"preview", "--port", "5173", "--command", "npm run dev", "--cwd", "web"}),
            (CLICommand{CLICommand::Preview{PreviewTarget{PreviewTarget::Port{5173, "npm run dev", "web"}}, std::nullopt, false}}));
  EXPECT_EQ(parse({"preview", "--directory", "dist"}),
            (CLICommand{CLICommand::Preview{PreviewTarget{PreviewTarget::Directory{"dist"}}, std::nullopt, false}}));
}

// Help is found anywhere before "--", even after an unknown subcommand, so it wins over errors
// that the rest of the line would cause.
TEST(CLIParserTest, HelpAndVersionAreRecognisedFirst) {
  for (const Args& args : std::vector<Args>{{"help"}, {"-h"}, {"--help"}, {"stop", "--help"}, {"help", "share"},
                                            {"nosuch", "-h"}, {"share", "a.png", "--help"}}) {
    EXPECT_EQ(parse(args), CLICommand{CLICommand::Help{}}) << args.front();
  }
  // A leading --version is settled before the later --help is considered.
  EXPECT_EQ(parse({"--version", "--help"}), CLICommand{CLICommand::Version{}});
  // Behind "--" the -h is an ordinary word, hence one argument too many rather than a request for
  // help.
  EXPECT_EQ(failure({"share", "a.png", "--", "-h"}), "多余的参数：-h");
}

TEST(CLIParserTest, UsageErrors) {
  // Some lists break two rules and so fix which is reported: for share with "" and "b.png", the
  // empty path comes before the extra word. Messages use the short option names, so a repeated
  // --directory is reported as --dir, and an unknown --nope=1 is named without its value. "-1"
  // after --port is read as its value and fails the range check, not as an unknown option. "agent"
  // is unknown to this parser even though the executable serves `agent list`.
  const std::vector<std::pair<Args, std::string>> cases{
      {{}, "缺少子命令"},
      {{"version"}, "未知子命令：version"},
      {{"agent", "list"}, "未知子命令：agent"},
      {{"share", "a.png", "b.png"}, "多余的参数：b.png"},
      {{"share", "", "b.png"}, "缺少要分享的文件：mobrel share <文件>"},
      {{"share", "a.png", "--title"}, "--title 后面缺少参数"},
      {{"share", "a.png", "--title", "a", "--title", "b"}, "--title 只能给一次"},
      {{"share", "a.png", "--port", "1"}, "share 不认识选项 --port"},
      {{"share", "a.png", "-t", "x"}, "share 不认识选项 -t"},
      {{"share", "a.png", "--nope=1"}, "share 不认识选项 --nope"},
      {{"link"}, "缺少链接：mobrel link <URL>"},
      {{"stop"}, "缺少预览 ID：mobrel stop <ID>（ID 见 mobrel list）"},
      {{"list", "--json=1"}, "--json 不接受参数"},
      {{"list", "x"}, "多余的参数：x"},
      {{"mcp", "--json"}, "mcp 不认识选项 --json"},
      {{"preview", "--port", "0"}, "--port 需要 1–65535 之间的端口号，收到：0"},
      {{"preview", "--port", "65536"}, "--port 需要 1–65535 之间的端口号，收到：65536"},
      {{"preview", "--port", "3000x"}, "--port 需要 1–65535 之间的端口号，收到：3000x"},
      {{"preview", "--port", "-1"}, "--port 需要 1–65535 之间的端口号，收到：-1"},
      {{"preview", "--port", "3000\n"}, "--port 需要 1–65535 之间的端口号，收到：3000\n"},
      {{"preview", "--directory", "dist", "--directory", "x"}, "--dir 只能给一次"},
      {{"preview", "--dir", "dist", "--port", "80"}, "--port 和 --dir 只能二选一"},
      {{"preview", "--cmd", "x"}, "--cmd 需要配合 --port（dev server 监听的端口）"},
      {{"preview", "--cwd", "x"}, "--cwd 只能和 --cmd 一起用"},
      {{"preview", "--dir", "d", "--cwd", "x"}, "--cwd 只能和 --cmd 一起用"},
      {{"preview"}, "需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）"},
      {{"preview", "--dir", "  "}, "--dir 不能为空"},
      {{"preview", "--dir", "d", "extra"}, "多余的参数：extra"},
  };
  // Prints the argument list on failure, since several cases share the same message.
  for (const auto& [args, message] : cases) EXPECT_EQ(failure(args), message) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace mobrel::tools
