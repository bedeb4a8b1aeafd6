#include "tools/cli_parser.hpp"

#include "MobrelProtocol/unicode_text.hpp"

#include <array>
#include <charconv>
#include <map>
#include <set>

namespace mobrel::tools {

namespace {

enum class Option { title, json, port, dir, cmd, cwd };

std::string rawName(Option option) {
  switch (option) {
    case Option::title: return "title";
    case Option::json: return "json";
    case Option::port: return "port";
    case Option::dir: return "dir";
    case Option::cmd: return "cmd";
    case Option::cwd: return "cwd";
  }
  return {};
}

std::optional<Option> optionNamed(const std::string& name) {
  if (name == "title") return Option::title;
  if (name == "json") return Option::json;
  if (name == "port") return Option::port;
  if (name == "dir" || name == "directory") return Option::dir;
  if (name == "cmd" || name == "command") return Option::cmd;
  if (name == "cwd") return Option::cwd;
  return std::nullopt;
}

struct Scan {
  std::map<Option, std::string> values;
  bool json = false;
  std::vector<std::string> positionals;
};

[[noreturn]] void fail(std::string message) { throw CLIUsageError(std::move(message)); }

Scan scanOptions(const std::string& word, const std::vector<std::string>& args, const std::set<Option>& accepted) {
  Scan out;
  bool dashes = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const auto& arg = args[i];
    if (dashes || arg == "-" || !arg.starts_with("-")) {
      out.positionals.push_back(arg);
      ++i;
      continue;
    }
    if (arg == "--") {
      dashes = true;
      ++i;
      continue;
    }
    if (arg.starts_with("--")) {
      const auto text = arg.substr(2);
      const auto eq = text.find('=');
      const auto name = eq == std::string::npos ? text : text.substr(0, eq);
      std::optional<std::string> inlineValue;
      if (eq != std::string::npos) inlineValue = text.substr(eq + 1);
      const auto option = optionNamed(name);
      if (!option || !accepted.contains(*option)) fail(word + " 不认识选项 --" + name);
      if (*option == Option::json) {
        if (inlineValue) fail("--json 不接受参数");
        out.json = true;
        ++i;
        continue;
      }
      if (out.values.contains(*option)) fail("--" + rawName(*option) + " 只能给一次");
      if (inlineValue) {
        out.values[*option] = *inlineValue;
        ++i;
      } else {
        if (i + 1 >= args.size()) fail("--" + rawName(*option) + " 后面缺少参数");
        out.values[*option] = args[i + 1];
        i += 2;
      }
      continue;
    }
    fail(word + " 不认识选项 " + arg);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += " ";
    out += parts[i];
  }
  return out;
}

std::string singleArgument(const std::string& missing, const std::vector<std::string>& positionals) {
  if (positionals.empty() || positionals.front().empty()) fail(missing);
  if (positionals.size() > 1) fail("多余的参数：" + joined(positionals, 1));
  return positionals.front();
}

void noPositionals(const Scan& scan) {
  if (!scan.positionals.empty()) fail("多余的参数：" + joined(scan.positionals, 0));
}

std::optional<std::string> title(const Scan& scan) {
  const auto found = scan.values.find(Option::title);
  if (found == scan.values.end() || protocol::unicode::trimmed(found->second).empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> nonBlank(const Scan& scan, Option option) {
  const auto found = scan.values.find(option);
  if (found == scan.values.end()) return std::nullopt;
  if (protocol::unicode::trimmed(found->second).empty()) fail("--" + rawName(option) + " 不能为空");
  return found->second;
}

bool isSpaceNotBreak(char32_t c) {
  return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::int64_t port(const std::string& value) {
  // Trim spaces and tabs (and the other space characters), never line breaks.
  std::vector<std::pair<char32_t, std::size_t>> scalars;  // scalar, byte offset
  std::size_t offset = 0;
  std::vector<std::size_t> sizes;
  protocol::unicode::forEachScalar(value, [&](char32_t c) {
    scalars.push_back({c, 0});
    return true;
  });
  // Byte offsets per scalar from the UTF-8 lead bytes.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte & 0xC0) != 0x80) starts.push_back(i);
  }
  (void)offset;
  (void)sizes;
  std::size_t first = 0, last = scalars.size();
  while (first < last && isSpaceNotBreak(scalars[first].first)) ++first;
  while (last > first && isSpaceNotBreak(scalars[last - 1].first)) --last;
  std::string core;
  if (starts.size() == scalars.size()) {
    const auto begin = first < starts.size() ? starts[first] : value.size();
    const auto end = last < starts.size() ? starts[last] : value.size();
    core = value.substr(begin, end - begin);
  } else {
    core = value;  // ill-formed text: it will not parse as a number anyway
  }
  const auto bad = [&]() -> std::int64_t { fail("--port 需要 1–65535 之间的端口号，收到：" + value); };
  std::string_view digitsText = core;
  bool negative = false;
  if (!digitsText.empty() && (digitsText.front() == '+' || digitsText.front() == '-')) {
    negative = digitsText.front() == '-';
    digitsText.remove_prefix(1);
  }
  if (digitsText.empty()) return bad();
  for (const char c : digitsText) {
    if (c < '0' || c > '9') return bad();
  }
  std::int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(digitsText.data(), digitsText.data() + digitsText.size(), number);
  if (ec != std::errc() || ptr != digitsText.data() + digitsText.size()) return bad();
  if (negative) number = -number;
  if (number < 1 || number > 65535) return bad();
  return number;
}

PreviewTarget previewTarget(const Scan& scan) {
  std::optional<std::int64_t> p;
  if (const auto found = scan.values.find(Option::port); found != scan.values.end()) p = port(found->second);
  const auto dir = nonBlank(scan, Option::dir);
  const auto cmd = nonBlank(scan, Option::cmd);
  const auto cwd = nonBlank(scan, Option::cwd);
  if (p && dir) fail("--port 和 --dir 只能二选一");
  if (cmd && !p) fail("--cmd 需要配合 --port（dev server 监听的端口）");
  if (cwd && !cmd) fail("--cwd 只能和 --cmd 一起用");
  if (!p) {
    if (dir) return PreviewTarget{PreviewTarget::Directory{*dir}};
    fail("需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）");
  }
  return PreviewTarget{PreviewTarget::Port{*p, cmd, cwd}};
}

}  // namespace

CLICommand CLIParser::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) fail("缺少子命令");
  const auto& word = arguments.front();
  if (word == "-h" || word == "--help" || word == "help") return CLICommand{CLICommand::Help{}};
  if (word == "--version") return CLICommand{CLICommand::Version{}};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    if (arguments[i] == "-h" || arguments[i] == "--help") return CLICommand{CLICommand::Help{}};
  }
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (word == "share") {
    const auto scan = scanOptions(word, rest, {Option::title, Option::json});
    auto path = singleArgument("缺少要分享的文件：mobrel share <文件>", scan.positionals);
    return CLICommand{CLICommand::Share{std::move(path), title(scan), scan.json}};
  }
  if (word == "link") {
    const auto scan = scanOptions(word, rest, {Option::title, Option::json});
    auto url = singleArgument("缺少链接：mobrel link <URL>", scan.positionals);
    return CLICommand{CLICommand::Link{std::move(url), title(scan), scan.json}};
  }
  if (word == "preview") {
    const auto scan = scanOptions(word, rest, {Option::port, Option::dir, Option::cmd, Option::cwd, Option::title, Option::json});
    noPositionals(scan);
    auto target = previewTarget(scan);
    return CLICommand{CLICommand::Preview{std::move(target), title(scan), scan.json}};
  }
  if (word == "stop") {
    const auto scan = scanOptions(word, rest, {Option::json});
    auto id = singleArgument("缺少预览 ID：mobrel stop <ID>（ID 见 mobrel list）", scan.positionals);
    return CLICommand{CLICommand::Stop{std::move(id), scan.json}};
  }
  if (word == "list") {
    const auto scan = scanOptions(word, rest, {Option::json});
    noPositionals(scan);
    return CLICommand{CLICommand::List{scan.json}};
  }
  if (word == "mcp") {
    const auto scan = scanOptions(word, rest, {});
    noPositionals(scan);
    return CLICommand{CLICommand::MCP{}};
  }
  fail("未知子命令：" + word);
}

}  // namespace mobrel::tools
