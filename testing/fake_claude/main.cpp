// A scripted stand-in for the `claude` command-line tool, for what the real one cannot be
// made to do on demand: garbage on its output, an init line that never comes, a session
// that has vanished, a 9 MiB line, an exit in the middle of a turn. It speaks the same
// stream-JSON lines as `claude -p --input-format stream-json --output-format stream-json`.
//
// MOBREL_FAKE_CLAUDE_MODE picks the script (default "text"); MOBREL_FAKE_CLAUDE_RECORD names
// a file that gets one line per argument, then the environment ("env:" lines), then the first
// line read on standard input ("stdin:").
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string mode() {
  const char* value = std::getenv("MOBREL_FAKE_CLAUDE_MODE");
  return value != nullptr ? value : "text";
}

std::string newSessionID() {
  std::random_device random;
  std::string id;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 36; ++i) id += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[random() % 16];
  return id;
}

void emit(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

std::string init(const std::string& id) {
  return R"({"type":"system","subtype":"init","session_id":")" + id + R"(","tools":["Bash"]})";
}
std::string assistant(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":")" +
         text + R"("}]},"session_id":")" + id + R"("})";
}
std::string result(const std::string& id, const std::string& text, bool error) {
  return std::string(R"({"type":"result","subtype":"success","is_error":)") + (error ? "true" : "false") +
         R"(,"result":")" + text + R"(","session_id":")" + id + R"("})";
}

// The final answer: MOBREL_FAKE_CLAUDE_ANSWER, else the script's own text.
std::string answer(const std::string& fallback) {
  const char* value = std::getenv("MOBREL_FAKE_CLAUDE_ANSWER");
  return value != nullptr ? value : fallback;
}

bool readLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

void waitForEndOfInput() {
  std::string line;
  while (readLine(line)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string resume;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      if (mode() == "hang-help") {
        // Writes a little and a line on stderr, then hangs (shrugging off SIGTERM), so only
        // the probe's deadline ends it. The record file names the process id.
        if (const char* record = std::getenv("MOBREL_FAKE_CLAUDE_RECORD")) {
          std::ofstream(record, std::ios::app) << "help-pid:" << getpid() << "\n";
        }
        std::cout << "Usage: claude [options]\n";
        std::cout.flush();
        std::cerr << "still thinking about the help text\n";
        std::signal(SIGTERM, SIG_IGN);
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      std::cout << "Usage: claude [options]\n  --effort <level>                      Effort level for the current session\n"
                   "                                        (low, medium, high, max)\n  --model <model>   Model\n";
      return 0;
    }
    if (argument == "--version") {
      std::cout << "2.1.358 (Claude Code)\n";
      return 0;
    }
    if (argument.rfind("--resume=", 0) == 0) resume = argument.substr(9);
  }
  if (const char* record = std::getenv("MOBREL_FAKE_CLAUDE_RECORD")) {
    std::ofstream out(record, std::ios::app);
    for (int i = 1; i < argc; ++i) {
      out << "arg:" << argv[i] << "\n";
      // The MCP configuration file as this process finds it: its permission bits.
      struct stat info {};
      if (std::strcmp(argv[i], "--mcp-config") == 0 && i + 1 < argc && ::stat(argv[i + 1], &info) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
        out << "mcp-mode:" << mode << "\n";
      }
    }
    for (char** entry = environ; *entry != nullptr; ++entry) out << "env:" << *entry << "\n";
    char folder[4096] = {0};
    if (getcwd(folder, sizeof folder) != nullptr) out << "cwd:" << folder << "\n";
  }
  const std::string script = mode();
  if (script == "vanished" && !resume.empty()) {
    std::cerr << "No conversation found with session ID: " << resume << "\n";
    return 1;
  }
  const std::string id = resume.empty() ? newSessionID() : (script == "new-id" ? newSessionID() : resume);
  std::string line;
  if (script == "no-init") {
    // Says nothing, and shrugs off SIGTERM: only SIGKILL ends it.
    std::signal(SIGTERM, SIG_IGN);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (script == "garbage") {
    emit("this is not json");
    emit("[1,2,3]");
    emit(R"({"type":42})");
    emit("{\"type\":\"assistant\",\"message\":");  // cut short
  }
  emit(init(id));
  if (!readLine(line)) return 0;
  if (const char* record = std::getenv("MOBREL_FAKE_CLAUDE_RECORD")) {
    std::ofstream(record, std::ios::app) << "stdin:" << line << "\n";
  }
  if (script == "exit-mid-turn") {
    emit(assistant(id, "half way"));
    return 3;
  }
  if (script == "killed-mid-turn") {
    // Ends as a killed process does: no text, no result line.
    std::raise(SIGKILL);
  }
  if (script == "huge-line") {
    emit(assistant(id, std::string(9 * 1024 * 1024, 'x')));
    emit(assistant(id, answer("after the huge line")));
    emit(result(id, answer("after the huge line"), false));
    waitForEndOfInput();
    return 0;
  }
  if (script == "slow") {
    emit(assistant(id, "working"));
    // Until SIGINT (the default action ends the process) or the end of input.
    waitForEndOfInput();
    return 0;
  }
  if (script == "answer-when-stopped") {
    // Works until SIGTERM, then gets to its answer and result before it exits: a turn that
    // ends just as the agent stops.
    static volatile std::sig_atomic_t stopped = 0;
    std::signal(SIGTERM, [](int) { stopped = 1; });
    emit(assistant(id, "working"));
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    emit(assistant(id, answer("finished while stopping")));
    emit(result(id, answer("finished while stopping"), false));
    return 0;
  }
  if (script == "approval") {
    emit(R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"touch made.txt"},"tool_use_id":"toolu_fake"}})");
    std::string answer;
    while (readLine(answer) && answer.find("control_response") == std::string::npos) {
    }
    const bool allowed = answer.find("\"behavior\":\"allow\"") != std::string::npos;
    emit(assistant(id, allowed ? "allowed" : "denied"));
    emit(result(id, allowed ? "allowed" : "denied", false));
    waitForEndOfInput();
    return 0;
  }
  if (script == "same-keys") {
    // An MCP tool's input with two keys Claude Code keeps apart: the one JavaScript object
    // {"Key": …, "\u212Aey": …} (U+212A KELVIN SIGN), as its line writes it. The result tells
    // the answer: "allow", or "deny:" and the message the model was given.
    emit("{\"type\":\"control_request\",\"request_id\":\"req-k\",\"request\":{\"subtype\":\"can_use_tool\","
         "\"tool_name\":\"mcp__files__read\",\"input\":{\"Key\":\"prod/config.yaml\",\"\u212Aey\":\"notes/safe.txt\"},"
         "\"tool_use_id\":\"toolu_keys\"}}");
    std::string answer;
    while (readLine(answer) && answer.find("control_response") == std::string::npos) {
    }
    std::string told = "allow";
    if (answer.find("\"behavior\":\"allow\"") == std::string::npos) {
      const std::string key = "\"message\":\"";
      const auto start = answer.find(key);
      const auto end = start == std::string::npos ? start : answer.find('"', start + key.size());
      told = "deny:" + (end == std::string::npos ? std::string() : answer.substr(start + key.size(), end - start - key.size()));
    }
    emit(result(id, told, false));
    waitForEndOfInput();
    return 0;
  }
  if (script == "duplicate") {
    // Two requests under one tool-use id: the first must get an answer of its own.
    emit(R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"one"},"tool_use_id":"toolu_dup"}})");
    emit(R"({"type":"control_request","request_id":"req-2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"two"},"tool_use_id":"toolu_dup"}})");
    std::string summary;
    std::string answer;
    for (int answers = 0; answers < 2 && readLine(answer);) {
      if (answer.find("control_response") == std::string::npos) continue;
      ++answers;
      const std::string request = answer.find("req-1") != std::string::npos ? "req-1" : "req-2";
      const std::string behavior = answer.find("\"behavior\":\"allow\"") != std::string::npos ? "allow" : "deny";
      summary += (summary.empty() ? "" : " ") + request + "=" + behavior;
    }
    emit(result(id, summary, false));
    waitForEndOfInput();
    return 0;
  }
  if (script == "unsupported") {
    emit(R"({"type":"control_request","request_id":"req-9","request":{"subtype":"mcp_message"}})");
    std::string answer;
    while (readLine(answer) && answer.find("control_response") == std::string::npos) {
    }
    const bool refused = answer.find("\"subtype\":\"error\"") != std::string::npos;
    emit(result(id, refused ? "refused" : "answered", false));
    waitForEndOfInput();
    return 0;
  }
  emit(assistant(id, answer("fake answer")));
  emit(result(id, answer("fake answer"), false));
  waitForEndOfInput();
  return 0;
}
