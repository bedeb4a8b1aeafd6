#include "MobrelAgentCore/terminals/terminal_shell.hpp"

#include "MobrelAgentCore/terminals/windows_path_syntax.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <algorithm>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mobrel::core::TerminalShell {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

bool isUTF8(const std::string& value) {
  const std::string l = lower(value);
  return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

// Case-blind look-up for the Windows rules; an empty value counts as absent.
std::optional<std::string> windowsVariable(const Environment& environment, const std::string& name) {
  const std::string wanted = upper(name);
  for (const auto& [key, value] : environment)
    if (upper(key) == wanted && !value.empty()) return value;
  return std::nullopt;
}

std::string joinWindows(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '\\') return directory + name;
  return directory + "\\" + name;
}

}  // namespace

std::optional<std::string> passwdShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 1) size = 16384;
  for (;;) {
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      if (size > 1'048'576) return std::nullopt;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_shell == nullptr || found->pw_shell[0] == '\0') return std::nullopt;
    return std::string(found->pw_shell);
  }
}

std::string loginShell(const std::optional<std::string>& databaseShell, const Environment& environment,
                       const ExecutableTest& isExecutable) {
  std::vector<std::string> candidates;
  if (databaseShell) candidates.push_back(*databaseShell);
  if (const auto shell = environment.find("SHELL"); shell != environment.end()) candidates.push_back(shell->second);
  candidates.push_back("/bin/zsh");
  candidates.push_back("/bin/sh");
  for (const auto& candidate : candidates) {
    if (candidate.empty() || candidate.front() != '/') continue;
    const std::string name = displayName(candidate, Flavor::posix);
    if (name == "nologin" || name == "false") continue;
    if (isExecutable(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::string loginShell() { return loginShell(passwdShell(), processEnvironment(), isExecutableFile); }

std::string displayName(const std::string& path, Flavor flavor) {
  if (flavor == Flavor::posix) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string last;
  std::string piece;
  for (const char c : path + "\\") {
    if (c == '\\' || c == '/') {
      if (!piece.empty()) last = piece;
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (last.size() >= 4 && lower(last.substr(last.size() - 4)) == ".exe") last.resize(last.size() - 4);
  return last;
}

PseudoTerminalLaunch launch(const std::string& shellPath, const std::string& directory, std::uint16_t cols,
                            std::uint16_t rows, Environment environment, Flavor flavor) {
  const std::string name = displayName(shellPath, flavor);
  std::vector<std::string> arguments{name};
  if (flavor == Flavor::posix) {
    arguments.push_back("-l");
  } else if (const std::string l = lower(name); l == "pwsh" || l == "powershell") {
    arguments.push_back("-NoLogo");
  }
  return PseudoTerminalLaunch{.executable = shellPath,
                              .arguments = std::move(arguments),
                              .directory = directory,
                              .environment = std::move(environment),
                              .cols = cols,
                              .rows = rows};
}

Environment environment(const Environment& base, const std::string& shellPath, Flavor flavor) {
  Environment out;
  if (flavor == Flavor::posix) {
    for (const auto& [key, value] : base)
      if (!key.starts_with("MOBREL_")) out.emplace(key, value);
    out["TERM"] = "xterm-256color";
    out["COLORTERM"] = "truecolor";
    out["SHELL"] = shellPath;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const auto found = out.find(name);
      if (found == out.end() || found->second.empty()) continue;
      if (isUTF8(found->second)) return out;
      break;
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE"})
      if (const auto found = out.find(name); found != out.end() && !isUTF8(found->second)) out.erase(found);
    out["LANG"] = "en_US.UTF-8";
    return out;
  }
  for (const auto& [key, value] : base) {
    const std::string u = upper(key);
    if (u.starts_with("MOBREL_") || u == "TERM" || u == "COLORTERM") continue;
    out.emplace(key, value);
  }
  out["TERM"] = "xterm-256color";
  out["COLORTERM"] = "truecolor";
  return out;
}

std::string windowsShell(const Environment& environment, const ExecutableTest& isExecutable) {
  const std::string root = windowsVariable(environment, "SystemRoot").value_or("C:\\Windows");
  std::vector<std::string> candidates;
  if (const auto path = windowsVariable(environment, "PATH")) {
    std::size_t at = 0;
    while (at <= path->size()) {
      const auto end = std::min(path->find(';', at), path->size());
      std::string piece = path->substr(at, end - at);
      at = end + 1;
      while (!piece.empty() && piece.front() == '"') piece.erase(piece.begin());
      while (!piece.empty() && piece.back() == '"') piece.pop_back();
      if (piece.empty()) continue;
      try {
        candidates.push_back(joinWindows(WindowsPathSyntax::normalize(piece), "pwsh.exe"));
      } catch (const protocol::WorkspaceError&) {
        // A piece the rules refuse (a relative one, say) is left out.
      }
    }
  }
  if (const auto programFiles = windowsVariable(environment, "ProgramFiles"))
    candidates.push_back(joinWindows(*programFiles, "PowerShell\\7\\pwsh.exe"));
  candidates.push_back(joinWindows(root, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  if (const auto comSpec = windowsVariable(environment, "ComSpec")) candidates.push_back(*comSpec);
  for (const auto& candidate : candidates)
    if (isExecutable(candidate)) return candidate;
  return joinWindows(root, "System32\\cmd.exe");
}

Environment processEnvironment() {
  Environment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace mobrel::core::TerminalShell
