// What a preview's dev-server command runs, settled once: the phone's question reads its
// program line from here and the launcher starts exactly what it holds, so the two cannot
// disagree.
//
// A simple command (words, quotes, leading NAME=value assignments; no expansion, redirection,
// operator or second command) runs without a shell. Everything its start itself runs is
// resolved here, once, over the absolute folders of the search path (the sent one, then the
// agent's own), and named:
// - the program, held open from then on; the start runs the held file (execveat), so a file
//   planted or renamed into its place later never starts;
// - for a script, the interpreter its "#!" line names: an absolute one as it is, "env NAME"
//   by looking NAME up over the same search path; the start is that interpreter, held, with
//   the script's path as its argument, as the kernel would have run it (a relative one,
//   which the kernel reads against the working folder of the moment, is refused). An
//   executable text file without "#!" runs as sh would run it, through /bin/sh;
// - through wrappers (env, nohup, nice, timeout, setsid, stdbuf, ionice, taskset, flock,
//   setarch, prlimit), each read by its own argument grammar to the program it runs, which is
//   looked up here and handed to it by its absolute path. A wrapper (or shell) is one only as
//   the system's own file, in folders only root can write; it starts by a path in such a
//   folder, so that what it finds beside itself is the system's too. Any other file that goes
//   by such a name is a program. A wrapper known to run a program we cannot follow (sudo,
//   bwrap, unshare, xargs reading its input, ...), a shell given a line (`sh -c`, `watch`,
//   `script`, `flock -c`) and an option this reading does not know say so ("无法确定（…）").
// Every path is read as the server will read it: from its working folder, and never through a
// link /proc makes up for whoever looks (/proc/<pid>/cwd, exe, root, fd/N, /dev/fd, /dev/stdin):
// in the command, in a link's target, an interpreter or a search folder, such a path is
// refused with the reason.
// Every file so named is bound by what its path named at the question (a link included): the
// allow and the start refuse a command whose files have changed since (changedSinceShown).
//
// The notes of the program line ("（链接到 …）", "（由 … 运行）", ...) are the computer's own:
// a fullwidth parenthesis in a path shows as \u{FF08} or \u{FF09}, so no file name can
// imitate one.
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
  // The search path the command runs with (the sent folders, then the agent's own).
  std::string searchPath() const;
  // A path as the program line shows it: its fullwidth parentheses escaped, so that it cannot
  // close or open one of the line's notes.
  static std::string shownPath(const std::string& path);
  // The command is handed to the shell as it is.
  bool runsThroughShell() const noexcept { return throughShell_; }
  // Without a shell: the program word as written, quotes taken off.
  const std::string& programWord() const noexcept { return programWord_; }
  // Why what would start is no longer what the line named: the held file written since, or a
  // path the line named (the program, a script, an interpreter, a wrapper's program, a link
  // on the way) now another file. Nothing when unchanged.
  std::optional<std::string> changedSinceShown() const;

  // The start: the held file (its path is argv[0]), the arguments after it, and the variables
  // the command's leading assignments set for it. The held file is always a program the
  // kernel starts itself (a binary, or the interpreter of a script, which then reads the
  // script by the path its line named: a script that goes by its own name, $0, keeps it).
  const std::string& executable() const noexcept { return executable_; }
  int startDescriptor() const noexcept { return descriptor_; }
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
  FileIdentity identity_;
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, std::string>> assignments_;
  // Every path the line named, with the file it named at the question; the program's first.
  std::vector<std::pair<std::string, FileIdentity>> bound_;
};

}  // namespace mobrel::core
