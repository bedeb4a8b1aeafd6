/*
 * Answers the loopback HTTP calls an agent makes to share files, links and web previews with the
 * phone. handle starts a detached task per request and returns a hold; respond then passes the
 * request through its gates (method, path, token, pairing) and hands it to work, which picks the
 * route. Refusals inside the routes are thrown as ToolError or ArtifactServiceError, and respond
 * turns them into JSON error replies. A preview goes through decoding, validation, phone approval
 * if it has a command, sharing and storing, in that order, so a refused command starts nothing.
 * State that outlives a request lives in the services behind fields_, chiefly the task store.
 */
#include "MobrelAgentCore/tools-service/local_tool_api.hpp"

#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/previews/dev_server_command.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/writable_search_folders.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace mobrel::core {

using kit::LocalHookServer;
using protocol::JSONReader;

namespace {

constexpr std::string_view kNoToken = "缺少任务 token：只能在 Mobrel 从手机下发的任务里使用（需要 MOBREL_TASK_TOKEN）";
constexpr std::string_view kBadToken = "任务 token 无效或已过期：只能在 Mobrel 从手机下发的任务里使用";
constexpr std::string_view kNotPaired = "尚未配对手机：Mobrel 还没有和手机配对，无法把产物发到手机上";
constexpr std::string_view kPreviewsOff = "预览功能尚未启用";
constexpr std::string_view kTimedOut = "Mobrel 处理超时，请稍后重试";
// Already encoded, because errorResponse falls back to it when encoding the real message has
// thrown.
constexpr std::string_view kFixedErrorBody = R"({"error":"internal error"})";
const std::string kCommandSummary = "启动预览命令：";

std::string trimmed(const std::string& text) { return protocol::unicode::trimmed(text); }

// Folds absent, empty and blank text into nullopt, so callers test one condition. In
// validatePreview a directory of "  " therefore counts as not given and does not clash with a
// port.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Decodes a body with the service's error texts.
template <class F>
auto decodeBody(const std::string& body, F&& read) {
  boost::json::value root;
  try {
    // An empty body stands for an empty object, so a request without its required field is told
    // which field is missing, not that its JSON is malformed.
    root = protocol::ProtocolJSON::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
  } catch (const std::exception&) {
    throw LocalToolAPI::ToolError(400, "请求体不是合法的 JSON 对象");
  }
  // A second try block, apart from the parsing, keeps bad syntax and bad members under different
  // messages.
  try {
    const JSONReader reader(root);
    reader.object();
    return read(reader);
  } catch (const protocol::DecodingError& error) {
    const auto& description = error.description();
    // Relies on the exact wording of DecodingError. From `missing member "url"` start lands just
    // after the first quote and end on the second, which leaves url. If that wording changes, a
    // missing field is reported as one of the wrong type.
    if (description.starts_with("missing member \"")) {
      const auto start = description.find('"') + 1;
      const auto end = description.find('"', start);
      throw LocalToolAPI::ToolError(400, "请求缺少字段 " + description.substr(start, end - start));
    }
    throw LocalToolAPI::ToolError(400, "请求字段 " + (error.path().empty() ? std::string("(根)") : error.path()) + " 的类型不对");
  }
}

// '-', '.' and '/' count as part of a word, so "alias.js" or "./function" is not mistaken for the
// shell keyword. The cast matters for UTF-8 bytes above 127, which as negative chars would be
// undefined input to isalnum.
bool isWordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/';
}

// Whether `word` stands in `line` as a word of its own (not as part of a longer name).
bool holdsWord(std::string_view line, std::string_view word) {
  // Moves on one byte after a failed hit. In "myalias alias" the hit at 2 follows a 'y' and is
  // passed over; the one at 8 follows a blank and ends the line, so the result is true.
  for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordCharacter(line[at - 1]);
    const auto after = at + word.size();
    if (startsWord && (after == line.size() || !isWordCharacter(line[after]))) return true;
  }
  return false;
}

// Why the question could not be put as the command will run, or nothing. A program word the
// phone cannot read as it is (`python3\r` runs a program named so, while it shows as python3
// and an escape) is refused; so is a shell command that defines a function or an alias (the
// shell runs it in place of the program of that name: `python3(){ ...; }; python3`).
std::optional<std::string> unaskable(const DevServerCommand& prepared) {
  // Without a shell the first word alone picks the program, so it is the one part checked here.
  if (!prepared.runsThroughShell()) {
    const auto& word = prepared.programWord();
    const auto shown = protocol::shown::escaped(word, false);
    if (shown == word) return std::nullopt;
    return "预览命令的第一个词里有看不见或会被转义的字符（手机上显示为 " + shown +
           "），手机上说不清它运行的是哪个程序：没有运行。请去掉这些字符";
  }
  const auto& command = prepared.commandLine();
  // "name()", "name ( )" and zsh's "a b () {...}" and "() {...}" all hold "(" and ")" with at
  // most blanks between; a subshell or a command substitution never does.
  for (auto open = command.find('('); open != std::string::npos; open = command.find('(', open + 1)) {
    // In "f ( )" the first non-blank after "(" is ")", so the command is refused; in "(cd a)" it
    // is 'c', and the search goes on with the next "(". Quotes are not parsed, so a quoted "()" is
    // refused too.
    const auto next = command.find_first_not_of(" \t\n", open + 1);
    if (next != std::string::npos && command[next] == ')') {
      return std::string("预览命令里定义了函数（“()”），shell 会运行这个函数而不是同名的程序，手机上说不清运行的是什么：没有运行");
    }
  }
  for (const std::string_view keyword : {"function", "alias"}) {
    if (holdsWord(command, keyword)) {
      return "预览命令里有 " + std::string(keyword) +
             "（定义函数或别名），shell 会运行它而不是同名的程序，手机上说不清运行的是什么：没有运行";
    }
  }
  return std::nullopt;
}

LocalHookServer::Response artifactReply(const protocol::Artifact& artifact) {
  boost::json::object o;
  o.emplace("artifact", artifact.toJSON());
  return LocalHookServer::Response::json(protocol::ProtocolJSON::encode(boost::json::value(std::move(o))));
}

// Compares whole components, so /a/bc is not within /a/b although the strings share a prefix. A
// path equal to root counts as within. Links and ".." are not resolved here, so callers pass
// canonical paths.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Some component of `path` below `root` (which holds it) is hidden: ".git", ".ssh", ".env".
bool hiddenBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
  // With root /home/u, the path /home/u/.ssh/keys gives ".ssh/keys" and is hidden. A dot name in
  // root itself does not count. When path equals root the result is ".", which is why that name is
  // exempt.
  const auto below = path.lexically_relative(root);
  return std::any_of(below.begin(), below.end(), [](const std::filesystem::path& part) {
    const auto name = part.string();
    return name.starts_with('.') && name != ".";
  });
}

}  // namespace

// Port and command origins share one key form: port 3000 gives "port:3000" whether a command
// starts the server or it is already running. sharePreview hands this key to the store with the
// new artifact.
std::string PreviewOrigin::key() const {
  if (const auto* p = std::get_if<Port>(&value)) return "port:" + std::to_string(p->port);
  if (const auto* c = std::get_if<Command>(&value)) return "port:" + std::to_string(c->port);
  if (const auto* i = std::get_if<InProcess>(&value)) return "inproc:" + i->key;
  // Directory is the one alternative left at this point. A further alternative in the variant
  // needs its own branch above, or std::get throws here.
  return "dir:" + std::get<Directory>(value).folder.lexically_normal().string();
}

std::optional<LocalToolAPI::Route> LocalToolAPI::routeNamed(std::string_view path) {
  // The routes are listed by hand, so a new one must be added here as well as in routePath, or its
  // path answers 404. The match is exact: a trailing slash is enough to miss.
  for (const auto route : {Route::file, Route::link, Route::preview, Route::stop, Route::list}) {
    if (routePath(route) == path) return route;
  }
  return std::nullopt;
}

std::string_view LocalToolAPI::routePath(Route route) {
  switch (route) {
    case Route::file: return "/v1/share/file";
    case Route::link: return "/v1/share/link";
    case Route::preview: return "/v1/share/preview";
    case Route::stop: return "/v1/share/stop";
    case Route::list: return "/v1/share/list";
  }
  return {};
}

// Gives failures one JSON shape, whether they come from respond, from the hold's timeout or from
// the server's own refusals. A message that cannot be encoded still goes out with its status.
LocalHookServer::Response LocalToolAPI::errorResponse(int status, const std::string& message) {
  LocalHookServer::Response response;
  response.status = status;
  response.contentType = "application/json";
  try {
    boost::json::object o;
    o.emplace("error", message);
    response.body = protocol::ProtocolJSON::encode(boost::json::value(std::move(o)));
  } catch (const std::exception&) {
    response.body = std::string(kFixedErrorBody);
  }
  return response;
}

// "  Bearer   abc " is trimmed, split at the first space and trimmed again, giving "abc". The
// scheme may be in either case, but a space must follow it: a tab alone gives nullopt. respond
// reports nullopt as a missing token, with other words than for an unknown one.
std::optional<std::string> LocalToolAPI::authorizationToken(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view value = *header;
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto scheme = value.substr(0, space);
  auto rest = value.substr(space + 1);
  if (scheme.empty() || rest.empty()) return std::nullopt;
  std::string lowered(scheme);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered != "bearer") return std::nullopt;
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::shared_ptr<LocalHookServer> LocalToolAPI::makeServer(std::optional<std::uint16_t> requestedPort,
                                                          std::shared_ptr<kit::Clock> clock) const {
  LocalHookServer::Configuration configuration;
  configuration.supportDirectory = LocalHookServer::defaultSupportDirectory();
  configuration.maxBodyBytes = bodyLimit;
  configuration.requestedPort = requestedPort;
  configuration.errorResponder = &LocalToolAPI::errorResponse;
  // The handler owns a copy of this object, so the server may outlive the original. Copies still
  // share the same services through their pointers.
  configuration.handler = [api = *this](LocalHookServer::Request request) { return api.handle(std::move(request)); };
  configuration.clock = std::move(clock);
  return LocalHookServer::create(fields_.executor, std::move(configuration));
}

kit::Awaitable<LocalHookServer::Reply> LocalToolAPI::handle(LocalHookServer::Request request) const {
  auto hold = LocalHookServer::Hold::make(fields_.hold, [] { return errorResponse(504, std::string(kTimedOut)); });
  // The work is a task of its own: it runs to its end even when the hold has answered.
  boost::asio::co_spawn(
      fields_.executor,
      [api = *this, hold, request = std::move(request)]() mutable -> kit::Awaitable<void> {
        auto response = co_await api.respond(std::move(request));
        hold->resolve(std::move(response));
      },
      boost::asio::detached);
  co_return LocalHookServer::Reply::hold(std::move(hold));
}

// The gates run in a fixed order, so a caller without a valid token gets 401 before the pairing
// state is looked at, and no body is decoded for a request that fails a gate.
kit::Awaitable<LocalHookServer::Response> LocalToolAPI::respond(LocalHookServer::Request request) const {
  if (request.method != "POST") co_return errorResponse(405, "只支持 POST");
  const auto route = routeNamed(request.path);
  if (!route) co_return errorResponse(404, "没有这个接口：" + request.path);
  const auto token = authorizationToken(request.header("authorization"));
  if (!token) co_return errorResponse(401, std::string(kNoToken));
  std::optional<std::string> taskId;
  // An overlong token leaves taskId empty and so gets the same answer as an unknown one, without
  // the wait.
  if (token->size() <= maxTokenBytes) {
    taskId = co_await fields_.registry->waitForTask(
        *token, std::chrono::duration_cast<kit::Clock::Duration>(fields_.resolveWait));
  }
  if (!taskId) co_return errorResponse(401, std::string(kBadToken));
  // Without an isPaired callback the host counts as not paired.
  const bool paired = fields_.isPaired ? co_await fields_.isPaired() : false;
  if (!paired) co_return errorResponse(503, std::string(kNotPaired));

  std::optional<LocalHookServer::Response> failure;
  try {
    co_return co_await work(*route, *taskId, request.body);
  } catch (const ArtifactServiceError& error) {
    failure = errorResponse(error.status(), error.message());
  } catch (const ToolError& error) {
    failure = errorResponse(error.status(), error.message());
  } catch (const std::exception& error) {
    // The log line holds a placeholder where the error text would be; the text itself goes to the
    // caller.
    platform::log("tools")->error("工具请求失败 {}：{}", routePath(*route), "<private>");
    failure = errorResponse(500, error.what());
  }
  co_return *failure;
}

kit::Awaitable<LocalHookServer::Response> LocalToolAPI::work(Route route, const std::string& taskId,
                                                             const std::string& body) const {
  switch (route) {
    case Route::file: {
      auto request = decodeBody(body, [](const JSONReader& r) {
        return std::pair{r.string("path"), r.optionalString("title")};
      });
      // Checked after decoding, so a malformed body is reported as such even when there is no
      // artifact service.
      if (!fields_.artifacts) throw ArtifactServiceError::notPaired();
      co_return artifactReply(co_await fields_.artifacts->shareFile(taskId, request.first, request.second));
    }
    case Route::link: {
      auto request = decodeBody(body, [](const JSONReader& r) {
        return std::pair{r.string("url"), r.optionalString("title")};
      });
      if (!fields_.artifacts) throw ArtifactServiceError::notPaired();
      co_return artifactReply(co_await fields_.artifacts->shareLink(taskId, request.first, request.second));
    }
    case Route::preview: co_return co_await sharePreview(taskId, body);
    case Route::stop: co_return co_await stopShare(taskId, body);
    case Route::list: {
      // The body is not read for this route, and neither the artifact service nor the preview
      // service is needed.
      const auto artifacts = fields_.store->artifacts(taskId);
      boost::json::object o;
      o.emplace("artifacts", protocol::toJSONArray(artifacts));
      co_return LocalHookServer::Response::json(protocol::ProtocolJSON::encode(boost::json::value(std::move(o))));
    }
  }
  throw ToolError(404, "没有这个接口");
}

// Reads the members by type alone; which of them may be given together is decided in
// validatePreview.
LocalToolAPI::PreviewRequest LocalToolAPI::decodePreview(const std::string& body) {
  return decodeBody(body, [](const JSONReader& r) {
    PreviewRequest out;
    out.port = r.optionalInteger("port");
    out.directory = r.optionalString("directory");
    out.command = r.optionalString("command");
    out.cwd = r.optionalString("cwd");
    // env may be left out. Of its members PATH is the one read, so other variables sent along have
    // no effect.
    if (auto env = r.optionalMember("env")) {
      env->object();
      out.path = env->optionalString("PATH");
    }
    out.title = r.optionalString("title");
    return out;
  });
}

// "~/site" becomes the home folder plus "/site". "~bob" is not expanded and fails the absolute
// path check. The label names the request field in the error text.
std::filesystem::path LocalToolAPI::resolveDirectory(const std::string& text, std::string_view label) {
  std::string expanded = text;
  if (expanded == "~") {
    expanded = platform::homeDirectory().string();
  } else if (expanded.starts_with("~/")) {
    expanded = platform::homeDirectory().string() + expanded.substr(1);
  }
  if (!expanded.starts_with('/')) throw ToolError(400, std::string(label) + " 必须是绝对路径：" + text);
  // "/a/b/../c/" becomes "/a/c/", then loses its slash below; a bare "/" keeps its own. This works
  // on the text alone: links stay in the path, while stat follows them, so a link to a folder is
  // accepted.
  auto folder = std::filesystem::path(expanded).lexically_normal();
  auto shown = folder.string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  struct stat status {};
  if (::stat(shown.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw ToolError(400, std::string(label) + " 不存在或不是目录：" + shown);
  }
  return std::filesystem::path(shown);
}

// A directory alone gives a Directory, a port alone a Port, and a port with a command a Command;
// other mixes throw 400. cwd and PATH are read for a command and ignored otherwise.
PreviewOrigin LocalToolAPI::validatePreview(const PreviewRequest& request, const std::optional<std::string>& baseFolder,
                                            const std::vector<std::string>& roots) {
  const auto directory = nonEmptyTrimmed(request.directory);
  const auto command = nonEmptyTrimmed(request.command);
  if (!request.port) {
    if (!directory) throw ToolError(400, "需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）");
    if (command) throw ToolError(400, "command 需要配 port，不能和 directory 一起用");
    auto folder = resolveDirectory(*directory, "directory");
    // A static folder is served to the phone as it is: it must lie inside the task's own
    // project or worktree, after every link is resolved.
    // Previews cross the relay unsealed, and the static origin hides dot names only inside the
    // paths it serves: a hidden folder (".git", "~/.ssh" when the project is the home folder)
    // must not be the root either.
    std::error_code error;
    // A link inside the project that points to /etc resolves to /etc and fails the containment
    // test. If resolving fails, inside stays false and the request is refused.
    const auto real = std::filesystem::canonical(folder, error);
    bool inside = false;
    bool shown = false;
    if (!error) {
      for (const auto& root : roots) {
        std::error_code rootError;
        const auto realRoot = std::filesystem::canonical(root, rootError);
        // A root that cannot be resolved is passed over, since another root may still hold the
        // folder.
        if (rootError || !isWithin(real, realRoot)) continue;
        inside = true;
        // One root that shows the folder is enough. With project /p and worktree /p/.wt/a, the
        // folder /p/.wt/a/dist is hidden below the project but not below the worktree, so it may
        // be shared.
        if (!hiddenBelow(real, realRoot)) shown = true;
      }
    }
    if (!inside) throw ToolError(400, "directory 必须在这个任务的项目或工作树目录里：" + folder.string());
    if (!shown) throw ToolError(400, "directory 不能是隐藏目录（名字以 . 开头）或在隐藏目录里：" + folder.string());
    // Passes on the resolved path that was checked, not the one requested. Two links to the same
    // folder therefore also get the same origin key.
    return PreviewOrigin{PreviewOrigin::Directory{real}};
  }
  if (directory) throw ToolError(400, "port 与 directory 只能给一个");
  // The port is kept as a 64-bit integer up to here, so 65536 is refused as it was sent instead of
  // wrapping to 0.
  if (*request.port < 1 || *request.port > 65535) {
    throw ToolError(400, "port 必须在 1–65535 之间：" + std::to_string(*request.port));
  }
  if (!command) return PreviewOrigin{PreviewOrigin::Port{*request.port}};
  auto folderText = nonEmptyTrimmed(request.cwd);
  // The task's own folder stands in for a missing or blank cwd, and goes through the same
  // resolveDirectory checks.
  if (!folderText) folderText = baseFolder;
  if (!folderText) throw ToolError(400, "command 需要 cwd（在哪个目录里运行）");
  auto cwd = resolveDirectory(*folderText, "cwd");
  return PreviewOrigin{PreviewOrigin::Command{*command, std::move(cwd), *request.port, nonEmptyTrimmed(request.path)}};
}

kit::Awaitable<LocalHookServer::Response> LocalToolAPI::sharePreview(const std::string& taskId,
                                                                     const std::string& body) const {
  // Both a missing callback and a null result mean that previews are off, and this is answered
  // before the body is read.
  auto previews = fields_.previews ? co_await fields_.previews() : nullptr;
  if (!previews) throw ToolError(503, std::string(kPreviewsOff));
  const auto request = decodePreview(body);
  std::optional<std::string> base;
  std::vector<std::string> roots;
  // If the store has no such task, base and roots stay empty: a directory is refused as outside
  // the task, a command must bring its cwd, and a plain port still works.
  if (const auto task = fields_.store->task(taskId)) {
    base = task->worktreePath ? *task->worktreePath : task->projectPath;
    if (task->worktreePath && !task->worktreePath->empty()) roots.push_back(*task->worktreePath);
    if (!task->projectPath.empty()) roots.push_back(task->projectPath);
  }
  auto origin = validatePreview(request, base, roots);
  // Points into origin, so the prepared command set below travels on to share with it.
  if (auto* command = std::get_if<PreviewOrigin::Command>(&origin.value)) {
    // Settled once, by the sharing that will start it: the question shows what it holds and
    // the launch starts exactly that.
    try {
      command->prepared = previews->prepareCommand(*command);
    } catch (const PreviewError& error) {
      // Turned into a ToolError so that a command that cannot start is answered 400; respond would
      // otherwise make it a 500.
      throw ToolError(400, error.what());
    }
    if (!command->prepared) throw ToolError(503, "这台电脑不能启动托管命令");
    // Returns normally when the command may run and throws otherwise, so nothing after this line
    // happens for a refused command.
    co_await approveCommand(taskId, *command, base);
  }
  const auto title = nonEmptyTrimmed(request.title);
  auto artifact = co_await previews->share(taskId, origin, title);
  const auto change = fields_.store->attachArtifact(taskId, artifact, origin.key());
  // Displaced previews are stopped after the new one is stored. The id test keeps the preview just
  // shared running should the store list it as displaced.
  for (const auto& displaced : change.displaced) {
    if (displaced.kind == protocol::ArtifactKind::preview && displaced.id != artifact.id) {
      co_await previews->stop(displaced.id);
    }
  }
  // The reply and the event carry the store's version of the artifact; if it is not found there,
  // the one from share is used.
  for (const auto& stored : fields_.store->artifacts(taskId)) {
    if (stored.id == artifact.id) {
      artifact = stored;
      break;
    }
  }
  if (fields_.previewShared) fields_.previewShared(PreviewShareEvent{taskId, artifact, origin});
  co_return artifactReply(artifact);
}

kit::Awaitable<void> LocalToolAPI::approveCommand(const std::string& taskId, const PreviewOrigin::Command& command,
                                                 const std::optional<std::string>& baseFolder) const {
  // Auto-approval skips everything below, including the unaskable test and the check for a changed
  // program.
  if (fields_.store->isAutoApproved(taskId, baseFolder)) co_return;
  // Needs prepared to be set; sharePreview refuses a command without it before calling.
  const auto& prepared = *command.prepared;
  if (auto reason = unaskable(prepared)) throw ToolError(400, *reason);
  // The command may span lines, so it comes last: nothing it holds can pass for one of the
  // lines above it.
  protocol::shown::Detail detail;
  detail.line("工作目录：" + command.cwd.string())
      .line("端口：" + std::to_string(command.port))
      .line("搜索路径：" + command.path.value_or("（没有随命令传入）"));
  // What the dev server and the programs it starts find by name later, long after the allow
  // (a shim running `python3`, a server running `node`), may come from any folder of its
  // search path that the agent may write: each such folder is named, before the program.
  // What the agent may write decides which of them count: its connector says when a sandbox
  // keeps it to the task's folders; otherwise (Claude Code by default, a connector that cannot
  // tell) it may write whatever its user may.
  const bool confined = fields_.registry && co_await fields_.registry->writesConfined(taskId);
  SearchFolderCheck check{.user = ::geteuid(), .writes = confined ? AgentWrites::confinedToTask : AgentWrites::asItsUser};
  if (const auto task = fields_.store->task(taskId)) {
    check.project = task->projectPath;
    if (task->worktreePath) check.worktree = *task->worktreePath;
  }
  std::vector<std::string> folders;
  const auto searchPath = prepared.searchPath();
  // Splits at each colon and keeps empty parts: "/a::/b" gives "/a", "" and "/b". An empty part of
  // a search path conventionally means the current folder, so dropping it would hide a place where
  // programs are looked up. The views point into searchPath, which must stay alive through the
  // loop.
  for (std::string_view rest = searchPath;;) {
    const auto colon = rest.find(':');
    folders.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Which folders count depends on what the agent may write: one line says which rule named them.
  detail.line(writableRuleLine(check));
  const bool everyFolder = everySearchFolderIsWritable(check);
  bool othersLeft = false;
  for (const auto& folder : writableSearchFolders(folders, check)) {
    // Root may write every folder: the ones without a reason of their own go in one line.
    if (everyFolder && folder.reason == WritableSearchFolder::Reason::writableByUser) {
      othersLeft = true;
      continue;
    }
    detail.line("可写的搜索目录：" + DevServerCommand::shownPath(folder.folder) + "（" +
                std::string(writableReasonText(folder.reason)) + "；按名字找到的程序可能来自这里）");
  }
  if (othersLeft) detail.line("可写的搜索目录：搜索路径里其余的每一个目录（agent 以 root 运行；按名字找到的程序可能来自这里）");
  detail.line("程序：" + prepared.programLine()).block("命令：" + command.command);
  // A question that is too long is refused, not cut, so the phone is not asked to allow a command
  // it shows in part.
  if (!detail.fits()) {
    throw ToolError(400, "预览命令连同工作目录和搜索路径共 " + std::to_string(detail.length()) +
                             " 字，手机上最多能完整显示 " + std::to_string(protocol::shown::detailLimit) +
                             " 字：没有运行。请缩短命令或搜索路径");
  }
  auto question = protocol::shown::pendingRequest({}, protocol::PendingRequest::Kind::command,
                                                  kCommandSummary + command.command, detail.text());
  const auto asked = fields_.store->raiseToolRequest(taskId, std::move(question));
  // By default the token lookup may take 5 seconds and this wait 120, which leaves 25 of the
  // hold's 150 for the refusal to reach the agent. Raising approvalWait without hold would let the
  // 504 come first.
  auto timer = std::make_shared<boost::asio::steady_timer>(fields_.executor, fields_.approvalWait);
  // The timer's end withdraws the question; an answer that comes first stops the timer.
  boost::asio::co_spawn(
      fields_.executor,
      [timer, asked, store = fields_.store]() -> kit::Awaitable<void> {
        // as_tuple hands back cancellation as an error value instead of throwing, so the test
        // below tells a timer that ran out from one stopped by an answer. The shared pointer keeps
        // the timer alive for both coroutines.
        const auto [error] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!error) store->settleToolRequest(asked);
      },
      boost::asio::detached);
  co_await asked->settled.wait();
  timer->cancel();
  // After a timeout this is the second settle call for the same question, so the switch relies on
  // that call still reporting how the question ended.
  switch (fields_.store->settleToolRequest(asked)) {
    case kit::TaskStore::ToolRequestAnswer::allowed: {
      // The held file is what starts, whatever was planted since; one written in place since
      // the question is no longer what the phone allowed.
      if (auto change = prepared.changedSinceShown()) {
        throw ToolError(409, "手机批准之后，预览命令的程序变了（手机上看到的是 " + prepared.programLine() + "，" + *change +
                                 "）：没有运行。请重新分享，让手机看到现在的程序");
      }
      co_return;
    }
    case kit::TaskStore::ToolRequestAnswer::denied:
      throw ToolError(403, "手机上拒绝了这条预览命令，没有运行：" + command.command);
    case kit::TaskStore::ToolRequestAnswer::withdrawn:
      // Leaves the switch for the throw below, which says that no approval came, as distinct from
      // a refusal on the phone.
      break;
  }
  throw ToolError(403, "没有等到手机上的批准，预览命令没有运行：" + command.command);
}

kit::Awaitable<LocalHookServer::Response> LocalToolAPI::stopShare(const std::string& taskId,
                                                                  const std::string& body) const {
  // The id is trimmed, so a blank one is refused as missing before any lookup.
  const auto id = trimmed(decodeBody(body, [](const JSONReader& r) { return r.string("id"); }));
  if (id.empty()) throw ToolError(400, "缺少 id");
  std::optional<protocol::Artifact> found;
  for (const auto& artifact : fields_.store->artifacts(taskId)) {
    if (artifact.id == id) {
      found = artifact;
      break;
    }
  }
  // A file or link has no running preview behind it, so the store is updated directly and the
  // request succeeds even when previews are off.
  if (found && found->kind != protocol::ArtifactKind::preview) {
    fields_.store->updateArtifacts(taskId, id);
    co_return LocalHookServer::Response::json("{}");
  }
  auto previews = fields_.previews ? co_await fields_.previews() : nullptr;
  if (!previews) throw ToolError(503, std::string(kPreviewsOff));
  if (!found) {
    // A preview may still be active when the store does not list it for this task. The task id
    // must match too, so one task cannot stop another's preview, and such an id gets the same 404
    // as an unknown one.
    const auto active = co_await previews->activePreviews();
    const bool mine = std::any_of(active.begin(), active.end(),
                                  [&](const ActivePreview& p) { return p.previewId == id && p.taskId == taskId; });
    if (!mine) throw ToolError(404, "这个任务没有 id 为 " + id + " 的分享");
  }
  // The preview ends before the store is updated, so an exception on the way would leave the
  // stored entry as it was.
  co_await previews->stop(id);
  fields_.store->updateArtifacts(taskId, id);
  co_return LocalHookServer::Response::json("{}");
}

}  // namespace mobrel::core
