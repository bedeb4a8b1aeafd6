/*
 * Serves JSON-RPC messages, one per line, and turns tool calls into calls on the tool service. A
 * line passes from the reading loop to a worker thread, through parsing and method dispatch, to
 * the tool itself, and its reply is written as one line. Protocol mistakes become JSON-RPC errors,
 * while a tool that fails gives an ordinary result marked as an error. When no worker can be had,
 * the reading thread handles the line itself and refuses tool calls, so reading goes on. The line
 * reader and writer at the end work on plain file descriptors.
 */
#include "tools/mcp_server.hpp"

#include "MobrelProtocol/unicode_text.hpp"
#include "tools/artifact_summary.hpp"
#include "tools/mcp_tool_catalogue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace mobrel::tools {

namespace {

JSONValue resultReply(const JSONValue& id, JSONValue result) {
  return JSONValue(JSONValue::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

JSONValue errorReply(const JSONValue& id, std::int64_t code, std::string message) {
  return JSONValue(JSONValue::Object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", JSONValue(JSONValue::Object{{"code", code}, {"message", std::move(message)}})}});
}

// A missing, null or blank argument counts as not given, while any other type is an error.
// Trimming is only for the blank test: " a " is returned with its spaces.
std::optional<std::string> optionalString(const JSONValue::Object& arguments, const std::string& name) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->second.isNull()) return std::nullopt;
  const auto* text = found->second.asString();
  if (!text) throw MCPArgumentError("`" + name + "` must be a string.");
  if (protocol::unicode::trimmed(*text).empty()) return std::nullopt;
  return *text;
}

// Since blank text counts as not given, "" and "  " fail here with the same message as a missing
// argument.
std::string requiredString(const JSONValue::Object& arguments, const std::string& name) {
  auto value = optionalString(arguments, name);
  if (!value) throw MCPArgumentError("`" + name + "` is required: " + std::string(MCPCatalogue::hint(name)) + ".");
  return *value;
}

// Accepts a port as an integer, a whole double or a decimal string, so 3000, 3000.0 and " +3000 "
// all give 3000. Missing, null and blank mean no port; everything else throws.
std::optional<std::int64_t> portArgument(const JSONValue::Object& arguments, const std::string& name) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->second.isNull()) return std::nullopt;
  // Declared to return an integer only so that it can stand in return statements and in the
  // conditional below; it always throws.
  const auto bad = [&]() -> std::int64_t { throw MCPArgumentError("`" + name + "` must be an integer between 1 and 65535."); };
  const auto inRange = [&](std::int64_t p) { return p >= 1 && p <= 65535 ? p : bad(); };
  const auto& value = found->second;
  if (const auto* i = value.asInt()) return inRange(*i);
  if (const auto* d = value.asDouble()) {
    // The size limit comes before the cast because converting a double that does not fit the
    // integer type is undefined. 3000.5 fails the rounding test, and NaN and infinity fail the
    // first one.
    if (!std::isfinite(*d) || std::round(*d) != *d || std::fabs(*d) >= 1e9) return bad();
    return inRange(static_cast<std::int64_t>(*d));
  }
  if (const auto* s = value.asString()) {
    std::string_view text = *s;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return bad();
    // The sign is already off, so only digits may remain: "+-5" and "30a" stop here, before
    // from_chars could accept a sign of its own or a mere prefix.
    for (const char c : text) {
      if (c < '0' || c > '9') return bad();
    }
    std::int64_t number = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Digits alone can still overflow: 99999999999999999999 makes from_chars report an error and
    // is refused like any other bad port.
    if (ec != std::errc() || ptr != text.data() + text.size()) return bad();
    return inRange(negative ? -number : number);
  }
  return bad();
}

}  // namespace

// The reason is read from options_, because the parameter has been moved from by then; options_
// must therefore be initialised first. The clock and log get defaults so that later code can call
// them without testing for empty functions.
MCPServer::MCPServer(Options options)
    : options_(std::move(options)),
      unavailableReason_(options_.unavailableReason ? *options_.unavailableReason : std::string(kMissingEnvironmentText)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.log) options_.log = [](const std::string&) {};
}

std::string MCPServer::busyText() {
  return "Too many tool calls are running at once (at most " + std::to_string(maxCallsInFlight) +
         "); this one was not run. Try again when one has finished.";
}

// Reads until the source ends and gives each line its own thread while there is room. Replies may
// leave in another order than the requests came: a ping sent after a slow share can be answered
// first, and the client matches them by id.
void MCPServer::run(const LineSource& lines, const std::function<void(const std::string&)>& write) const {
  LineOutput output(write);
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  while (auto line = lines()) {
    // Finished workers are joined as we go, so a long session does not pile up threads; one
    // that still runs (a slow share) holds up nothing.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The bound counts every line still in work, not just tool calls. At the bound, the line is
    // handled on this thread with refusal, which keeps a slow service call from blocking the
    // reader.
    if (workers.size() < maxCallsInFlight) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread thread([this, &output, done, text = *line] {
          if (auto reply = handleLine(text, Admission::run)) output.send(*reply);
          // Set after the reply has been sent, so the join in the reading loop waits only for a
          // thread that is about to end.
          done->store(true);
        });
        workers.push_back(Worker{std::move(thread), std::move(done)});
        continue;
      } catch (const std::system_error&) {
        // No thread to be had (the process or user is at its limit): answered below, like a
        // line beyond the bound, so the request still gets its reply and the server goes on.
      }
    }
    // Everything but a tool call is answered from memory at once; a tool call is refused.
    if (auto reply = handleLine(*line, Admission::refuse)) output.send(*reply);
  }
  // The workers use this server and the local output by reference, so all must have finished
  // before returning. It also means that calls still running at the end of input get their replies
  // written.
  for (auto& w : workers) w.thread.join();
}

std::optional<std::string> MCPServer::handleLine(const std::string& line) const {
  return handleLine(line, Admission::run);
}

// Returns the reply as text, or nothing when none is due, as for a blank line or a notification.
// Text that yields no request object is answered with a null id, since there is no id to repeat.
std::optional<std::string> MCPServer::handleLine(const std::string& line, Admission admission) const {
  const auto text = protocol::unicode::trimmed(line);
  if (text.empty()) return std::nullopt;
  JSONValue message;
  try {
    message = JSONValue::parse(text);
  } catch (const std::exception&) {
    return errorReply(nullptr, -32700, "Parse error: not valid JSON").jsonText();
  }
  if (message.asArray()) return errorReply(nullptr, -32600, "Invalid Request: batches are not supported").jsonText();
  if (!message.asObject()) return errorReply(nullptr, -32600, "Invalid Request: expected a JSON object").jsonText();
  if (auto reply = handleMessage(message, admission)) return reply->jsonText();
  return std::nullopt;
}

std::optional<JSONValue> MCPServer::handleMessage(const JSONValue& message) const {
  return handleMessage(message, Admission::run);
}

// The checks run in order: method, then id, then version, then dispatch. Each error can thus carry
// the request's id as soon as one is known to be usable.
std::optional<JSONValue> MCPServer::handleMessage(const JSONValue& message, Admission admission) const {
  const auto* methodValue = message.member("method");
  const std::string* method = methodValue ? methodValue->asString() : nullptr;
  const auto* id = message.member("id");
  if (!method) {
    // A message without a method but with a result or error is a response, and answering a
    // response would be wrong in JSON-RPC.
    if (message.member("result") || message.member("error")) return std::nullopt;
    return errorReply(id ? *id : JSONValue(), -32600, "Invalid Request: missing method");
  }
  // No id means a notification: it gets no reply and is not acted on either, so a tools/call
  // without an id runs nothing.
  if (!id) return std::nullopt;
  // A null, boolean, array or object id cannot be echoed as a valid one, so the error carries null
  // instead.
  if (!id->asInt() && !id->asDouble() && !id->asString()) {
    return errorReply(nullptr, -32600, "Invalid Request: id must be a string or number");
  }
  const auto* jsonrpc = message.member("jsonrpc");
  if (!jsonrpc || !jsonrpc->asString() || *jsonrpc->asString() != "2.0") {
    return errorReply(*id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  const auto params = message["params"];
  if (*method == "initialize") {
    // The client's protocol version is repeated only if it is in the supported list; an unknown,
    // missing or non-string version leaves the default, and the client decides whether to go on.
    std::string version(MCPCatalogue::defaultVersion);
    if (params && params->asObject()) {
      if (const auto* asked = params->member("protocolVersion"); asked && asked->asString()) {
        for (const auto supported : MCPCatalogue::supportedVersions) {
          if (supported == *asked->asString()) version = *asked->asString();
        }
      }
    }
    return resultReply(*id, JSONValue(JSONValue::Object{
                                {"protocolVersion", version},
                                {"capabilities", JSONValue(JSONValue::Object{{"tools", JSONValue::object()}})},
                                {"serverInfo", JSONValue(JSONValue::Object{{"name", MCPCatalogue::serverName},
                                                                           {"version", options_.version}})},
                                {"instructions", MCPCatalogue::instructions(options_.cliPath)}}));
  }
  if (*method == "ping") return resultReply(*id, JSONValue::object());
  if (*method == "tools/list") {
    return resultReply(*id, JSONValue(JSONValue::Object{{"tools", MCPCatalogue::toolsList()}}));
  }
  if (*method == "tools/call") return callTool(*id, params, admission);
  return errorReply(*id, -32601, "Method not found: " + *method);
}

// Admission is looked at only after the name and arguments have passed, so an unknown tool gives
// -32602 even when the server is busy. The service is reached only with Admission::run.
JSONValue MCPServer::callTool(const JSONValue& id, const std::optional<JSONValue>& params, Admission admission) const {
  // member() gives null when params is not an object, so this lookup may come before the type
  // check below.
  const auto* nameValue = params ? params->member("name") : nullptr;
  if (!params || !params->asObject() || !nameValue || !nameValue->asString()) {
    return errorReply(id, -32602, "Invalid params: tools/call needs a tool name");
  }
  const auto tool = MCPCatalogue::named(*nameValue->asString());
  if (!tool) return errorReply(id, -32602, "Unknown tool: " + *nameValue->asString());
  JSONValue::Object arguments;
  // Null arguments are treated like absent ones: the tool runs with an empty set and reports what
  // it lacks itself.
  if (const auto* given = params->member("arguments"); given && !given->isNull()) {
    if (!given->asObject()) return errorReply(id, -32602, "Invalid params: arguments must be an object");
    arguments = *given->asObject();
  }
  const auto [text, failed] =
      admission == Admission::run ? performTool(*tool, arguments) : std::pair<std::string, bool>{busyText(), true};
  JSONValue::Object result{
      {"content", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"type", "text"}, {"text", text}})})}};
  // A failed tool call is still a JSON-RPC result; the flag and the text let the agent read what
  // went wrong and try again.
  if (failed) result["isError"] = true;
  return resultReply(id, JSONValue(std::move(result)));
}

// Gives the text for the agent and whether the call failed. Exceptions derived from std::exception
// and thrown inside the try become failed results here, so a refused share does not end the worker
// thread with an exception.
std::pair<std::string, bool> MCPServer::performTool(MCPTool tool, const JSONValue::Object& arguments) const {
  const auto& service = options_.service;
  if (!service) return {unavailableReason_, true};
  // Taken once before the service call, so every summary in a list is worded against the same
  // moment.
  const auto now = options_.now();
  const auto toolName = std::string(MCPCatalogue::name(tool));
  try {
    switch (tool) {
      case MCPTool::sharePreview: {
        // All five arguments are read before their combinations are checked, so a wrong type is
        // reported first. The rules chain: cwd needs command, command needs port, and port
        // excludes directory. Port 3000 with a command passes; a directory with a command does
        // not.
        const auto port = portArgument(arguments, "port");
        const auto directory = optionalString(arguments, "directory");
        const auto command = optionalString(arguments, "command");
        const auto cwd = optionalString(arguments, "cwd");
        const auto title = optionalString(arguments, "title");
        if (port && directory) throw MCPArgumentError("Give either `port` or `directory`, not both.");
        if (command && !port) throw MCPArgumentError("`command` needs `port`: the port the dev server will listen on.");
        if (cwd && !command) throw MCPArgumentError("`cwd` only applies together with `command`.");
        if (!port && !directory) {
          throw MCPArgumentError(
              "Give `port` (a web server on this computer, optionally with the `command` that starts it) or "
              "`directory` (a folder of static files).");
        }
        return {shareText(service->sharePreview(options_.local.previewRequest(port, directory, command, cwd, title)), now),
                false};
      }
      case MCPTool::shareFile: {
        // The path is resolved through the local options before the service sees it; a missing
        // path throws before any share is attempted.
        const auto path = options_.local.resolve(requiredString(arguments, "path"));
        const auto title = optionalString(arguments, "title");
        return {shareText(service->shareFile(path, title), now), false};
      }
      case MCPTool::shareLink: {
        const auto url = requiredString(arguments, "url");
        const auto title = optionalString(arguments, "title");
        return {shareText(service->shareLink(url, title), now), false};
      }
      case MCPTool::stopPreview: {
        const auto id = requiredString(arguments, "id");
        service->stopPreview(id);
        return {"Stopped sharing preview " + id + ".", false};
      }
      case MCPTool::listShares: return {listText(service->listShares(), now), false};
    }
  } catch (const MCPArgumentError& error) {
    return {error.what(), true};
  } catch (const ToolsError& error) {
    // Refusals by the service itself go only to the agent, while other kinds of failure are also
    // logged. The agent gets the message in both cases.
    if (error.kind() != ToolsError::Case::server) options_.log("mobrel mcp：" + toolName + " 失败：" + error.message());
    return {error.message(), true};
  } catch (const std::exception& error) {
    return {toolName + " failed: " + error.what(), true};
  }
  // Reached only if the tool value matches no case; each case above returns or throws.
  return {toolName + " failed", true};
}

std::string MCPServer::shareText(const protocol::Artifact& artifact, std::chrono::system_clock::time_point now) {
  auto text = "Shared with the user's phone: " +
              ArtifactSummary::summary(artifact, now, ArtifactSummary::Language::english) + ".";
  // Only previews get the id and the hint about stop_preview, because that tool stops previews and
  // nothing else.
  if (artifact.kind == protocol::ArtifactKind::preview) {
    text += " The user opens it from this task in the Mobrel app. Preview id: " + artifact.id +
            " (pass it to stop_preview to stop sharing).";
  }
  return text;
}

std::string MCPServer::listText(const std::vector<protocol::Artifact>& artifacts,
                                std::chrono::system_clock::time_point now) {
  if (artifacts.empty()) return "Nothing has been shared from this task yet.";
  std::string text = "Shared from this task, newest first:";
  // Artifacts are written in the order received and nothing is sorted here, so the "newest first"
  // heading relies on the service's order.
  for (const auto& artifact : artifacts) {
    text += "\n- [" + std::string(protocol::toRawValue(artifact.kind)) + "] " +
            ArtifactSummary::summary(artifact, now, ArtifactSummary::Language::english) + ", id " + artifact.id;
  }
  return text;
}

// ---- standard input and output ----

LineSource StandardIO::lines(int fd) {
  // The buffer and end flag are held by shared pointers because a LineSource may be copied: copies
  // continue the same stream instead of each losing or repeating buffered bytes. Nothing here
  // locks them, so one thread at a time may read.
  auto buffer = std::make_shared<std::string>();
  auto ended = std::make_shared<bool>(false);
  return [fd, buffer, ended]() -> std::optional<std::string> {
    while (true) {
      // Buffered lines are handed out before the next read, since one read can bring several lines
      // or only part of one. An empty line comes back as an empty string; only nullopt means the
      // end.
      const auto newline = buffer->find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer->substr(0, newline);
        buffer->erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Text after the last newline is returned once as a final line, and the next call then finds
      // the buffer empty and reports the end.
      if (*ended) {
        if (buffer->empty()) return std::nullopt;
        std::string line = std::move(*buffer);
        buffer->clear();
        return line;
      }
      char chunk[65536];
      const auto n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        *ended = true;
      }
    }
  };
}

// Adds the newline and repeats after short writes, so a long reply still goes out whole on a pipe.
// With SIGPIPE ignored in main, a reader that has gone away shows up as a failed write instead of
// ending the process.
void StandardIO::write(const std::string& line, int fd) {
  const std::string out = line + "\n";
  std::size_t written = 0;
  while (written < out.size()) {
    const auto n = ::write(fd, out.data() + written, out.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is dropped
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace mobrel::tools
