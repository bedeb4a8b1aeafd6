#include "MobrelAgentCore/host/desktop_resume.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"

namespace mobrel::core {

using protocol::TaskSource;

namespace {

constexpr std::size_t kMaxSessionIDLength = 512;
constexpr std::string_view kOpenCode = "opencode";

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

std::optional<std::string> openCodeExecutable() {
  return kit::AgentBinary::locate(kOpenCode, {kit::AgentBinary::expandTilde("~/.opencode/bin")});
}

}  // namespace

std::string DesktopResume::quoted(std::string_view word) { return kit::shellQuoted(word); }

bool DesktopResume::isPlainSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIDLength || id.front() == '-') return false;
  for (const unsigned char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("._:@+=/-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string DesktopResumeCommand::shellCommand() const {
  std::string line = "cd " + DesktopResume::quoted(workingDirectory) + " && ";
  if (!pathDirectories.empty()) {
    std::string joined;
    for (const auto& directory : pathDirectories) {
      if (!joined.empty()) joined += ':';
      joined += directory;
    }
    line += "PATH=" + DesktopResume::quoted(joined) + ":\"$PATH\" ";
  }
  line += DesktopResume::quoted(executable);
  for (const auto& argument : arguments) line += ' ' + DesktopResume::quoted(argument);
  return line;
}

std::optional<DesktopResumeCommand> DesktopResume::makeCommand(const protocol::TaskRecord& task,
                                                               const std::string& executable,
                                                               const std::optional<std::string>& piSessionFile) {
  if (task.source == TaskSource::dsh) return std::nullopt;
  const std::string prefix = std::string(protocol::toRawValue(task.source)) + ":";
  if (!task.id.starts_with(prefix)) return std::nullopt;
  std::string session;
  if (task.source == TaskSource::acp) {
    if (task.connectorId != kOpenCode) return std::nullopt;
    const auto parts = protocol::AcpTaskID::parse(task.id);
    if (!parts || parts->connectorId != kOpenCode) return std::nullopt;
    session = parts->sessionId;
  } else {
    session = task.id.substr(prefix.size());
  }
  if (isBlank(session) || !isPlainSessionID(session)) return std::nullopt;

  DesktopResumeCommand command;
  command.executable = executable;
  command.workingDirectory = task.workingDirectory();
  const auto directories = [&] { return kit::AgentBinary::executableDirectories(executable); };
  switch (task.source) {
    case TaskSource::codex:
      command.arguments = {"resume", session};
      break;
    case TaskSource::claude:
      command.arguments = {"--resume", session};
      break;
    case TaskSource::hermes:
      command.arguments = {"--resume", session};
      command.pathDirectories = directories();
      break;
    case TaskSource::pi:
      if (!piSessionFile) return std::nullopt;
      command.arguments = {"--session", *piSessionFile};
      command.pathDirectories = directories();
      break;
    case TaskSource::openclaw:
      command.arguments = {"tui", "--session", session};
      command.pathDirectories = directories();
      break;
    case TaskSource::acp:
      command.arguments = {"--session", session};
      command.pathDirectories = directories();
      break;
    case TaskSource::dsh:
      return std::nullopt;
  }
  return command;
}

std::optional<DesktopResumeCommand> DesktopResume::command(const protocol::TaskRecord& task) {
  std::optional<std::string> executable;
  std::optional<std::string> piSessionFile;
  switch (task.source) {
    case TaskSource::codex:
      executable = connectors::codex::CodexPaths::configuredCodexExecutable();
      break;
    case TaskSource::claude:
      executable = connectors::claude::ClaudePaths::findClaudeExecutable();
      break;
    case TaskSource::hermes:
      executable = kit::AgentBinary::locateHermes();
      break;
    case TaskSource::pi: {
      executable = kit::AgentBinary::locatePi();
      if (task.id.size() > 3) {
        const auto sessions = kit::PiPaths{}.sessionsDirectory();
        if (auto file = connectors::pi::PiSessionReader::findSessionFile(task.id.substr(3), sessions)) {
          piSessionFile = file->string();
        }
      }
      break;
    }
    case TaskSource::acp:
      if (task.connectorId == kOpenCode) executable = openCodeExecutable();
      break;
    case TaskSource::openclaw:
      executable = kit::AgentBinary::locateOpenClaw();
      break;
    case TaskSource::dsh:
      break;
  }
  if (!executable) return std::nullopt;
  return makeCommand(task, *executable, piSessionFile);
}

}  // namespace mobrel::core
