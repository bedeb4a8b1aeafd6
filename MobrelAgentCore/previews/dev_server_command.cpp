#include "MobrelAgentCore/previews/dev_server_command.hpp"

#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace mobrel::core {

namespace fs = std::filesystem;

namespace {

struct Word {
  std::string text;
  std::optional<std::string> assignedName;  // NAME=value with NAME unquoted
};

bool isIdentifier(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Characters that, unquoted, make the shell do more than split words: operators and
// redirections, expansions, globs, braces, tilde, comments, history, a second line.
constexpr std::string_view kNeedsShell = "|&;<>()$`*?[]{}~#!\n";

// The words of a simple command, quotes taken off; nothing when only a shell can read it.
std::optional<std::vector<Word>> simpleWords(std::string_view line) {
  std::vector<Word> words;
  std::optional<Word> current;
  bool quoted = false;  // in the current word, before its first "="
  bool sawEquals = false;
  const auto finish = [&] {
    if (current) words.push_back(std::move(*current));
    current.reset();
    quoted = false;
    sawEquals = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      finish();
      continue;
    }
    if (!current) current.emplace();
    auto& text = current->text;
    if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      text.append(line.substr(i + 1, close - i - 1));
      if (!sawEquals) quoted = true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= line.size()) return std::nullopt;
        const char d = line[j];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && j + 1 < line.size() && std::string_view("$`\"\\\n").find(line[j + 1]) != std::string_view::npos) {
          if (line[j + 1] == '\n') return std::nullopt;
          text += line[++j];
          continue;
        }
        text += d;
      }
      if (!sawEquals) quoted = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= line.size() || line[i + 1] == '\n') return std::nullopt;
      text += line[++i];
      if (!sawEquals) quoted = true;
    } else if (kNeedsShell.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      if (c == '=' && !sawEquals) {
        sawEquals = true;
        if (!quoted && isIdentifier(text)) current->assignedName = text;
      }
      text += c;
    }
  }
  finish();
  return words;
}

// Words the shell runs itself (keywords and builtins): without a shell they would name
// another program or none.
bool shellRunsItself(std::string_view word) {
  static constexpr std::string_view words[] = {
      "!",       "[[",      "]]",      "{",       "}",        "case",     "coproc",  "do",       "done",    "elif",
      "else",    "esac",    "fi",      "for",     "function", "if",       "in",      "select",   "then",    "time",
      "until",   "while",   ".",       ":",       "[",        "alias",    "bg",      "bind",     "break",   "builtin",
      "caller",  "cd",      "command", "compgen", "complete", "compopt",  "continue", "declare", "dirs",    "disown",
      "echo",    "enable",  "eval",    "exec",    "exit",     "export",   "false",   "fc",       "fg",      "getopts",
      "hash",    "help",    "history", "jobs",    "kill",     "let",      "local",   "logout",   "mapfile", "popd",
      "printf",  "pushd",   "pwd",     "read",    "readarray", "readonly", "return", "set",      "shift",   "shopt",
      "source",  "suspend", "test",    "times",   "trap",     "true",     "type",    "typeset",  "ulimit",  "umask",
      "unalias", "unset",   "wait"};
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Programs whose work is to start another program, looked up by its name in their turn.
bool startsAProgramByName(std::string_view name) {
  static constexpr std::string_view names[] = {
      "env",    "nohup",   "nice",  "time",     "xargs",   "sudo",    "doas",   "su",     "runuser", "pkexec",
      "setsid", "stdbuf",  "timeout", "ionice", "chrt",    "taskset", "chroot", "flock",  "unbuffer", "strace",
      "ltrace", "watch",   "script", "sg",      "newgrp",  "unshare", "nsenter", "firejail", "systemd-run", "busybox",
      "sh",     "bash",    "dash",  "ash",      "ksh",     "mksh",    "zsh",    "fish",   "tcsh",    "csh"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A shell given a file reads it as its script: the file need not be executable.
bool readsItsScript(std::string_view name) {
  static constexpr std::string_view names[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh", "fish", "tcsh", "csh"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

DevServerCommand::FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_mode, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

std::optional<DevServerCommand::FileIdentity> identityAt(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identityOf(status);
}

std::optional<DevServerCommand::FileIdentity> identityOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return identityOf(status);
}

// The program file at `path`, held open: an executable regular file (readable only, for a
// script a shell reads), else nothing.
int openProgram(const fs::path& path, bool readOnly = false) {
  if (::access(path.c_str(), readOnly ? R_OK : X_OK) != 0) return -1;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the held file is a script ("#!"): read through the descriptor, so it is the file
// held. One that cannot be read is taken for a binary, which the kernel can start unread.
bool startsWithInterpreterLine(int fd) {
  const int readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (readable < 0) return false;
  char head[2] = {};
  const auto got = ::pread(readable, head, sizeof head, 0);
  ::close(readable);
  return got == 2 && head[0] == '#' && head[1] == '!';
}

// The path as found, and where it leads when that is another path (read from the open file,
// so it is the file held, not what the path names by now).
std::string described(const fs::path& found, int fd) {
  std::string text = found.lexically_normal().string();
  std::error_code error;
  const auto real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (!error && real != found.lexically_normal()) text += "（链接到 " + real.string() + "）";
  return text;
}

std::vector<std::string> entriesOf(const std::string& list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const auto colon = list.find(':', start);
    entries.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

[[noreturn]] void refuse(const std::string& why) { throw PreviewError(why); }

struct Found {
  fs::path path;
  int fd = -1;
  bool inSent = false;
};

// The one lookup of a program name: the sent folders, then the agent's own, each absolute.
Found search(const std::string& name, const std::optional<std::string>& sent) {
  std::vector<std::pair<std::string, bool>> lists;
  if (sent) lists.emplace_back(*sent, true);
  lists.emplace_back(DevServerLauncher::inheritedSearchPath(), false);
  for (const auto& [list, inSent] : lists) {
    for (const auto& entry : entriesOf(list)) {
      std::string what;
      if (entry.empty()) what = "空的目录项（shell 把它当作当前目录）";
      else if (entry.find('%') != std::string::npos) what = "含 % 的目录“" + entry + "”（dash 把它当作函数文件的目录或内建命令的位置）";
      else if (!entry.starts_with('/')) what = "不是绝对路径的目录“" + entry + "”";
      if (!what.empty()) {
        refuse("预览命令的程序没法确定：搜索路径里有" + what + "，没有运行。搜索路径里请只用绝对路径、不含 % 的目录");
      }
      const fs::path candidate = fs::path(entry) / name;
      if (const int fd = openProgram(candidate); fd >= 0) return Found{candidate, fd, inSent};
    }
  }
  refuse("搜索路径里找不到 " + name + "：没有运行");
}

}  // namespace

DevServerCommand::~DevServerCommand() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::shared_ptr<const DevServerCommand> DevServerCommand::prepare(const std::string& commandLine, const fs::path& cwd,
                                                                  const std::optional<std::string>& sentPath,
                                                                  const std::string& shell) {
  std::shared_ptr<DevServerCommand> out(new DevServerCommand);
  out->commandLine_ = protocol::unicode::trimmed(commandLine);
  out->cwd_ = cwd;
  if (sentPath && !sentPath->empty()) out->sentPath_ = sentPath;
  if (out->commandLine_.empty()) refuse("托管命令不能为空");

  const auto hold = [&](const fs::path& path, int fd) {
    out->executable_ = path.lexically_normal().string();
    out->descriptor_ = fd;
    out->identity_ = identityOf(fd).value_or(FileIdentity{});
    out->script_ = startsWithInterpreterLine(fd);
  };
  const auto throughShell = [&](const std::string& why) {
    const auto quiet = DevServerLauncher::quietShell(shell);
    const int fd = openProgram(quiet.path);
    if (fd < 0) refuse("无法启动 " + quiet.path + "：" + std::strerror(errno ? errno : ENOENT));
    hold(quiet.path, fd);
    out->throughShell_ = true;
    out->arguments_ = quiet.options;
    out->arguments_.push_back(out->commandLine_);
    out->programLine_ = why + "，运行的是 " + described(quiet.path, fd);
    return out;
  };

  auto words = simpleWords(out->commandLine_);
  if (!words) return throughShell("无法确定（由 shell 解释）");
  std::size_t first = 0;
  while (first < words->size() && (*words)[first].assignedName) ++first;
  if (first == words->size() || (*words)[first].text.empty() || shellRunsItself((*words)[first].text)) {
    return throughShell("无法确定（由 shell 解释）");
  }
  for (std::size_t i = 0; i < first; ++i) {
    const auto& word = (*words)[i];
    out->assignments_.emplace_back(*word.assignedName, word.text.substr(word.assignedName->size() + 1));
  }
  const std::string& name = (*words)[first].text;
  out->programWord_ = name;
  Found found;
  if (name.find('/') != std::string::npos) {
    const fs::path candidate = name.starts_with('/') ? fs::path(name) : cwd / name;
    found = Found{candidate, openProgram(candidate), false};
    if (found.fd < 0) refuse("预览命令的程序 " + candidate.lexically_normal().string() + " 不存在或不能执行：没有运行");
  } else {
    found = search(name, out->sentPath_);
  }
  hold(found.path, found.fd);
  for (std::size_t i = first + 1; i < words->size(); ++i) out->arguments_.push_back((*words)[i].text);
  std::string shown = described(found.path, found.fd) + (found.inSent ? "（在随命令传入的搜索路径里）" : "");

  // A wrapper names its program in turn: only an absolute path says which file that is.
  std::error_code error;
  const auto real = fs::read_symlink("/proc/self/fd/" + std::to_string(found.fd), error);
  const auto wrapperName = !error && startsAProgramByName(real.filename().string()) ? real.filename().string()
                                                                                   : fs::path(name).filename().string();
  if (startsAProgramByName(wrapperName)) {
    std::size_t next = 0;
    while (next < out->arguments_.size()) {
      const auto& argument = out->arguments_[next];
      const auto equals = argument.find('=');
      if (equals == std::string::npos || !isIdentifier(std::string_view(argument).substr(0, equals))) break;
      ++next;
    }
    const bool absolute = next < out->arguments_.size() && out->arguments_[next].starts_with('/');
    if (!absolute) {
      out->programLine_ = "无法确定（" + shown + " 按名字运行别的程序）";
      return out;
    }
    const auto& inner = out->arguments_[next];
    const int innerFd = openProgram(inner, readsItsScript(wrapperName));
    if (innerFd < 0) refuse("预览命令的程序 " + inner + " 不存在或不能执行：没有运行");
    out->wrapped_.emplace(inner, identityOf(innerFd).value_or(FileIdentity{}));
    shown = described(inner, innerFd) + "（由 " + shown + " 运行）";
    ::close(innerFd);
  }
  out->programLine_ = shown;
  return out;
}

std::optional<std::string> DevServerCommand::changedSinceShown() const {
  if (descriptor_ < 0 || identityOf(descriptor_) != identity_) return "现在这个文件已被改写或换掉";
  // A script starts by its path (see startDescriptor): the path must still name the held file.
  if (script_ && identityAt(executable_) != identity_) return "现在这个文件已被改写或换掉";
  if (wrapped_ && identityAt(wrapped_->first) != wrapped_->second) return "现在 " + wrapped_->first + " 已不是那个文件";
  return std::nullopt;
}

// Preview sharing that starts no dev server itself still asks its questions with the host's
// shell, the one a launcher with no shell of its own picks.
std::shared_ptr<const DevServerCommand> PreviewSharing::prepareCommand(const PreviewOrigin::Command& command) {
  return DevServerLauncher{}.prepare(command.command, command.cwd, command.path);
}

}  // namespace mobrel::core
