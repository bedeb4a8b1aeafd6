#include "MobrelAgentCore/previews/dev_server_command.hpp"

#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/tools-service/preview_sharing.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

DevServerCommand::FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_mode, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}


std::optional<DevServerCommand::FileIdentity> identityOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return identityOf(status);
}

// A descriptor closed when it goes.
struct Held {
  int fd = -1;
  Held() = default;
  explicit Held(int f) : fd(f) {}
  Held(Held&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Held() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// `path` opened as the kernel resolves it for a process whose working folder is `folder`
// (absolute paths ignore it), through no link that /proc makes up for whoever looks
// (/proc/<pid>/cwd, exe, root, fd/N, and so /dev/fd and /dev/stdin): such a link names one
// file in the agent and another in the dev server, which runs in another folder as another
// process.
struct Opening {
  Held held;
  bool throughMagicLink = false;
};

Opening openResolved(int folder, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
  if (fd >= 0) return {Held(static_cast<int>(fd)), false};
  Opening out;
  if (errno != ELOOP) return out;
  // ELOOP is also a loop of ordinary links: only a path that resolves, or fails otherwise,
  // once magic links may be followed went through one.
  how.resolve = 0;
  const long plain = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
  if (plain >= 0) ::close(static_cast<int>(plain));
  out.throughMagicLink = plain >= 0 || errno != ELOOP;
  return out;
}

[[noreturn]] void refuseMagicLink(const std::string& shown) {
  refuse("预览命令用到的路径 " + shown +
         " 经过 /proc 里随进程而变的链接（cwd、exe、root、fd 之类，在 agent 和 dev server 里指向不同的文件）：没有运行");
}

std::optional<DevServerCommand::FileIdentity> identityAt(const std::string& path) {
  auto opened = openResolved(AT_FDCWD, path, O_PATH);
  if (opened.held.fd < 0) return std::nullopt;
  return identityOf(opened.held.fd);
}

// A path as the kernel reads it, without "." parts and doubled slashes; ".." stays, since
// after a link it leads elsewhere than the text before it.
std::string tidyPath(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  const bool absolute = path.starts_with('/');
  while (at <= path.size()) {
    const auto slash = std::min(path.find('/', at), path.size());
    const auto part = std::string_view(path).substr(at, slash - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    at = slash + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string joined(const fs::path& folder, const std::string& path) {
  return tidyPath(path.starts_with('/') ? path : folder.string() + "/" + path);
}

// The file at `path` (from `folder` when relative), held open: an executable regular file
// (readable only, for a script a shell reads), else nothing. Like execvp, a file the agent
// may not execute is no program. A path through a magic link is refused.
Held openProgram(int folder, const std::string& path, const std::string& shown, bool readOnly = false) {
  auto opened = openResolved(folder, path, O_PATH);
  if (opened.throughMagicLink) refuseMagicLink(shown);
  Held held = std::move(opened.held);
  if (held.fd < 0) return Held();
  struct stat status {};
  if (::fstat(held.fd, &status) != 0 || !S_ISREG(status.st_mode)) return Held();
  if (::access(procPath(held.fd).c_str(), readOnly ? R_OK : X_OK) != 0) return Held();
  return held;
}

// Where the held file is (links resolved), read from the descriptor: the file held, not what
// the path names by now.
fs::path realPathOf(int fd) {
  std::error_code error;
  auto real = fs::read_symlink(procPath(fd), error);
  return error ? fs::path() : real;
}

std::string shownPath(const std::string& path) { return DevServerCommand::shownPath(path); }

bool noOneElseWrites(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// A folder only root can write: it and every folder above it (by where they really are)
// owned by root and writable by no group or other user (a sticky folder still takes new
// names), none a folder the agent itself may write, and none a temporary folder, the working
// folder or one inside it (the project's, whoever owns them).
bool onlyRootWrites(const fs::path& real, const fs::path& workingFolder) {
  if (real.empty() || !real.is_absolute()) return false;
  std::vector<fs::path> unsafe = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') unsafe.emplace_back(tmp);
  if (!workingFolder.empty()) unsafe.push_back(workingFolder);
  for (const auto& folder : unsafe) {
    std::error_code error;
    const auto canonical = fs::canonical(folder, error);
    if (inside(real, folder.lexically_normal()) || (!error && inside(real, canonical))) return false;
  }
  for (fs::path folder = real;; folder = folder.parent_path()) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !noOneElseWrites(status)) return false;
    if (::geteuid() != 0 && ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// The held file is the system's own: a regular file root owns and no one else writes, in a
// folder only root can write. A wrapper's or a shell's grammar is read only for such a file:
// any other one that goes by such a name (a project's script called `timeout`) is a program.
bool systemsOwn(int fd, const fs::path& workingFolder) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !noOneElseWrites(status)) return false;
  return onlyRootWrites(realPathOf(fd).parent_path(), workingFolder);
}

}  // namespace

std::string DevServerCommand::shownPath(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string_view rest = std::string_view(path).substr(i);
    if (rest.starts_with("\xEF\xBC\x88")) {
      out += "\\u{FF08}";
      i += 2;
    } else if (rest.starts_with("\xEF\xBC\x89")) {
      out += "\\u{FF09}";
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

namespace {

// The path as found, and where it leads when that is another path.
std::string described(const fs::path& found, int fd) {
  const fs::path normal = tidyPath(found.string());
  std::string text = shownPath(normal.string());
  const auto real = realPathOf(fd);
  if (!real.empty() && real != normal) text += "（链接到 " + shownPath(real.string()) + "）";
  return text;
}

// What the kernel makes of a program file, read through the held descriptor (the file held).
struct Contents {
  enum class Kind { binary, script, text, unknownFormat } kind = Kind::binary;
  std::string interpreter;  // "#!" line: the interpreter
  std::optional<std::string> argument;  // "#!" line: the one argument after it
  std::string elfInterpreter;  // a binary's program interpreter (PT_INTERP)
};

std::string elfInterpreterOf(int readable) {
  unsigned char ident[EI_NIDENT] = {};
  if (::pread(readable, ident, sizeof ident, 0) != EI_NIDENT) return {};
  const auto interpreterAt = [&](std::uint64_t offset, std::uint64_t size) -> std::string {
    if (size == 0 || size > 4096) return {};
    std::string text(size, '\0');
    if (::pread(readable, text.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) return {};
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
  };
  const auto scan = [&]<class Header, class Program>() -> std::string {
    Header header{};
    if (::pread(readable, &header, sizeof header, 0) != sizeof header) return {};
    for (unsigned i = 0; i < header.e_phnum && i < 4096; ++i) {
      Program program{};
      const auto at = static_cast<off_t>(header.e_phoff + std::uint64_t(i) * header.e_phentsize);
      if (::pread(readable, &program, sizeof program, at) != sizeof program) return {};
      if (program.p_type == PT_INTERP) return interpreterAt(program.p_offset, program.p_filesz);
    }
    return {};
  };
  if (ident[EI_CLASS] == ELFCLASS64) return scan.template operator()<Elf64_Ehdr, Elf64_Phdr>();
  if (ident[EI_CLASS] == ELFCLASS32) return scan.template operator()<Elf32_Ehdr, Elf32_Phdr>();
  return {};
}

// The program interpreter the agent itself was loaded by: the system's, which a binary's line
// need not name.
const std::string& agentsOwnLoader() {
  static const std::string loader = [] {
    Held self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    return self.fd < 0 ? std::string() : elfInterpreterOf(self.fd);
  }();
  return loader;
}

Contents contentsOf(int fd, const std::string& shown) {
  Contents contents;
  Held readable(::open(procPath(fd).c_str(), O_RDONLY | O_CLOEXEC));
  // One the agent cannot read is left to the kernel, which starts a binary unread.
  if (readable.fd < 0) return contents;
  // The kernel reads this much of a script's first line.
  char head[256] = {};
  const auto got = ::pread(readable.fd, head, sizeof head, 0);
  if (got <= 0) {
    contents.kind = Contents::Kind::text;  // empty: sh runs it, and it does nothing
    return contents;
  }
  const std::string_view text(head, static_cast<std::size_t>(got));
  if (text.starts_with("\x7f" "ELF")) {
    contents.elfInterpreter = elfInterpreterOf(readable.fd);
    return contents;
  }
  if (text.starts_with("#!")) {
    contents.kind = Contents::Kind::script;
    auto line = text.substr(2);
    const auto end = line.find('\n');
    if (end == std::string_view::npos && got == static_cast<ssize_t>(sizeof head)) {
      refuse("预览命令的程序 " + shown + " 的 #! 行太长，内核会截断它：没有运行");
    }
    line = line.substr(0, end);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    std::size_t cut = 0;
    while (cut < line.size() && !blank(line[cut])) ++cut;
    contents.interpreter = std::string(line.substr(0, cut));
    auto rest = line.substr(cut);
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty()) contents.argument = std::string(rest);
    return contents;
  }
  // No "#!" and not a binary: sh runs a text file as its script; bytes no shell reads as
  // text are another format, which the kernel may or may not know.
  contents.kind = text.find('\0') == std::string_view::npos ? Contents::Kind::text : Contents::Kind::unknownFormat;
  return contents;
}

// ---- Wrappers: how each reads its arguments, to the program it runs -----------------------

// A getopt-like grammar. Options stop at the first word that is not one (as every wrapper
// here asks getopt to), "--" ends them; a long option may be cut to a unique prefix.
struct Grammar {
  std::string_view shortFlags;
  std::string_view shortWithArgument;
  std::string_view shortOptionalArgument;  // attached only
  std::vector<std::string_view> longFlags;
  std::vector<std::string_view> longWithArgument;
  std::vector<std::string_view> longOptionalArgument;  // "=value" only
};

struct Scanned {
  bool understood = true;        // every option was one the grammar knows
  std::size_t next = 0;          // the first word after the options
  std::vector<std::string> seen;  // the options given: letters as one-letter texts, long ones by full name
  std::vector<std::pair<std::string, std::string>> values;  // option and its argument
};

// `one`: only the option word at `from` (with the argument it takes).
Scanned scan(const Grammar& grammar, const std::vector<std::string>& words, std::size_t from, bool one = false) {
  Scanned out;
  std::size_t i = from;
  while (i < words.size() && !(one && i > from)) {
    const auto& word = words[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() > 2 && word.starts_with("--")) {
      const auto equals = word.find('=');
      const std::string given = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      std::string found;
      int kind = -1;  // 0 flag, 1 with argument, 2 optional
      int matches = 0;
      const auto consider = [&](const std::vector<std::string_view>& names, int k) {
        for (const auto name : names) {
          if (name == given) {
            found = std::string(name);
            kind = k;
            matches = 1000;  // an exact name wins over prefixes
            return;
          }
          if (matches < 1000 && name.starts_with(given)) {
            found = std::string(name);
            kind = k;
            ++matches;
          }
        }
      };
      consider(grammar.longFlags, 0);
      consider(grammar.longWithArgument, 1);
      consider(grammar.longOptionalArgument, 2);
      if (matches != 1 && matches != 1000) {
        out.understood = false;
        break;
      }
      out.seen.push_back(found);
      if (kind == 1) {
        if (equals != std::string::npos) {
          out.values.emplace_back(found, word.substr(equals + 1));
        } else if (i + 1 < words.size()) {
          out.values.emplace_back(found, words[++i]);
        } else {
          out.understood = false;
          break;
        }
      } else if (kind == 2) {
        if (equals != std::string::npos) out.values.emplace_back(found, word.substr(equals + 1));
      } else if (equals != std::string::npos) {
        out.understood = false;
        break;
      }
      ++i;
      continue;
    }
    if (word.size() > 1 && word.front() == '-') {
      bool consumedNext = false;
      for (std::size_t j = 1; j < word.size(); ++j) {
        const char c = word[j];
        out.seen.emplace_back(1, c);
        if (grammar.shortWithArgument.find(c) != std::string_view::npos) {
          if (j + 1 < word.size()) {
            out.values.emplace_back(std::string(1, c), word.substr(j + 1));
          } else if (i + 1 < words.size()) {
            out.values.emplace_back(std::string(1, c), words[i + 1]);
            consumedNext = true;
          } else {
            out.understood = false;
          }
          break;
        }
        if (grammar.shortOptionalArgument.find(c) != std::string_view::npos) {
          if (j + 1 < word.size()) out.values.emplace_back(std::string(1, c), word.substr(j + 1));
          break;
        }
        if (grammar.shortFlags.find(c) == std::string_view::npos) {
          out.understood = false;
          break;
        }
      }
      if (!out.understood) break;
      i += consumedNext ? 2 : 1;
      continue;
    }
    break;
  }
  out.next = i;
  return out;
}

bool saw(const Scanned& scanned, std::initializer_list<std::string_view> options) {
  for (const auto& option : scanned.seen) {
    for (const auto wanted : options) {
      if (option == wanted) return true;
    }
  }
  return false;
}

// What a wrapper does with its words.
struct Reading {
  enum class Kind {
    program,      // runs the program at word `at` (looked up by name like execvp)
    shellLine,    // hands a line to a shell
    unfollowable, // runs a program in a way this lookup cannot follow
    argumentsElsewhere,  // takes what it runs from its input or a file (xargs)
    none,         // runs no other program
  } kind = Kind::none;
  std::size_t at = 0;
  // The words before `at` that the start passes as they are; an env -S string is split into them.
  std::vector<std::string> words;
};

bool isShell(std::string_view name) {
  static constexpr std::string_view names[] = {"sh", "bash", "dash", "ash", "ksh", "ksh93", "mksh", "pdksh", "zsh", "posh", "yash"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Programs known to run another program in ways this lookup cannot follow (as another user,
// in another root or namespace, under a tracer, from a name of their own): their line says
// it cannot name what runs.
bool runsProgramsUnfollowed(std::string_view name) {
  static constexpr std::string_view names[] = {
      "sudo",      "doas",        "su",          "runuser",     "pkexec",   "sg",         "newgrp",      "chroot",
      "unshare",   "nsenter",     "firejail",    "systemd-run", "strace",   "ltrace",     "unbuffer",    "busybox",
      "bwrap",     "setpriv",     "ssh-agent",   "dbus-run-session", "dbus-launch", "capsh", "cgexec",   "numactl",
      "valgrind",  "gdb",         "catchsegv",   "proxychains", "proxychains4", "torsocks", "tsocks",   "trickle",
      "faketime",  "eatmydata",   "schroot",     "flatpak-spawn", "distrobox", "toolbox",  "nix-shell",  "direnv",
      "expect",    "parallel",    "entr",        "nodemon",     "chpst",    "softlimit",  "setuidgid",   "envdir",
      "setlock",   "s6-setuidgid", "fish",       "tcsh",        "csh",      "rc",         "es",          "elvish",
      "nu",        "xonsh",       "tmux",        "screen",      "dtach",    "abduco",     "ssh",         "podman",
      "docker",    "lxc-execute", "systemd-nspawn", "machinectl", "cpulimit", "chronic",   "ifne",        "rlwrap",
      "sem",
      // Wrappers whose grammar is not read here: rarely before a dev server, and each would
      // need its own check against the real tool (chrt's policies, fakeroot's daemon and
      // library, GNU time, which this system does not install).
      "chrt",      "time",        "fakeroot",    "fakeroot-sysv", "fakeroot-tcp"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

const std::vector<std::string_view> kHelpVersion = {"help", "version"};

// How the wrapper whose file goes by `name` (and that was started as `calledAs`) reads the
// words after its own: nothing when it is no wrapper. Each grammar is the one the tool of
// this system reads (checked against it option by option, short, long, cut and with
// values); an option it does not list is one this reading cannot follow.
std::optional<Reading> readWrapper(std::string_view name, std::string_view calledAs, const std::vector<std::string>& words) {
  using K = Reading::Kind;
  // `exits`: options after which the tool prints and ends, running nothing.
  const auto programAfter = [&](const Scanned& scanned, std::size_t operands, std::initializer_list<std::string_view> exits) {
    Reading reading;
    if (!scanned.understood) return Reading{K::unfollowable, 0, {}};
    if (saw(scanned, exits)) return Reading{K::none, 0, {}};
    const auto at = scanned.next + operands;
    if (at >= words.size()) return Reading{K::none, 0, {}};
    reading.kind = K::program;
    reading.at = at;
    reading.words.assign(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(at));
    return reading;
  };
  // GNU's tools end at --help and --version; util-linux's at -h and -V too.
  const std::initializer_list<std::string_view> gnuExits = {"help", "version"};
  const std::initializer_list<std::string_view> utilExits = {"help", "version", "h", "V"};
  if (name == "nohup") return programAfter(scan(Grammar{"", "", "", kHelpVersion, {}, {}}, words, 1), 0, gnuExits);
  if (name == "nice") {
    // The old form "-N" ("--N", "-+N", "--N") comes first and alone.
    std::size_t from = 1;
    if (from < words.size()) {
      std::string_view first = words[from];
      if (first.starts_with("--")) first.remove_prefix(2);
      else if (first.starts_with('-')) first.remove_prefix(1);
      else first = {};
      if (!first.empty() && (first.front() == '+' || first.front() == '-')) first.remove_prefix(1);
      if (!first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        ++from;
      }
    }
    auto scanned = scan(Grammar{"", "n", "", kHelpVersion, {"adjustment"}, {}}, words, from);
    return programAfter(scanned, 0, gnuExits);
  }
  if (name == "timeout") {
    auto scanned = scan(Grammar{"v", "ks", "", {"foreground", "preserve-status", "verbose", "help", "version"},
                                {"kill-after", "signal"}, {}}, words, 1);
    return programAfter(scanned, 1, gnuExits);
  }
  if (name == "setsid") {
    auto scanned = scan(Grammar{"cfwhV", "", "", {"ctty", "fork", "wait", "help", "version"}, {}, {}}, words, 1);
    // The controlling terminal is taken from standard input, which for a dev server is none:
    // whether the program then runs is the tool's to say.
    if (saw(scanned, {"c", "ctty"})) return Reading{K::unfollowable, 0, {}};
    return programAfter(scanned, 0, utilExits);
  }
  if (name == "stdbuf") {
    auto scanned = scan(Grammar{"", "ioe", "", kHelpVersion, {"input", "output", "error"}, {}}, words, 1);
    // Without a mode to set it refuses to run anything.
    if (scanned.understood && !saw(scanned, {"i", "o", "e", "input", "output", "error", "help", "version"})) {
      return Reading{K::none, 0, {}};
    }
    return programAfter(scanned, 0, gnuExits);
  }
  if (name == "ionice") {
    auto scanned = scan(Grammar{"thV", "cnpPu", "", {"ignore", "help", "version"}, {"class", "classdata", "pid", "pgid", "uid"}, {}},
                        words, 1);
    if (saw(scanned, {"p", "P", "u", "pid", "pgid", "uid"})) return Reading{K::none, 0, {}};
    return programAfter(scanned, 0, utilExits);
  }
  if (name == "taskset") {
    auto scanned = scan(Grammar{"acphV", "", "", {"all-tasks", "cpu-list", "pid", "help", "version"}, {}, {}}, words, 1);
    if (saw(scanned, {"p", "pid"})) return Reading{K::none, 0, {}};
    return programAfter(scanned, 1, utilExits);
  }
  if (name == "flock") {
    auto scanned = scan(Grammar{"sexnoFuhV", "wE", "",
                                {"shared", "exclusive", "unlock", "nonblock", "nonblocking", "close", "no-fork", "verbose",
                                 "help", "version"},
                                {"timeout", "wait", "conflict-exit-code"}, {}},
                        words, 1);
    if (!scanned.understood) return Reading{K::unfollowable, 0, {}};
    if (saw(scanned, utilExits)) return Reading{K::none, 0, {}};
    // flock FILE COMMAND..., flock FILE -c LINE (a shell runs it), flock NUMBER.
    const auto file = scanned.next;
    if (file + 1 >= words.size()) return Reading{K::none, 0, {}};
    const auto& after = words[file + 1];
    if (after == "-c" || after == "--command" || after.starts_with("--command=")) return Reading{K::shellLine, 0, {}};
    return programAfter(scanned, 1, utilExits);
  }
  // script runs the user's shell, or its -c line through that shell.
  if (name == "script") return Reading{K::shellLine, 0, {}};
  if (name == "watch") {
    auto scanned = scan(Grammar{"bCcegprtwxhv", "nq", "d",
                                {"beep", "color", "no-color", "errexit", "chgexit", "precise", "no-rerun", "no-title",
                                 "no-wrap", "exec", "help", "version"},
                                {"interval", "equexit"}, {"differences"}},
                        words, 1);
    if (!scanned.understood) return Reading{K::unfollowable, 0, {}};
    // Its operands are one line for `sh -c`, unless -x runs them as a program: a reading not
    // checked against the tool (which wants a terminal a dev server does not have).
    if (!saw(scanned, {"x", "exec"})) return Reading{K::shellLine, 0, {}};
    return Reading{K::unfollowable, 0, {}};
  }
  if (name == "setarch") {
    // Started as setarch, an architecture may come first (a word that is no option); its links
    // (linux64, i386, ...) are one. Without either, one of the personality flags is needed.
    std::size_t from = 1;
    const bool named = calledAs != "setarch";
    bool architecture = named;
    if (!named && from < words.size() && !words[from].starts_with('-')) {
      architecture = true;
      ++from;
    }
    auto scanned = scan(Grammar{"hVv3BFILRSTXZ", "", "",
                                {"help", "version", "verbose", "uname-2.6", "addr-no-randomize", "fdpic-funcptrs",
                                 "mmap-page-zero", "addr-compat-layout", "read-implies-exec", "32bit", "short-inode",
                                 "whole-seconds", "sticky-timeouts", "3gb", "4gb", "list"},
                                {}, {}},
                        words, from);
    if (!scanned.understood) return Reading{K::unfollowable, 0, {}};
    if (saw(scanned, {"help", "version", "h", "V", "list"})) return Reading{K::none, 0, {}};
    if (!architecture && !saw(scanned, {"3", "B", "F", "I", "L", "R", "S", "T", "X", "Z", "uname-2.6", "addr-no-randomize",
                                        "fdpic-funcptrs", "mmap-page-zero", "addr-compat-layout", "read-implies-exec",
                                        "32bit", "short-inode", "whole-seconds", "sticky-timeouts", "3gb"})) {
      return Reading{K::none, 0, {}};
    }
    // Without a program it starts /bin/sh as a login shell, which reads the profile files.
    if (scanned.next >= words.size()) return Reading{K::shellLine, 0, {}};
    return programAfter(scanned, 0, {});
  }
  if (name == "prlimit") {
    auto scanned = scan(Grammar{"hV", "op", "cdefilmnqrstuvxy", {"noheadings", "raw", "verbose", "help", "version"},
                                {"output", "pid"},
                                {"as", "core", "cpu", "data", "fsize", "locks", "memlock", "msgqueue", "nice", "nofile",
                                 "nproc", "rss", "rtprio", "rttime", "sigpending", "stack"}},
                        words, 1);
    if (saw(scanned, {"p", "pid"})) return Reading{K::none, 0, {}};
    return programAfter(scanned, 0, utilExits);
  }
  // xargs runs words it reads from its input or a file (-a, --arg-file): what runs is not in
  // the line.
  if (name == "xargs") return Reading{K::argumentsElsewhere, 0, {}};
  if (name == "env") {
    // env's own words: options (-S splits a string into more words), NAME=value, the program.
    std::vector<std::string> own(words.begin(), words.end());
    Reading reading;
    std::size_t i = 1;
    const Grammar grammar{"i0v", "uCS", "", {"ignore-environment", "null", "list-signal-handling", "debug", "help", "version"},
                          {"unset", "chdir", "split-string"}, {"default-signal", "ignore-signal", "block-signal"}};
    for (;;) {
      if (i < own.size() && own[i] == "-") return Reading{K::unfollowable, 0, {}};  // -i
      if (i >= own.size() || own[i].size() < 2 || own[i].front() != '-') break;
      if (own[i] == "--") {
        ++i;
        break;
      }
      // One option word (with its argument) at a time, so that -S can put its words in place.
      const auto scanned = scan(grammar, own, i, true);
      if (!scanned.understood) return Reading{K::unfollowable, 0, {}};
      const std::size_t took = scanned.next - i;
      if (saw(scanned, {"i", "ignore-environment", "C", "chdir"})) return Reading{K::unfollowable, 0, {}};
      // It prints and ends; with a program, --null is an error.
      if (saw(scanned, {"help", "version", "0", "null"})) return Reading{K::none, 0, {}};
      for (const auto& [option, value] : scanned.values) {
        if ((option == "u" || option == "unset") && value == "PATH") return Reading{K::unfollowable, 0, {}};
      }
      const auto split = std::find_if(scanned.values.begin(), scanned.values.end(),
                                      [](const auto& v) { return v.first == "S" || v.first == "split-string"; });
      if (split == scanned.values.end()) {
        reading.words.insert(reading.words.end(), own.begin() + static_cast<std::ptrdiff_t>(i),
                             own.begin() + static_cast<std::ptrdiff_t>(i + took));
        i += took;
        continue;
      }
      // Only plain words, and -S as the word's last option: -S reads quotes, escapes and
      // ${NAME} of its own.
      if (split->second.find_first_of("'\"\\$#") != std::string::npos || scanned.values.size() != 1 ||
          !(own[i] == "-S" || own[i].starts_with("--") || (own[i].starts_with("-S") && took == 1))) {
        return Reading{K::unfollowable, 0, {}};
      }
      std::vector<std::string> pieces;
      std::string piece;
      for (const char c : split->second + " ") {
        if (c == ' ' || c == '\t' || c == '\n') {
          if (!piece.empty()) pieces.push_back(std::move(piece));
          piece.clear();
        } else {
          piece += c;
        }
      }
      // The split words take the option's place, read by env as they come.
      own.erase(own.begin() + static_cast<std::ptrdiff_t>(i), own.begin() + static_cast<std::ptrdiff_t>(i + took));
      own.insert(own.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
    }
    while (i < own.size()) {
      const auto equals = own[i].find('=');
      if (equals == std::string::npos || equals == 0) break;
      if (own[i].substr(0, equals) == "PATH") return Reading{K::unfollowable, 0, {}};
      reading.words.push_back(own[i]);
      ++i;
    }
    if (i >= own.size()) return Reading{K::none, 0, {}};
    reading.kind = K::program;
    reading.at = reading.words.size() + 1;
    // The program's words follow env's own in `own`: hand them over by position.
    std::vector<std::string> rebuilt = {own[0]};
    rebuilt.insert(rebuilt.end(), reading.words.begin(), reading.words.end());
    rebuilt.insert(rebuilt.end(), own.begin() + static_cast<std::ptrdiff_t>(i), own.end());
    reading.words = std::move(rebuilt);  // the whole word list, env's first
    return reading;
  }
  if (runsProgramsUnfollowed(name)) return Reading{K::unfollowable, 0, {}};
  return std::nullopt;
}

// How a shell reads its words: a line (-c), a script (its first operand), or its input.
struct ShellReading {
  enum class Kind { line, script, input } kind = Kind::input;
  std::size_t at = 0;  // the script operand
};

ShellReading readShell(const std::vector<std::string>& words) {
  std::size_t i = 1;
  while (i < words.size()) {
    const auto& word = words[i];
    if (word == "--" || word == "-") {
      ++i;
      break;
    }
    if (word.size() < 2 || (word.front() != '-' && word.front() != '+')) break;
    if (word.starts_with("--")) {
      // Long options of bash and zsh; two take a file.
      if (word == "--login" || word == "--rcfile" || word == "--init-file" || word == "--interactive") return {ShellReading::Kind::line};
      ++i;
      continue;
    }
    bool takesNext = false;
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      // A line to run, an interactive or a login shell (start-up files): not a script's words.
      if (c == 'c' || c == 'i' || c == 'l') return {ShellReading::Kind::line};
      if (c == 's') return {ShellReading::Kind::input};
      if (c == 'o' || c == 'O') takesNext = j + 1 == word.size();
    }
    i += takesNext ? 2 : 1;
  }
  if (i >= words.size()) return {ShellReading::Kind::input};
  return {ShellReading::Kind::script, i};
}

// ---- The resolution -----------------------------------------------------------------------

struct Start {
  std::vector<std::string> argv;  // argv[0]: the absolute path of the file to start
  Held held;                      // that file
  std::string shown;
};

constexpr int kMostLevels = 8;

class Resolver {
 public:
  Resolver(const fs::path& cwd, const std::optional<std::string>& sent) : cwd_(cwd) {
    auto opened = openResolved(AT_FDCWD, cwd.string(), O_PATH | O_DIRECTORY);
    if (opened.throughMagicLink) refuseMagicLink(shownPath(cwd.string()));
    // A working folder that is gone leaves relative paths unresolved: the launch says why.
    folder_ = std::move(opened.held);
    if (folder_.fd >= 0) realCwd_ = realPathOf(folder_.fd);
    if (sent) lists_.emplace_back(*sent, true);
    lists_.emplace_back(DevServerLauncher::inheritedSearchPath(), false);
    // The server and what it starts look names up over every folder long after the question:
    // none may lead through a magic link.
    for (const auto& [list, inSent] : lists_) {
      for (const auto& entry : entriesOf(list)) {
        if (!entry.starts_with('/')) continue;
        if (openResolved(AT_FDCWD, entry, O_PATH).throughMagicLink) {
          refuse("预览命令的搜索路径里的目录“" + shownPath(entry) +
                 "”经过 /proc 里随进程而变的链接（cwd、exe、root、fd 之类，在 agent 和 dev server 里指向不同的文件）：没有运行");
        }
      }
    }
  }

  std::vector<std::pair<std::string, DevServerCommand::FileIdentity>> bound;

  // What starts for `words` (words[0] a program name or path as written). `interpreting`: the
  // words are a script's "#!" interpreter given the script, not a command line of their own.
  Start resolve(const std::vector<std::string>& words, bool interpreting = false, int level = 0) {
    if (level > kMostLevels) refuse("预览命令的程序一层套一层，超过了 " + std::to_string(kMostLevels) + " 层：没有运行");
    auto [path, held, inSent] = locate(words[0], false);
    bind(path, held.fd);
    const std::string self = described(path, held.fd) + (inSent ? "（在随命令传入的搜索路径里）" : "");
    std::vector<std::string> rest(words.begin() + 1, words.end());

    // A wrapper or a shell is known by the file it is (a link named otherwise leads to it),
    // and only when it is the system's own.
    const bool system = systemsOwn(held.fd, realCwd_);
    const auto real = realPathOf(held.fd);
    const auto realName = system ? real.filename().string() : std::string();
    // Started by a path in a folder only root writes, so that nothing it looks up beside
    // itself (stdbuf its libstdbuf.so, by the folder of argv[0]) comes from elsewhere: the
    // path it was named by when that one's folder is such, else its own.
    fs::path startPath = path;
    if (system && real != fs::path(tidyPath(path.string()))) {
      auto parent = openResolved(AT_FDCWD, fs::path(tidyPath(path.string())).parent_path().string(), O_PATH | O_DIRECTORY);
      if (parent.held.fd < 0 || !onlyRootWrites(realPathOf(parent.held.fd), realCwd_)) startPath = real;
    }
    const auto calledAs = startPath == real ? realName : fs::path(words[0]).filename().string();
    auto wrapperWords = words;
    wrapperWords[0] = startPath.string();

    if (!interpreting || !isShell(realName)) {
      if (isShell(realName) && !interpreting) {
        const auto reading = readShell(words);
        if (reading.kind == ShellReading::Kind::line) {
          auto start = started(startPath, std::move(held), std::move(rest), level);
          start.shown = "无法确定（由 shell 解释），运行的是 " + self + viaOf(start);
          return start;
        }
        if (reading.kind == ShellReading::Kind::script) {
          // The shell reads the script by the path it is given (from the working folder when
          // relative: dash looks nowhere else).
          const auto& operand = words[reading.at];
          const auto script = joined(cwd_, operand);
          auto readable = openProgram(folder_.fd, operand, shownPath(script), true);
          if (readable.fd < 0) refuse("预览命令的脚本 " + shownPath(script) + " 不存在或不能读：没有运行");
          bind(script, readable.fd);
          auto start = started(startPath, std::move(held), std::move(rest), level);
          start.shown = described(script, readable.fd) + "（由 " + self + viaOf(start) + " 运行）";
          return start;
        }
      } else if (auto reading = readWrapper(realName, calledAs, wrapperWords)) {
        switch (reading->kind) {
          case Reading::Kind::program: {
            std::vector<std::string> full = reading->words;
            std::vector<std::string> inner;
            if (realName == "env") {
              // `reading->words` is env's whole word list.
              const auto at = full.begin() + static_cast<std::ptrdiff_t>(reading->at);
              inner.assign(at, full.end());
              full = std::vector<std::string>(full.begin() + 1, at);
            } else {
              inner.assign(words.begin() + static_cast<std::ptrdiff_t>(reading->at), words.end());
            }
            auto program = resolve(inner, interpreting, level + 1);
            // The wrapper runs what was resolved, by its absolute path: nothing it could find by
            // the name later counts.
            full.insert(full.end(), program.argv.begin(), program.argv.end());
            auto start = started(startPath, std::move(held), std::move(full), level);
            start.shown = program.shown + "（由 " + self + viaOf(start) + " 运行）";
            return start;
          }
          case Reading::Kind::shellLine: {
            auto start = started(startPath, std::move(held), std::move(rest), level);
            start.shown = "无法确定（由 shell 解释，" + self + viaOf(start) + " 运行）";
            return start;
          }
          case Reading::Kind::unfollowable: {
            auto start = started(startPath, std::move(held), std::move(rest), level);
            start.shown = "无法确定（" + self + viaOf(start) + " 按名字运行别的程序）";
            return start;
          }
          case Reading::Kind::argumentsElsewhere: {
            auto start = started(startPath, std::move(held), std::move(rest), level);
            start.shown = "无法确定（" + self + viaOf(start) + " 从标准输入或文件读出要运行的程序和参数）";
            return start;
          }
          case Reading::Kind::none: break;
        }
      }
    }
    auto start = started(path, std::move(held), std::move(rest), level);
    start.shown = self + viaOf(start);
    return start;
  }

 private:
  struct Located {
    fs::path path;
    Held held;
    bool inSent = false;
  };

  Located locate(const std::string& word, bool readOnly) {
    if (word.empty()) refuse("预览命令的程序名是空的：没有运行");
    if (word.find('/') != std::string::npos) {
      const auto candidate = joined(cwd_, word);
      auto held = openProgram(folder_.fd, word, shownPath(candidate), readOnly);
      if (held.fd < 0) refuse("预览命令的程序 " + shownPath(candidate) + " 不存在或不能执行：没有运行");
      return {candidate, std::move(held), false};
    }
    for (const auto& [list, inSent] : lists_) {
      for (const auto& entry : entriesOf(list)) {
        std::string what;
        if (entry.empty()) what = "空的目录项（shell 把它当作当前目录）";
        else if (entry.find('%') != std::string::npos) what = "含 % 的目录“" + entry + "”（dash 把它当作函数文件的目录或内建命令的位置）";
        else if (!entry.starts_with('/')) what = "不是绝对路径的目录“" + entry + "”";
        if (!what.empty()) {
          refuse("预览命令的程序没法确定：搜索路径里有" + what + "，没有运行。搜索路径里请只用绝对路径、不含 % 的目录");
        }
        const auto candidate = tidyPath(entry + "/" + word);
        if (auto held = openProgram(AT_FDCWD, candidate, shownPath(candidate), readOnly); held.fd >= 0) {
          return {candidate, std::move(held), inSent};
        }
      }
    }
    refuse("搜索路径里找不到 " + word + "：没有运行");
  }

  void bind(const fs::path& path, int fd) {
    bound.emplace_back(tidyPath(path.string()), identityOf(fd).value_or(DevServerCommand::FileIdentity{}));
  }

  // " （由 interpreter 运行）" for a start whose file is not the program named.
  static std::string viaOf(const Start& start) { return start.shown; }

  // The start of the program file at `path` with `arguments`: the file itself for a binary,
  // else its interpreter (held) given the file's path. `shown` is left holding what the line
  // says of the interpreter ("（由 … 运行）"), or nothing.
  Start started(const fs::path& path, Held held, std::vector<std::string> arguments, int level) {
    const auto tidy = tidyPath(path.string());
    const auto shown = shownPath(tidy);
    const auto contents = contentsOf(held.fd, shown);
    switch (contents.kind) {
      case Contents::Kind::binary: {
        Start start;
        start.argv.push_back(tidy);
        start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
        start.held = std::move(held);
        if (!contents.elfInterpreter.empty()) {
          // The kernel opens it by its path: bound like the rest, and named when it is not
          // the system's (the one the agent itself was loaded by).
          const auto& loader = contents.elfInterpreter;
          if (!loader.starts_with('/')) {
            refuse("预览命令的程序 " + shown + " 的载入程序 " + shownPath(loader) + " 不存在：没有运行");
          }
          auto opened = openResolved(AT_FDCWD, loader, O_PATH);
          if (opened.throughMagicLink) refuseMagicLink(shownPath(loader));
          const auto identity = opened.held.fd < 0 ? std::nullopt : identityOf(opened.held.fd);
          if (!identity) refuse("预览命令的程序 " + shown + " 的载入程序 " + shownPath(loader) + " 不存在：没有运行");
          bound.emplace_back(loader, *identity);
          if (loader != agentsOwnLoader()) start.shown = "（由载入程序 " + shownPath(loader) + " 载入）";
        }
        return start;
      }
      case Contents::Kind::unknownFormat:
        refuse("预览命令的程序 " + shown + " 既不是可执行的二进制文件，也不是有 #! 行的脚本：没有运行");
      case Contents::Kind::text: {
        // As sh runs a file the kernel will not: as its script.
        std::vector<std::string> words = {"/bin/sh", tidy};
        words.insert(words.end(), arguments.begin(), arguments.end());
        auto start = resolve(words, true, level + 1);
        start.shown = "（由 " + start.shown + " 运行）";
        return start;
      }
      case Contents::Kind::script: break;
    }
    const auto& interpreter = contents.interpreter;
    if (interpreter.empty()) refuse("预览命令的程序 " + shown + " 的 #! 行没有写解释器：没有运行");
    if (!interpreter.starts_with('/')) {
      refuse("预览命令的程序 " + shown + " 的 #! 行里的解释器“" + shownPath(interpreter) +
             "”不是绝对路径（内核会从启动时的工作目录找它）：没有运行");
    }
    std::vector<std::string> words;
    // "#!/usr/bin/env NAME": NAME is looked up over the same search path, and started itself.
    Held envHeld = openProgram(AT_FDCWD, interpreter, shownPath(interpreter));
    const bool throughEnv = envHeld.fd >= 0 && systemsOwn(envHeld.fd, realCwd_) && realPathOf(envHeld.fd).filename() == "env" &&
                            contents.argument && !contents.argument->starts_with('-') &&
                            contents.argument->find('=') == std::string::npos &&
                            contents.argument->find_first_of(" \t") == std::string::npos;
    if (throughEnv) {
      bind(interpreter, envHeld.fd);
      words.push_back(*contents.argument);
    } else {
      words.push_back(interpreter);
      if (contents.argument) words.push_back(*contents.argument);
    }
    words.push_back(tidy);
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto start = resolve(words, true, level + 1);
    start.shown = "（由 " + start.shown + " 运行）";
    return start;
  }

  fs::path cwd_;
  Held folder_;
  fs::path realCwd_;
  std::vector<std::pair<std::string, bool>> lists_;
};

}  // namespace

DevServerCommand::~DevServerCommand() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string DevServerCommand::searchPath() const { return DevServerLauncher::searchPath(sentPath_); }

std::shared_ptr<const DevServerCommand> DevServerCommand::prepare(const std::string& commandLine, const fs::path& cwd,
                                                                  const std::optional<std::string>& sentPath,
                                                                  const std::string& shell) {
  std::shared_ptr<DevServerCommand> out(new DevServerCommand);
  out->commandLine_ = protocol::unicode::trimmed(commandLine);
  // The server's working folder, as its start will enter it (a relative one from the agent's
  // of this moment): every relative path of the command is read from there.
  std::error_code absoluteError;
  out->cwd_ = cwd.is_absolute() ? cwd : fs::absolute(cwd, absoluteError);
  if (out->cwd_.empty()) out->cwd_ = cwd;
  if (sentPath && !sentPath->empty()) out->sentPath_ = sentPath;
  if (out->commandLine_.empty()) refuse("托管命令不能为空");
  // Its working folder and search folders are checked before anything is read with them.
  Resolver resolver(out->cwd_, out->sentPath_);

  const auto hold = [&](Start start, std::string line) {
    out->executable_ = start.argv.front();
    out->arguments_.assign(start.argv.begin() + 1, start.argv.end());
    out->descriptor_ = start.held.release();
    out->identity_ = identityOf(out->descriptor_).value_or(FileIdentity{});
    out->programLine_ = std::move(line);
    return out;
  };
  const auto throughShell = [&](const std::string& why) {
    const auto quiet = DevServerLauncher::quietShell(shell);
    auto held = openProgram(AT_FDCWD, quiet.path, shownPath(quiet.path));
    if (held.fd < 0) refuse("无法启动 " + quiet.path + "：" + std::strerror(errno ? errno : ENOENT));
    const auto shown = described(quiet.path, held.fd);
    out->throughShell_ = true;
    out->bound_.emplace_back(tidyPath(quiet.path), identityOf(held.fd).value_or(FileIdentity{}));
    Start start;
    start.argv.push_back(tidyPath(quiet.path));
    start.argv.insert(start.argv.end(), quiet.options.begin(), quiet.options.end());
    start.argv.push_back(out->commandLine_);
    start.held = std::move(held);
    return hold(std::move(start), why + "，运行的是 " + shown);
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
    // A search path of the command's own would look its programs up elsewhere than here.
    if (*word.assignedName == "PATH") return throughShell("无法确定（由 shell 解释）");
    out->assignments_.emplace_back(*word.assignedName, word.text.substr(word.assignedName->size() + 1));
  }
  out->programWord_ = (*words)[first].text;
  std::vector<std::string> command;
  for (std::size_t i = first; i < words->size(); ++i) command.push_back((*words)[i].text);
  auto start = resolver.resolve(command);
  out->bound_ = std::move(resolver.bound);
  auto line = std::move(start.shown);
  return hold(std::move(start), std::move(line));
}

std::optional<std::string> DevServerCommand::changedSinceShown() const {
  if (descriptor_ < 0 || identityOf(descriptor_) != identity_) return "现在这个文件已被改写或换掉";
  for (std::size_t i = 0; i < bound_.size(); ++i) {
    const auto& [path, identity] = bound_[i];
    if (identityAt(path) == identity) continue;
    if (i == 0) return "现在这个文件已被改写或换掉";
    return "现在 " + shownPath(path) + " 已不是那个文件";
  }
  return std::nullopt;
}

// Preview sharing that starts no dev server itself still asks its questions with the host's
// shell, the one a launcher with no shell of its own picks.
std::shared_ptr<const DevServerCommand> PreviewSharing::prepareCommand(const PreviewOrigin::Command& command) {
  return DevServerLauncher{}.prepare(command.command, command.cwd, command.path);
}

}  // namespace mobrel::core
