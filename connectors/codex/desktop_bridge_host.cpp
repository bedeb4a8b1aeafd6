/*
 * Runs a Codex child between the desktop, whose input and output descriptors it holds, and an
 * agent that shares the child over a loopback HTTP endpoint. Bytes from the desktop and the child
 * are cut into lines, parsed and given to the router, whose deliveries go to the child, the
 * desktop or the agent's queue; the agent fetches that queue by long polling. Routing, session and
 * queue state belong to one strand, while two threads do the blocking reads and writes of the
 * desktop's descriptors. The child's exit ends the run, and run() then takes the rest down in a
 * fixed order.
 */
#include "connectors/codex/desktop_bridge_host.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/Sealing/secure_random.hpp"
#include "connectors/codex/codex_process.hpp"
#include "connectors/codex/desktop_bridge_descriptor.hpp"
#include "connectors/codex/desktop_bridge_router.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mobrel::connectors::codex {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::JSONValue;
using kit::LocalHookServer;
using Response = LocalHookServer::Response;
using Reply = LocalHookServer::Reply;

namespace {

auto logger() { return platform::log("codexsubprocess"); }

// Sixteen random bytes as a version 4 UUID: 32 hex digits and 4 hyphens, 36 characters in upper
// case.
std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  protocol::secureRandomBytes(bytes);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

// A value that cannot be encoded becomes a 500 answer, so callers on the endpoint always have a
// response to give.
Response jsonReply(const JSONValue& value) {
  try {
    return Response::jsonData(value.jsonText());
  } catch (const std::exception&) {
    return Response::text(500, "encode failed");
  }
}

// A pipe whose read end wakes a thread blocked in poll().
class WakePipe {
 public:
  WakePipe() {
    // Non-blocking, so that wake() cannot hang on a full pipe.
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int readEnd() const { return fds_[0]; }
  void wake() {
    // The byte is never read back, so a wake is permanent: each later waitReady() on this pipe
    // returns false too.
    const char byte = 1;
    if (fds_[1] >= 0) [[maybe_unused]] auto ignored = ::write(fds_[1], &byte, 1);
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

// Waits for `fd` to be ready for `events`; false when woken (or the descriptor failed).
bool waitReady(int fd, short events, const WakePipe& wake) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake.readEnd(), POLLIN, 0}};
    // No timeout: only the descriptor, the wake pipe or an error ends the wait.
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake is looked at first, so a stop wins even when the descriptor is ready as well.
    if (fds[1].revents != 0) return false;
    // Any event counts, a hang-up or error included; the read or write that follows then meets the
    // condition itself.
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

// Returns the lines completed by this chunk, without their newlines, and keeps the unfinished end
// for the next call: "ab" then "c\nde" gives nothing, then "abc", with "de" held. A line over the
// limit is dropped whole, and the one after it comes through normally. An empty line is returned
// as an empty string.
std::vector<std::string> BridgeLineSplitter::split(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = chunk.find('\n', start);
    if (newline == std::string_view::npos) break;
    const std::string_view piece = chunk.substr(start, newline - start);
    if (discarding_) {
      // This newline ends an over-long line whose start was already thrown away; its tail goes
      // too.
      discarding_ = false;
    } else if (pending_.size() + piece.size() <= maxLineBytes_) {
      pending_.append(piece);
      lines.push_back(std::move(pending_));
    }
    // Needed on each path: a moved-from string has no specified content, and a line that just
    // proved too long is still partly held.
    pending_.clear();
    start = newline + 1;
  }
  const std::string_view rest = chunk.substr(start);
  if (!discarding_) {
    // The unfinished part is measured as well, so a sender that never writes a newline cannot make
    // the buffer grow past the limit. With a limit of 10, 8 bytes held and 3 arriving make 11: all
    // are dropped, and so is the rest up to the next newline.
    if (pending_.size() + rest.size() > maxLineBytes_) {
      pending_.clear();
      pending_.shrink_to_fit();
      discarding_ = true;
    } else {
      pending_.append(rest);
    }
  }
  return lines;
}

// The desktop's standard output: one writer thread, so lines never interleave. A write is
// awaited until its bytes are out (the desktop's reading paces the relay); failures are
// ignored. Stopping abandons a write the desktop does not take.
class BridgeDesktopOutput {
 public:
  explicit BridgeDesktopOutput(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~BridgeDesktopOutput() { stop(); }

  Awaitable<void> write(std::string bytes) {
    auto box = kit::OneShotContinuation<void>::make();
    {
      std::lock_guard lock(mutex_);
      // Tested under the same lock that guards the push, so a job is either refused here or queued
      // before stop() sets the flag, and then written or released by stop(). No caller is left
      // waiting.
      if (stopping_) co_return;
      jobs_.push_back(Job{std::move(bytes), box});
    }
    ready_.notify_one();
    co_await box->value();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    // The thread can be blocked in two places: the pipe gets it out of poll(), the notify out of
    // the condition variable.
    wake_.wake();
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    // After the join nothing else touches the queue, since the flag keeps new jobs out. The
    // writers of the jobs left over are resumed as if their bytes had gone out.
    for (Job& job : jobs_) job.box->resumeReturning();
    jobs_.clear();
  }

 private:
  struct Job {
    std::string bytes;
    std::shared_ptr<kit::OneShotContinuation<void>> box;
  };

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping comes before the queued jobs, which stay for stop() to release.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so others can queue jobs while the desktop is slow to read.
      writeAll(job.bytes);
      job.box->resumeReturning();
    }
  }

  void writeAll(std::string_view bytes) {
    // Pieces no larger than a pipe's atomic write, so a desktop that stops reading cannot
    // hold this thread beyond stop().
    constexpr std::size_t kPiece = PIPE_BUF;
    while (!bytes.empty()) {
      // Returning here leaves the rest of the bytes unwritten; a stop may therefore cut a line
      // short.
      if (!waitReady(fd_, POLLOUT, wake_)) return;
      const ssize_t written = ::write(fd_, bytes.data(), std::min(bytes.size(), kPiece));
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      // Moves on by what was really taken. With a PIPE_BUF of 4096, 10000 bytes go out as 4096,
      // 4096 and 1808 if each write is taken in full.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  int fd_;
  WakePipe wake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  // Declared last, so that the pipe, mutex, queue and flag exist before the constructor starts the
  // thread that uses them.
  std::thread thread_;
};

// The state of one bridge. create() fills the fields from `executable` to `output` before run()
// starts; those below belong to the strand, and the Reader is shared with its thread under its own
// mutex.
struct CodexDesktopBridgeHost::Impl : std::enable_shared_from_this<Impl> {
  Impl(const kit::Executor& executor, Options options)
      : executor(executor), strand(kit::makeStrand(executor)), options(std::move(options)) {}

  kit::Executor executor;
  kit::Strand strand;
  Options options;
  std::string executable;
  std::vector<std::string> arguments;
  Environment environment;
  std::filesystem::path directory;
  std::string instance;
  std::string token;
  std::unique_ptr<BridgeDesktopOutput> output;

  // ---- on `strand` ----
  CodexBridgeRouter router;
  std::shared_ptr<CodexProcessHandle> process;
  std::shared_ptr<LocalHookServer> server;
  // Empty until the endpoint has started; without it there is nothing to publish.
  std::optional<std::uint16_t> port;
  bool published = false;
  std::deque<JSONValue> agentQueue;
  // Grows with each message queued and returns to zero when the queue is emptied. A live message
  // counts with its newline, a replayed one without: {"a":1} counts 8 or 7.
  std::size_t agentQueueBytes = 0;
  // The one poll waiting for a message, if any. Whoever answers it takes it out first, so that two
  // paths do not answer the same one.
  std::shared_ptr<LocalHookServer::Hold> pollHold;
  BridgeLineSplitter desktopLines{kMaxLineBytes};

  // ---- the desktop reader thread ----
  struct Reader {
    WakePipe wake;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool handled = false;
    std::thread thread;
  };
  // Owned jointly with the thread, which can then still use the mutex and the wake pipe when Impl
  // is gone.
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();

  void stopReader() {
    {
      std::lock_guard lock(reader->mutex);
      reader->stopping = true;
    }
    reader->wake.wake();
    reader->changed.notify_all();
    // A thread cannot join itself, hence the id test. After a first join the thread is no longer
    // joinable, so run() and the destructor may both call this.
    if (reader->thread.joinable() && reader->thread.get_id() != std::this_thread::get_id()) reader->thread.join();
  }

  // The thread holds only a weak reference while it blocks, so waiting for the desktop does not
  // keep the bridge alive.
  static void readDesktop(std::weak_ptr<Impl> weak, std::shared_ptr<Reader> reader, int fd) {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      if (!waitReady(fd, POLLIN, reader->wake)) return;
      const ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      auto self = weak.lock();
      if (!self) return;
      // Zero is the end of the desktop's output, negative a read error; both end the child, and
      // the child's exit ends the run.
      if (count <= 0) {
        asio::co_spawn(self->strand, desktopEnded(self), asio::detached);
        return;
      }
      {
        std::lock_guard lock(reader->mutex);
        if (reader->stopping) return;
        // Cleared before the spawn: the completion may run on another thread before this one
        // starts to wait, and clearing it later would lose that signal.
        reader->handled = false;
      }
      // One chunk at a time: the desktop's writing is paced by the relay.
      asio::co_spawn(self->strand, handleDesktopChunk(self, std::string(buffer.data(), static_cast<std::size_t>(count))),
                     [reader](std::exception_ptr) {
                       {
                         std::lock_guard lock(reader->mutex);
                         reader->handled = true;
                       }
                       reader->changed.notify_all();
                     });
      // Drops the strong reference before the wait, which can last as long as the relay does.
      self.reset();
      std::unique_lock lock(reader->mutex);
      reader->changed.wait(lock, [&] { return reader->handled || reader->stopping; });
      if (reader->stopping) return;
    }
  }

  // Only asks the child to end; run() is waiting for its exit and does the cleaning up.
  static Awaitable<void> desktopEnded(std::shared_ptr<Impl> self) {
    if (self->process) self->process->terminate();
    co_return;
  }

  static Awaitable<void> handleDesktopChunk(std::shared_ptr<Impl> self, std::string chunk) {
    // Lines are relayed one after the other, each awaited, so their order holds. One that is not
    // JSON is skipped and the next still counts.
    for (std::string& line : self->desktopLines.split(chunk)) {
      std::optional<JSONValue> message;
      try {
        message = JSONValue::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      co_await self->relay(self->router.fromDesktop(*message));
    }
  }

  // The child's counterpart of the desktop reader, with a splitter of its own so that the two
  // streams' partial lines never mix. The end of the output, or an error reading it, ends only
  // this pump; run() learns of the exit separately.
  static Awaitable<void> pumpUpstream(std::weak_ptr<Impl> weak, std::shared_ptr<CodexProcessHandle> handle) {
    BridgeLineSplitter lines(kMaxLineBytes);
    for (;;) {
      std::optional<std::string> chunk;
      try {
        chunk = co_await handle->nextChunk();
      } catch (const std::exception&) {
        co_return;
      }
      if (!chunk) co_return;
      for (std::string& line : lines.split(*chunk)) {
        std::optional<JSONValue> message;
        try {
          message = JSONValue::parse(line);
        } catch (const std::exception&) {
          continue;
        }
        // Locked for each message rather than once, so that waiting for output holds no strong
        // reference.
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->relay(self->router.fromUpstream(*message));
      }
    }
  }

  // Carries out the deliveries of one message from the desktop or upstream; a failure asks
  // upstream to end (the bridge then ends with its status).
  Awaitable<void> relay(std::vector<CodexBridgeRouter::Delivery> deliveries) {
    try {
      co_await deliver(std::move(deliveries));
    } catch (const std::exception& error) {
      logger()->error("desktop bridge delivery failed: {}", error.what());
      if (process) process->terminate();
      co_return;
    }
    // The message just relayed may have completed the desktop's handshake, which is what
    // publishing waits for.
    publishDescriptor();
  }

  // Carries the deliveries out in the router's order, waiting for each write. A throw leaves the
  // later ones undone; relay() and send() each turn that into the end of the child, and send()
  // also has an answer to give.
  Awaitable<void> deliver(std::vector<CodexBridgeRouter::Delivery> deliveries) {
    using Target = CodexBridgeRouter::Delivery::Target;
    for (auto& delivery : deliveries) {
      // Encoded once for any target; the agent gets the message itself, and only the line's length
      // is used, as its size in the queue.
      std::string line = delivery.message.jsonText();
      line.push_back('\n');
      switch (delivery.target) {
        case Target::upstream: {
          // The copy keeps the handle alive across the wait, whatever happens to `process`
          // meanwhile.
          auto upstream = process;
          if (!upstream) throw CodexBridgeHostError(CodexBridgeHostError::Kind::upstreamUnavailable);
          co_await upstream->writeStdin(std::move(line));
          break;
        }
        case Target::desktop:
          co_await output->write(std::move(line));
          break;
        case Target::agent:
          deliverToAgent(std::move(delivery.message), line.size());
          break;
      }
    }
  }

  void deliverToAgent(JSONValue message, std::size_t size) {
    if (auto hold = std::exchange(pollHold, nullptr)) {
      // The message is copied, not moved: when the hold has already been answered, by its timeout
      // for instance, resolve() returns false and the message still has to go into the queue.
      if (hold->resolve(jsonReply(JSONValue(JSONValue::Array{message})))) return;
    }
    // Both limits must hold, the count and the bytes with this message included.
    if (agentQueue.size() < kMaxAgentQueueMessages && agentQueueBytes + size <= kMaxAgentQueueBytes) {
      agentQueue.push_back(std::move(message));
      agentQueueBytes += size;
      return;
    }
    logger()->warn("desktop bridge: the agent does not poll; its session is dropped");
    // The session goes as a whole, this message with it, rather than one message being lost from
    // the middle of the agent's stream.
    router.forgetAgent();
    agentQueue.clear();
    agentQueueBytes = 0;
  }

  // Runs after each relayed message but writes once. It waits for the initialize result because
  // connect() answers 503 until then, so an agent that found the descriptor sooner could do
  // nothing with it.
  void publishDescriptor() {
    if (!router.initializeResult() || published || !port) return;
    const CodexBridgeDescriptor descriptor{.port = *port,
                                           .token = token,
                                           .pid = static_cast<std::int32_t>(kit::PlatformProcess::currentPID()),
                                           .parentPID = static_cast<std::int32_t>(kit::PlatformProcess::parentPID()),
                                           .instance = instance};
    try {
      descriptor.publish(directory);
      // Set only after the write succeeded, so a failed one is tried again after the next relayed
      // message.
      published = true;
    } catch (const std::exception& error) {
      logger()->error("desktop bridge: cannot write its descriptor: {}", error.what());
    }
  }

  void answerParkedPoll(Response response) {
    // The slot is emptied before the hold is resolved. A hold that has timed out already has its
    // answer, so the result is not looked at.
    if (auto hold = std::exchange(pollHold, nullptr)) hold->resolve(std::move(response));
  }

  // ---- the endpoint ----

  static Awaitable<Reply> handle(std::weak_ptr<Impl> weak, LocalHookServer::Request request) {
    // The server may still call while the bridge is going away; the weak reference turns that into
    // a 503.
    auto self = weak.lock();
    if (!self) co_return Reply::now(Response::text(503, "bridge closed"));
    // Reply has no empty state, which hopping strands needs.
    auto body = [self, request = std::move(request)]() mutable -> Awaitable<std::optional<Reply>> {
      co_return co_await self->handleRequest(std::move(request));
    };
    std::optional<Reply> reply = co_await kit::onStrand(self->strand, std::move(body));
    co_return std::move(*reply);
  }

  bool authorized(const LocalHookServer::Request& request) const {
    const std::optional<std::string> presented = request.header("authorization");
    // Compares the whole header value, so the token must come with its "Bearer " prefix.
    return presented && LocalHookServer::secretsMatch(*presented, "Bearer " + token);
  }

  Awaitable<Reply> handleRequest(LocalHookServer::Request request) {
    // Comes before the path is looked at, so without the token an unknown route answers 401, not
    // 404.
    if (!authorized(request)) co_return Reply::now(Response::text(401, "unauthorized"));
    const std::string& path = request.path;
    if (path == "/status") {
      co_return Reply::now(statusReply());
    }
    if (path == "/connect") co_return Reply::now(connect());
    if (path == "/send") co_return Reply::now(co_await send(request.body));
    if (path == "/poll") co_return poll(request.body);
    co_return Reply::now(Response::text(404, "unknown route"));
  }

  Response statusReply() const {
    return jsonReply(JSONValue::object({{"ready", router.initializeResult().has_value()}, {"instance", instance}}));
  }

  // Starts a new agent session in place of any earlier one: the old queue is emptied, the router's
  // replay becomes the start of the new one, and a poll still parked for the old session is sent
  // away. Nothing here suspends, so no message can slip in between these steps.
  Response connect() {
    if (!router.initializeResult()) return Response::text(503, "desktop handshake pending");
    std::string session = randomUUID();
    std::vector<JSONValue> replay = router.connectAgent(session);
    agentQueue.clear();
    agentQueueBytes = 0;
    for (JSONValue& message : replay) {
      try {
        // A message that fails to encode adds nothing to the count but is queued all the same.
        agentQueueBytes += message.jsonText().size();
      } catch (const std::exception&) {
      }
      agentQueue.push_back(std::move(message));
    }
    // The 409 reaches the earlier agent as a rejected poll, and its link closes with status -1.
    answerParkedPoll(Response::text(409, "replaced"));
    return jsonReply(JSONValue::object({{"session", session}, {"initialize", *router.initializeResult()}}));
  }

  // Answers 400 for a body without a string session and a message, 409 when the router does not
  // take it, 503 when delivery fails, and "{}" on success. The body is a reference into the
  // request, which handleRequest() keeps in its frame until this is done.
  Awaitable<Response> send(const std::string& body) {
    std::optional<JSONValue> parsed;
    try {
      parsed = JSONValue::parse(body);
    } catch (const std::exception&) {
    }
    const JSONValue* session = parsed ? (*parsed)["session"] : nullptr;
    const JSONValue* message = parsed ? (*parsed)["message"] : nullptr;
    if (session == nullptr || session->stringValue() == nullptr || message == nullptr) {
      co_return Response::text(400, "invalid message");
    }
    auto routed = router.fromAgent(*message, *session->stringValue());
    // The router returns either deliveries or another alternative, which here means a refusal.
    auto* deliveries = std::get_if<std::vector<CodexBridgeRouter::Delivery>>(&routed);
    if (deliveries == nullptr) co_return Response::text(409, "stale or unsupported command");
    try {
      co_await deliver(std::move(*deliveries));
    } catch (const std::exception& error) {
      logger()->error("desktop bridge: agent message not delivered: {}", error.what());
      if (process) process->terminate();
      co_return Response::text(503, "Codex upstream unavailable");
    }
    co_return Response::json("{}");
  }

  Reply poll(const std::string& body) {
    std::optional<JSONValue> parsed;
    try {
      parsed = JSONValue::parse(body);
    } catch (const std::exception&) {
      return Reply::now(Response::text(409, "stale session"));
    }
    const JSONValue* sessionValue = (*parsed)["session"];
    const std::string* session = sessionValue ? sessionValue->stringValue() : nullptr;
    // With no agent session, only a body without a string session matches; with one, only its
    // exact text does. A client of a replaced session is thus turned away before it can take
    // messages meant for the new one.
    const bool matches = session ? router.agentSession() == *session : !router.agentSession();
    if (!matches) return Reply::now(Response::text(409, "stale session"));
    if (!agentQueue.empty()) {
      // Hands over the whole backlog as one array, oldest first; three queued messages need one
      // poll, not three.
      JSONValue::Array messages(std::make_move_iterator(agentQueue.begin()), std::make_move_iterator(agentQueue.end()));
      agentQueue.clear();
      agentQueueBytes = 0;
      return Reply::now(jsonReply(JSONValue(std::move(messages))));
    }
    // Only one poll can be parked. A newer one releases the older with an empty array, the same
    // answer a timeout gives, and the client simply polls again.
    answerParkedPoll(jsonReply(JSONValue::array()));
    pollHold = LocalHookServer::Hold::make(kPollTimeout, [] { return jsonReply(JSONValue::array()); });
    return Reply::hold(pollHold);
  }

  // ---- the run ----

  // Stops a child that must not outlive a failed start, and reaps it.
  static Awaitable<void> stopUpstream(std::shared_ptr<CodexProcessHandle> upstream) {
    using namespace asio::experimental::awaitable_operators;
    upstream->terminate();
    asio::steady_timer timer(co_await asio::this_coro::executor, kStopGrace);
    // Whichever ends first decides: index 0 is the exit, index 1 the timer, after which the child
    // is killed and its exit awaited.
    auto first = co_await (upstream->waitForExit() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      upstream->forceKill();
      co_await upstream->waitForExit();
    }
    // Its output has ended with it; taking the end lets the child's readers finish.
    while (co_await upstream->nextChunk()) {
    }
  }

  // The order of the start matters: directory, child, endpoint, then the two sources of messages.
  // The end runs from the child's exit through its last output to the endpoint and the descriptor.
  Awaitable<std::int32_t> run() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    // Comes before the child is started, so a directory that is refused leaves no process behind.
    CodexBridgeDescriptor::prepareDirectory(directory);
    auto upstream = std::make_shared<CodexSubprocess>(executor, executable, arguments, childEnvironment(environment),
                                                      std::nullopt, StderrHandling::forward);
    // Set before any message can arrive, as deliver() throws when there is no child to write to.
    process = upstream;

    // Impl owns the server and the server owns the handler; a strong reference in the handler
    // would close a cycle that keeps both alive.
    std::weak_ptr<Impl> weak = self;
    LocalHookServer::Configuration configuration{
        .supportDirectory = directory,
        .portFileName = std::nullopt,
        .maxBodyBytes = kMaxBodyBytes,
        .requestedPort = options.endpointPort,
        .sharedSecret = std::nullopt,
        .errorResponder = [](int status, const std::string& message) { return Response::text(status, message); },
        .handler = [weak](LocalHookServer::Request request) { return handle(weak, std::move(request)); },
        .clock = options.clock,
    };
    server = LocalHookServer::create(executor, std::move(configuration));
    std::exception_ptr startError;
    try {
      port = co_await server->start();
    } catch (const std::exception&) {
      // A coroutine cannot co_await inside a catch block, so the error is kept and the cleanup,
      // which has to wait for the child, follows outside.
      startError = std::current_exception();
    }
    if (startError) {
      server->stop();
      server.reset();
      co_await stopUpstream(upstream);
      process.reset();
      std::rethrow_exception(startError);
    }

    // Starts only now that the port is known, so the first handshake relayed can already be
    // published.
    reader->thread = std::thread(readDesktop, weak, reader, options.inputDescriptor);
    auto upstreamPump = kit::spawnTask(strand, [weak, upstream]() { return pumpUpstream(weak, upstream); });

    const CodexProcessExit exit = co_await upstream->waitForExit();
    // The lines it wrote just before exiting are still relayed; its output ends soon after.
    {
      asio::steady_timer timer(co_await asio::this_coro::executor, kFinalOutputGrace);
      // Goes on when the pump is done or the grace is over, so output that stays open cannot hold
      // up the end.
      co_await (upstreamPump.wait() || timer.async_wait(asio::use_awaitable));
    }
    upstreamPump.cancel();
    stopReader();

    // Done while the server still runs, so that a waiting agent gets a 503 rather than just a
    // broken connection.
    answerParkedPoll(Response::text(503, "bridge closed"));
    server->stop();
    server.reset();
    // Removes the file only if it still names this instance.
    CodexBridgeDescriptor::removeIfOwned(directory, instance);
    co_return exit.status;
  }
};

std::shared_ptr<CodexDesktopBridgeHost> CodexDesktopBridgeHost::create(const kit::Executor& executor, std::string executable,
                                                                       std::vector<std::string> arguments,
                                                                       Environment environment,
                                                                       std::filesystem::path directory, Options options) {
  std::shared_ptr<CodexDesktopBridgeHost> host(new CodexDesktopBridgeHost());
  auto impl = std::make_shared<Impl>(executor, std::move(options));
  impl->executable = std::move(executable);
  impl->arguments = std::move(arguments);
  impl->environment = std::move(environment);
  impl->directory = std::move(directory);
  impl->instance = randomUUID();
  // Two UUIDs, 72 characters; load() refuses a token of fewer than 32. Instance and token are new
  // for each host.
  impl->token = randomUUID() + randomUUID();
  // Starts the writer thread at once, so each host has one to stop even if run() is never called.
  impl->output = std::make_unique<BridgeDesktopOutput>(impl->options.outputDescriptor);
  host->impl_ = std::move(impl);
  return host;
}

CodexDesktopBridgeHost::~CodexDesktopBridgeHost() {
  // Empty when create() threw before handing the Impl over.
  if (!impl_) return;
  // Stops both threads and the server for a run that was never made or did not finish; after a
  // completed run the reader is already joined and the server gone.
  impl_->stopReader();
  impl_->output->stop();
  if (impl_->server) impl_->server->stop();
}

kit::Awaitable<std::int32_t> CodexDesktopBridgeHost::run() {
  auto impl = impl_;
  // The body owns the Impl, so a run in progress keeps its state when the host is destroyed.
  auto body = [impl]() -> Awaitable<std::int32_t> { co_return co_await impl->run(); };
  return kit::onStrand(impl_->strand, std::move(body));
}

const std::string& CodexDesktopBridgeHost::instance() const noexcept { return impl_->instance; }

CodexDesktopBridgeHost::Environment CodexDesktopBridgeHost::childEnvironment(Environment environment) {
  for (const char* name : {"CODEX_CLI_PATH", "MOBREL_CODEX_REAL_CLI", "MOBREL_CODEX_BRIDGE_DIRECTORY"}) {
    // Erasing a name that is not set does nothing; the other variables pass to the child
    // unchanged.
    environment.erase(name);
  }
  return environment;
}

}  // namespace mobrel::connectors::codex
