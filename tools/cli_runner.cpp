#include "tools/cli_runner.hpp"

#include "tools/artifact_summary.hpp"
#include "tools/cli_parser.hpp"
#include "tools/group_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace mobrel::tools {

const std::string_view CLIRunner::helpText =
    "mobrel：把这台电脑上的成果分享到用户的手机（Mobrel）。\n"
    "\n"
    "只能在 Mobrel 从手机下发的任务里使用：用户不在电脑前，看不到屏幕，也打不开 localhost。\n"
    "\n"
    "用法：\n"
    "  mobrel share <文件> [--title 标题] [--json]\n"
    "      分享截图、图片、视频或其他文件（不超过 10 MB，视频会自动压缩）。\n"
    "  mobrel link <URL> [--title 标题] [--json]\n"
    "      分享一个公网 http(s) 链接。\n"
    "  mobrel preview --port <端口> [--cmd \"<命令>\" [--cwd <目录>]] [--title 标题] [--json]\n"
    "      把本机端口上的网页分享为预览。给 --cmd 时由 Mobrel 在 --cwd（默认当前目录）\n"
    "      启动并托管这条 dev server 命令，等端口可连后返回。\n"
    "  mobrel preview --dir <目录> [--title 标题] [--json]\n"
    "      把静态文件目录分享为预览，目录请求返回 index.html。\n"
    "  mobrel stop <预览 ID>\n"
    "      停止分享预览（同时停掉 Mobrel 托管的命令）。\n"
    "  mobrel list [--json]\n"
    "      列出这个任务已分享的内容与 ID。\n"
    "  mobrel mcp\n"
    "      作为 MCP server 运行（stdio）。\n"
    "  mobrel agent list                       列出 Mobrel 发现到的 ACP agent\n"
    "  mobrel agent check <id> [--prompt 文字]  自查一个 ACP agent 能不能接入\n"
    "  mobrel --help | --version\n"
    "\n"
    "说明：\n"
    "  - 跑 dev server 优先用 --cmd：你在后台自己起的进程可能在这一轮结束时被结束，\n"
    "    Mobrel 托管的命令会一直运行到停止分享或预览过期（约 2 小时）。\n"
    "  - 页面里的接口请用相对路径或 dev server 的代理；写死的 http://localhost:<其他端口> 在手机上打不开。\n"
    "  - 相对路径按当前目录解析。--json 输出原始产物 JSON。\n"
    "  - 退出码：0 成功；1 Mobrel 报错或连不上；2 用法错误或不在 Mobrel 任务里。";

namespace {

std::string kindLabel(protocol::ArtifactKind kind) {
  switch (kind) {
    case protocol::ArtifactKind::image: return "图片";
    case protocol::ArtifactKind::file: return "文件";
    case protocol::ArtifactKind::video: return "视频";
    case protocol::ArtifactKind::preview: return "预览";
    case protocol::ArtifactKind::link: return "链接";
  }
  return {};
}

LocalContext localContext(const CLIContext& context) {
  LocalContext local{context.currentDirectory, context.homeDirectory, std::nullopt};
  if (const auto found = context.environment.find("PATH"); found != context.environment.end()) {
    local.path = found->second;
  } else {
    for (const auto& [name, value] : context.environment) {
      std::string upper = name;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "PATH") {
        local.path = value;
        break;
      }
    }
  }
  return local;
}

void printShared(const CLIContext& context, const protocol::Artifact& artifact, bool json) {
  if (json) {
    context.standardOutput(artifactJSONText(artifact));
    return;
  }
  auto text = "已分享到手机：" + ArtifactSummary::summary(artifact, context.now(), ArtifactSummary::Language::chinese);
  if (artifact.kind == protocol::ArtifactKind::preview) {
    text += "\n预览 ID：" + artifact.id + "（停止分享：mobrel stop " + artifact.id + "）";
  }
  context.standardOutput(text);
}

void execute(const CLIContext& context, ToolsService& service, const CLICommand& command) {
  const auto local = localContext(context);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CLICommand::Share>) {
          printShared(context, service.shareFile(local.resolve(c.path), c.title), c.json);
        } else if constexpr (std::is_same_v<T, CLICommand::Link>) {
          printShared(context, service.shareLink(c.url, c.title), c.json);
        } else if constexpr (std::is_same_v<T, CLICommand::Preview>) {
          SharePreviewRequest request;
          if (const auto* port = std::get_if<PreviewTarget::Port>(&c.target.value)) {
            request = local.previewRequest(port->port, std::nullopt, port->command, port->cwd, c.title);
          } else {
            request = local.previewRequest(std::nullopt, std::get<PreviewTarget::Directory>(c.target.value).directory,
                                           std::nullopt, std::nullopt, c.title);
          }
          printShared(context, service.sharePreview(request), c.json);
        } else if constexpr (std::is_same_v<T, CLICommand::Stop>) {
          service.stopPreview(c.id);
          context.standardOutput(c.json ? "{}" : "已停止分享：" + c.id);
        } else if constexpr (std::is_same_v<T, CLICommand::List>) {
          const auto artifacts = service.listShares();
          if (c.json) {
            context.standardOutput(artifactsJSONText(artifacts));
          } else if (artifacts.empty()) {
            context.standardOutput("这个任务还没有分享任何内容。");
          } else {
            const auto now = context.now();
            std::string text;
            for (std::size_t i = 0; i < artifacts.size(); ++i) {
              if (i) text += "\n";
              text += "[" + kindLabel(artifacts[i].kind) + "] " +
                      ArtifactSummary::summary(artifacts[i], now, ArtifactSummary::Language::chinese) + "  ID：" +
                      artifacts[i].id;
            }
            context.standardOutput(text);
          }
        }
      },
      command.value);
}

std::int32_t runMCP(const CLIContext& context) {
  std::optional<std::string> rawCLI;
  if (const auto found = context.environment.find("MOBREL_CLI"); found != context.environment.end()) rawCLI = found->second;
  MCPServer::Options options;
  options.version = context.version;
  try {
    const auto environment = ToolsEnvironment::fromEnvironment(context.environment);
    options.service = context.makeService(environment);
    options.cliPath = environment.cliPath;
  } catch (const ToolsError& error) {
    options.unavailableReason = error.message();
    options.cliPath = rawCLI;
    context.standardError("mobrel mcp：" + error.message() + "；工具调用都会返回这条错误。");
  } catch (const std::exception& error) {
    options.unavailableReason = error.what();
  }
  options.local = localContext(context);
  options.now = context.now;
  options.log = context.standardError;
  const MCPServer server(std::move(options));
  if (context.serverStarts) context.serverStarts();
  const auto lines = context.standardInputLines();
  // Standard input is read on a thread of its own, away from the request threads.
  const auto serve = [&] { server.run(lines, context.standardOutput); };
  try {
    std::thread reader([&] {
      ::pthread_setname_np(::pthread_self(), "mobrel.stdin");
      serve();
    });
    reader.join();
  } catch (const std::system_error&) {
    serve();  // no thread to be had: read on this one rather than lose the session
  }
  if (context.serverEnds) context.serverEnds();
  return 0;
}

}  // namespace

std::int32_t CLIRunner::run(const std::vector<std::string>& arguments, CLIContext context) {
  try {
    if (context.environment.contains(std::string(ToolsEnvironment::contextPipeVariable))) {
      try {
        const auto values =
            ToolsEnvironment::readContextPipe(context.environment[std::string(ToolsEnvironment::contextPipeVariable)]);
        for (const auto& [name, value] : values) context.environment[name] = value;
      } catch (const std::exception&) {
        context.standardError(std::string(kMissingEnvironmentText));
        return 2;
      }
    }
    std::optional<CLICommand> parsed;
    try {
      parsed = CLIParser::parse(arguments);
    } catch (const CLIUsageError& error) {
      context.standardError("mobrel：" + error.message() + "\n运行 mobrel --help 查看用法。");
      return 2;
    }
    const CLICommand& command = *parsed;
    if (std::holds_alternative<CLICommand::Help>(command.value)) {
      context.standardOutput(std::string(helpText));
      return 0;
    }
    if (std::holds_alternative<CLICommand::Version>(command.value)) {
      context.standardOutput("mobrel " + context.version + (context.build ? " (" + *context.build + ")" : ""));
      return 0;
    }
    if (std::holds_alternative<CLICommand::MCP>(command.value)) return runMCP(context);

    std::shared_ptr<ToolsService> service;
    try {
      service = context.makeService(ToolsEnvironment::fromEnvironment(context.environment));
    } catch (const ToolsError& error) {
      context.standardError(error.message());
      return error.exitCode();
    } catch (const std::exception& error) {
      context.standardError(std::string("mobrel：") + error.what());
      return 2;
    }
    try {
      execute(context, *service, command);
    } catch (const ToolsError& error) {
      context.standardError(error.message());
      return error.exitCode();
    } catch (const std::exception& error) {
      context.standardError(std::string("mobrel：") + error.what());
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    context.standardError(std::string("mobrel：") + error.what());
    return 1;
  }
}

CLIContext CLIContext::live(std::string version, std::optional<std::string> build) {
  CLIContext context;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    context.environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  std::error_code error;
  context.currentDirectory = std::filesystem::current_path(error).string();
  if (const char* home = std::getenv("HOME"); home && *home) context.homeDirectory = home;
  context.version = std::move(version);
  context.build = std::move(build);
  context.now = [] { return std::chrono::system_clock::now(); };
  context.makeService = [](const ToolsEnvironment& environment) -> std::shared_ptr<ToolsService> {
    return std::make_shared<ToolsClient>(environment, ToolsClient::makeSession());
  };
  context.standardOutput = [](const std::string& line) { StandardIO::write(line, STDOUT_FILENO); };
  context.standardError = [](const std::string& line) { StandardIO::write(line, STDERR_FILENO); };
  context.standardInputLines = [] { return StandardIO::lines(STDIN_FILENO); };
  context.serverStarts = GroupExit::leaveOwnGroupOnTerm;
  context.serverEnds = GroupExit::leaveOwnGroup;
  return context;
}

}  // namespace mobrel::tools
