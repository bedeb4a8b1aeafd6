#include "MobrelAgentCore/workspace/workspace_service.hpp"

#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelAgentCore/workspace/workspace_tunnel_handler.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <ctime>

namespace mobrel::core {

namespace asio = boost::asio;

namespace {
// The relay's expiry ("2026-01-01T00:00:00Z", fractions ignored); nothing when unreadable.
std::optional<kit::Clock::WallTime> parseExpiry(const std::string& text) {
  std::tm parts{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!rest) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}
}  // namespace

// ---- relay shares ----

RelayWorkspaceShares::RelayWorkspaceShares(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {}

std::shared_ptr<RelayWorkspaceShares> RelayWorkspaceShares::create(Options options) {
  return std::shared_ptr<RelayWorkspaceShares>(new RelayWorkspaceShares(std::move(options)));
}

kit::Awaitable<protocol::Artifact> RelayWorkspaceShares::share(std::string taskId, std::string title,
                                                               PreviewHandlerFactory makeHandler) {
  auto self = shared_from_this();
  co_return co_await kit::onStrand(strand_, [self, taskId = std::move(taskId), title = std::move(title),
                                             makeHandler = std::move(makeHandler)]() mutable
                                       -> kit::Awaitable<protocol::Artifact> {
    const auto credentials = co_await self->options_.credentials();
    if (!credentials) throw PreviewError("尚未配对手机，无法共享");
    // The title is for the phone (in the sealed artifact); the relay learns none of it.
    const auto created = co_await self->options_.api->createPreview(std::nullopt, *credentials);
    const auto now = self->options_.clock->now();
    auto expiresAt = now + std::chrono::hours(1);
    if (auto parsed = parseExpiry(created.expiresAt)) expiresAt = *parsed;
    PreviewTunnel::Options tunnelOptions;
    tunnelOptions.previewId = created.previewId;
    tunnelOptions.expiresAt = expiresAt;
    tunnelOptions.endpoint = [api = self->options_.api, credentials = *credentials,
                              previewId = created.previewId]() -> kit::Awaitable<std::optional<PreviewTunnelEndpoint>> {
      co_return api->tunnelEndpoint(previewId, credentials);
    };
    tunnelOptions.transport = self->options_.transport;
    tunnelOptions.clock = self->options_.clock;
    tunnelOptions.makeHandler = std::move(makeHandler);
    auto tunnel = PreviewTunnel::create(self->options_.executor, std::move(tunnelOptions));
    tunnel->start();
    co_await tunnel->waitUntilSettled(5);
    self->entries_.push_back({.active = {.previewId = created.previewId, .taskId = taskId, .expiresAt = expiresAt},
                              .tunnel = tunnel,
                              .credentials = *credentials});
    co_return protocol::Artifact{.id = created.previewId,
                                 .kind = protocol::ArtifactKind::preview,
                                 .title = title,
                                 .createdAt = protocol::ProtocolJSON::timestamp(now),
                                 .expiresAt = created.expiresAt};
  });
}

kit::Awaitable<void> RelayWorkspaceShares::stop(std::string previewId) {
  auto self = shared_from_this();
  co_await kit::onStrand(strand_, [self, previewId = std::move(previewId)]() -> kit::Awaitable<void> {
    auto it = std::find_if(self->entries_.begin(), self->entries_.end(),
                           [&](const Entry& e) { return e.active.previewId == previewId; });
    if (it == self->entries_.end()) co_return;
    auto entry = std::move(*it);
    self->entries_.erase(it);
    co_await entry.tunnel->stop();
    try {
      co_await self->options_.api->deletePreview(previewId, entry.credentials);
    } catch (const std::exception& e) {
      platform::log("workspace")->warn("could not delete the workspace preview: {}", e.what());
    }
  });
}

kit::Awaitable<std::vector<WorkspaceShares::Active>> RelayWorkspaceShares::active() {
  auto self = shared_from_this();
  co_return co_await kit::onStrand(strand_, [self]() -> kit::Awaitable<std::vector<Active>> {
    std::erase_if(self->entries_, [](const Entry& e) { return e.tunnel->state().isEnded(); });
    std::vector<Active> out;
    for (const auto& e : self->entries_) out.push_back(e.active);
    co_return out;
  });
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
            auto timer = std::make_shared<asio::steady_timer>(executor, delay);
            timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
          })) {}

std::shared_ptr<WorkspaceService> WorkspaceService::create(Options options) {
  auto service = std::shared_ptr<WorkspaceService>(new WorkspaceService(std::move(options)));
  if (service->options_.makeScreen) service->screen_ = service->options_.makeScreen(service->sealing_, service->arm_);
  std::weak_ptr<WorkspaceService> weak = service;
  service->endpoints_ = std::make_shared<WorkspaceEndpoints>(WorkspaceEndpoints::Parts{
      .sealing = service->sealing_,
      .arm = service->arm_,
      .files = WorkspaceFiles(service->options_.trasher),
      .uploads = service->uploads_,
      .git = service->options_.git,
      .executor = std::make_shared<WorkspaceBlockingExecutor>(),
      .terminals = service->options_.terminals,
      .status = [weak] {
        if (auto self = weak.lock()) return self->status();
        return protocol::WorkspaceStatus{};
      }});
  return service;
}

protocol::WorkspaceStatus WorkspaceService::status() const {
  protocol::WorkspaceStatus status;
  std::vector<std::string> features{std::string(protocol::WorkspaceFeature::files)};
  if (options_.terminals) features.emplace_back(protocol::WorkspaceFeature::terminal);
  if (screen_) {
    features.emplace_back(protocol::WorkspaceFeature::screen);
    features.emplace_back(protocol::WorkspaceFeature::pointer);
    auto screen = screen_->status();
    status.accessibility = screen.accessibility;
    status.screenCapture = screen.screenCapture;
    status.secureInput = screen.secureInput;
    status.streaming = screen.streaming;
    status.frontmost = std::move(screen.frontmost);
    status.displays = std::move(screen.displays);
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
  // Without a screen service (or before it listens) the screen's paths get 404.
  WorkspaceTunnelHandler::ScreenPort screenPort;
  if (screen_) screenPort = [screen = screen_] { return screen->port(); };
  return WorkspaceTunnelHandler::make({.executor = options_.executor,
                                       .sink = std::move(sink),
                                       .routes = endpoints_,
                                       .screenPort = std::move(screenPort),
                                       .makeForwarder = options_.makeForwarder});
}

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
    struct Release {
      WorkspaceService* service;
      ~Release() { service->release(); }
    } release{self.get()};
    if (!self->sealing_->isConfigured()) throw Failure(std::string(needsPairingText));
    if (self->screen_ && self->options_.screenCaptureAuthorized() && !self->screen_->port()) {
      try {
        co_await self->screen_->start();
      } catch (const std::exception& e) {
        platform::log("workspace")->error("起不了屏幕服务：{}", e.what());
      }
    }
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
    std::exception_ptr failure;
    try {
      artifact = co_await self->options_.shares->share(taskId, title.value_or(std::string(defaultTitle)),
                                                       std::move(factory));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (self->screen_ && (co_await self->options_.shares->active()).empty()) co_await self->screen_->stop();
      std::rethrow_exception(failure);
    }
    artifact.remoteControl = true;
    self->sharedPreviewId_ = artifact.id;
    self->sharedArtifacts_[artifact.id] = artifact;
    co_return artifact;
  });
}

kit::Awaitable<std::optional<protocol::Artifact>> WorkspaceService::existingShare(const std::string& taskId) {
  const auto active = co_await options_.shares->active();
  std::erase_if(sharedArtifacts_, [&](const auto& item) {
    return std::none_of(active.begin(), active.end(), [&](const auto& a) { return a.previewId == item.first; });
  });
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
      if ((co_await self->options_.shares->active()).empty()) co_await self->tearDown(false);
    } catch (...) {
    }
    self->release();
  });
}

kit::Awaitable<void> WorkspaceService::tearDown(bool closeTerminals) {
  std::vector<std::string> ids;
  for (const auto& share : co_await options_.shares->active()) ids.push_back(share.previewId);
  if (sharedPreviewId_ && std::find(ids.begin(), ids.end(), *sharedPreviewId_) == ids.end()) {
    ids.push_back(*sharedPreviewId_);
  }
  for (const auto& id : ids) co_await options_.shares->stop(id);
  sharedPreviewId_.reset();
  sharedArtifacts_.clear();
  arm_->set(false);
  if (closeTerminals && options_.terminals) co_await options_.terminals->closeAll();
  uploads_->cancelAll();
  if (screen_) co_await screen_->stop();
}

}  // namespace mobrel::core
