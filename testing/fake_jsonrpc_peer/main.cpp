// A small JSON-RPC agent on standard input and output, one message per line, started as a
// real child process by the tests.
//
// Requests it serves:
//   echo      -> result = params
//   add       -> result = params.a + params.b
//   notify    -> first a notification "note" with the params, then result "done"
//   ask       -> asks back: a request "parent.question" (id "q1") with the params; once its
//                answer arrives, result = {"answer": <that result>}
//   stderr    -> writes params.text to standard error, result true
//   garbage   -> writes a line that is not JSON, then result true
//   send      -> writes params.line as it stands (a message of its own, which may be one a
//                strict parser refuses); when params.id is given, waits for the answer whose
//                id equals it and answers {"answer": <that whole message>}, else result true
//   silent    -> never answers
//   exit      -> exits at once with status params.code
//   anything else -> error -32601
// Notifications: "ping" is answered with a notification "pong" carrying the same params.
// End of input ends the program with status 0.
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace json = boost::json;

namespace {

void write(const json::value& message) {
  std::cout << json::serialize(message) << '\n' << std::flush;
}

json::value params(const json::object& message) {
  if (const json::value* p = message.if_contains("params")) return *p;
  return json::object();
}

void reply(const json::value& id, json::value result) {
  write(json::object{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    boost::system::error_code error;
    json::value parsed = json::parse(line, error);
    if (error || !parsed.is_object()) continue;
    const json::object& message = parsed.get_object();
    const json::value* method = message.if_contains("method");
    const json::value* id = message.if_contains("id");
    if (method == nullptr || !method->is_string()) continue;  // stray responses
    const std::string name(method->get_string());
    if (id == nullptr) {
      if (name == "ping") write(json::object{{"jsonrpc", "2.0"}, {"method", "pong"}, {"params", params(message)}});
      continue;
    }
    const json::value p = params(message);
    if (name == "echo") {
      reply(*id, p);
    } else if (name == "add") {
      reply(*id, p.at("a").as_int64() + p.at("b").as_int64());
    } else if (name == "notify") {
      write(json::object{{"jsonrpc", "2.0"}, {"method", "note"}, {"params", p}});
      reply(*id, "done");
    } else if (name == "ask") {
      write(json::object{{"id", "q1"}, {"jsonrpc", "2.0"}, {"method", "parent.question"}, {"params", p}});
      std::string answerLine;
      json::value answer;
      while (std::getline(std::cin, answerLine)) {
        json::value a = json::parse(answerLine, error);
        if (error || !a.is_object()) continue;
        const json::value* answerId = a.get_object().if_contains("id");
        if (answerId != nullptr && *answerId == json::value("q1")) {
          if (const json::value* r = a.get_object().if_contains("result")) answer = *r;
          break;
        }
      }
      reply(*id, json::object{{"answer", answer}});
    } else if (name == "stderr") {
      std::cerr << json::value_to<std::string>(p.at("text")) << std::flush;
      reply(*id, true);
    } else if (name == "garbage") {
      std::cout << "this is not json\n" << std::flush;
      reply(*id, true);
    } else if (name == "send") {
      std::cout << json::value_to<std::string>(p.at("line")) << '\n' << std::flush;
      const json::value* wanted = p.as_object().if_contains("id");
      if (wanted == nullptr) {
        reply(*id, true);
        continue;
      }
      std::string answerLine;
      json::value answer;
      while (std::getline(std::cin, answerLine)) {
        json::value a = json::parse(answerLine, error);
        if (error || !a.is_object()) continue;
        const json::value* answerId = a.get_object().if_contains("id");
        if (answerId != nullptr && *answerId == *wanted && !a.get_object().contains("method")) {
          answer = a;
          break;
        }
      }
      reply(*id, json::object{{"answer", answer}});
    } else if (name == "silent") {
      // never answered
    } else if (name == "exit") {
      std::cout << std::flush;
      std::_Exit(static_cast<int>(p.at("code").as_int64()));
    } else {
      write(json::object{{"error", json::object{{"code", -32601}, {"message", "unknown method " + name}}},
                         {"id", *id},
                         {"jsonrpc", "2.0"}});
    }
  }
  return 0;
}
