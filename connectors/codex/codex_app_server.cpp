/*
 * Runs a Codex app-server as a child process and exchanges JSON-RPC messages with it, one per
 * line. Public operations that touch state hop onto one strand and work on a shared Core, which
 * needs no locks. A start launches the process; a read loop dispatches its lines while a handshake
 * makes it ready, and callers' requests wait for that handshake. Answers settle waiting calls, the
 * server's own requests are kept until answered or withdrawn, and news goes out as events. When
 * the output ends, pending work fails and an active client launches the next generation after a
 * delay.
 */
#include "connectors/codex/codex_app_server.hpp"

#include "MobrelConnectorKit/runtime/peer_json.hpp"
#include "MobrelConnectorKit/transports/line_framer.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace mobrel::connectors::codex {

namespace asio = boost::asio;
using kit::Awaitable;
using Reason = CodexAppServerError::Reason;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = platform::log("codexappserver");
  return log;
}

// Negative values become zero, and so does NaN, because std::max(0.0, NaN) returns its first
// argument.
kit::Clock::Duration seconds(double value) {
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(std::max(0.0, value)));
}

// Carries the diagnosis of the last failed launch, if there is one, so that the caller learns why
// no server is up.
CodexAppServerError notReady(std::optional<protocol::FailureDiagnosis> diagnosis) {
  CodexAppServerError error(Reason::notRunning, "Codex app-server 还没就绪");
  error.setDiagnosis(std::move(diagnosis));
  return error;
}

// A cancelled asio wait ends with this error; the read loop uses the test to keep an ordinary stop
// out of the error log.
bool isAborted(const std::exception& e) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

void eraseAll(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Eight random hex digits that tell this client's requests from those of another agent run.
std::string newInstanceTag() {
  std::array<std::uint8_t, 4> bytes{};
  protocol::secureRandomBytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // The high nibble goes first: 0x3f becomes the digits 3 and f.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

// The state behind the client, confined to the strand: members may be touched only there, and
// whatever was checked before a co_await can have changed after it. It lives in a shared_ptr so
// that coroutines can hold it, strongly for one operation or weakly across long waits.
struct CodexAppServer::Core : std::enable_shared_from_this<Core> {
  // One server process and the tasks that serve it. Comparing live with L tells whether that
  // server is still the current one; tasks hold their own L, so the handle of a replaced server
  // stays valid until they finish.
  struct Live {
    std::int64_t generation = 0;
    std::shared_ptr<CodexProcessHandle> handle;
    kit::SpawnedTask<void> readLoop;
    kit::SpawnedTask<void> handshake;
    kit::SpawnedTask<void> resume;
    bool outputEnded = false;  // its read loop saw the end of its output
  };
  // What the handshake of `L`, no longer live, fails with.
  static CodexAppServerError goneError(const Live& L) {
    // The flag separates a server that ended by itself from one ended by stop(), which does not
    // set it.
    if (L.outputEnded) return CodexAppServerError::processExited("在途请求");
    return CodexAppServerError(Reason::notRunning, "Codex app-server 已停止");
  }
  // One of our requests waiting for its answer. Answer, timeout and shutdown compete for the box,
  // and the first to resume it wins.
  struct InFlight {
    std::string method;
    std::shared_ptr<kit::OneShotContinuation<JSONValue>> box;
    kit::SpawnedTask<void> timer;
  };
  // Only a thread with both flags set is resumed after a restart; a controlled one is also exempt
  // from eviction.
  struct ThreadState {
    bool controlled = false;
    bool running = false;
  };

  Core(const kit::Executor& executor, std::shared_ptr<CodexProcessLauncher> launcher, Configuration configuration,
       std::shared_ptr<kit::Clock> clock)
      : executor(executor),
        strand(kit::makeStrand(executor)),
        launcher(std::move(launcher)),
        configuration(std::move(configuration)),
        clock(std::move(clock)),
        instanceTag(newInstanceTag()) {}

  kit::Executor executor;
  kit::Strand strand;
  const std::shared_ptr<CodexProcessLauncher> launcher;
  const Configuration configuration;
  const std::shared_ptr<kit::Clock> clock;
  // Codex numbers its requests from 0 in every process: the key of a request names the
  // client and the server generation too, so that an answer meant for a request of a server
  // that has gone can never be taken for a new request under the same JSON-RPC id.
  const std::string instanceTag;

  // Whether a server is wanted, while live says whether there is one now. During a restart delay
  // active is true and live is null.
  bool active = false;
  // Raised for each launch attempt, failed ones included, so that a late exit or restart timer can
  // tell that it belongs to an earlier attempt.
  std::int64_t generation = 0;
  std::shared_ptr<Live> live;
  kit::SpawnedTask<void> restartTask;
  kit::SpawnedTask<void> ending;  // the end of the server stopped last
  std::optional<protocol::FailureDiagnosis> launchFailureDiagnosis;
  // Goes on counting across restarts, so a new server does not get the ids used with the old one.
  std::int64_t nextRequestNumber = 1;
  std::unordered_map<CodexRequestID, InFlight> inFlight;
  // Requests sent by the server, by key. serverRequestOrder holds the same keys, oldest first, and
  // the two must change together.
  std::unordered_map<std::string, CodexServerRequest> serverRequests;
  std::vector<std::string> serverRequestOrder;
  // Keys whose answer is being written (taken out of the table meanwhile).
  std::unordered_set<std::string> answering;
  struct CachedChanges {
    std::vector<CodexFileChange> changes;
    std::string text;  // the exact JSON text of the item's `changes`
  };
  // Changes by item id, so that an approval request that names an item can be given that item's
  // changes.
  std::unordered_map<std::string, CachedChanges> fileChangeCache;
  std::deque<std::string> fileChangeOrder;
  std::unordered_map<std::string, ThreadState> threads;
  std::vector<std::string> threadOrder;
  // Threads that were controlled and running when the server exited; the resume task after the
  // next handshake takes the list over.
  std::vector<std::string> pendingResumes;
  // Weak, so that the subscriber alone keeps its stream: once it lets go, events are dropped
  // instead of piling up.
  std::weak_ptr<kit::AsyncQueue<CodexAppServerEvent>> eventQueue;
  std::int64_t eventSubscription = 0;

  // ---- events ----

  EventStream events() {
    ++eventSubscription;
    // There is one subscriber at a time: a new subscription finishes the stream of the previous
    // one.
    if (auto previous = eventQueue.lock()) previous->finish();
    // A full queue loses its oldest events, so a slow reader does not hold up the strand but may
    // miss something.
    auto stream = std::make_shared<kit::AsyncQueue<CodexAppServerEvent>>(kEventBuffer, kit::OverflowPolicy::dropOldest);
    eventQueue = stream;
    return stream;
  }

  // Does not wait. Without a subscriber the event is lost; nothing is kept for a later one.
  void emit(CodexAppServerEvent event) {
    if (auto stream = eventQueue.lock()) stream->tryPush(std::move(event));
  }

  // ---- lifecycle ----

  void activate() {
    // A repeated call changes nothing; in particular it does not shorten a pending restart delay.
    if (active) return;
    active = true;
    start();
  }

  // Launches the next generation unless the client is inactive or has a server already. A launch
  // that throws or gives no handle is reported as an exit with status -1 and tried again after the
  // restart delay.
  void start() {
    if (!active || live) return;
    // Taken before the launch, so that the restart scheduled for a failure carries the number of
    // this attempt.
    const std::int64_t g = ++generation;
    std::shared_ptr<CodexProcessHandle> handle;
    try {
      handle = launcher->launch(executor);
      if (!handle) throw std::runtime_error("the launcher gave no process");
    } catch (const std::exception& e) {
      launchFailureDiagnosis = kit::diagnosisOf(e);
      logger()->error("起 codex app-server 失败（第 {} 代）：{}", g, e.what());
      emit({CodexAppServerEvent::Exited{CodexProcessExit{-1, "无法启动 codex app-server"}, configuration.restartDelay}});
      scheduleRestart(g);
      return;
    }
    launchFailureDiagnosis.reset();
    auto L = std::make_shared<Live>();
    L->generation = g;
    L->handle = std::move(handle);
    live = L;
    logger()->info("codex app-server 起来了（第 {} 代）", g);
    // Started says only that the process exists; Ready follows when the handshake is done.
    emit({CodexAppServerEvent::Started{g}});
    // The loops hold the client weakly across their waits: a wait parked in something the
    // client owns (the process's output, a reply box) must not keep the client alive.
    std::weak_ptr<Core> weak = weak_from_this();
    // Reading has to run alongside the handshake, whose answer arrives through this loop.
    L->readLoop = kit::spawnTask(strand, [weak, L, maxLineBytes = configuration.maxLineBytes]() {
      return readLoop(weak, L, maxLineBytes);
    });
    L->handshake = kit::spawnTask(strand, [weak, L]() -> Awaitable<void> {
      auto self = weak.lock();
      if (!self) throw CodexAppServerError(Reason::notRunning, "Codex app-server 还没就绪");
      std::exception_ptr failure;
      try {
        co_await self->handshake(L);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // A handshake cut short because its server's output ended tells its waiters so
        // (its last wait may have been the write that the cancellation broke).
        if (L->outputEnded) failure = std::make_exception_ptr(goneError(*L));
        self->handshakeFailed(L, failure);
        // Rethrown so that the task itself fails: waitUntilReady waits on it and passes the error
        // to its callers.
        std::rethrow_exception(failure);
      }
    });
  }

  // The answer to initialize must be in before initialized is sent, and Ready comes after both.
  // This calls perform and send with L directly, because request() and notify() would wait for
  // this very handshake.
  Awaitable<void> handshake(std::shared_ptr<Live> L) {
    // Without `experimentalApi` Codex leaves members out of the requests it sends (a command
    // approval's `additionalPermissions`) and still acts on them when the request is allowed,
    // so a client that does not opt in cannot show what it allows.
    JSONValue params = JSONValue::object(
        {{"clientInfo",
          JSONValue::object({{"name", configuration.clientName}, {"version", configuration.clientVersion}})},
         {"capabilities", JSONValue::object({{"experimentalApi", true}})}});
    co_await perform("initialize", std::move(params), configuration.requestTimeout, L);
    // Messages are named before they are awaited on: g++ 12 destroys aggregate temporaries
    // in a co_await operand twice.
    CodexOutgoingMessage initialized{CodexOutgoingMessage::Notification{"initialized", std::nullopt}};
    co_await send(std::move(initialized), L);
    // The server's output may have ended during a wait above: a dead server is never ready,
    // nor does it resume anything.
    if (live != L) throw goneError(*L);
    emit({CodexAppServerEvent::Ready{L->generation}});
    std::weak_ptr<Core> weak = weak_from_this();
    // A task of its own lets the handshake complete, so callers waiting for readiness do not wait
    // for the resumptions too.
    L->resume = kit::spawnTask(strand, [weak, L]() -> Awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->resumeThreads(L);
    });
  }

  // Terminating is enough: the end of the output makes the read loop report the exit and schedule
  // the restart. A server that is no longer current is already being ended elsewhere.
  void handshakeFailed(const std::shared_ptr<Live>& L, const std::exception_ptr& error) {
    if (live != L) return;
    logger()->error("Codex 握手失败：{}", describeError(error));
    L->handle->terminate();
  }

  // Waits for the current handshake, and throws when there is no server. Callers must look at live
  // again afterwards, since the server may go before they resume.
  Awaitable<void> waitUntilReady() {
    if (live && live->handshake) {
      // A copy, because live may be reset or replaced during the wait.
      kit::SpawnedTask<void> handshake = live->handshake;
      try {
        co_await handshake.wait();
        co_return;
      } catch (const CodexAppServerError&) {
        // Errors of our own type keep their reason; others become notRunning.
        throw;
      } catch (const std::exception& e) {
        throw CodexAppServerError(Reason::notRunning, describeError(e));
      }
    }
    throw notReady(launchFailureDiagnosis);
  }

  // Cuts the output into lines and dispatches them until the output ends, a read fails or the
  // client is gone. If the server is still the current one by then, it is detached and its exit
  // awaited and reported.
  static Awaitable<void> readLoop(std::weak_ptr<Core> weak, std::shared_ptr<Live> L, std::int64_t maxLineBytes) {
    kit::LineFramer framer(static_cast<std::size_t>(std::max<std::int64_t>(0, maxLineBytes)));
    // Set when the framer has dropped the start of an oversized line. The next line it yields is
    // the rest of that one and not a message, so it is skipped and normal handling resumes.
    bool discard = false;
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await L->handle->nextChunk();
      } catch (const std::exception& e) {
        if (!isAborted(e)) logger()->error("读 Codex stdout 失败：{}", describeError(e));
        break;
      }
      if (!chunk) break;
      if (chunk->empty()) continue;
      auto self = weak.lock();
      // Without a client nobody can use the chunk. Ending the server is left to stop(), which the
      // client's destructor posts.
      if (!self) co_return;
      framer.append(*chunk);
      while (auto line = framer.nextLine()) {
        if (!discard) self->handleLine(*line);
        discard = false;
      }
      if (framer.finishChunk() > 0) {
        logger()->error("Codex 单行超过 {} 字节，丢弃", maxLineBytes);
        discard = true;
      }
    }
    // A stopped or replaced server has nothing left to handle (and this task may have
    // been cancelled, which would break any further wait).
    std::shared_ptr<Core> self = weak.lock();
    if (!self || self->live != L) co_return;
    // Reset before the exit is awaited, so that no new request goes to a server that has stopped
    // talking. A stop followed by an activate can start a newer server during that wait;
    // handleExit notices by the generation.
    self->live.reset();
    // A handshake still running belongs to a dead server: cut short, it fails its waiters
    // with processExited and emits no ready.
    L->outputEnded = true;
    L->handshake.cancel();
    L->resume.cancel();
    const auto grace = seconds(self->configuration.exitGrace);
    const auto clock = self->clock;
    // Waiting for the exit can take more than two grace periods and must not keep the client
    // alive.
    self.reset();
    const CodexProcessExit exit = co_await exitOf(L->handle, grace, clock);
    self = weak.lock();
    if (self) self->handleExit(L, exit);
  }

  // Takes one line without its newline, strips the carriage return of a CRLF and ignores empty
  // lines. A line that does not decode is logged by size, without its content, and skipped;
  // reading goes on.
  void handleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    std::optional<CodexIncomingMessage> message = CodexIncomingMessage::decode(line);
    if (!message) {
      logger()->error("无法解析的 Codex 行，{}B", line.size());
      return;
    }
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("← {} {}B", message->logDescription(), line.size());
    }
    if (auto* m = std::get_if<CodexIncomingMessage::Response>(&message->value)) {
      settle(m->id, std::move(m->result), nullptr);
    } else if (auto* f = std::get_if<CodexIncomingMessage::Failure>(&message->value)) {
      settle(f->id, JSONValue(),
             std::make_exception_ptr(CodexAppServerError::server(
                 f->code, "Codex 返回错误 " + std::to_string(f->code) + "：" + f->message)));
    } else if (auto* r = std::get_if<CodexIncomingMessage::Request>(&message->value)) {
      handleServerRequest(std::move(r->id), std::move(r->method), std::move(r->params), line);
    } else if (auto* n = std::get_if<CodexIncomingMessage::Notification>(&message->value)) {
      handleNotification(n->method, n->params, line);
    }
  }

  // Writes the message and its newline as one buffer. Failures to encode and to write both become
  // Reason::transport. Holding L keeps the write tied to the server it was meant for, even if live
  // changes meanwhile.
  static Awaitable<void> send(CodexOutgoingMessage message, std::shared_ptr<Live> L) {
    std::string bytes;
    try {
      bytes = message.encode();
    } catch (const std::exception&) {
      throw CodexAppServerError(Reason::transport, "无法编码 Codex " + message.logDescription());
    }
    bytes.push_back('\n');
    // Noted now, because the buffer is moved into the write.
    const std::size_t size = bytes.size();
    try {
      co_await L->handle->writeStdin(std::move(bytes));
    } catch (const std::exception& e) {
      throw CodexAppServerError(Reason::transport, "写 Codex stdin 失败：" + describeError(e));
    }
    if (logger()->should_log(spdlog::level::debug)) logger()->debug("→ {} {}B", message.logDescription(), size);
  }

  // Sends a request to L and waits for its answer. The wait ends with an answer, a timeout, a
  // failed write or failAllPending, and the first three concern this request alone.
  Awaitable<JSONValue> perform(std::string method, std::optional<JSONValue> params, double timeout,
                               std::shared_ptr<Live> L) {
    const CodexRequestID id = CodexRequestID::number(nextRequestNumber++);
    auto box = kit::OneShotContinuation<JSONValue>::make();
    std::weak_ptr<Core> weak = weak_from_this();
    kit::SpawnedTask<void> timer =
        kit::spawnTask(strand, [weak, clock = clock, timeout, box, method, id]() -> Awaitable<void> {
          // The timer starts before the write, so the time spent writing counts too.
          co_await clock->sleep(seconds(timeout));
          // False means that another outcome came first; its side has taken the entry out already.
          if (!box->resumeThrowing(CodexAppServerError::timedOut(method, timeout))) co_return;
          logger()->error("Codex {} {} 超时", method, id.logDescription());
          if (auto self = weak.lock()) self->inFlight.erase(id);
        });
    // Entered before the write, because the answer may be read while the write is still being
    // awaited.
    inFlight[id] = InFlight{method, box, timer};
    std::exception_ptr sendFailure;
    try {
      CodexOutgoingMessage request{CodexOutgoingMessage::Request{id, method, std::move(params)}};
      co_await send(std::move(request), L);
    } catch (...) {
      sendFailure = std::current_exception();
    }
    if (sendFailure) {
      // No answer is expected for a failed write, so the entry goes now and not at the timeout.
      inFlight.erase(id);
      timer.cancel();
      std::rethrow_exception(sendFailure);
    }
    std::exception_ptr failure;
    JSONValue result;
    try {
      // Throws whatever the box was resumed with: the server's error, a timeout or the end of the
      // server.
      result = co_await box->value();
    } catch (...) {
      failure = std::current_exception();
    }
    timer.cancel();
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  // `error` null: a result.
  void settle(const CodexRequestID& id, JSONValue result, std::exception_ptr error) {
    auto it = inFlight.find(id);
    if (it == inFlight.end()) {
      logger()->debug("无人认领的应答 {}", id.logDescription());
      return;
    }
    // Taken out of the table before the box is resumed, so the resumed caller finds the table up
    // to date.
    InFlight entry = std::move(it->second);
    inFlight.erase(it);
    entry.timer.cancel();
    if (error) {
      entry.box->resumeThrowing(error);
    } else {
      entry.box->resumeReturning(std::move(result));
    }
  }

  void failAllPending(const CodexAppServerError& error) {
    // The table is emptied before the boxes are resumed, so a request made in reaction is not
    // failed along with the old ones.
    auto all = std::move(inFlight);
    // A moved-from map has unspecified content; this makes it empty for certain.
    inFlight.clear();
    for (auto& [id, entry] : all) {
      entry.timer.cancel();
      entry.box->resumeThrowing(error);
    }
  }

  // Waits for the exit of a server whose output has ended; one that lingers is terminated
  // and then killed, each after the grace period. Holds no client: it also reaps a server
  // after the client has gone.
  static Awaitable<CodexProcessExit> exitOf(std::shared_ptr<CodexProcessHandle> handle, kit::Clock::Duration grace,
                                            std::shared_ptr<kit::Clock> clock) {
    using namespace asio::experimental::awaitable_operators;
    // The operator finishes with whichever side succeeds first and cancels the other; index 0 is
    // the exit. With a grace of 2 seconds, a lingering process is terminated after 2 and killed
    // after 4.
    auto first = co_await (handle->waitForExit() || clock->sleep(grace));
    if (first.index() == 0) co_return std::get<0>(first);
    logger()->warn("codex app-server 输出已结束却没有退出，终止它");
    handle->terminate();
    auto second = co_await (handle->waitForExit() || clock->sleep(grace));
    if (second.index() == 0) co_return std::get<0>(second);
    logger()->warn("codex app-server 不理会终止，杀掉它");
    handle->forceKill();
    // This last wait has no limit of its own; stop() puts one around the whole.
    co_return co_await handle->waitForExit();
  }

  // The server `L`, no longer live, has exited.
  void handleExit(const std::shared_ptr<Live>& L, const CodexProcessExit& exit) {
    // A newer server may have started while the old one was still exiting. The tables then belong
    // to the newer one and must be left alone.
    if (generation != L->generation) return;

    std::vector<std::string> resumes;
    // Follows threadOrder, so threads are resumed in the order they were first marked. The running
    // flag is cleared because the dead server runs nothing; a later notification sets it again.
    for (const std::string& id : threadOrder) {
      auto it = threads.find(id);
      if (it != threads.end() && it->second.controlled && it->second.running) {
        resumes.push_back(id);
        it->second.running = false;
      }
    }
    pendingResumes = std::move(resumes);
    failAllPending(CodexAppServerError::processExited("在途请求"));
    // Pending requests and cached changes belong to the dead server, which can no longer take an
    // answer.
    serverRequests.clear();
    serverRequestOrder.clear();
    // An answer still being written finds its key gone and does not put the request back.
    answering.clear();
    fileChangeCache.clear();
    fileChangeOrder.clear();
    logger()->error("codex app-server 退出（第 {} 代，status={}），{}", L->generation, exit.status,
                    active ? "准备重启" : "不重启");
    // The event names the delay when a restart is coming and leaves it out otherwise.
    emit({CodexAppServerEvent::Exited{exit, active ? std::optional<double>(configuration.restartDelay) : std::nullopt}});
    if (active) {
      scheduleRestart(generation);
    } else {
      // No restart will take the list, and a later activate must not resume threads of this run.
      pendingResumes.clear();
    }
  }

  // Keeps at most one restart pending, as a new one cancels the earlier. g is the attempt that
  // failed or exited.
  void scheduleRestart(std::int64_t g) {
    if (!active) return;
    restartTask.cancel();
    std::weak_ptr<Core> weak = weak_from_this();
    restartTask = kit::spawnTask(strand, [weak, g, clock = clock, delay = configuration.restartDelay]() -> Awaitable<void> {
      co_await clock->sleep(seconds(delay));
      auto self = weak.lock();
      if (!self) co_return;
      self->restartIfCurrent(g);
    });
  }

  // Does nothing after a stop, while a server is up, or when the generation has moved on: a timer
  // for generation 3 is void once 4 has been tried.
  void restartIfCurrent(std::int64_t g) {
    if (!active || live || generation != g) return;
    // Lets go of the task running right here. Otherwise a failed start would cancel it through
    // scheduleRestart.
    restartTask = {};
    start();
  }

  // Waits until a task is over and ignores the exception it ended with; an empty handle counts as
  // finished.
  static Awaitable<void> endOf(kit::SpawnedTask<void> task) {
    if (!task) co_return;
    try {
      co_await task.wait();
    } catch (const std::exception&) {
    }
  }

  // Ends a stopped server: its exit (terminated, then killed), then its loops. The handshake
  // and the resumptions end with the failures stop() delivers; the read loop was cancelled
  // and ends at its next wait.
  static Awaitable<void> reap(std::shared_ptr<Live> L, kit::Clock::Duration grace, std::shared_ptr<kit::Clock> clock) {
    try {
      (void)co_await exitOf(L->handle, grace, clock);
    } catch (const std::exception&) {
    }
    co_await endOf(L->readLoop);
    co_await endOf(L->handshake);
    co_await endOf(L->resume);
  }

  // Deactivates and ends the live server. `ending` completes once that server has been
  // reaped and its loops have finished; it holds the server, not the client.
  void stop() {
    // Cleared first, so that scheduleRestart and restartIfCurrent do nothing from here on.
    active = false;
    restartTask.cancel();
    restartTask = {};
    if (auto L = std::move(live)) {
      // Has to happen before the loops are cancelled: the read loop then sees that its server is
      // not current and returns without handleExit, so stopping a live server emits no Exited
      // event.
      live.reset();
      L->readLoop.cancel();
      L->handshake.cancel();
      L->resume.cancel();
      L->handle->terminate();
      // Nobody reads this server any more; see that it really ends (and is reaped) instead
      // of lingering when it ignores the polite request.
      // Bounded even for a handle that never reports its exit.
      ending = kit::spawnTask(strand, [L, grace = seconds(configuration.exitGrace), clock = clock]() -> Awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Three grace periods cover both steps of exitOf and leave one for the kill to take
        // effect: with a grace of 2 seconds, the limit is 6.
        try {
          (void)co_await (reap(L, grace, clock) || clock->sleep(grace * 3));
        } catch (const std::exception&) {
        }
      });
    }
    // Outside the block above, because waiters and tables may need clearing when the server has
    // already gone, for instance while its exit is awaited.
    failAllPending(CodexAppServerError(Reason::notRunning, "Codex app-server 已停止"));
    serverRequests.clear();
    serverRequestOrder.clear();
    answering.clear();
    fileChangeCache.clear();
    fileChangeOrder.clear();
    pendingResumes.clear();
  }

  // Waits for readiness as a request does, but is done once the line is written; no answer
  // follows.
  Awaitable<void> notify(std::string method, std::optional<JSONValue> params) {
    co_await waitUntilReady();
    if (!live) throw notReady(launchFailureDiagnosis);
    CodexOutgoingMessage notification{CodexOutgoingMessage::Notification{std::move(method), std::move(params)}};
    co_await send(std::move(notification), live);
  }

  // ---- bookkeeping ----

  template <class Change>
  void mark(const std::string& t, Change change) {
    // Registers the thread at its first mention, applies the change and then trims the list to
    // kMaxThreads.
    auto it = threads.find(t);
    if (it == threads.end()) {
      threadOrder.push_back(t);
      it = threads.emplace(t, ThreadState{}).first;
    }
    change(it->second);
    // The victim is the oldest thread that is neither controlled nor the one just marked. If there
    // is none, the list stays over the limit, since dropping a controlled thread would lose its
    // resumption.
    while (threadOrder.size() > kMaxThreads) {
      auto victim = std::find_if(threadOrder.begin(), threadOrder.end(), [&](const std::string& id) {
        if (id == t) return false;
        auto state = threads.find(id);
        return state == threads.end() || !state->second.controlled;
      });
      if (victim == threadOrder.end()) break;
      // Copied, because eraseAll shifts the elements of the list that victim points into.
      const std::string id = *victim;
      threads.erase(id);
      eraseAll(threadOrder, id);
    }
  }
  void markControlled(const std::string& t) {
    mark(t, [](ThreadState& s) { s.controlled = true; });
  }
  void markRunning(const std::string& t) {
    mark(t, [](ThreadState& s) { s.running = true; });
  }
  void markIdle(const std::string& t) {
    mark(t, [](ThreadState& s) { s.running = false; });
  }

  // Gives up control but keeps the entry, so the running flag stays known and the thread may now
  // be evicted. It also leaves the list of threads to resume.
  void forgetThread(const std::string& t) {
    auto it = threads.find(t);
    if (it == threads.end()) return;
    it->second.controlled = false;
    eraseAll(pendingResumes, t);
  }

  // Controlled threads in the order they were first marked; requireRunning narrows them to those
  // in a turn.
  std::vector<std::string> threadsWhere(bool requireRunning) const {
    std::vector<std::string> out;
    for (const std::string& id : threadOrder) {
      auto it = threads.find(id);
      if (it != threads.end() && it->second.controlled && (!requireRunning || it->second.running)) out.push_back(id);
    }
    return out;
  }

  // Methods that act on an existing thread named in their params. thread/start is not among them,
  // because its id is known only from the result; request() deals with it there.
  static bool isThreadControlMethod(std::string_view method) {
    return method == "thread/resume" || method == "turn/start" || method == "turn/steer" || method == "turn/interrupt";
  }

  Awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params, std::optional<double> timeout) {
    co_await waitUntilReady();
    if (!live) throw notReady(launchFailureDiagnosis);
    if (isThreadControlMethod(method) && params) {
      if (const JSONValue* t = (*params)["threadId"]; t != nullptr && t->stringValue() != nullptr) {
        // Marked before sending, so that a server that dies during the request leaves the thread
        // controlled, and it is resumed if it was running.
        markControlled(*t->stringValue());
      }
    }
    const bool startsThread = method == "thread/start";
    JSONValue result = co_await perform(method, std::move(params), timeout.value_or(configuration.requestTimeout), live);
    if (startsThread) {
      // The server picks the id of a new thread. A result without a text id marks nothing and is
      // still returned.
      if (const JSONValue* id = result.lookup({"thread", "id"}); id != nullptr && id->stringValue() != nullptr) {
        markControlled(*id->stringValue());
      }
    }
    co_return result;
  }

  Awaitable<void> resumeThreads(std::shared_ptr<Live> L) {
    // Taken over whole, so that the same entries are not resumed a second time.
    std::vector<std::string> list = std::move(pendingResumes);
    pendingResumes.clear();
    if (list.empty()) co_return;
    logger()->info("重启后 resume {} 个线程", list.size());
    emit({CodexAppServerEvent::ResumingAfterRestart{list}});
    for (const std::string& t : list) {
      // Each round waits for an answer. If the server has been stopped or has ended meanwhile, the
      // rest is not sent.
      if (live != L) co_return;
      markControlled(t);
      std::exception_ptr failure;
      JSONValue params = JSONValue::object({{"threadId", t}});
      try {
        (void)co_await perform("thread/resume", std::move(params), configuration.requestTimeout, L);
      } catch (...) {
        failure = std::current_exception();
      }
      // A failure is logged and the loop goes on, so one thread does not hold back the others.
      if (failure) logger()->error("thread/resume 失败：{}", describeError(failure));
    }
  }

  // `line` is the request as Codex wrote it, kept for reading the request as Codex reads it.
  void handleServerRequest(CodexRequestID id, std::string method, JSONValue params, std::string_view line = {}) {
    std::vector<CodexFileChange> changes;
    std::string changesText;
    // The changes come from an item notification seen earlier; without a cached entry both the
    // changes and their text stay empty.
    if (const JSONValue* item = params["itemId"]; item != nullptr && item->stringValue() != nullptr) {
      if (auto it = fileChangeCache.find(*item->stringValue()); it != fileChangeCache.end()) {
        changes = it->second.changes;
        changesText = it->second.text;
      }
    }
    CodexServerRequest request = CodexServerRequest::make(std::move(id), std::move(method), std::move(params), std::move(changes));
    request.text.assign(line);
    request.changesText = std::move(changesText);
    // The description must have the form that requestIdDescription gives, because
    // serverRequest/resolved rebuilds the key from that one.
    request.key = keyOf(request.id.logDescription());
    const std::string key = request.key;
    auto [it, inserted] = serverRequests.insert_or_assign(key, request);
    (void)it;
    // A repeated key replaces the stored request but keeps its place, so no key is listed twice.
    if (inserted) serverRequestOrder.push_back(key);
    while (serverRequestOrder.size() > kMaxPendingServerRequests) {
      const std::string oldest = serverRequestOrder.front();
      logger()->error("挂起的 Codex 请求过多，丢掉最旧的 {}", oldest);
      auto victim = serverRequests.find(oldest);
      // Refused before it is removed, while its id can still be read from the table.
      if (victim != serverRequests.end()) answerEvicted(victim->second.id);
      takeServerRequest(oldest);
    }
    logger()->info("挂起 Codex 服务端请求 {} {}", request.method, key);
    // Emitted after storing, so that a subscriber reacting to the event finds the request in the
    // table.
    emit({CodexAppServerEvent::ServerRequest{std::move(request)}});
  }

  // Nobody will decide a request that was pushed out; tell the server so that the turn
  // waiting for it goes on instead of hanging.
  void answerEvicted(const CodexRequestID& id) {
    if (!live) return;
    // Captures the server and the id by value, because the caller erases the entry right after
    // this returns.
    auto answer = [L = live, id]() -> Awaitable<void> {
      try {
        CodexOutgoingMessage refusal{CodexOutgoingMessage::Failure{id, kEvictedRequestCode, "挂起的请求过多，这个请求没有人处理，已丢弃"}};
        co_await send(std::move(refusal), L);
      } catch (const std::exception& e) {
        logger()->error("回绝被挤掉的 Codex 请求 {} 失败：{}", id.logDescription(), describeError(e));
      }
    };
    // Not awaited, as the caller is in the middle of handling a line. The coroutine therefore logs
    // its own errors; nobody else would receive them.
    asio::co_spawn(strand, std::move(answer), asio::detached);
  }

  // The key of the live server's request named `description` ("#12", "$abc").
  std::string keyOf(const std::string& description) const {
    // Request 12 of generation 3 with the tag 0a1b2c3d gets the key #12:0a1b2c3d-3.
    return description + ":" + instanceTag + "-" + std::to_string(generation);
  }

  // Removes the key from table and order together; an unknown key changes nothing.
  void takeServerRequest(const std::string& key) {
    if (serverRequests.erase(key) > 0) eraseAll(serverRequestOrder, key);
  }

  // Removes the requests it returns. Without a turnId all pending requests of the thread match;
  // with one, those of other turns stay.
  std::vector<CodexServerRequest> serverRequestsMatching(const std::string& threadId,
                                                         const std::optional<std::string>& turnId) {
    std::vector<CodexServerRequest> out;
    // Walks a copy of the order, because takeServerRequest changes the original.
    for (const std::string& key : std::vector<std::string>(serverRequestOrder)) {
      auto it = serverRequests.find(key);
      if (it == serverRequests.end()) continue;
      const CodexServerRequest& r = it->second;
      if (r.threadId != threadId) continue;
      if (turnId && r.turnId != turnId) continue;
      // Copied before the removal, which destroys what r refers to.
      out.push_back(r);
      takeServerRequest(key);
    }
    return out;
  }

  std::vector<CodexServerRequest> pendingServerRequests() const {
    std::vector<CodexServerRequest> out;
    for (const std::string& key : serverRequestOrder) {
      if (auto it = serverRequests.find(key); it != serverRequests.end()) out.push_back(it->second);
    }
    return out;
  }

  // Answers the pending request `key` (known to be in the table). The request leaves the
  // table before the write, so that a second answer sent meanwhile (another phone, a phone
  // sending again) is refused instead of reaching Codex as well; a write that fails puts it
  // back, unless its server has gone or resolved it meanwhile.
  Awaitable<void> answer(std::string key, CodexOutgoingMessage message) {
    if (!live) throw notReady(launchFailureDiagnosis);
    const std::shared_ptr<Live> L = live;
    auto entry = serverRequests.find(key);
    if (entry == serverRequests.end()) throw CodexAppServerError(Reason::unknownRequest, "没有挂起的 Codex 请求 " + key);
    CodexServerRequest taken = entry->second;
    // Remembered so that a request put back regains its place; the order decides which one is
    // evicted first.
    const auto position = std::find(serverRequestOrder.begin(), serverRequestOrder.end(), key) - serverRequestOrder.begin();
    takeServerRequest(key);
    answering.insert(key);
    std::exception_ptr failure;
    try {
      co_await send(std::move(message), L);
    } catch (...) {
      failure = std::current_exception();
    }
    // False when the server resolved the request, or the tables were cleared, during the write.
    const bool stillOpen = answering.erase(key) > 0;
    if (!failure) co_return;
    if (stillOpen && live == L && !serverRequests.contains(key)) {
      serverRequests.emplace(key, std::move(taken));
      // The list may have shrunk during the write: position 4 in a list that now has 2 entries
      // becomes 2, its end.
      const auto at = std::min<std::ptrdiff_t>(position, static_cast<std::ptrdiff_t>(serverRequestOrder.size()));
      serverRequestOrder.insert(serverRequestOrder.begin() + at, key);
    }
    std::rethrow_exception(failure);
  }

  // Finds the JSON-RPC id to answer with, and throws for a key that has been answered, resolved or
  // evicted.
  CodexRequestID pendingID(const std::string& key) const {
    auto it = serverRequests.find(key);
    if (it == serverRequests.end()) {
      throw CodexAppServerError(Reason::unknownRequest, "没有挂起的 Codex 请求 " + key);
    }
    return it->second.id;
  }

  void handleNotification(const std::string& method, const JSONValue& params, std::string_view line = {}) {
    if (method == "serverRequest/resolved") {
      if (const JSONValue* requestId = params["requestId"]) {
        if (auto description = CodexAppServer::requestIdDescription(*requestId)) {
          const std::string key = keyOf(*description);
          takeServerRequest(key);
          // If an answer is being written right now, this keeps a failed write from putting the
          // request back.
          answering.erase(key);
        }
      }
    }
    CodexNotification notification = CodexNotification::parse(method, params);
    using N = CodexNotification;
    if (const auto* n = std::get_if<N::ThreadStatusChanged>(&notification.value)) {
      switch (n->status.value) {
        case CodexThreadStatus::Case::active: markRunning(n->threadId); break;
        case CodexThreadStatus::Case::notLoaded:
        case CodexThreadStatus::Case::idle:
        case CodexThreadStatus::Case::systemError: markIdle(n->threadId); break;
        // A status this client does not know leaves the running flag as it was.
        case CodexThreadStatus::Case::unknown: break;
      }
    } else if (const auto* n = std::get_if<N::TurnStarted>(&notification.value)) {
      markRunning(n->threadId);
    } else if (const auto* n = std::get_if<N::TurnCompleted>(&notification.value)) {
      // A completed turn waits for nothing more, so its open requests are dropped; without a turn
      // id, those of the whole thread are.
      markIdle(n->threadId);
      (void)serverRequestsMatching(n->threadId, n->turnId.empty() ? std::nullopt : std::optional<std::string>(n->turnId));
    } else if (const auto* n = std::get_if<N::ItemStarted>(&notification.value)) {
      cacheFileChanges(n->item, line);
    } else if (const auto* n = std::get_if<N::ItemCompleted>(&notification.value)) {
      // Changes sent at completion replace the ones cached at the start.
      cacheFileChanges(n->item, line);
    }
    emit({CodexAppServerEvent::Notification{std::move(notification)}});
  }

  // The changes of a file-change item, and their exact text in the item's line (`params.item
  // .changes`): an approval of the item is read from that text, where a change Codex sent
  // that `CodexFileChange` does not take (no path, a path that is no text) still shows.
  void cacheFileChanges(const CodexItem& item, std::string_view line) {
    std::string text;
    if (item.type == "fileChange" && !line.empty()) {
      try {
        // Parsed again from the raw line to get at the exact text. The size limit is lifted here
        // because the read loop's framer has already applied one.
        const kit::PeerJSON message =
            kit::PeerJSON::parse(line, {.maxBytes = std::numeric_limits<std::size_t>::max()});
        const kit::PeerJSON* params = message.find("params");
        const kit::PeerJSON* itemTree = params != nullptr ? params->find("item") : nullptr;
        const kit::PeerJSON* changes = itemTree != nullptr ? itemTree->find("changes") : nullptr;
        if (changes != nullptr && !changes->isNull()) text = changes->jsonText();
      } catch (const std::exception&) {
        // Read as JSONValue a moment ago: only the reader's depth can refuse it; the approval
        // then reads the changes that were taken.
      }
    }
    // Keeps items without changes from pushing others out; an earlier entry for the same item
    // stays as it was.
    if (item.changes.empty() && text.empty()) return;
    auto [it, inserted] = fileChangeCache.insert_or_assign(item.id, CachedChanges{item.changes, std::move(text)});
    (void)it;
    if (inserted) fileChangeOrder.push_back(item.id);
    // Eviction goes by first insertion: an item updated later keeps its old place.
    while (fileChangeOrder.size() > kMaxCachedItems) {
      fileChangeCache.erase(fileChangeOrder.front());
      fileChangeOrder.pop_front();
    }
  }
};

// ---- the public face: every operation hops onto the actor's strand ----

std::optional<std::string> CodexAppServer::requestIdDescription(const JSONValue& id) {
  // The number 12 gives #12 and the text 12 gives $12, so the two cannot be confused. Integers
  // beyond the signed range go through exactUnsignedValue, and other kinds of value give nothing.
  if (id.kind() == JSONValue::Kind::integer || id.int64Value()) {
    if (auto n = id.int64Value()) return "#" + std::to_string(*n);
  } else if (auto u = id.exactUnsignedValue()) {
    return "#" + std::to_string(*u);
  } else if (const std::string* s = id.stringValue()) {
    return "$" + *s;
  }
  return std::nullopt;
}

// Undoes keyOf: #12:0a1b2c3d-3 gives #12. It looks for the last colon because a text id may
// contain colons, while the tag and the generation do not. The result points into the argument and
// lives no longer than its text.
std::string_view CodexAppServer::requestIdOfKey(std::string_view key) noexcept {
  const auto colon = key.rfind(':');
  return colon == std::string_view::npos ? key : key.substr(0, colon);
}

CodexAppServer::CodexAppServer(const kit::Executor& executor, std::shared_ptr<CodexProcessLauncher> launcher,
                               Configuration configuration, std::shared_ptr<kit::Clock> clock)
    : core_(std::make_shared<Core>(executor, std::move(launcher), std::move(configuration),
                                   clock ? std::move(clock) : kit::RealClock::shared())) {}

// A destructor cannot await, so it posts stop() to the strand and returns. The posted coroutine
// holds the core, so the server can be ended after this object is gone.
CodexAppServer::~CodexAppServer() {
  auto body = [core = core_]() -> Awaitable<void> {
    core->stop();
    co_return;
  };
  asio::co_spawn(core_->strand, std::move(body), asio::detached);
}

// The lambda captures the core by value, as the operations below do, so the core outlives the call
// even if this object is destroyed during it.
Awaitable<CodexAppServer::EventStream> CodexAppServer::events() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<EventStream> { co_return core->events(); });
}

Awaitable<void> CodexAppServer::activate() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<void> {
    core->activate();
    co_return;
  });
}

// Completes when the stopped server has ended or the limit in Core::stop() has passed. With no
// server live, it waits for the previous stop's end, if there was one.
Awaitable<void> CodexAppServer::stop() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<void> {
    core->stop();
    // Copied first: a stop issued meanwhile may replace it.
    const kit::SpawnedTask<void> ending = core->ending;
    if (ending) co_await ending.wait();
  });
}

// True from the launch on, even before the handshake is done, and false as soon as the output has
// ended.
Awaitable<bool> CodexAppServer::isRunning() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<bool> { co_return core->live != nullptr; });
}

// Counts launch attempts and is 0 before the first.
Awaitable<std::int64_t> CodexAppServer::generation() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<std::int64_t> { co_return core->generation; });
}

Awaitable<void> CodexAppServer::notify(std::string method, std::optional<JSONValue> params) {
  return kit::onStrand(core_->strand,
                       [core = core_, method = std::move(method), params = std::move(params)]() mutable -> Awaitable<void> {
                         co_await core->notify(std::move(method), std::move(params));
                       });
}

Awaitable<JSONValue> CodexAppServer::request(std::string method, std::optional<JSONValue> params,
                                             std::optional<double> timeout) {
  return kit::onStrand(core_->strand, [core = core_, method = std::move(method), params = std::move(params),
                                       timeout]() mutable -> Awaitable<JSONValue> {
    co_return co_await core->request(std::move(method), std::move(params), timeout);
  });
}

// An unknown key throws before a message is built. No wait on anything else lies between this
// lookup and the one in answer, so both see the same request.
Awaitable<void> CodexAppServer::respond(std::string key, JSONValue result) {
  return kit::onStrand(core_->strand,
                       [core = core_, key = std::move(key), result = std::move(result)]() mutable -> Awaitable<void> {
                         CodexRequestID id = core->pendingID(key);
                         CodexOutgoingMessage answer{CodexOutgoingMessage::Response{id, std::move(result)}};
                         co_await core->answer(key, std::move(answer));
                       });
}

// Takes the same path as respond, but Codex receives a JSON-RPC error; the request counts as
// answered all the same.
Awaitable<void> CodexAppServer::respondWithError(std::string key, std::int64_t code, std::string message) {
  return kit::onStrand(core_->strand, [core = core_, key = std::move(key), code,
                                       message = std::move(message)]() mutable -> Awaitable<void> {
    CodexRequestID id = core->pendingID(key);
    CodexOutgoingMessage answer{CodexOutgoingMessage::Failure{id, code, std::move(message)}};
    co_await core->answer(key, std::move(answer));
  });
}

Awaitable<std::vector<CodexServerRequest>> CodexAppServer::pendingServerRequests() {
  return kit::onStrand(core_->strand, [core = core_]() -> Awaitable<std::vector<CodexServerRequest>> {
    co_return core->pendingServerRequests();
  });
}

// Gives a copy, or nothing once the request has left the table, which includes the time while its
// answer is being written.
Awaitable<std::optional<CodexServerRequest>> CodexAppServer::serverRequest(std::string key) {
  return kit::onStrand(core_->strand, [core = core_, key = std::move(key)]() -> Awaitable<std::optional<CodexServerRequest>> {
    auto it = core->serverRequests.find(key);
    if (it == core->serverRequests.end()) co_return std::nullopt;
    co_return it->second;
  });
}

// The returned requests are no longer pending: respond will refuse their keys.
Awaitable<std::vector<CodexServerRequest>> CodexAppServer::serverRequestsMatching(std::string threadId,
                                                                                  std::optional<std::string> turnId) {
  return kit::onStrand(core_->strand, [core = core_, threadId = std::move(threadId),
                                       turnId = std::move(turnId)]() -> Awaitable<std::vector<CodexServerRequest>> {
    co_return core->serverRequestsMatching(threadId, turnId);
  });
}

// Drops the request without sending Codex an answer.
Awaitable<void> CodexAppServer::takeServerRequest(std::string key) {
  return kit::onStrand(core_->strand, [core = core_, key = std::move(key)]() -> Awaitable<void> {
    core->takeServerRequest(key);
    co_return;
  });
}

Awaitable<void> CodexAppServer::markControlled(std::string threadId) {
  return kit::onStrand(core_->strand, [core = core_, threadId = std::move(threadId)]() -> Awaitable<void> {
    core->markControlled(threadId);
    co_return;
  });
}

Awaitable<void> CodexAppServer::forgetThread(std::string threadId) {
  return kit::onStrand(core_->strand, [core = core_, threadId = std::move(threadId)]() -> Awaitable<void> {
    core->forgetThread(threadId);
    co_return;
  });
}

Awaitable<std::vector<std::string>> CodexAppServer::controlledThreads() {
  return kit::onStrand(core_->strand,
                       [core = core_]() -> Awaitable<std::vector<std::string>> { co_return core->threadsWhere(false); });
}

Awaitable<std::vector<std::string>> CodexAppServer::runningThreads() {
  return kit::onStrand(core_->strand,
                       [core = core_]() -> Awaitable<std::vector<std::string>> { co_return core->threadsWhere(true); });
}

}  // namespace mobrel::connectors::codex
