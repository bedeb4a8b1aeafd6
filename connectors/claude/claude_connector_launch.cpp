// Phone turns: starting a task, launching `claude`, following its output, the end of a run.
#include "connectors/claude/claude_connector.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/byte_stream.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_support.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <csignal>
#include <filesystem>

// Runs one `claude` process per phone turn and settles the session when that process has gone.
// startBody builds the argument list and the first input line, launchClaude spawns the process and
// waits until it reports its session id, and processEnded takes in the result and starts the next
// queued turn. Two one-shot continuations tie these together: one hands the session id, or the
// failure, to the launcher, the other (the gate) holds back processEnded until the launch has been
// dealt with. Session, process, channel and queue tables are changed on the strand only, while
// pipes, timers and exit waits run on the general executor.
extern char** environ;

namespace mobrel::connectors::claude {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using protocol::TaskStatus;
namespace unicode = protocol::unicode;
namespace fs = std::filesystem;

// Appends first and then cuts from the front, so the newest bytes survive. With a limit of 8192, a
// tail of 8000 bytes and a chunk of 500 make 8500, and the first 308 are erased. The cut counts
// bytes, so it can fall inside a multi-byte character.
void StderrTail::append(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  tail_.append(chunk);
  if (tail_.size() > limit_) tail_.erase(0, tail_.size() - limit_);
}

// Returns a copy made under the lock, because the drain may still be appending on another thread.
std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return tail_;
}

void drainStderr(const kit::Executor& executor, std::shared_ptr<kit::ChildProcess> child, std::shared_ptr<StderrTail> tail) {
  // The pipe is moved out of the child below and its slot emptied, so a second call for the same
  // child returns here.
  if (!child->standardError()) return;
  auto pipe = std::make_shared<kit::ChildProcess::Pipe>(std::move(*child->standardError()));
  child->standardError().reset();
  asio::co_spawn(
      executor,
      [pipe, tail]() -> Awaitable<void> {
        // A read error ends the drain just as end of file does. The tail only serves the log, so
        // nothing is reported, and what was read until then stays available.
        try {
          while (auto chunk = co_await kit::readChunk(*pipe)) tail->append(*chunk);
        } catch (const std::exception&) {
        }
      },
      asio::detached);
}

std::string resolvedExecutable(const std::string& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  return error ? path : resolved.string();
}

// Collects standard output until end of file, then waits for the exit status. A failed spawn, a
// non-zero exit, the deadline's kill and oversized output all give nothing, so the caller can't
// tell them apart; standard error goes to the debug log.
Awaitable<std::optional<std::string>> runClaudeProbe(kit::Executor executor, std::string executable,
                                                     std::vector<std::string> arguments,
                                                     std::map<std::string, std::string> environment,
                                                     std::chrono::milliseconds timeout, std::shared_ptr<kit::Clock> clock) {
  std::shared_ptr<kit::ChildProcess> child;
  try {
    // Null input means the probe can't sit waiting for something to be typed. Its own process
    // group is what lets signalGroup reach the children as well.
    child = kit::spawnProcess(executor, {.executable = executable,
                                         .arguments = std::move(arguments),
                                         .environment = std::move(environment),
                                         .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::pipe, .error = kit::Stdio::pipe},
                                         .processGroup = kit::ProcessGroup::own});
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  auto tail = std::make_shared<StderrTail>(ClaudeConnector::maxStderrTail);
  // Standard error must be read even if nobody looks at it: a child that fills the pipe blocks on
  // its next write and would then hang until the deadline.
  drainStderr(executor, child, tail);
  // The deadline kills the whole group: an npm wrapper's own children go with it.
  auto deadline = kit::spawnTask(executor, [child, clock, timeout]() -> Awaitable<void> {
    co_await clock->sleep(timeout);
    child->signalGroup(SIGKILL);
  });
  std::string output;
  bool tooLong = false;
  try {
    auto pipe = std::move(*child->standardOutput());
    while (auto chunk = co_await kit::readChunk(pipe)) {
      output += *chunk;
      // Output is held in memory, so it is capped at 1 MiB. The flag is needed besides the kill,
      // because the child may already have exited with 0 when the signal is sent.
      if (output.size() > 1024 * 1024) {
        tooLong = true;
        child->signalGroup(SIGKILL);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // The deadline is cancelled only after this wait, so a child that closes its output but keeps
  // running is still killed in time.
  const auto status = co_await child->wait();
  deadline.cancel();
  if (!status.succeeded() || tooLong) {
    if (auto text = tail->text(); !text.empty()) platform::log("claude")->debug("claude 探测失败，stderr：{}", text);
    co_return std::nullopt;
  }
  co_return output;
}

// Builds the environment in three layers: the configured base or this process's own, then `extra`,
// which wins over equal names, and last a PATH with the executable's folders in front. PATH comes
// last so that it extends whatever value the first two layers left.
std::map<std::string, std::string> ClaudeConnector::childEnvironment(const std::string& executable,
                                                                     const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> environment;
  if (options_.environment) {
    environment = *options_.environment;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". Entries
      // without one are skipped, and emplace keeps the first of two entries with the same name.
      const std::size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& [key, value] : extra) environment[key] = value;
  // An npm installation starts with "#!/usr/bin/env node": node sits beside the resolved
  // executable's folder chain, so that folder (and the link's own) go first on PATH.
  std::vector<std::string> folders;
  // Takes the folder of the link before that of its target, and lists a shared folder once. For
  // /usr/local/bin/claude linking to /opt/tool/bin/cli, PATH begins
  // "/usr/local/bin:/opt/tool/bin:", followed by the old value.
  for (const std::string& path : {executable, resolvedExecutable(executable)}) {
    const std::string folder = fs::path(path).parent_path().string();
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  std::string path;
  for (const auto& folder : folders) path += folder + ":";
  auto existing = environment.find("PATH");
  path += existing != environment.end() ? existing->second : std::string("/usr/local/bin:/usr/bin:/bin");
  environment["PATH"] = path;
  return environment;
}

// ---- starting a task ----

Awaitable<ConnectorOutcome> ClaudeConnector::startBody(std::string projectPath, std::string prompt, kit::LocalImages images,
                                                       kit::ModelSelection selection) {
  // Comes before the selection is checked, because modelList is offered to the validation only
  // once supportedEfforts_ is known; until then the list passed is empty.
  co_await refreshSupportedEfforts();
  const auto offered = supportedEfforts_ ? modelList() : std::vector<protocol::ModelOption>{};
  const auto chosen = validateClaudeSelection(selection.model, selection.effort, std::nullopt, offered);
  std::string line = loadClaudePromptImages(prompt, images);
  auto injection = co_await kit::AgentToolsInjection::prepare(options_.tools ? options_.tools() : std::nullopt,
                                                              options_.registry, std::nullopt);
  const auto found = co_await findBinary();
  const std::optional<std::string> resolved = found ? std::optional(found->resolved) : std::nullopt;
  // The name argument is dropped up front for an executable that has already failed with it. The
  // resolved path is compared, so a link that later points to another target gets the name tried
  // again.
  auto name = claudeNameArgument(prompt);
  if (resolved && binaryWithoutName_ == resolved) name.reset();
  auto arguments = [&](bool withName) {
    // "-p" has to stay the first element: launchClaude inserts the tool arguments directly behind
    // it.
    std::vector<std::string> args = {"-p"};
    if (chosen.model) args.insert(args.end(), {"--model", *chosen.model});
    if (chosen.effort) args.insert(args.end(), {"--effort", *chosen.effort});
    if (withName && name) args.push_back("--name=" + *name);
    args.insert(args.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
                             "stream-json", "--verbose"});
    return args;
  };
  const auto extra = injection ? injection->environment() : std::map<std::string, std::string>{};
  Launched launched;
  try {
    launched = co_await launchClaude(arguments(true), projectPath, extra, line, injection);
  } catch (const ConnectorError& error) {
    // Only an exit without a session id, on a launch that carried a name, leads to a second try.
    // The text is compared with the one thrown in launchClaude's onFinished callback, so the two
    // literals must stay identical. Time-outs, a missing executable and folder problems go
    // straight to the caller.
    if (!name || error.message() != "claude 退出了，没有拿到 session id" || error.diagnosis()) throw;
    log_->info("claude 没吐 init 就退出了，去掉 --name 再起一次");
  }
  // An empty id means the first launch was given up in the handler above. The retry stands out
  // here because C++ does not allow co_await inside a catch block.
  if (launched.sessionID.empty()) {
    launched = co_await launchClaude(arguments(false), projectPath, extra, line, injection);
    // Reached only when the launch without the name succeeded. If that one throws too, the name
    // was not shown to be the cause and the executable is not remembered.
    if (resolved) binaryWithoutName_ = resolved;
  }
  const std::string sessionID = launched.sessionID;
  Session session = newSession(sessionID, projectPath, protocol::TaskOrigin::watch);
  session.chosenModel = chosen.model;
  session.chosenEffort = chosen.effort;
  applyPromptTitle(session, prompt, !images.empty());
  // A control request can be handled on the strand before this point and put the session into the
  // table. Its pending request and status are carried over, or the assignment below would wipe a
  // question that claude is still waiting on.
  if (auto existing = sessions_.find(sessionID); existing != sessions_.end() && existing->second.pendingRequest) {
    session.pendingRequest = existing->second.pendingRequest;
    session.status = existing->second.status;
  }
  sessions_[sessionID] = std::move(session);
  // Opened only now that the session is in the table. A very short run may already have finished,
  // and processEnded would otherwise find no session and leave this one running for good.
  launched.gate->resumeReturning();
  // The token was made before the session id existed, so it can be tied to the task only after the
  // launch.
  if (injection && options_.registry) (void)co_await options_.registry->bind(injection->token, taskId(sessionID));
  publish(true);
  co_return ConnectorOutcome{sessionID, true, true};
}

// ---- launching ----

Awaitable<ClaudeConnector::Launched> ClaudeConnector::launchClaude(std::vector<std::string> arguments,
                                                                   std::string projectPath,
                                                                   std::map<std::string, std::string> extraEnvironment,
                                                                   std::string firstLine,
                                                                   std::optional<kit::AgentToolsInjection> injection) {
  const auto found = co_await findBinary();
  const std::optional<std::string> binary = found ? std::optional(found->path) : std::nullopt;
  if (!binary) {
    throw ConnectorError("本机没找到 claude 可执行文件", false, protocol::FailureDiagnosis::agentNotInstalled());
  }
  if (auto diagnosis = co_await options_.directoryProbe->check(projectPath)) {
    throw ConnectorError::projectFolder(*diagnosis, projectPath);
  }
  auto process = std::make_shared<OwnedProcess>();
  process->projectPath = projectPath;
  if (injection) {
    // The token reaches claude in its environment and in this 0600 file, never on argv.
    try {
      // The process record keeps the file object, so it lasts as long as claude may read it. If
      // writing fails, the turn still runs, without these tool arguments.
      process->mcpConfig = std::make_shared<kit::MCPConfigFile>(
          kit::MCPConfigFile::write(*injection, options_.mcpConfigDirectory));
      auto toolArguments = injection->claudeArguments(*process->mcpConfig);
      // Turns "-p", "--model", "x" into "-p", the tool arguments, "--model", "x".
      arguments.insert(arguments.begin() + 1, toolArguments.begin(), toolArguments.end());
    } catch (const std::exception& error) {
      log_->warn("写不了 MCP 配置文件，这一轮不带 mobrel 工具：{}", error.what());
    }
  }
  try {
    process->child = kit::spawnProcess(options_.executor, {.executable = *binary,
                                                           .arguments = std::move(arguments),
                                                           .environment = childEnvironment(*binary, extraEnvironment),
                                                           .workingDirectory = projectPath,
                                                           .stdio = {},
                                                           .processGroup = kit::ProcessGroup::own,
                                                           .clock = options_.clock});
  } catch (const kit::SpawnError& error) {
    throw ConnectorError("起不了 claude：" + error.reason());
  } catch (const std::exception& error) {
    throw ConnectorError(std::string("起不了 claude：") + error.what());
  }
  auto& child = process->child;
  // The channel becomes the sole owner of claude's standard input, so closing the channel is what
  // ends that input.
  process->channel = ClaudeControlChannel::create(std::move(*child->standardInput()));
  child->standardInput().reset();
  process->stderrTail = std::make_shared<StderrTail>(maxStderrTail);
  drainStderr(options_.executor, child, process->stderrTail);
  process->reader = kit::StreamJSONReader::create(kit::makeByteReader(std::move(*child->standardOutput())));
  child->standardOutput().reset();

  // Three parties settle this box: the session id callback, the end of the reader and the timer.
  // The first one decides the launch. The end of the reader throws into it after good runs too, so
  // later calls must have no effect.
  auto box = kit::OneShotContinuation<std::string>::make();
  auto gate = kit::OneShotContinuation<void>::make();
  auto channel = process->channel;
  // The connector owns the process record, which owns the reader and its callbacks. A strong
  // pointer in those callbacks would keep the connector alive in a cycle.
  std::weak_ptr<ClaudeConnector> weak = weak_from_this();
  const auto strand = strand_;
  process->reader->onSessionID([box](const std::string& id) { box->resumeReturning(id); });
  process->reader->onControlRequest([weak, strand, channel, projectPath](const std::string& line,
                                                                          const std::optional<std::string>& sessionID) {
    auto self = weak.lock();
    if (!self) return;
    // The reader calls back on the general executor, while holds and sessions may be touched only
    // on the strand, so the work is posted there. The captured `self` keeps the connector alive
    // until the request has been handled.
    asio::co_spawn(
        strand,
        [self, line, sessionID, channel, projectPath]() {
          return self->handleControlRequest(line, sessionID, channel, projectPath);
        },
        asio::detached);
  });
  // A process serves one turn. Its input is closed as soon as the result arrives, and a queued
  // message goes on in a new process.
  process->reader->onResult([channel] { channel->close(); });
  process->reader->onFinished([weak, strand, box, gate, process](const kit::StreamJSONReader::Result& result) {
    box->resumeThrowing(ConnectorError("claude 退出了，没有拿到 session id"));
    asio::co_spawn(
        strand,
        [weak, gate, process, result]() -> Awaitable<void> {
          // Waits until the launcher has stored the session or given up, so the end of a run can't
          // overtake its start.
          co_await gate->value();
          if (auto self = weak.lock()) co_await self->processEnded(process, result);
          // Set after processEnded has returned, or when the connector no longer exists, so a
          // waiter on `settled` sees the finished state of the tables.
          process->settled.set();
          // The reader's callbacks hold the process record; let them go with the run.
          process->reader->onFinished(nullptr);
          process->reader->onControlRequest(nullptr);
        },
        asio::detached);
  });
  // The exit: the pipe may stay open in a grandchild, so the reader is finished a little
  // after the process itself has gone.
  kit::spawnTask(options_.executor, [child, channel, reader = process->reader, clock = options_.clock,
                                     grace = options_.outputGrace, tail = process->stderrTail,
                                     log = log_]() -> Awaitable<void> {
    const auto status = co_await child->wait();
    channel->close();
    if (!status.succeeded()) {
      if (auto text = tail->text(); !text.empty()) log->debug("claude 退出（{}），stderr 结尾：{}", status.description(), text);
    }
    // Output written just before the exit may still be in the pipe, so the reader gets this long
    // to take it in before it is finished by force.
    co_await clock->sleep(grace);
    reader->finish();
  });
  // Started after every callback is in place, so no early line, such as the one with the session
  // id, goes unnoticed.
  process->reader->start(options_.executor);
  (void)channel->send(std::move(firstLine));

  std::string sessionID;
  auto timer = kit::spawnTask(options_.executor, [box, clock = options_.clock, limit = options_.sessionIDTimeout]() -> Awaitable<void> {
    co_await clock->sleep(limit);
    box->resumeThrowing(ConnectorError("等 claude 回应超时"));
  });
  try {
    sessionID = co_await box->value();
  } catch (...) {
    timer.cancel();
    channel->close();
    // Without this the coroutine started by onFinished would wait on the gate forever and hold the
    // process record with it.
    gate->resumeReturning();
    // A process that never said who it is is not left running unsupervised.
    kit::spawnTask(options_.executor, [child, grace = options_.stopGrace]() -> Awaitable<void> {
      (void)co_await child->stop(grace);
    });
    throw;
  }
  timer.cancel();
  // Replaces the entry of an earlier process of the same session. processEnded therefore compares
  // pointers before it removes anything.
  ownProcesses_[sessionID] = process;
  controls_[sessionID] = channel;
  co_return Launched{sessionID, gate};
}

// ---- the end of a run ----

namespace {
// Shown to the user as the session's last message when a run failed and left neither an error text
// nor an answer.
constexpr std::string_view kLostTurnText = "Claude Code 在这一轮中途退出了，没有留下结果，这一轮没有完成";
}  // namespace

// What the end of a run makes of its session's turn: `hasNext` when a queued message goes on
// in a new run.
void ClaudeConnector::settleEndedTurn(Session& session, const kit::StreamJSONReader::Result& result, bool hasNext) {
  // An interrupted turn keeps that status even if the process then reports a failure or a normal
  // end. With a queued message the session is about to go on, so no final status is set in
  // between.
  if (session.status != TaskStatus::interrupted && !hasNext) {
    if (result.failed) {
      session.status = TaskStatus::failed;
      if (auto diagnosis = claudeUsageDiagnosis(result.errorText)) session.failureDiagnosis = diagnosis;
      // Ended without a word of its own (killed, crashed): the phone is told so, rather than
      // shown the previous turn's answer as if this one had ended well.
      if (!result.errorText && !result.lastText) session.lastMessage = std::string(kLostTurnText);
    } else {
      session.status = TaskStatus::completed;
      session.failureDiagnosis.reset();
    }
  }
  // Dropped whatever the outcome: the process that asked has ended and can't take an answer any
  // more.
  session.pendingRequest.reset();
  // An answer is kept for failed runs too, trimmed and cut to 500 characters. Text made of blanks
  // alone leaves the previous message standing.
  if (result.lastText) {
    std::string text = unicode::prefixCharacters(unicode::trimmed(*result.lastText), maxTextLength);
    if (!text.empty()) session.lastMessage = std::move(text);
  }
}

// Runs on the strand once the gate is open. It first removes what belonged to the process, then
// settles the turn, then resumes the session with the oldest queued message, and publishes once at
// the end.
Awaitable<void> ClaudeConnector::processEnded(std::shared_ptr<OwnedProcess> process, kit::StreamJSONReader::Result result) {
  if (!result.sessionID) co_return;
  if (shutDown_) {
    // The agent is stopping. A turn that still got to its answer is over, and the store
    // must hear so before the quit, or the restarted agent takes it for one the stop cut
    // off. One the stop ended first (an error result included: the stop is its likely
    // cause) was cut off and stays as it was seen.
    auto found = sessions_.find(*result.sessionID);
    // Writes the one record straight to the store instead of going through publish, and leaves the
    // queue alone, so no new process starts during shutdown.
    if (result.failed || found == sessions_.end() || !options_.store) co_return;
    settleEndedTurn(found->second, result, false);
    found->second.updatedAt = nowText();
    (void)options_.store->upsertAndPublish(taskRecord(found->second), false);
    co_return;
  }
  const std::string sessionID = *result.sessionID;
  // A newer process may already be registered under this session id; only the entry of the process
  // that ended is removed.
  if (auto owned = ownProcesses_.find(sessionID); owned != ownProcesses_.end() && owned->second == process) {
    ownProcesses_.erase(owned);
  }
  if (auto control = controls_.find(sessionID); control != controls_.end() && control->second == process->channel) {
    control->second->close();
    // Requests asked over this channel can't be answered now. Hook holds and holds of other
    // channels stay. questionHolds_ uses the same keys, so both entries go together.
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.channel == PendingHold::Channel::control && it->second.control == process->channel) {
        questionHolds_.erase(it->first);
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
    controls_.erase(control);
  }
  auto found = sessions_.find(sessionID);
  // The session may have been removed while its process ran; then there is no turn to settle and
  // no message to go on with.
  if (found == sessions_.end()) co_return;
  std::optional<QueuedTurn> next;
  if (auto queue = queued_.find(sessionID); queue != queued_.end() && !queue->second.empty()) {
    // One message per run: with A and B queued, A is resumed now and B waits until A's process has
    // ended and this method runs again.
    next = std::move(queue->second.front());
    queue->second.erase(queue->second.begin());
    if (queue->second.empty()) queued_.erase(queue);
  }
  const bool hasNext = next.has_value();
  upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::stop, sessionID, found->second.projectPath),
                [&result, hasNext](Session& session, const ClaudeHookEvent&) { settleEndedTurn(session, result, hasNext); });
  if (next) {
    // Copied before the await, because the session can be changed or removed while resumeSession
    // is suspended, and the failure path below still needs the folder.
    const std::string projectPath = found->second.projectPath;
    try {
      const std::string continued = co_await resumeSession(sessionID, std::move(*next));
      // claude may continue under a new session id. The remaining messages move behind any already
      // queued there, since they are taken up when a process of that new id ends.
      if (continued != sessionID) {
        if (auto rest = queued_.find(sessionID); rest != queued_.end()) {
          auto turns = std::move(rest->second);
          queued_.erase(rest);
          auto& target = queued_[continued];
          target.insert(target.end(), std::make_move_iterator(turns.begin()), std::make_move_iterator(turns.end()));
        }
      }
    } catch (const std::exception& error) {
      // No run is left whose end would take up the remaining messages, so they are dropped and the
      // session shows the error instead.
      queued_.erase(sessionID);
      failSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::stop, sessionID, projectPath), error);
    }
  }
  publish(true);
}

// Marks the session failed with the error's text, cut to 500 characters, and creates it when the
// table lacks it. It does not publish; processEnded does so after the call.
void ClaudeConnector::failSession(const ClaudeHookEvent& event, const std::exception& error) {
  // A superseded session is left untouched, so a late error neither changes it nor brings it back
  // into the table.
  if (superseded_.contains(event.sessionID)) return;
  auto found = sessions_.find(event.sessionID);
  Session session = found != sessions_.end() ? found->second : newSession(event.sessionID, event.cwd, protocol::TaskOrigin::desktop);
  if (event.transcriptPath && !event.transcriptPath->empty()) session.transcriptPath = event.transcriptPath;
  session.status = TaskStatus::failed;
  session.lastMessage = unicode::prefixCharacters(error.what(), maxTextLength);
  session.failureDiagnosis = kit::diagnosisOf(error);
  session.updatedAt = nowText();
  sessions_[event.sessionID] = std::move(session);
  // The assignment above may have added a session, so the cap on the table is applied again.
  pruneSessions();
}

}  // namespace mobrel::connectors::claude
