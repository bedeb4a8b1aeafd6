// The host's handling of the DeepSeek Harness connector's health reports: a change reaches the
// registry and the phone in one fresh snapshot; a repeated identical report sends nothing.
#include "MobrelAgentCore/host/host_dsh_health.hpp"

#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using protocol::ConnectorInfo;
using protocol::ConnectorKind;

// Each test drives handleDshHealth against a real task store and then reads what the store's event
// stream received. The registry holds one dsh connector, so a snapshot has one entry to look for.
// Member order matters: store's initialiser reads registry and io, so both must be declared above
// it.
struct DshHealthFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<kit::ConnectorRegistry> registry = std::make_shared<kit::ConnectorRegistry>(
      std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
          .kind = ConnectorKind::dsh, .displayName = "DeepSeek Harness", .probe = [] {
            return kit::ConnectorProbe{.available = true};
          }}});
  std::shared_ptr<kit::TaskStore> store = kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
      .host = kit::HostIdentity::current(),
      .connectors = registry,
      .clock = kit::RealClock::shared(),
      .executor = io.get_executor()});

  // Runs one report through io and returns the handler's own answer. The coroutine writes sent by
  // reference, so it has to finish inside runCo, before the return reads the value.
  bool report(ConnectorInfo::Status status, std::optional<std::string> text) {
    bool sent = false;
    mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
      sent = co_await handleDshHealth({}, store, status, std::move(text));
    });
    return sent;
  }

  // The snapshots the phone's stream received, each with the dsh entry's status and text.
  std::vector<std::pair<ConnectorInfo::Status, std::optional<std::string>>> snapshots(kit::TaskEventStream& events) {
    std::vector<std::pair<ConnectorInfo::Status, std::optional<std::string>>> seen;
    // Drains the stream without waiting, so a call yields just what arrived since the previous
    // call. Events other than snapshots are consumed and dropped too.
    while (auto event = events.tryNext()) {
      if (event->kind != protocol::EventKind::snapshot || !event->snapshot) continue;
      for (const auto& agent : event->snapshot->agents) {
        for (const auto& info : agent.connectors) {
          if (info.kind == ConnectorKind::dsh) seen.emplace_back(info.status, info.lastError);
        }
      }
    }
    return seen;
  }
};

TEST_F(DshHealthFixture, AChangeSendsOneSnapshotAndARepeatSendsNothing) {
  auto events = store->events();
  // Without this drain, a snapshot queued at subscription would be counted with the first report
  // and break the size check of 1.
  snapshots(*events);  // whatever the stream starts with

  EXPECT_TRUE(report(ConnectorInfo::Status::degraded, "web host unreachable"));
  auto seen = snapshots(*events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, ConnectorInfo::Status::degraded);
  EXPECT_EQ(seen[0].second, std::optional<std::string>("web host unreachable"));

  // Status and text both equal the last report, so the handler answers false and the stream stays
  // empty.
  EXPECT_FALSE(report(ConnectorInfo::Status::degraded, "web host unreachable"));
  EXPECT_TRUE(snapshots(*events).empty());

  // Recovery counts as a change: the status differs from the stored degraded, so one more snapshot
  // goes out.
  EXPECT_TRUE(report(ConnectorInfo::Status::ok, std::nullopt));
  seen = snapshots(*events);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, ConnectorInfo::Status::ok);
}

TEST_F(DshHealthFixture, WithoutAStoreNothingHappens) {
  // Never assigned, so locking it gives null, just as it would after the store was destroyed.
  // Starting sent at true makes the final false come from the handler.
  std::weak_ptr<kit::TaskStore> gone;
  bool sent = true;
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    sent = co_await handleDshHealth({}, gone, ConnectorInfo::Status::error, "x");
  });
  EXPECT_FALSE(sent);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
