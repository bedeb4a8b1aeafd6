#include "connectors/codex/codex_process.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <limits>

namespace mobrel::connectors::codex {

namespace asio = boost::asio;
using kit::Awaitable;

namespace {

constexpr std::string_view kStdinClosed = "子进程的 stdin 已经关了";

struct WriteJob {
  std::string bytes;
  bool close = false;
  std::shared_ptr<kit::OneShotContinuation<void>> box;
};

// Waits for `event` at most `grace`; true when it was set in time.
Awaitable<bool> waitAtMost(const kit::AsyncEvent& event, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  if (event.isSet()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto outcome = co_await (event.wait() || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

}  // namespace

struct CodexSubprocess::State {
  explicit State(const kit::Executor& executor) : strand(kit::makeStrand(executor)) {}

  kit::Strand strand;
  std::string executablePath;
  std::shared_ptr<kit::ChildProcess> child;
  std::optional<kit::ChildProcess::Pipe> stdinPipe;   // touched only by the writer
  std::optional<kit::ChildProcess::Pipe> stdoutPipe;  // touched only on `strand`
  std::optional<kit::ChildProcess::Pipe> stderrPipe;
  bool stdinClosed = false;  // touched only by the writer
  TerminateScope terminateScope = TerminateScope::process;

  // Chunks of standard output, handed from the reader to nextChunk. Bounded so that a
  // consumer that falls behind slows the child down instead of growing memory without end.
  kit::AsyncQueue<std::string> output{1024};
  // Every write and the closing of standard input, in order, drained by one writer.
  kit::AsyncQueue<WriteJob> writes{std::numeric_limits<std::size_t>::max()};

  std::mutex lock;  // guards stderrTail
  std::string stderrTail;

  kit::AsyncEvent stdoutDone;
  kit::AsyncEvent stderrDone;
  kit::AsyncEvent exited;
  CodexProcessExit exit;  // written once before `exited` is set

  void closeStdin() { writes.tryPush(WriteJob{.close = true}); }

  std::optional<std::string> takeStderrSummary() {
    std::string tail;
    {
      std::lock_guard guard(lock);
      tail.swap(stderrTail);
    }
    return stderrSummary(tail);
  }

  // `self` keeps the state alive from the moment the coroutine is made.
  Awaitable<void> readStdout([[maybe_unused]] std::shared_ptr<State> self) {
    try {
      while (stdoutPipe) {
        auto chunk = co_await kit::readChunk(*stdoutPipe);
        if (!chunk) break;
        if (!co_await output.push(std::move(*chunk))) break;
      }
    } catch (const std::exception&) {
      // A read error or the pipe closed after the exit grace: the output ends here.
    }
    output.finish();
    stdoutDone.set();
  }

  Awaitable<void> readStderr([[maybe_unused]] std::shared_ptr<State> self) {
    try {
      while (stderrPipe) {
        auto chunk = co_await kit::readChunk(*stderrPipe);
        if (!chunk) break;
        std::lock_guard guard(lock);
        stderrTail.append(*chunk);
        if (stderrTail.size() > CodexSubprocess::kStderrTailBytes) stderrTail.erase(0, stderrTail.size() - CodexSubprocess::kStderrTailBytes);
      }
    } catch (const std::exception&) {
    }
    stderrDone.set();
  }

  Awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<State> self) {
    while (auto job = co_await writes.pop()) {
      if (job->close) {
        if (!stdinClosed) {
          stdinClosed = true;
          stdinPipe.reset();
        }
        continue;
      }
      if (stdinClosed || !stdinPipe) {
        job->box->resumeThrowing(CodexAppServerError(CodexAppServerError::Reason::notRunning, std::string(kStdinClosed)));
        continue;
      }
      auto [error, written] =
          co_await asio::async_write(*stdinPipe, asio::buffer(job->bytes), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (error) {
        job->box->resumeThrowing(boost::system::system_error(error));
      } else {
        job->box->resumeReturning();
      }
    }
  }

  Awaitable<void> watchExit([[maybe_unused]] std::shared_ptr<State> self) {
    kit::ExitStatus status;
    try {
      status = co_await child->wait();
    } catch (const std::exception&) {
    }
    // The group outlives its leader only while a member lives, and its id cannot be handed
    // to a new process meanwhile: what the child left in it (a wrapper's native child, a
    // helper that inherited its pipes) is killed here, so that the pipes reach their end now
    // instead of after the grace below, which a stop would wait out.
    if (child->ownsProcessGroup()) (void)::kill(-child->pid(), SIGKILL);
    closeStdin();
    // Later writes fail at once; the ones already queued still drain (and fail on EPIPE).
    writes.finish();
    // Standard error may still hold the child's last words; read them before summarising.
    if (stderrPipe) co_await waitAtMost(stderrDone, kExitOutputGrace);
    exit = CodexProcessExit{.status = static_cast<std::int32_t>(status.terminationStatus()),
                            .reason = takeStderrSummary(),
                            .signal = status.kind == kit::ExitStatus::Kind::signaled ? std::optional<int>(status.value)
                                                                                    : std::nullopt};
    exited.set();
    // The output normally ends at its end of file, right after the exit. A descendant that
    // inherited the pipe could keep it open for ever; stop reading it after the grace.
    if (!co_await waitAtMost(stdoutDone, kExitOutputGrace)) {
      boost::system::error_code ignored;
      if (stdoutPipe) stdoutPipe->cancel(ignored);
      output.finish();
    }
    if (stderrPipe && !stderrDone.isSet()) {
      boost::system::error_code ignored;
      stderrPipe->cancel(ignored);
    }
  }
};

std::optional<std::string> stderrSummary(std::string_view tail) {
  if (tail.empty()) return std::nullopt;
  const std::string text = kit::decodeUTF8Lossy(tail);
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view piece = rest.substr(0, newline);
    if (!piece.empty()) last = piece;
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  const std::string trimmed = protocol::unicode::trimmed(last);
  if (trimmed.empty()) return std::nullopt;
  return protocol::unicode::prefixCharacters(trimmed, CodexSubprocess::kReasonCharacters);
}

CodexSubprocess::CodexSubprocess(const kit::Executor& executor, const std::string& executablePath,
                                 const std::vector<std::string>& arguments,
                                 const std::optional<std::map<std::string, std::string>>& environment,
                                 const std::optional<std::filesystem::path>& currentDirectory,
                                 StderrHandling stderrHandling, TerminateScope terminateScope)
    : state_(std::make_shared<State>(executor)) {
  state_->executablePath = executablePath;
  state_->terminateScope = terminateScope;
  try {
    state_->child = kit::spawnProcess(
        executor, kit::SpawnOptions{
                      .executable = executablePath,
                      .arguments = arguments,
                      .environment = environment,
                      .workingDirectory = currentDirectory,
                      .stdio = {.input = kit::Stdio::pipe,
                                .output = kit::Stdio::pipe,
                                .error = stderrHandling == StderrHandling::capture ? kit::Stdio::pipe
                                                                                   : kit::Stdio::inherit},
                      .processGroup = kit::ProcessGroup::own,
                  });
  } catch (const kit::SpawnError& e) {
    CodexAppServerError error(CodexAppServerError::Reason::launchFailed,
                              "无法启动 " + executablePath + "：" + e.reason());
    if (!kit::PlatformPath::isExecutable(executablePath)) error.setDiagnosis(protocol::FailureDiagnosis::agentNotInstalled());
    throw error;
  } catch (const std::exception& e) {
    // Descriptors or memory ran out before the program could even be tried.
    throw CodexAppServerError(CodexAppServerError::Reason::launchFailed,
                              "无法启动 " + executablePath + "：" + e.what());
  }
  State& s = *state_;
  s.stdinPipe = std::move(s.child->standardInput());
  s.stdoutPipe = std::move(s.child->standardOutput());
  s.stderrPipe = std::move(s.child->standardError());
  if (!s.stderrPipe) s.stderrDone.set();
  auto spawn = [&](Awaitable<void> (State::*body)(std::shared_ptr<State>)) {
    asio::co_spawn(s.strand, (s.*body)(state_), asio::detached);
  };
  spawn(&State::readStdout);
  spawn(&State::readStderr);
  spawn(&State::writeLoop);
  spawn(&State::watchExit);
  platform::log("codexsubprocess")->info("codex app-server pid={}", s.child->pid());
}

CodexSubprocess::~CodexSubprocess() {
  // Nobody can talk to the child any more: make sure it does not outlive its handle.
  if (state_ && state_->child && !state_->child->exitStatus()) state_->child->signalGroup(SIGKILL);
}

int CodexSubprocess::pid() const noexcept { return state_->child->pid(); }

Awaitable<std::optional<std::string>> CodexSubprocess::nextChunk() {
  auto state = state_;
  co_return co_await state->output.pop();
}

Awaitable<void> CodexSubprocess::writeStdin(std::string bytes) {
  auto state = state_;
  auto box = kit::OneShotContinuation<void>::make();
  if (!state->writes.tryPush(WriteJob{.bytes = std::move(bytes), .box = box})) {
    throw CodexAppServerError(CodexAppServerError::Reason::notRunning, std::string(kStdinClosed));
  }
  co_await box->value();
}

void CodexSubprocess::terminate() noexcept {
  if (state_->child->exitStatus() || state_->exited.isSet()) return;
  state_->closeStdin();
  if (state_->terminateScope == TerminateScope::group) {
    state_->child->signalGroup(SIGTERM);
  } else {
    state_->child->signal(SIGTERM);
  }
}

void CodexSubprocess::forceKill() noexcept {
  if (state_->child->exitStatus()) return;
  state_->child->signalGroup(SIGKILL);
}

Awaitable<CodexProcessExit> CodexSubprocess::waitForExit() {
  auto state = state_;
  co_await state->exited.wait();
  co_return state->exit;
}

std::shared_ptr<CodexProcessHandle> CodexSubprocessLauncher::launch(const kit::Executor& executor) {
  return std::make_shared<CodexSubprocess>(executor, executablePath, arguments, environment, currentDirectory,
                                           stderrHandling, terminateScope);
}

std::optional<CodexSubprocessLauncher> CodexSubprocessLauncher::detect(const kit::AgentBinary::Environment& base) {
  const std::optional<std::string> path = CodexPaths::locateCodexExecutable();
  if (!path) return std::nullopt;
  bool script = path->ends_with(".js");
  if (!script) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(*path, error);
    script = !error && resolved.string().ends_with(".js");
  }
  std::optional<std::map<std::string, std::string>> environment;
  if (script) environment = kit::AgentBinary::childEnvironment(*path, {}, base);
  return CodexSubprocessLauncher(*path, {"app-server"}, std::move(environment));
}

}  // namespace mobrel::connectors::codex
