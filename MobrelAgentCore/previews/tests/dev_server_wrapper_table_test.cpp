// Every wrapper grammar against the real tool of this machine: for each option its --help
// lists (short, long, cut to a prefix, with "=" and attached values), the tool runs a recording
// program as the start would run it, and what the tool ran is compared with what the question
// would have said. A form the reading does not follow says "无法确定"; one it reads as running
// no program must run none; one it reads as running the recorder must run exactly it, with the
// arguments it was handed and no library from the project.
#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

std::string outputOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An option as a tool's --help lists it.
struct Option {
  char letter = 0;
  std::string name;
  enum class Takes { nothing, value, optionalValue } takes = Takes::nothing;
};

std::vector<Option> optionsInHelp(const std::string& help) {
  std::vector<Option> options;
  static const std::regex line(R"(^\s{1,8}(?:-([A-Za-z0-9]),?\s*)?(?:--([A-Za-z0-9][A-Za-z0-9.-]*))?(\[=[^\]]*\]|=\S+|\s<[^>]+>)?)");
  std::istringstream lines(help);
  for (std::string text; std::getline(lines, text);) {
    std::smatch found;
    if (!std::regex_search(text, found, line) || (!found[1].matched && !found[2].matched)) continue;
    Option option;
    if (found[1].matched) option.letter = found[1].str()[0];
    if (found[2].matched) option.name = found[2].str();
    if (found[3].matched) {
      option.takes = found[3].str().starts_with("[") ? Option::Takes::optionalValue : Option::Takes::value;
    }
    options.push_back(option);
  }
  return options;
}

// One wrapper: how a line puts the recorder after its options, and the values its options take.
struct Tool {
  std::string name;
  std::vector<std::string> before;  // operands between the options and the program
  std::vector<std::string> leading;  // words before the options (setarch's architecture)
  std::vector<std::vector<std::string>> extra = {};  // forms --help does not list
};

std::string limitOf(int resource) {
  rlimit limit{};
  ::getrlimit(resource, &limit);
  const auto text = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
  return text(limit.rlim_cur) + ":" + text(limit.rlim_max);
}

// A value the option takes that lets the tool run (the option's own, where the tool needs one).
std::string valueFor(const std::string& tool, const Option& option, const fs::path& folder) {
  const auto is = [&](char letter, std::string_view name) { return option.letter == letter || option.name == name; };
  if (tool == "nice") return "5";
  if (tool == "timeout") return is('s', "signal") ? "TERM" : "5";
  if (tool == "stdbuf") return is('o', "output") ? "L" : "0";
  // A class and a priority that are both (--class is also a prefix of --classdata).
  if (tool == "ionice") return is('c', "class") || is('n', "classdata") ? "2" : "999999999";
  if (tool == "flock") return is('w', "timeout") ? "5" : "9";
  if (tool == "env") {
    if (is('u', "unset")) return "UNSET_ME";
    if (is('C', "chdir")) return folder.string();
    if (is('S', "split-string")) return "SPLIT=1";
    return "INT";
  }
  if (tool == "prlimit") {
    static const std::map<std::string, int> resources = {
        {"as", RLIMIT_AS},         {"core", RLIMIT_CORE},       {"cpu", RLIMIT_CPU},       {"data", RLIMIT_DATA},
        {"fsize", RLIMIT_FSIZE},   {"locks", RLIMIT_LOCKS},     {"memlock", RLIMIT_MEMLOCK}, {"msgqueue", RLIMIT_MSGQUEUE},
        {"nice", RLIMIT_NICE},     {"nofile", RLIMIT_NOFILE},   {"nproc", RLIMIT_NPROC},   {"rss", RLIMIT_RSS},
        {"rtprio", RLIMIT_RTPRIO}, {"rttime", RLIMIT_RTTIME},   {"sigpending", RLIMIT_SIGPENDING}, {"stack", RLIMIT_STACK}};
    if (const auto found = resources.find(option.name); found != resources.end()) return limitOf(found->second);
    if (is('o', "output")) return "RESOURCE";
    return "999999999";
  }
  return "1";
}

// prlimit lists its limits without the value they take, which is optional.
Option::Takes takesOf(const std::string& tool, const Option& option) {
  if (tool == "prlimit" && option.takes == Option::Takes::nothing && option.letter != 'h' && option.letter != 'V' &&
      option.name != "noheadings" && option.name != "raw" && option.name != "verbose") {
    return Option::Takes::optionalValue;
  }
  return option.takes;
}

// The forms an option can be written in, each as the words it takes.
std::vector<std::vector<std::string>> formsOf(const std::string& tool, const Option& option, const fs::path& folder,
                                              const std::vector<Option>& all) {
  std::vector<std::vector<std::string>> forms;
  const auto value = valueFor(tool, option, folder);
  const auto takes = takesOf(tool, option);
  if (option.letter) {
    const std::string flag = std::string("-") + option.letter;
    switch (takes) {
      case Option::Takes::nothing: forms.push_back({flag}); break;
      case Option::Takes::value:
        forms.push_back({flag, value});
        forms.push_back({flag + value});
        break;
      case Option::Takes::optionalValue:
        forms.push_back({flag});
        forms.push_back({flag + value});
        break;
    }
  }
  if (!option.name.empty()) {
    // Every prefix, the ones other options share included.
    for (std::size_t length = 1; length <= option.name.size(); ++length) {
      const auto cut = "--" + option.name.substr(0, length);
      bool shared = false;
      for (const auto& other : all) shared = shared || (other.name != option.name && other.name.starts_with(option.name.substr(0, length)));
      // Shared prefixes once, at their longest.
      if (shared && length + 1 <= option.name.size()) {
        bool longerShared = false;
        for (const auto& other : all) {
          longerShared = longerShared || (other.name != option.name && other.name.starts_with(option.name.substr(0, length + 1)));
        }
        if (longerShared) continue;
      }
      switch (takes) {
        case Option::Takes::nothing: forms.push_back({cut}); break;
        case Option::Takes::value:
          forms.push_back({cut + "=" + value});
          forms.push_back({cut, value});
          break;
        case Option::Takes::optionalValue:
          forms.push_back({cut});
          forms.push_back({cut + "=" + value});
          break;
      }
    }
  }
  return forms;
}

// Starts what the command holds as the launcher does (the held file, its arguments, the
// search path and assignments, in the working folder), with no input and no output, and
// waits for it.
void runStart(const DevServerCommand& command) {
  std::vector<std::string> argvText = {command.executable()};
  argvText.insert(argvText.end(), command.arguments().begin(), command.arguments().end());
  std::vector<std::string> envText = {"PATH=" + command.searchPath(), "HOME=" + std::string(std::getenv("HOME"))};
  for (const auto& [name, value] : command.assignments()) envText.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& word : argvText) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& word : envText) envp.push_back(word.data());
  envp.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The child only sets up its descriptors and folder before the exec.
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(command.cwd().c_str()) != 0) ::_exit(126);
    ::syscall(SYS_execveat, command.startDescriptor(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(null);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(DevServerWrapperTable, EveryOptionOfEveryWrapperReadsAsTheRealToolRunsIt) {
  const auto folder = fs::temp_directory_path() / ("mobrel-wrapper-table-" + std::to_string(::getpid()));
  fs::create_directories(folder / "bin");
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{folder};
  const auto record = folder / "record";
  const auto recorder = folder / "bin" / "rec";
  // The recorder: its arguments, the file its process runs, what it preloads and maps.
  std::ofstream(recorder) << "#!/bin/sh\n"
                          << "{ printf 'arg=%s\\n' \"$0\" \"$@\"; printf 'exe=%s\\n' \"$(readlink /proc/$$/exe)\";"
                          << " printf 'preload=%s\\n' \"$LD_PRELOAD\";"
                          << " while read -r a b c d e f; do case $f in *.so*) printf 'lib=%s\\n' \"$f\";; esac; done < /proc/$$/maps;"
                          << " } > '" << record.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  std::ofstream(folder / "lock") << "";
  utsname names{};
  ::uname(&names);
  const std::string machine = names.machine;
  const auto sh = fs::canonical("/bin/sh").string();

  // Beside the options one by one: the end of options, clustered letters, and nice's old form.
  const std::vector<Tool> tools = {
      {"env", {}, {}, {{"--"}, {"-vu", "UNSET_ME"}, {"-vuUNSET_ME"}, {"-v", "--", "A=1"}, {"A=1", "B=2"}}},
      {"nohup", {}, {}, {{"--"}}},
      {"nice", {}, {}, {{"--"}, {"-5"}, {"-+5"}, {"--5"}, {"-5", "-n", "2"}, {"-n5", "--"}}},
      {"timeout", {"30"}, {}, {{"--"}, {"-vs", "TERM"}, {"-vsTERM"}, {"-vk5"}}},
      {"setsid", {}, {}, {{"--"}, {"-fw"}, {"-wf", "--"}}},
      {"stdbuf", {}, {}, {{"-oL", "--"}, {"-oL", "-e0"}, {"-i0", "--output=L"}}},
      {"ionice", {}, {}, {{"--"}, {"-tc2"}, {"-c2", "-n2", "--"}}},
      {"taskset", {"1"}, {}, {{"--"}, {"-ac"}}},
      {"flock", {(folder / "lock").string()}, {}, {{"--"}, {"-sn"}, {"-nw5"}, {"-xo", "--"}}},
      {"setarch", {}, {machine}, {{"--"}, {"-RL"}, {"-vR"}}},
      {"setarch", {}, {}, {{"--"}, {"-RL"}, {"-vR", "--"}, {"-v", "--uname-2.6"}}},
      {"prlimit", {}, {}, {{"--"}, {"--nofile=" + limitOf(RLIMIT_NOFILE), "--"}, {"-n" + limitOf(RLIMIT_NOFILE), "-c0"}}},
      {"linux64", {}, {}, {{"--"}, {"-RL"}}},
  };
  DevServerLauncher launcher;
  launcher.shellPath = "/bin/sh";
  std::size_t followed = 0, none = 0, unnamed = 0;
  std::vector<std::string> uncovered, refused;
  // taskset's operand "1" is CPU 0 as a mask and CPU 1 as a list: both must be ours to take.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool taskset = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_ISSET(0, &cpus) && CPU_ISSET(1, &cpus);
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    if (tool.name == "taskset" && !taskset) {
      std::cout << "taskset left out: this process may not run on both CPU 0 and CPU 1\n";
      continue;
    }
    const auto options = optionsInHelp(outputOf(tool.name + " --help 2>&1"));
    ASSERT_FALSE(options.empty()) << tool.name << " lists no options";
    // Each option alone, and none.
    std::vector<std::vector<std::string>> lines = {{}};
    for (const auto& option : options) {
      for (auto& form : formsOf(tool.name, option, folder, options)) lines.push_back(std::move(form));
    }
    lines.insert(lines.end(), tool.extra.begin(), tool.extra.end());
    for (const auto& optionWords : lines) {
      std::vector<std::string> words = {tool.name};
      words.insert(words.end(), tool.leading.begin(), tool.leading.end());
      words.insert(words.end(), optionWords.begin(), optionWords.end());
      words.insert(words.end(), tool.before.begin(), tool.before.end());
      words.insert(words.end(), {"rec", "x", "y z"});
      std::string line;
      for (const auto& word : words) line += (line.empty() ? "" : " ") + (word == "y z" ? "'y z'" : word);
      SCOPED_TRACE(line);
      fs::remove(record);
      std::shared_ptr<const DevServerCommand> command;
      try {
        command = launcher.prepare(line, folder, (folder / "bin").string());
      } catch (const PreviewError& error) {
        // Refused: nothing runs (setarch taking the recorder for an architecture and finding
        // no program "x").
        refused.push_back(line + "（" + error.what() + "）");
        continue;
      }
      const auto& said = command->programLine();
      if (said.starts_with("无法确定（")) {
        ++unnamed;
        uncovered.push_back(line);
        continue;
      }
      runStart(*command);
      if (said.starts_with(recorder.string())) {
        ++followed;
        // setsid --fork leaves the recorder running after the tool.
        for (int i = 0; i < 500 && contentsOf(record).find("lib=") == std::string::npos; ++i) ::usleep(10'000);
        const auto recorded = contentsOf(record);
        std::vector<std::string> args, libraries;
        std::string exe, preload;
        std::istringstream in(recorded);
        for (std::string entry; std::getline(in, entry);) {
          if (entry.starts_with("arg=")) args.push_back(entry.substr(4));
          else if (entry.starts_with("exe=")) exe = entry.substr(4);
          else if (entry.starts_with("preload=")) preload = entry.substr(8);
          else if (entry.starts_with("lib=")) libraries.push_back(entry.substr(4));
        }
        EXPECT_EQ(args, (std::vector<std::string>{recorder.string(), "x", "y z"})) << said << "\n" << recorded;
        EXPECT_EQ(exe, sh) << said;
        for (const auto& library : libraries) {
          EXPECT_FALSE(library.starts_with(folder.string()) || library.starts_with("/tmp/")) << library;
        }
        EXPECT_EQ(preload.find(folder.string()), std::string::npos) << preload;
      } else {
        ++none;
        EXPECT_FALSE(fs::exists(record)) << "the line named no program, and the tool ran one: " << said;
      }
    }
  }
  // The table reads most forms; the ones it leaves say so.
  EXPECT_GT(followed, 100u);
  std::string list;
  for (const auto& line : uncovered) list += "\n  " + line;
  list += "\nrefused:";
  for (const auto& line : refused) list += "\n  " + line;
  std::cout << "wrapper forms: " << followed << " followed, " << none << " run nothing, " << unnamed << " 无法确定, "
            << refused.size() << " refused; 无法确定:" << list << "\n";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
