// A scripted Codex app-server on stdin/stdout for the client's tests: it does what the real
// one cannot be made to do on demand. It answers "initialize", echoes every other request
// ({"method", "params"} as the result), reports every message the client sends it as a
// "fake/received" notification, and obeys a few commands sent as requests:
//
//   fake/serverRequests {count, textIds?, method?, threadId?}   sends that many server requests
//   fake/garbage {bytes}     writes lines that are not messages, one line of `bytes` bytes,
//                            then the answer
//   fake/bigIds              sends a server request whose id and params hold 2^64-1
//   fake/raw {text}          writes the text as it is, then answers
//   fake/exit {status, stderr}  writes the text to stderr, one last notification, and exits
//   fake/closeStdout {ignoreTerm}  closes its output and keeps running
#include <boost/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace json = boost::json;

namespace {

void writeLine(const json::value& message) {
  const std::string text = json::serialize(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeRaw(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void notify(std::string_view method, json::value params) {
  writeLine(json::object{{"method", method}, {"params", std::move(params)}});
}

void respond(const json::value& id, json::value result) { writeLine(json::object{{"id", id}, {"result", std::move(result)}}); }

}  // namespace

int main() {
  std::string line;
  std::int64_t nextServerId = 1000;
  while (std::getline(std::cin, line)) {
    json::value parsed;
    try {
      parsed = json::parse(line);
    } catch (...) {
      notify("fake/unparsable", json::object{{"bytes", line.size()}});
      continue;
    }
    if (!parsed.is_object()) continue;
    json::object& message = parsed.as_object();
    const json::value* method = message.if_contains("method");
    const json::value* id = message.if_contains("id");
    if (method == nullptr || id == nullptr || !method->is_string()) {
      notify("fake/received", json::object{{"message", parsed}});
      continue;
    }
    const std::string name(method->get_string());
    const json::value params = message.contains("params") ? message.at("params") : json::value(nullptr);
    const json::object emptyObject;
    const json::object& p = params.is_object() ? params.get_object() : emptyObject;

    if (name == "initialize") {
      respond(*id, json::object{{"userAgent", "fake-codex/1.0"}});
    } else if (name == "fake/serverRequests") {
      const std::int64_t count = p.contains("count") ? p.at("count").to_number<std::int64_t>() : 1;
      const bool textIds = p.contains("textIds") && p.at("textIds").as_bool();
      const std::string requestMethod = p.contains("method") ? std::string(p.at("method").as_string())
                                                             : std::string("item/commandExecution/requestApproval");
      const std::string threadId = p.contains("threadId") ? std::string(p.at("threadId").as_string()) : "thr_1";
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t n = nextServerId++;
        json::value requestId = textIds ? json::value("req-" + std::to_string(n)) : json::value(n);
        json::object requestParams{{"threadId", threadId}, {"turnId", "turn_1"}, {"itemId", "item_" + std::to_string(n)}};
        // A command approval names its command, as the real server's do.
        if (requestMethod == "item/commandExecution/requestApproval") {
          requestParams["command"] = "echo fake " + std::to_string(n);
          requestParams["cwd"] = "/tmp";
        }
        writeLine(json::object{{"id", requestId}, {"method", requestMethod}, {"params", std::move(requestParams)}});
      }
      respond(*id, json::object{{"sent", count}});
    } else if (name == "fake/garbage") {
      const std::int64_t bytes = p.contains("bytes") ? p.at("bytes").to_number<std::int64_t>() : 0;
      writeRaw("this is not json\n");
      writeRaw("[1,2,3]\n");
      writeRaw("{\"neither\":\"request nor response\"}\n");
      writeRaw("\r\n");
      if (bytes > 0) {
        // One over-long line, written in pieces as a real server would stream it.
        std::string big = "{\"method\":\"fake/huge\",\"params\":{\"pad\":\"";
        writeRaw(big);
        const std::string piece(64 * 1024, 'x');
        std::int64_t left = bytes;
        while (left > 0) {
          const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size()));
          std::fwrite(piece.data(), 1, static_cast<std::size_t>(n), stdout);
          left -= n;
        }
        writeRaw("\"}}\n");
      }
      respond(*id, json::object{{"garbage", true}});
    } else if (name == "fake/bigIds") {
      json::value big(std::uint64_t{18446744073709551615ull});
      writeLine(json::object{{"id", big}, {"method", "item/tool/requestUserInput"}, {"params", json::object{{"threadId", "thr_big"}, {"n", big}}}});
      respond(*id, json::object{{"sent", 1}});
    } else if (name == "fake/raw") {
      writeRaw(std::string(p.at("text").as_string()));
      respond(*id, json::object{{"raw", true}});
    } else if (name == "fake/exit") {
      const int status = p.contains("status") ? static_cast<int>(p.at("status").to_number<std::int64_t>()) : 0;
      if (p.contains("stderr")) {
        const std::string text(p.at("stderr").as_string());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
      notify("fake/bye", json::object{{"status", status}});
      std::_Exit(status);
    } else if (name == "fake/closeStdout") {
      if (p.contains("ignoreTerm") && p.at("ignoreTerm").as_bool()) std::signal(SIGTERM, SIG_IGN);
      respond(*id, json::object{{"closing", true}});
      ::close(1);
      for (;;) ::pause();
    } else {
      respond(*id, json::object{{"method", name}, {"params", params}});
    }
  }
  return 0;
}
