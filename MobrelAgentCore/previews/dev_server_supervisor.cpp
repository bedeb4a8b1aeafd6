#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"

#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"
#include "platform/process_tree.hpp"
#include "platform/subtree_reaper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mobrel::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

kit::Awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

kit::Awaitable<bool> probe(int port, const tcp::endpoint::protocol_type& family) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const auto address = family == tcp::v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::address(asio::ip::address_v6::loopback());
  asio::steady_timer timer(executor, std::chrono::milliseconds(300));
  auto outcome = co_await (socket.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)),
                                                asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

std::string describeExit(const kit::ExitStatus& status) {
  if (status.kind == kit::ExitStatus::Kind::signaled) return "被信号 " + std::to_string(status.value) + " 终止";
  return "退出码 " + std::to_string(std::max(status.value, 0));
}

bool executable(const std::string& path) { return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0; }

class DevServerSupervisor final : public DevServerHandle, public std::enable_shared_from_this<DevServerSupervisor> {
 public:
  // `reaped`: the leader is the server's subtree reaper (platform::SubtreeReaper), which ends
  // what is below it on its first SIGTERM and hurries on a SIGINT.
  DevServerSupervisor(kit::Executor executor, std::shared_ptr<kit::ChildProcess> leader, int outputFd, double grace,
                      kit::RunMark::Record mark, bool reaped)
      : executor_(executor),
        leader_(std::move(leader)),
        pid_(leader_->pid()),
        grace_(grace),
        mark_(std::move(mark)),
        reaper_(reaped ? std::optional<platform::HeldProcess>(platform::HeldProcess::child(pid_)) : std::nullopt),
        output_(executor, outputFd) {}

  int processGroup() const override { return pid_; }
  std::vector<platform::HeldProcess> markedNow() const {
    return kit::RunMark::heldCarrying(DevServerLauncher::markVariable, mark_);
  }
  // What is below the reaper now (nothing once it has ended): its own to end, which nothing
  // else signals while it runs.
  std::vector<platform::HeldProcess> belowReaper() const {
    if (!reaper_) return {};
    return platform::descendantsOf(*reaper_);
  }
  DevServerLog& log() { return log_; }

  void startWatching() {
    auto self = shared_from_this();
    asio::co_spawn(executor_, readOutput(self), asio::detached);
    exitWatch_ = kit::spawnTask(executor_, [weak = std::weak_ptr<DevServerSupervisor>(self)]() -> kit::Awaitable<void> {
      for (;;) {
        co_await sleepFor(std::chrono::milliseconds(100));
        auto self = weak.lock();
        if (!self) co_return;
        if (self->reapIfExited()) {
          self->terminate();
          co_return;
        }
      }
    });
  }

  // The started program's exit status once it has exited (SIGTERM has gone to the rest of its group).
  std::optional<kit::ExitStatus> reapIfExited() {
    std::lock_guard lock(mutex_);
    if (waitStatus_) return waitStatus_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
    // Before the reaping, while the group's id cannot have gone to anyone else.
    if (!groupGone_) ::kill(-pid_, SIGTERM);
    waitStatus_ = leader_->tryReap().value_or(kit::ExitStatus{kit::ExitStatus::Kind::exited, 0});
    return waitStatus_;
  }

  // Writes the group into the record once more, while the leader is unreaped (so its id is
  // still ours). Called once the server listens: the record's last write then comes after the
  // processes the leader started for it (a server is often a shell's child, which the
  // agent's death does not reach), so that a start after a kill can take them for this
  // group's and not for those of a later group that got the same id.
  void listAgain() {
    std::lock_guard lock(mutex_);
    if (!waitStatus_) kit::ChildGroupRecord::noteStarted(pid_);
  }

  // Ends the server's group and everything else that carries its mark (what it started in a
  // session or group of its own: fakeroot's faked, a daemon that setsid()s), as the agent's
  // own stop ends its tree: SIGTERM to each as it appears, and what is left after the grace
  // stopped and killed.
  kit::SpawnedTask<void> terminate() {
    // A lock of its own: the task may start at once on this thread and takes `mutex_`.
    std::lock_guard lock(terminationMutex_);
    if (termination_) return termination_;
    auto self = shared_from_this();
    termination_ = kit::spawnTask(executor_, [self]() -> kit::Awaitable<void> {
      if (!self->reapIfExited()) {
        std::lock_guard lock(self->mutex_);
        // The reaper sends each process below it its SIGTERM: the group gets none of its own.
        if (self->reaper_) (void)self->reaper_->signal(SIGTERM);
        else if (!self->groupGone_) ::kill(-self->pid_, SIGTERM);
      }
      // The group's members have had their SIGTERM (a reap sends it too): not a second one.
      for (auto& member : self->markedNow()) {
        const auto stat = platform::readProcessStat(member.pid());
        if (stat && stat->group == self->pid_) self->terminated_.insert_or_assign(member.pid(), std::move(member));
      }
      if (!co_await self->waitUntilEnded(self->grace_, false)) {
        platform::log("devserver")->error("dev server 进程组 {} 宽限期后仍在，SIGKILL", self->pid_);
        {
          std::lock_guard lock(self->mutex_);
          // A second stop hurries the reaper's own kill: killed first, it would hand what is
          // below it to the agent's keeper.
          if (self->reaper_) (void)self->reaper_->signal(SIGINT);
          else if (!self->groupGone_) ::kill(-self->pid_, SIGKILL);
        }
        co_await self->waitUntilEnded(2, true);
      }
      self->terminated_.clear();  // the holds' descriptors
      std::lock_guard lock(self->mutex_);
      self->groupGone_ = true;
      self->exitWatch_.cancel();
    });
    return termination_;
  }

  kit::Awaitable<void> stop() override {
    auto task = terminate();
    co_await task.wait();
  }

  // A member whose parent in the group went first is handed to whoever reaps orphans: the
  // agent's keeper, which reaps it as it ends, or the agent itself once its keeper is gone, which
  // reaps it here. Such a child of this process is told apart by its group alone: this process
  // starts its children in its own group or in one they lead, so a child in the server's group
  // that is not its leader was handed over, and no one else waits for it. Called with `mutex_`
  // held, while the group's id is still the server's (its leader is unreaped, or a member is).
  void reapHandedOverMembers() {
    for (const pid_t child : platform::childrenOfThisProcess()) {
      if (child == pid_) continue;
      const auto stat = platform::readProcessStat(child);
      if (!stat || stat->group != pid_ || stat->alive()) continue;
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
    }
  }


  // The marked processes to signal here. The reaper ends what is below it itself, so those are
  // left to it, but when `killing`: then they are stopped and killed here too (the reaper
  // itself never before them: killed, it would hand them to the agent's keeper).
  std::vector<platform::HeldProcess> listed(bool killing) const {
    auto marked = markedNow();
    if (!reaper_) return marked;
    std::set<pid_t> leftToReaper{pid_};
    for (auto& process : belowReaper()) {
      if (killing) marked.push_back(std::move(process));
      else leftToReaper.insert(process.pid());
    }
    std::erase_if(marked, [&](const platform::HeldProcess& process) { return leftToReaper.contains(process.pid()); });
    return marked;
  }

  // Until the group is gone and nothing carries the mark, or `seconds` have passed. Each pass
  // signals the marked processes: SIGTERM (with SIGCONT, so that a stopped one acts on it) to
  // each new one; or, when `killing`, SIGSTOP sweep after sweep until no new one appears (a
  // tree that forks stops growing), then SIGKILL to all of them.
  kit::Awaitable<bool> waitUntilEnded(double seconds, bool killing) {
    constexpr int kSweepsAtMost = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // A process held alive keeps its pid: one listed again under a pid whose hold has ended is new.
    const auto known = [](std::map<pid_t, platform::HeldProcess>& seen, const platform::HeldProcess& process) {
      const auto found = seen.find(process.pid());
      return found != seen.end() && found->second.signal(0) == 0;
    };
    for (;;) {
      reapIfExited();
      bool groupLeft = false;
      {
        std::lock_guard lock(mutex_);
        if (!groupGone_) reapHandedOverMembers();
        groupLeft = !groupGone_ && !(::kill(-pid_, 0) != 0 && errno != EPERM);
      }
      auto marked = listed(killing);
      if (!groupLeft && marked.empty()) co_return true;
      if (!killing) {
        for (auto& process : marked) {
          if (known(terminated_, process)) continue;
          (void)process.signal(SIGTERM);
          (void)process.signal(SIGCONT);
          terminated_.insert_or_assign(process.pid(), std::move(process));
        }
      } else {
        std::map<pid_t, platform::HeldProcess> stopped;
        for (int sweep = 0; sweep < kSweepsAtMost && !marked.empty(); ++sweep) {
          bool fresh = false;
          for (auto& process : marked) {
            if (known(stopped, process) || process.signal(SIGSTOP) != 0) continue;
            fresh = true;
            stopped.insert_or_assign(process.pid(), std::move(process));
          }
          if (!fresh) break;
          marked = listed(true);
        }
        for (const auto& [pid, process] : stopped) (void)process.signal(SIGKILL);
        // Nothing is left below a reaper that is still there (stopped, or slow): it goes too.
        if (reaper_ && belowReaper().empty()) {
          std::lock_guard lock(mutex_);
          if (!groupGone_ && !waitStatus_) ::kill(-pid_, SIGKILL);
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await sleepFor(std::chrono::milliseconds(50));
    }
  }

 private:
  static kit::Awaitable<void> readOutput(std::shared_ptr<DevServerSupervisor> self) {
    std::string buffer(65536, '\0');
    for (;;) {
      auto [ec, n] = co_await self->output_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0) self->log_.append(std::string_view(buffer.data(), n));
      if (ec) co_return;
    }
  }

  kit::Executor executor_;
  std::shared_ptr<kit::ChildProcess> leader_;
  pid_t pid_;
  double grace_;
  // The server's own mark: every process of its tree carries it in its environment.
  kit::RunMark::Record mark_;
  // The server's subtree reaper (the leader itself), held, when it runs below one.
  std::optional<platform::HeldProcess> reaper_;
  // Marked processes sent SIGTERM (or reached by the group's), used by the termination task only.
  std::map<pid_t, platform::HeldProcess> terminated_;
  asio::posix::stream_descriptor output_;
  DevServerLog log_;
  std::mutex mutex_;
  std::optional<kit::ExitStatus> waitStatus_;
  std::mutex terminationMutex_;
  kit::SpawnedTask<void> termination_;
  kit::SpawnedTask<void> exitWatch_;
  bool groupGone_ = false;
};

}  // namespace

void DevServerLog::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  partial_ += bytes;
  for (auto newline = partial_.find('\n'); newline != std::string::npos; newline = partial_.find('\n')) {
    appendLine(std::string_view(partial_).substr(0, newline));
    partial_.erase(0, newline + 1);
  }
  if (partial_.size() > 8192) {
    appendLine(partial_);
    partial_.clear();
  }
}

void DevServerLog::appendLine(std::string_view bytes) {
  lines_.push_back(cleanLine(bytes));
  while (lines_.size() > 200) lines_.pop_front();
}

std::string DevServerLog::cleanLine(std::string_view bytes) {
  const std::string text = kit::decodeUTF8Lossy(bytes);
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3f) ++j;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2f) ++j;
      if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7e) {
        i = j;
        continue;
      }
    } else if (kind == ']') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\x07' && text[j] != '\x1b') ++j;
      if (j < text.size() && text[j] == '\x07') {
        i = j;
        continue;
      }
      if (j + 1 < text.size() && text[j] == '\x1b' && text[j + 1] == '\\') {
        i = j + 1;
        continue;
      }
    } else if (kind >= 0x40 && kind <= 0x5f) {
      ++i;
      continue;
    }
    plain += text[i];
  }
  // A progress display that rewrites its line keeps its last state.
  std::string last;
  std::size_t at = 0;
  while (at <= plain.size()) {
    const auto cr = plain.find('\r', at);
    std::string piece = plain.substr(at, cr == std::string::npos ? std::string::npos : cr - at);
    if (!piece.empty()) last = std::move(piece);
    if (cr == std::string::npos) break;
    at = cr + 1;
  }
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.pop_back();
  std::size_t start = 0;
  while (start < last.size() && (last[start] == ' ' || last[start] == '\t')) ++start;
  last = last.substr(start);
  if (!protocol::unicode::hasAtMostCharacters(last, 500)) last = protocol::unicode::prefixCharacters(last, 500) + "…";
  return last;
}

std::string DevServerLog::tail(std::size_t maxCharacters) const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.assign(lines_.begin(), lines_.end());
    if (!partial_.empty()) lines.push_back(cleanLine(partial_));
  }
  std::vector<std::string> taken;
  std::size_t total = 0;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->empty()) continue;
    const std::size_t n = protocol::unicode::characterCount(*line);
    const std::size_t separator = taken.empty() ? 0 : 1;
    if (total + n + separator <= maxCharacters) {
      taken.push_back(*line);
      total += n + separator;
      continue;
    }
    if (maxCharacters >= total + separator + 2) {
      const std::size_t room = maxCharacters - total - separator - 1;
      // The last `room` characters of the line.
      std::string cut = *line;
      while (!protocol::unicode::hasAtMostCharacters(cut, room)) {
        const auto count = protocol::unicode::characterCount(cut);
        const auto drop = protocol::unicode::prefixCharacters(cut, count - room);
        cut = cut.substr(drop.size());
      }
      taken.push_back("…" + cut);
    }
    break;
  }
  if (taken.empty()) return "（没有输出）";
  std::string out;
  for (auto line = taken.rbegin(); line != taken.rend(); ++line) out += (out.empty() ? "" : "\n") + *line;
  return out;
}

std::string DevServerLauncher::inheritedSearchPath() {
  const char* own = std::getenv("PATH");
  return own ? std::string(own) : std::string(kit::AgentBinary::kFallbackSearchPath);
}

std::string DevServerLauncher::searchPath(const std::optional<std::string>& sent) {
  if (!sent || sent->empty()) return inheritedSearchPath();
  return *sent + ":" + inheritedSearchPath();
}

DevServerLauncher::QuietShell DevServerLauncher::quietShell(const std::string& shell) {
  const auto name = std::filesystem::path(shell).filename().string();
  if (name == "bash") return {shell, {"--noprofile", "--norc", "-c"}};
  // zsh -f reads only the system's /etc/zshenv, which the agent cannot write.
  if (name == "zsh") return {shell, {"-f", "-c"}};
  static const std::set<std::string> plain = {"sh", "dash", "ash", "ksh", "mksh"};
  if (plain.contains(name)) return {shell, {"-c"}};
  // Another kind of shell (fish, tcsh, ...) reads its files for every command and parses the
  // line by other rules than the question's program line: the command runs in sh.
  return {"/bin/sh", {"-c"}};
}

std::string DevServerLauncher::chooseShell(const std::optional<std::string>& configured) {
  if (configured && executable(*configured)) return *configured;
  if (const char* shell = std::getenv("SHELL"); shell && executable(shell)) return shell;
  for (const char* fallback : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (executable(fallback)) return fallback;
  }
  return "/bin/sh";
}

kit::Awaitable<bool> DevServerLauncher::isListening(int port) {
  if (port < 1 || port > 65535) co_return false;
  if (co_await probe(port, tcp::v4())) co_return true;
  co_return co_await probe(port, tcp::v6());
}

std::shared_ptr<const DevServerCommand> DevServerLauncher::prepare(const std::string& commandLine, const std::filesystem::path& cwd,
                                                                   const std::optional<std::string>& path) const {
  return DevServerCommand::prepare(commandLine, cwd, path, chooseShell(shellPath));
}

kit::Awaitable<std::shared_ptr<DevServerHandle>> DevServerLauncher::launch(std::string commandLine, std::filesystem::path cwd, int port,
                                                                           std::optional<std::string> path) {
  co_return co_await launch(prepare(commandLine, cwd, path), port);
}

kit::Awaitable<std::shared_ptr<DevServerHandle>> DevServerLauncher::launch(std::shared_ptr<const DevServerCommand> command, int port) {
  if (!command) throw PreviewError("托管命令不能为空");
  if (port < 1 || port > 65535) throw PreviewError("端口必须在 1–65535 之间");
  const auto& cwd = command->cwd();
  std::error_code error;
  if (!std::filesystem::is_directory(cwd, error)) throw PreviewError("工作目录不存在：" + cwd.string());
  if (co_await isListening(port)) {
    throw PreviewError("端口 " + std::to_string(port) + " 已经有服务在监听。如果 dev server 已经在跑，直接分享这个端口，不要再带 command。");
  }
  // The last look before the start: from here the held file itself runs.
  if (auto change = command->changedSinceShown()) {
    throw PreviewError("预览命令的程序变了（" + command->programLine() + "，" + *change + "）：没有运行。请重新分享");
  }

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view item(*entry);
    if (item.starts_with("MOBREL_") || item.starts_with("PATH=") || item.starts_with("BROWSER=")) continue;
    // Files a shell reads on its own, and functions bash takes from the environment: either
    // could make a word run something else than the program the phone was shown.
    if (item.starts_with("BASH_ENV=") || item.starts_with("ENV=") || item.starts_with("BASH_FUNC_")) continue;
    const auto equals = item.find('=');
    if (equals != std::string_view::npos) environment.emplace(item.substr(0, equals), item.substr(equals + 1));
  }
  environment["PATH"] = searchPath(command->sentPath());
  environment["BROWSER"] = "none";
  for (const auto& [name, value] : command->assignments()) environment[name] = value;
  // The server's own mark, after the command's assignments so that none can change it: its
  // stop finds by it what the server started in another group or session.
  auto mark = kit::RunMark::startingNow();
  environment[std::string(markVariable)] = mark.id;

  // Both output streams share one pipe, so that the log keeps their lines in order.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw PreviewError(std::string("无法创建输出管道：") + std::strerror(errno));
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<kit::ChildProcess> child;
  try {
    // Through the one spawner of the agent's children: the program dies with the agent and its
    // group is recorded, so that the next start ends what a killed agent's server left.
    kit::SpawnOptions options{.executable = command->executable(),
                              .executableDescriptor = command->startDescriptor(),
                              .arguments = command->arguments(),
                              .environment = std::move(environment),
                              .workingDirectory = cwd,
                              .stdio = {.input = kit::Stdio::null},
                              .outputDescriptor = pipeFds[1],
                              .errorDescriptor = pipeFds[1],
                              .processGroup = kit::ProcessGroup::own};
    if (reaperPath) {
      // The reaper starts the held file itself, handed to it as its standard input.
      const bool held = command->startDescriptor() >= 0;
      std::vector<std::string> arguments{platform::SubtreeReaper::argument,
                                         std::to_string(std::llround(terminationGrace * 1000)), held ? "held" : "path",
                                         command->executable()};
      arguments.insert(arguments.end(), command->arguments().begin(), command->arguments().end());
      options.executable = *reaperPath;
      options.executableDescriptor = -1;
      options.arguments = std::move(arguments);
      options.inputDescriptor = command->startDescriptor();
    }
    child = kit::spawnProcess(executor, std::move(options));
  } catch (const kit::SpawnError& error) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw PreviewError("无法启动 " + error.executable() + "：" + error.reason());
  }
  ::close(pipeFds[1]);
  const pid_t pid = child->pid();
  platform::log("devserver")->info("托管 dev server pid={}", pid);
  auto supervisor = std::make_shared<DevServerSupervisor>(executor, std::move(child), pipeFds[0], terminationGrace, std::move(mark),
                                                         reaperPath.has_value());
  supervisor->startWatching();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(startupTimeout);
  std::optional<std::string> failure;
  std::exception_ptr interrupted;
  try {
    for (;;) {
      if (co_await isListening(port)) break;
      if (auto status = supervisor->reapIfExited()) {
        co_await sleepFor(std::chrono::milliseconds(50));  // the last output
        failure = "托管命令还没监听端口 " + std::to_string(port) + " 就退出了（" + describeExit(*status) + "）。最近的输出：\n" +
                  supervisor->log().tail();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        failure = "等了 " + std::to_string(static_cast<long>(std::lround(startupTimeout))) + " 秒，端口 " + std::to_string(port) +
                  " 仍然连不上，已停止托管命令。最近的输出：\n" + supervisor->log().tail();
        break;
      }
      co_await sleepFor(std::chrono::milliseconds(static_cast<long>(pollInterval * 1000)));
    }
  } catch (...) {
    interrupted = std::current_exception();
  }
  if (interrupted) {
    // Cancelled while waiting: the started server goes before the cancellation is passed on.
    co_await supervisor->stop();
    std::rethrow_exception(interrupted);
  }
  if (failure) {
    co_await supervisor->stop();
    throw PreviewError(*failure);
  }
  supervisor->listAgain();
  platform::log("devserver")->info("托管 dev server 就绪 pgid={} port={}", pid, port);
  co_return supervisor;
}

}  // namespace mobrel::core
