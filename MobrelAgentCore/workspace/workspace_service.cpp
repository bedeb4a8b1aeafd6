/*
 * Shares the workspace with the phone, then reports on, reuses and takes down that share. `start`
 * takes the gate, starts the screen service if it can, and returns either an existing share of the
 * task or a new one from `options_.shares`, whose tunnel gets its handlers from `makeHandler`.
 * `stop` and `tearDownIfUnshared` take the same gate and end in `tearDown`. The strand alone would
 * not keep these apart, because other coroutines can run on it whenever the current one awaits.
 */
#include "MobrelAgentCore/workspace/workspace_service.hpp"

#include "MobrelAgentCore/previews/local_http_forwarder.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"

#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>


namespace mobrel::core {

namespace asio = boost::asio;

// ---- shares through the preview manager ----

bool ManagedWorkspaceShares::isWorkspaceOrigin(const PreviewOrigin& origin) {
  const auto* inProcess = std::get_if<PreviewOrigin::InProcess>(&origin.value);
  return inProcess && inProcess->key == WorkspaceService::originKey;
}

kit::Awaitable<protocol::Artifact> ManagedWorkspaceShares::share(std::string taskId, std::string title,
                                                                 PreviewHandlerFactory makeHandler) {
  auto sharing = sharing_ ? sharing_() : nullptr;
  if (!sharing) throw PreviewError("电脑正在停止预览分享，无法共享");
  PreviewOrigin origin{PreviewOrigin::InProcess{std::string(WorkspaceService::originKey), std::move(makeHandler)}};
  co_return co_await sharing->share(std::move(taskId), std::move(origin), std::move(title));
}

kit::Awaitable<void> ManagedWorkspaceShares::stop(std::string previewId) {
  if (auto sharing = sharing_ ? sharing_() : nullptr) co_await sharing->stop(std::move(previewId));
}

kit::Awaitable<std::vector<WorkspaceShares::Active>> ManagedWorkspaceShares::active() {
  std::vector<Active> out;
  auto sharing = sharing_ ? sharing_() : nullptr;
  if (!sharing) co_return out;
  for (auto& preview : co_await sharing->activePreviews()) {
    // The manager may hold previews of other origins; without this filter `tearDown` would stop
    // those too.
    if (!isWorkspaceOrigin(preview.origin)) continue;
    out.push_back({.previewId = std::move(preview.previewId), .taskId = std::move(preview.taskId), .expiresAt = preview.expiresAt});
  }
  co_return out;
}

// ---- the service ----

struct WorkspaceService::Waiter {
  explicit Waiter(const kit::Executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

WorkspaceService::WorkspaceService(Options options)
    : options_(std::move(options)),
      strand_(kit::makeStrand(options_.executor)),
      sealing_(std::make_shared<RemoteControlSealing>()),
      arm_(std::make_shared<WorkspaceArm>()),
      uploads_(std::make_shared<WorkspaceUploads>(
          [] { return std::chrono::system_clock::now(); },
          [executor = options_.executor](std::chrono::seconds delay, std::function<void()> job) {
            // Only the wait's handler holds the timer. Without that reference the timer would be
            // destroyed on return, its wait aborted, and the job run at once instead of after
            // `delay`.
            auto timer = std::make_shared<asio::steady_timer>(executor, delay);
            timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
          })) {}

std::shared_ptr<WorkspaceService> WorkspaceService::create(Options options) {
  auto service = std::shared_ptr<WorkspaceService>(new WorkspaceService(std::move(options)));
  // The service owns the endpoints, which keep the status callback, so a strong pointer in it
  // would form a cycle and neither would be freed.
  std::weak_ptr<WorkspaceService> weak = service;
  if (service->options_.screen) service->screen_ = service->options_.screen(service->sealing_, service->arm_);
  service->endpoints_ = std::make_shared<WorkspaceEndpoints>(WorkspaceEndpoints::Parts{
      .sealing = service->sealing_,
      .arm = service->arm_,
      .files = WorkspaceFiles(service->options_.trasher),
      .uploads = service->uploads_,
      .git = service->options_.git,
      .executor = std::make_shared<WorkspaceBlockingExecutor>(),
      .terminals = service->options_.terminals,
      .status = [weak]() -> kit::Awaitable<protocol::WorkspaceStatus> {
        if (auto self = weak.lock()) co_return co_await self->currentStatus();
        co_return protocol::WorkspaceStatus{};
      }});
  return service;
}

protocol::WorkspaceStatus WorkspaceService::status() const {
  if (!screen_) return statusWith(nullptr);
  const auto screen = screen_->status();
  return statusWith(&screen);
}

kit::Awaitable<protocol::WorkspaceStatus> WorkspaceService::currentStatus() const {
  if (!screen_) co_return statusWith(nullptr);
  const auto screen = co_await screen_->currentStatus();
  co_return statusWith(&screen);
}

// With a null `screenStatus` the screen and pointer features are left out and the screen fields
// keep their defaults; the rest is filled in either way.
protocol::WorkspaceStatus WorkspaceService::statusWith(const WorkspaceScreenStatus* screenStatus) const {
  protocol::WorkspaceStatus status;
  std::vector<std::string> features{std::string(protocol::WorkspaceFeature::files)};
  if (options_.terminals) features.emplace_back(protocol::WorkspaceFeature::terminal);
  if (screen_ && screenStatus) {
    features.emplace_back(protocol::WorkspaceFeature::screen);
    features.emplace_back(protocol::WorkspaceFeature::pointer);
    const auto& screen = *screenStatus;
    status.accessibility = screen.accessibility;
    status.screenCapture = screen.screenCapture;
    status.secureInput = screen.secureInput;
    status.streaming = screen.streaming;
    status.frontmost = screen.frontmost;
    std::vector<protocol::WorkspaceStatus::Display> displays;
    for (const auto& d : screen.displays) {
      displays.push_back({.id = d.id, .x = d.x, .y = d.y, .width = d.width, .height = d.height});
    }
    status.displays = std::move(displays);
  }
  status.features = std::move(features);
  if (const auto until = arm_->armedUntil()) {
    status.armed = true;
    status.armedUntil = std::chrono::duration_cast<std::chrono::milliseconds>(until->time_since_epoch()).count();
  }
  status.home = options_.home;
  status.platform = options_.platform;
  return status;
}

std::shared_ptr<PreviewTunnelHandler> WorkspaceService::makeHandler(std::shared_ptr<PreviewFrameSink> sink) const {
  if (!screen_) {
    // No screen service: paths of the screen get 404.
    return WorkspaceTunnelHandler::make({.executor = options_.executor, .sink = std::move(sink), .routes = endpoints_});
  }
  // Looked up at each use, so a handler does not keep the screen alive; once it is gone there is
  // no port.
  std::weak_ptr<WorkspaceScreen> screen = screen_;
  auto executor = options_.executor;
  return WorkspaceTunnelHandler::make(
      {.executor = options_.executor,
       .sink = std::move(sink),
       .routes = endpoints_,
       .screenPort = [screen]() -> std::optional<std::uint16_t> {
         if (auto s = screen.lock()) return s->port();
         return std::nullopt;
       },
       .makeForwarder = [executor](std::uint16_t port, std::shared_ptr<PreviewFrameSink> frames)
           -> std::shared_ptr<PreviewTunnelHandler> { return LocalHTTPForwarder::create(executor, port, std::move(frames)); }});
}

// Makes a whole operation exclusive, its awaits included. Must run on `strand_`, which guards
// `busy_` and `waiters_`, and must be paired with one `release`.
kit::Awaitable<void> WorkspaceService::acquire() {
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(strand_);
  waiters_.push_back(waiter);
  // Woken by release(), which hands the gate over.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// With waiters present `busy_` stays true and the gate passes straight to the oldest. If A holds
// it and B and C wait, A's release wakes B, and a D that arrives before B resumes still queues
// behind C.
void WorkspaceService::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->timer.cancel();
}

kit::Awaitable<protocol::Artifact> WorkspaceService::start(std::string taskId, std::optional<std::string> title) {
  auto self = shared_from_this();
  co_return co_await kit::onStrand(strand_, [self, taskId = std::move(taskId),
                                             title = std::move(title)]() -> kit::Awaitable<protocol::Artifact> {
    co_await self->acquire();
    // Frees the gate on every way out, the throws below included.
    struct Release {
      WorkspaceService* service;
      ~Release() { service->release(); }
    } release{self.get()};
    if (!self->sealing_->isConfigured()) throw Failure(std::string(needsPairingText));
    // The screen is optional: it is started only if capture is authorised and no port exists yet,
    // and if that fails the share goes ahead without it.
    if (self->screen_ && self->screen_->screenCaptureAuthorized() && !self->screen_->port()) {
      try {
        co_await self->screen_->start();
      } catch (const std::exception& e) {
        platform::log("remote")->error("起不了屏幕服务：{}", e.what());
      }
    }
    // Done under the gate, so the second of two simultaneous starts sees the share the first one
    // made.
    if (auto existing = co_await self->existingShare(taskId)) {
      self->sharedPreviewId_ = existing->id;
      co_return *existing;
    }
    std::weak_ptr<WorkspaceService> weak = self;
    PreviewHandlerFactory factory = [weak](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
      if (auto service = weak.lock()) return service->makeHandler(std::move(sink));
      return nullptr;
    };
    protocol::Artifact artifact;
    // C++ forbids co_await inside a catch block, and the clean-up below has to await, so the
    // exception is kept and rethrown afterwards.
    std::exception_ptr failure;
    try {
      artifact = co_await self->options_.shares->share(taskId, title.value_or(std::string(defaultTitle)),
                                                       std::move(factory));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The screen may have been started above for this share alone, so it is stopped again unless
      // another workspace share is still active.
      if (self->screen_ && (co_await self->options_.shares->active()).empty()) co_await self->screen_->stop();
      std::rethrow_exception(failure);
    }
    artifact.remoteControl = true;
    self->sharedPreviewId_ = artifact.id;
    self->sharedArtifacts_[artifact.id] = artifact;
    co_return artifact;
  });
}

// Finds a share of the task that can be returned again. The active list carries no artifact, so
// that comes from `sharedArtifacts_`; if it is not there, the result is empty and `start` makes a
// new share.
kit::Awaitable<std::optional<protocol::Artifact>> WorkspaceService::existingShare(const std::string& taskId) {
  const auto active = co_await options_.shares->active();
  std::erase_if(sharedArtifacts_, [&](const auto& item) {
    return std::none_of(active.begin(), active.end(), [&](const auto& a) { return a.previewId == item.first; });
  });
  // A share needs more than ten minutes left to be reused: at 12:00 one that ends at 12:10 is
  // passed over, while one that ends at 12:11 qualifies.
  const auto deadline = options_.clock->now() + std::chrono::seconds(600);
  for (const auto& share : active) {
    if (share.taskId != taskId || !(share.expiresAt > deadline)) continue;
    if (auto it = sharedArtifacts_.find(share.previewId); it != sharedArtifacts_.end()) co_return it->second;
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

kit::Awaitable<void> WorkspaceService::stop() {
  arm_->set(false);  // at once, before the gate
  auto self = shared_from_this();
  co_await kit::onStrand(strand_, [self]() -> kit::Awaitable<void> {
    co_await self->acquire();
    try {
      // Errors end here so that the release below is reached; otherwise the gate would stay taken
      // and later operations would wait for good.
      co_await self->tearDown(true);
    } catch (...) {
    }
    self->release();
  });
}

kit::Awaitable<void> WorkspaceService::tearDownIfUnshared() {
  auto self = shared_from_this();
  co_await kit::onStrand(strand_, [self]() -> kit::Awaitable<void> {
    co_await self->acquire();
    try {
      // Checked under the gate, so a start in progress has finished or failed before the list is
      // read. Terminals stay open on this path.
      if ((co_await self->options_.shares->active()).empty()) co_await self->tearDown(false);
    } catch (...) {
    }
    self->release();
  });
}

// Ends the workspace's shares of all tasks, then clears the state that goes with them. The caller
// must hold the gate.
kit::Awaitable<void> WorkspaceService::tearDown(bool closeTerminals) {
  std::vector<std::string> ids;
  for (const auto& share : co_await options_.shares->active()) ids.push_back(share.previewId);
  // The last known share is stopped even if the list no longer shows it. With a and b active and c
  // remembered, all three are stopped; with b remembered, nothing is added and b is stopped once.
  if (sharedPreviewId_ && std::find(ids.begin(), ids.end(), *sharedPreviewId_) == ids.end()) {
    ids.push_back(*sharedPreviewId_);
  }
  for (const auto& id : ids) co_await options_.shares->stop(id);
  sharedPreviewId_.reset();
  sharedArtifacts_.clear();
  // `stop` has disarmed already, but the window may have been armed again while it waited for the
  // gate, and `tearDownIfUnshared` does not disarm beforehand.
  arm_->set(false);
  if (closeTerminals && options_.terminals) co_await options_.terminals->closeAll();
  uploads_->cancelAll();
  if (screen_) co_await screen_->stop();
  platform::log("workspace")->info("工作区已收起（终端{}）", closeTerminals ? "已关闭" : "保留");
}

}  // namespace mobrel::core
