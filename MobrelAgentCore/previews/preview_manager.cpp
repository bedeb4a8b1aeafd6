/*
 * Shares local origins with a phone by pairing a preview record at the relay with a tunnel that
 * serves the origin, and keeps a table of what is active. A share validates its origin, ends
 * earlier previews of the same task and target, launches a dev server if needed, creates the relay
 * record, enters the preview in the table and then waits for the tunnel to settle. Expiry timers,
 * ended tunnels, explicit stops and shutdown converge on one ending routine that tears an entry
 * down and notifies the owner. Shares, stops, listings and shutdown run on one strand, but other
 * work may interleave at a `co_await`, so state is looked up or checked again after suspensions.
 */
#include "MobrelAgentCore/previews/preview_manager.hpp"

#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/static_directory_origin.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/protocol_version.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <map>
#include <sys/stat.h>

namespace mobrel::core {

namespace asio = boost::asio;
using State = PreviewManager::State;
using TunnelState = PreviewTunnel::State;
using EndReason = PreviewTunnel::EndReason;

namespace {

constexpr std::string_view kShuttingDown = "Mobrel 正在退出，暂时不能分享预览";
constexpr std::string_view kBadPort = "端口必须在 1–65535 之间";

// What an origin resolves to: two shares of one task with equal targets replace each other.
struct Target {
  // A managed command is stored as `port` too, so a command on 5173 and a plain port share of 5173
  // are equal targets within one task and replace each other.
  enum class Kind { port, directory, inProcess } kind = Kind::port;
  std::int64_t port = 0;
  std::string text;
  bool operator==(const Target&) const = default;
};

// One active preview with what must be torn down with it. `devServer` is null unless the preview
// launched a command or took the server over from an earlier preview.
struct Entry {
  ActivePreview info;
  Target target;
  std::uint64_t order = 0;  // creation order: the list is newest first
  std::shared_ptr<PreviewTunnel> tunnel;
  std::shared_ptr<DevServerHandle> devServer;
  kit::SpawnedTask<void> expiry;
};

std::string reasonMessage(EndReason reason) {
  switch (reason) {
    case EndReason::stopped: return "预览已停止";
    case EndReason::expired: return "预览已过期";
    case EndReason::replaced: return "这个预览被另一个连接接管了";
    case EndReason::revoked: return "手机配对已失效，请在 Mobrel 里重新配对后再分享";
    case EndReason::gone: return "Relay 上找不到这个预览（可能已过期或被删除）";
  }
  return "预览已停止";
}

// Uses `stat`, so a symbolic link to a folder counts as a folder. `exists` is false whenever
// `stat` fails, whatever the cause, and callers use it to choose between the "not a directory" and
// "missing" messages.
bool isFolder(const std::filesystem::path& path, bool& exists) {
  struct stat info {};
  exists = ::stat(path.c_str(), &info) == 0;
  return exists && S_ISDIR(info.st_mode);
}

// Yields the comparison key and the origin to serve, or throws `PreviewError`. The port range
// check is also what makes the later casts from the 64-bit port to `int` lossless.
std::pair<Target, PreviewOrigin> validateOrigin(const PreviewOrigin& origin) {
  if (const auto* port = std::get_if<PreviewOrigin::Port>(&origin.value)) {
    if (port->port < 1 || port->port > 65535) throw PreviewError(std::string(kBadPort));
    return {Target{Target::Kind::port, port->port, {}}, origin};
  }
  if (const auto* directory = std::get_if<PreviewOrigin::Directory>(&origin.value)) {
    bool exists = false;
    const auto path = directory->folder;
    if (!isFolder(path, exists)) {
      throw PreviewError((exists ? "不是目录：" : "目录不存在：") + path.string());
    }
    std::error_code error;
    // Resolving links and dot segments lets two spellings of one folder compare equal:
    // `/srv/a/../b` and `/srv/b` both become `/srv/b` when no links are involved. If resolution
    // fails, the path is normalised as text only. The resolved path also replaces the one given,
    // so the tunnel serves the folder that was compared.
    auto real = std::filesystem::canonical(path, error);
    if (error) real = path.lexically_normal();
    return {Target{Target::Kind::directory, 0, real.string()}, PreviewOrigin{PreviewOrigin::Directory{real}}};
  }
  if (const auto* command = std::get_if<PreviewOrigin::Command>(&origin.value)) {
    if (protocol::unicode::trimmed(command->command).empty()) throw PreviewError("托管命令不能为空");
    if (command->port < 1 || command->port > 65535) throw PreviewError(std::string(kBadPort));
    bool exists = false;
    if (!isFolder(command->cwd, exists)) throw PreviewError("工作目录不存在：" + command->cwd.string());
    return {Target{Target::Kind::port, command->port, {}}, origin};
  }
  const auto& inProcess = std::get<PreviewOrigin::InProcess>(origin.value);
  if (inProcess.key.empty()) throw PreviewError("进程内来源缺少 key");
  return {Target{Target::Kind::inProcess, 0, inProcess.key}, origin};
}

// Rethrows the stored exception to sort it by type and returns a replacement with a message for
// the user. A `PreviewError` already has such a message and passes through unchanged. The
// `std::exception` handler has to stay last, because it would otherwise catch the more specific
// types derived from it.
std::exception_ptr mapCreateFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PreviewError&) {
    return failure;
  } catch (const protocol::ProtocolIncompatibilityError& error) {
    const bool relayOld = error.reason() == protocol::ProtocolIncompatibility::relayOutdated;
    return std::make_exception_ptr(PreviewError(relayOld ? "Relay 版本太旧，低于这版 Mobrel 的要求，请先升级 Relay"
                                                         : "电脑上的 Mobrel 版本太旧，Relay 已不再接受，请先升级 Mobrel"));
  } catch (const RelayAPIError& error) {
    if (error.status() == 429) return std::make_exception_ptr(PreviewError("创建预览太频繁（每小时最多 60 次），请稍后再试"));
    if (error.status() == 401) return std::make_exception_ptr(PreviewError("手机配对已失效，请在 Mobrel 里重新配对后再分享"));
    return std::make_exception_ptr(PreviewError("Relay 创建预览失败（HTTP " + std::to_string(error.status()) + "）"));
  } catch (const boost::system::system_error& error) {
    // Cancellation is not a connection failure: it keeps its original error code so that callers
    // can still recognise it.
    if (error.code() == asio::error::operation_aborted) return failure;
    return std::make_exception_ptr(PreviewError(std::string("连不上 Relay：") + error.what()));
  } catch (const std::exception& error) {
    return std::make_exception_ptr(PreviewError(std::string("创建预览失败：") + error.what()));
  }
}

kit::Awaitable<bool> cancelledNow() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Ends a share with the error code Asio itself uses for cancelled operations, so both look the
// same to the caller.
[[noreturn]] void throwCancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// Shared state behind the manager. The tasks started here hold it strongly while they work,
// whereas timers and tunnel callbacks hold it weakly, so an idle preview does not keep it alive.
struct PreviewManager::State : std::enable_shared_from_this<PreviewManager::State> {
  // The order of the members matters: `strand` is declared before `options`, so it is built from
  // the parameter's executor before the parameter is moved from.
  explicit State(Options options) : strand(kit::makeStrand(options.executor)), options(std::move(options)) {}

  kit::Strand strand;
  Options options;
  std::map<std::string, Entry> entries;
  // Starts that have passed the limit check and are still running. They count towards the limit
  // because a start suspends several times before its entry appears in `entries`.
  int reservations = 0;
  // Running share jobs by number, kept so that shutdown can cancel them and wait for them.
  std::map<std::uint64_t, kit::SpawnedTask<protocol::Artifact>> inFlight;
  std::uint64_t nextJob = 0;
  std::uint64_t nextOrder = 0;
  bool shuttingDown = false;

  std::shared_ptr<spdlog::logger> log() const { return platform::log("preview"); }

  // Builds the tunnel without starting it. The endpoint and handler factories capture copies of
  // what they need instead of this state; a strong reference there would form a cycle, since the
  // state owns the entry and the entry owns the tunnel.
  std::shared_ptr<PreviewTunnel> makeTunnel(const std::string& previewId, const PreviewOrigin& origin, kit::Clock::WallTime expiry) {
    PreviewTunnel::Options tunnel;
    tunnel.previewId = previewId;
    tunnel.expiresAt = expiry;
    std::weak_ptr<State> weak = weak_from_this();
    auto api = options.api;
    auto credentials = options.credentials;
    // Credentials are fetched anew whenever an endpoint is requested, so a changed pairing is
    // picked up. With no credentials the tunnel gets no endpoint.
    tunnel.endpoint = [credentials, api, previewId]() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      auto current = co_await credentials();
      if (!current) co_return std::nullopt;
      co_return api->tunnelEndpoint(previewId, *current);
    };
    tunnel.transport = options.transport;
    tunnel.clock = options.clock;
    tunnel.configuration = options.tunnelConfiguration;
    const auto executor = options.executor;
    if (const auto* port = std::get_if<PreviewOrigin::Port>(&origin.value)) {
      const int number = static_cast<int>(port->port);
      tunnel.makeHandler = [executor, number](std::shared_ptr<PreviewFrameSink> sink) {
        return std::static_pointer_cast<PreviewTunnelHandler>(LocalHTTPForwarder::create(executor, number, std::move(sink)));
      };
    } else if (const auto* command = std::get_if<PreviewOrigin::Command>(&origin.value)) {
      // By now the command has been launched as a dev server, so its traffic is forwarded exactly
      // like that of a port share.
      const int number = static_cast<int>(command->port);
      tunnel.makeHandler = [executor, number](std::shared_ptr<PreviewFrameSink> sink) {
        return std::static_pointer_cast<PreviewTunnelHandler>(LocalHTTPForwarder::create(executor, number, std::move(sink)));
      };
    } else if (const auto* directory = std::get_if<PreviewOrigin::Directory>(&origin.value)) {
      auto folder = directory->folder;
      tunnel.makeHandler = [executor, folder](std::shared_ptr<PreviewFrameSink> sink) {
        return std::static_pointer_cast<PreviewTunnelHandler>(StaticDirectoryOrigin::create(executor, folder, std::move(sink)));
      };
    } else {
      tunnel.makeHandler = std::get<PreviewOrigin::InProcess>(origin.value).makeHandler;
    }
    // The reported state is ignored and the work is posted as a task, so the callback returns
    // without waiting for the strand. `tunnelEnded` reads the state again there and does nothing
    // if the tunnel has not ended.
    tunnel.observer = [weak, previewId](TunnelState) {
      auto self = weak.lock();
      if (!self) return;
      kit::spawnTask(self->strand.get_inner_executor(), [weak, previewId]() -> kit::Awaitable<void> {
        if (auto self = weak.lock()) co_await self->tunnelEnded(previewId);
      });
    };
    return PreviewTunnel::create(options.executor, std::move(tunnel));
  }

  // Turns the wall-clock expiry into a delay: at 9:30 with an expiry of 10:00 the job sleeps 30
  // minutes. The returned handle is stored in the entry so that ending the preview early cancels
  // the sleep.
  kit::SpawnedTask<void> scheduleExpiry(const std::string& previewId, kit::Clock::WallTime expiry) {
    std::weak_ptr<State> weak = weak_from_this();
    auto clock = options.clock;
    const auto delay = std::chrono::duration_cast<kit::Clock::Duration>(expiry - clock->now());
    return kit::spawnTask(options.executor, [weak, clock, delay, previewId]() -> kit::Awaitable<void> {
      try {
        co_await clock->sleep(delay);
      } catch (...) {
        // A cancelled sleep arrives here as an exception; returning keeps a stopped preview from
        // being ended a second time as expired.
        co_return;
      }
      platform::log("preview")->info("预览到期 {}", previewId);
      auto self = weak.lock();
      if (!self) co_return;
      // Ending a preview cancels its expiry job, this one: the end runs as a task of its own so
      // that it is not cut short and its owner is told.
      kit::spawnTask(self->options.executor, [self, previewId]() -> kit::Awaitable<void> {
        co_await self->endOnStrand(previewId, true);
      });
    });
  }

  // Entry point for code running off the strand. The captured `self` keeps the state alive until
  // the ending has finished.
  kit::Awaitable<void> endOnStrand(std::string previewId, bool deleteOnRelay) {
    auto self = shared_from_this();
    auto body = [self, previewId, deleteOnRelay]() -> kit::Awaitable<void> { co_await self->end(previewId, deleteOnRelay); };
    co_await kit::onStrand(strand, std::move(body));
  }

  // Handles a tunnel that ended by itself. The entry may already be gone, because a stop or
  // replacement can reach the strand first; then there is nothing to do.
  kit::Awaitable<void> tunnelEnded(std::string previewId) {
    auto self = shared_from_this();
    auto body = [self, previewId]() -> kit::Awaitable<void> {
      auto found = self->entries.find(previewId);
      if (found == self->entries.end()) co_return;
      const auto state = found->second.tunnel->state();
      if (!state.isEnded()) co_return;
      self->log()->info("预览隧道结束 {}：{}", previewId, PreviewTunnel::reasonName(state.reason));
      // The relay record is deleted only on expiry here. After `gone`, `revoked` or `replaced` the
      // flag is false and the record is left alone.
      co_await self->end(previewId, state.reason == EndReason::expired);
    };
    co_await kit::onStrand(strand, std::move(body));
  }

  // On the strand.
  kit::Awaitable<void> end(std::string previewId, bool deleteOnRelay) {
    auto found = entries.find(previewId);
    if (found == entries.end()) co_return;
    // Taking the entry out of the table before the first suspension makes ending idempotent: a
    // second call for the same id, arriving while this one waits, finds nothing and returns. It
    // also avoids using `found` across a `co_await`, when other work could invalidate it.
    Entry entry = std::move(found->second);
    entries.erase(found);
    entry.expiry.cancel();
    // The tunnel stops before the server behind it, so no new phone traffic is forwarded to a
    // server that is shutting down.
    co_await entry.tunnel->stop();
    if (entry.devServer) co_await entry.devServer->stop();
    co_await deleteAtRelay(previewId, deleteOnRelay);
    log()->info("停止分享预览 {}", previewId);
    // Runs on the strand, after the teardown, so a slow callback holds up other preview
    // operations. It also fires for previews that were replaced and for those whose tunnel ended
    // during the share.
    if (options.onEnded) options.onEnded(entry.info.taskId, previewId, entry.info.origin);
  }

  // Best effort: without credentials it gives up silently, and a failed delete is logged, so in
  // these cases the ending still completes and the owner is still told.
  kit::Awaitable<void> deleteAtRelay(std::string previewId, bool flag) {
    if (!flag) co_return;
    std::optional<RelayCredentials> credentials;
    try {
      credentials = co_await options.credentials();
    } catch (...) {
    }
    if (!credentials) co_return;
    try {
      co_await options.api->deletePreview(previewId, *credentials);
    } catch (const std::exception& error) {
      log()->error("删除预览失败 {}：{}", previewId, error.what());
    }
  }

  static kit::Awaitable<void> stopDevServer(std::shared_ptr<DevServerHandle> server) {
    if (server) co_await server->stop();
  }

  // The start of one share, in its own job on the strand.
  kit::Awaitable<protocol::Artifact> start(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) {
    // Validation comes first so that an invalid origin throws before any existing preview is
    // ended.
    auto [target, validated] = validateOrigin(origin);

    // Earlier previews of this task and target end first; a port share takes over a dev server.
    std::shared_ptr<DevServerHandle> adopted;
    // Ids are collected before anything is ended, because `end` erases from the map and suspends,
    // which would invalidate the loop's iterator. For the same reason each id is looked up again
    // below.
    std::vector<std::string> earlier;
    for (const auto& [id, entry] : entries) {
      if (entry.info.taskId == taskId && entry.target == target) earlier.push_back(id);
    }
    for (const auto& id : earlier) {
      auto found = entries.find(id);
      if (found == entries.end()) continue;
      // Emptying the entry's handle makes `end` skip stopping the server. Sharing port 5173 after
      // a command on 5173 thus keeps the process running and passes it to the new preview. A new
      // command share does not adopt: the old server stops and a fresh one is launched.
      if (std::holds_alternative<PreviewOrigin::Port>(validated.value) && found->second.devServer) {
        // Only one server can be carried over, so one adopted earlier in this loop is stopped
        // first.
        if (adopted) co_await adopted->stop();
        adopted = std::exchange(found->second.devServer, nullptr);
      }
      co_await end(id, true);
    }

    // Checked after the earlier previews have ended, so a replacement succeeds at the limit: with
    // a maximum of 3 and three entries, one of them the same target, two remain and 0 + 2 < 3.
    // There is no suspension between a passed check and the increment, so two concurrent starts
    // cannot both take the last slot.
    if (reservations + static_cast<int>(entries.size()) >= options.maxActive) {
      co_await stopDevServer(adopted);
      throw PreviewError("同时分享的预览已达上限（" + std::to_string(options.maxActive) + " 个），请先停止一个");
    }
    ++reservations;
    // Gives the reservation back on every way out of the coroutine, exceptions included.
    struct Release {
      int& count;
      ~Release() { --count; }
    } release{reservations};

    auto credentials = co_await options.credentials();
    if (!credentials) {
      co_await stopDevServer(adopted);
      throw PreviewError("尚未配对手机，无法分享预览");
    }
    std::shared_ptr<DevServerHandle> devServer = adopted;
    // An adopted server is already running. Adoption happens only for port origins, so a command
    // origin always gets here with none and launches its own.
    if (!devServer) {
      if (const auto* command = std::get_if<PreviewOrigin::Command>(&validated.value)) {
        if (!options.devServers) throw PreviewError("这台电脑不能启动托管命令");
        // What the question showed, when there was one; settled now otherwise.
        auto prepared = command->prepared ? command->prepared
                                          : options.devServers->prepare(command->command, command->cwd, command->path);
        devServer = co_await options.devServers->launch(std::move(prepared), static_cast<int>(command->port));
      }
    }
    // Launching may take long, and a cancellation or shutdown may have come in meanwhile. From
    // here on each early exit must stop `devServer` itself, since no entry owns it yet.
    if (co_await cancelledNow() || shuttingDown) {
      co_await stopDevServer(devServer);
      // `stopAll` sets the flag before it cancels the jobs, so both conditions can hold; testing
      // the flag first gives the user the shutdown message instead of a bare cancellation.
      if (shuttingDown) throw PreviewError(std::string(kShuttingDown));
      throwCancelled();
    }
    const std::string madeTitle = makeTitle(title, validated);
    protocol::PreviewCreateResponse created;
    std::exception_ptr createFailure;
    try {
      // The relay gets no title: it is the user's text, and the phone reads it from the sealed
      // artifact; the relay sees routing fields only.
      created = co_await options.api->createPreview(std::nullopt, *credentials);
    } catch (...) {
      // The failure is stored rather than handled in place because C++ does not allow `co_await`
      // inside a catch block, and stopping the dev server has to be awaited.
      createFailure = mapCreateFailure(std::current_exception());
    }
    if (createFailure) {
      co_await stopDevServer(devServer);
      std::rethrow_exception(createFailure);
    }
    const auto expiry = kit::parseInternetDateTime(created.expiresAt);
    if (!expiry) {
      // The record already exists at the relay at this point, so giving up means deleting it as
      // well as stopping the server.
      co_await deleteAtRelay(created.previewId, true);
      co_await stopDevServer(devServer);
      throw PreviewError("Relay 返回的过期时间无法解析：" + created.expiresAt);
    }
    // Same check as before, now with a relay record to undo. Once it passes, nothing suspends
    // until the entry is in the table, so a shutdown cannot slip in between.
    if (co_await cancelledNow() || shuttingDown) {
      co_await deleteAtRelay(created.previewId, true);
      co_await stopDevServer(devServer);
      if (shuttingDown) throw PreviewError(std::string(kShuttingDown));
      throwCancelled();
    }

    const auto createdAt = options.clock->now();
    auto tunnel = makeTunnel(created.previewId, validated, *expiry);
    // The entry goes in before the tunnel starts, so that a tunnel ending at once is found by
    // `tunnelEnded`. From here the entry owns the server and the timer, and `end` is the way to
    // clean up. The `false` is a placeholder: `activePreviews` fills in the live connection state.
    entries.insert_or_assign(created.previewId,
                             Entry{ActivePreview{created.previewId, taskId, madeTitle, validated, *expiry, false}, target,
                                   ++nextOrder, tunnel, devServer, scheduleExpiry(created.previewId, *expiry)});
    tunnel->start();
    log()->info("开始分享预览 {}", created.previewId);

    // A second sweep is needed because another share of the same task and target may have entered
    // the table while this one was suspended after the first sweep. The one that gets here later
    // wins.
    std::vector<std::string> others;
    for (const auto& [id, other] : entries) {
      if (id != created.previewId && other.info.taskId == taskId && other.target == target) others.push_back(id);
    }
    for (const auto& id : others) co_await end(id, true);

    // The wait is bounded. If the tunnel has not ended when it returns, the share succeeds, so a
    // returned artifact does not prove that the tunnel is connected.
    const auto settled = co_await tunnel->waitUntilSettled(options.connectWaitTimeout);
    if (settled.isEnded()) {
      // The observer's task may have ended this preview already, in which case this call finds no
      // entry and returns.
      co_await end(created.previewId, settled.reason == EndReason::expired);
      throw PreviewError(reasonMessage(settled.reason));
    }
    protocol::Artifact artifact;
    artifact.id = created.previewId;
    artifact.kind = protocol::ArtifactKind::preview;
    artifact.title = madeTitle;
    artifact.createdAt = protocol::ProtocolJSON::timestamp(createdAt);
    // Only port and command origins carry a port; for folders and in-process origins the field
    // stays at its default.
    if (const auto* port = std::get_if<PreviewOrigin::Port>(&validated.value)) artifact.port = port->port;
    if (const auto* command = std::get_if<PreviewOrigin::Command>(&validated.value)) artifact.port = command->port;
    artifact.expiresAt = created.expiresAt;
    co_return artifact;
  }
};

PreviewManager::PreviewManager(Options options) : state_(std::make_shared<State>(std::move(options))) {}

// Cancels the timers and nothing more: a destructor cannot await tunnels, servers or relay
// deletes. An owner that wants the previews ended has to await `stopAll` first.
PreviewManager::~PreviewManager() {
  for (auto& [id, entry] : state_->entries) entry.expiry.cancel();
}

// Fills in the real clock when none is given, since expiry, listings and timestamps use
// `options.clock` without a null check.
std::shared_ptr<PreviewManager> PreviewManager::create(Options options) {
  if (!options.clock) options.clock = kit::RealClock::shared();
  return std::shared_ptr<PreviewManager>(new PreviewManager(std::move(options)));
}

kit::Awaitable<protocol::Artifact> PreviewManager::share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) {
  auto state = state_;
  auto body = [state, taskId = std::move(taskId), origin = std::move(origin), title = std::move(title)]() -> kit::Awaitable<protocol::Artifact> {
    if (state->shuttingDown) throw PreviewError(std::string(kShuttingDown));
    const auto job = ++state->nextJob;
    // The start runs as a job of its own, with its handle recorded before the wait, so `stopAll`
    // can cancel it independently of the caller.
    auto task = kit::spawnTask(state->strand, [state, taskId, origin, title]() { return state->start(taskId, origin, title); });
    state->inFlight[job] = task;
    // Removes the job from the table whether the share returns or throws.
    struct Forget {
      std::shared_ptr<State> state;
      std::uint64_t job;
      ~Forget() { state->inFlight.erase(job); }
    } forget{state, job};
    co_return co_await task.wait();
  };
  return kit::onStrand(state->strand, std::move(body));
}

// Settles a command before it is shared. When the result is passed along as the origin's
// `prepared`, `start` launches exactly that instead of preparing again.
std::shared_ptr<const DevServerCommand> PreviewManager::prepareCommand(const PreviewOrigin::Command& command) {
  if (!state_->options.devServers) throw PreviewError("这台电脑不能启动托管命令");
  return state_->options.devServers->prepare(command.command, command.cwd, command.path);
}

// An unknown or already ended id is not an error; the call simply completes.
kit::Awaitable<void> PreviewManager::stop(std::string previewId) {
  auto state = state_;
  auto body = [state, previewId]() -> kit::Awaitable<void> { co_await state->end(previewId, true); };
  return kit::onStrand(state->strand, std::move(body));
}

kit::Awaitable<std::vector<ActivePreview>> PreviewManager::activePreviews() {
  auto state = state_;
  auto body = [state]() -> kit::Awaitable<std::vector<ActivePreview>> {
    const auto now = state->options.clock->now();
    // Pointers into the map are fine here because this body has no `co_await`, so nothing else on
    // the strand can erase an entry meanwhile.
    std::vector<const Entry*> kept;
    for (const auto& [id, entry] : state->entries) {
      // Leaves out previews whose time has passed but whose expiry job has not removed them yet.
      if (entry.info.expiresAt > now) kept.push_back(&entry);
    }
    std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return a->order > b->order; });
    std::vector<ActivePreview> out;
    for (const auto* entry : kept) {
      auto info = entry->info;
      info.connected = entry->tunnel->isConnected();
      out.push_back(std::move(info));
    }
    co_return out;
  };
  return kit::onStrand(state->strand, std::move(body));
}

kit::Awaitable<void> PreviewManager::stopAll() {
  auto state = state_;
  auto body = [state]() -> kit::Awaitable<void> {
    // Set before anything is awaited: new shares are refused from now on, and running ones see it
    // at their next check. Nothing here resets it, so the manager accepts no shares afterwards.
    state->shuttingDown = true;
    // A copy, because finishing shares erase themselves from `inFlight` while this loop is
    // suspended. All jobs are cancelled before the first wait so that they wind down together.
    auto jobs = state->inFlight;
    for (auto& [id, job] : jobs) job.cancel();
    for (auto& [id, job] : jobs) co_await job.stop();
    // Read after the waits above, so an entry that a share inserted in the meantime is ended too.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : state->entries) ids.push_back(id);
    std::vector<kit::SpawnedTask<void>> ends;
    for (const auto& id : ids) {
      // All endings are started before the first is awaited, so one slow relay delete does not
      // delay the others.
      ends.push_back(kit::spawnTask(state->strand, [state, id]() -> kit::Awaitable<void> { co_await state->end(id, true); }));
    }
    for (auto& end : ends) {
      try {
        // A failed ending is swallowed so that the remaining ones are still waited for.
        co_await end.wait();
      } catch (...) {
      }
    }
  };
  return kit::onStrand(state->strand, std::move(body));
}

// A title that is missing or blank after trimming falls back to the origin: `"  "` with port 3000
// gives `localhost:3000`.
std::string PreviewManager::makeTitle(const std::optional<std::string>& title, const PreviewOrigin& origin) {
  std::string out;
  if (title) out = protocol::unicode::trimmed(*title);
  if (out.empty()) {
    if (const auto* port = std::get_if<PreviewOrigin::Port>(&origin.value)) {
      out = "localhost:" + std::to_string(port->port);
    } else if (const auto* command = std::get_if<PreviewOrigin::Command>(&origin.value)) {
      out = "localhost:" + std::to_string(command->port);
    } else if (std::holds_alternative<PreviewOrigin::InProcess>(origin.value)) {
      out = "Mobrel";
    } else {
      const auto name = std::get<PreviewOrigin::Directory>(origin.value).folder.filename().string();
      // The root folder has an empty file name, so it gets the generic label.
      out = name.empty() || name == "/" ? "静态目录" : name;
    }
  }
  // The cut applies to fallback names as well, so a long folder name is also limited to 80
  // characters.
  return protocol::unicode::prefixCharacters(out, 80);
}

}  // namespace mobrel::core
