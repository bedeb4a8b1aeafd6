// What a preview's dev-server command runs, settled once: the phone's question reads its
// program line from here and the launcher starts exactly what it holds, so the two cannot
// disagree.
//
// A simple command (words, quotes, leading NAME=value assignments; no expansion, redirection,
// operator or second command) runs without a shell. Its program is looked up once, here, over
// the absolute folders of the search path (the sent one, then the agent's own), and the file
// found is held open from then on; the start runs that open file (execveat), so a file
// planted or renamed into its place later never starts. A command that needs a shell's
// reading, a word the shell runs itself (a builtin or keyword), and a wrapper that starts a
// program by name (`env`, `nohup`, `xargs`, ...) cannot name what will run: their line says
// so ("无法确定（…）"). The shell itself is held and started the same way.
//
// A search-path entry that is empty, relative or holds `%` (dash reads "dir%func" as a folder
// of function files and "%builtin" as where its builtins come in the search) has no meaning
// this lookup could share with a shell: the command is refused with the reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::core {

class DevServerCommand {
 public:
  // Throws PreviewError (for the agent, ending in "没有运行") when the command names no program
  // that can start: empty, a search-path entry the lookup refuses, a program not found.
  // `shell` is the shell that runs a command needing one (its start-up files left unread).
  static std::shared_ptr<const DevServerCommand> prepare(const std::string& commandLine, const std::filesystem::path& cwd,
                                                         const std::optional<std::string>& sentPath, const std::string& shell);

  DevServerCommand(const DevServerCommand&) = delete;
  DevServerCommand& operator=(const DevServerCommand&) = delete;
  ~DevServerCommand();

  const std::string& commandLine() const noexcept { return commandLine_; }
  const std::filesystem::path& cwd() const noexcept { return cwd_; }
  const std::optional<std::string>& sentPath() const noexcept { return sentPath_; }

  // What the question's "程序：" line says.
  const std::string& programLine() const noexcept { return programLine_; }
  // The command is handed to the shell as it is.
  bool runsThroughShell() const noexcept { return throughShell_; }
  // Without a shell: the program word as written, quotes taken off.
  const std::string& programWord() const noexcept { return programWord_; }
  // Why what would start is no longer what the line named: the held file written since, or
  // the program a wrapper runs by its absolute path now another file. Nothing when unchanged.
  std::optional<std::string> changedSinceShown() const;

  // The start: the held file (its path is argv[0]), the arguments after it, and the variables
  // the command's leading assignments set for it.
  const std::string& executable() const noexcept { return executable_; }
  // What to start from: the held file itself for a binary. A script ("#!") starts by its
  // path, checked just before the start to still name the held file: started from a
  // descriptor, its interpreter would read it as /dev/fd/N, and a script that goes by its own
  // name ($0: a pyenv or rbenv shim, a wrapper that finds files beside itself) would break.
  int startDescriptor() const noexcept { return script_ ? -1 : descriptor_; }
  const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  const std::vector<std::pair<std::string, std::string>>& assignments() const noexcept { return assignments_; }

  // The file a path names, as far as the allow is concerned: a write or a rename moves ctime.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  DevServerCommand() = default;

  std::string commandLine_;
  std::filesystem::path cwd_;
  std::optional<std::string> sentPath_;
  std::string programLine_;
  bool throughShell_ = false;
  std::string programWord_;
  std::string executable_;
  int descriptor_ = -1;
  bool script_ = false;
  FileIdentity identity_;
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, std::string>> assignments_;
  // A wrapper's program given by its absolute path: bound by what the path named at the question.
  std::optional<std::pair<std::string, FileIdentity>> wrapped_;
};

}  // namespace mobrel::core
