/*
 * Exercises the connector registry with made-up connectors and ACP entries: enabled flags,
 * probing, status reports, model lists, the order and limit of ACP entries, and the info list
 * built from them. Each test builds its own registry, so no state passes between them. Two helpers
 * supply the input: one builds a connector whose probe answers with a fixed result and can count
 * its calls, the other a minimal ACP entry. Much rests on the setters' return values: a call that
 * is refused or changes nothing returns false, so many tests repeat a call to show that it is
 * recognised.
 */
#include "MobrelConnectorKit/store/connector_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using protocol::ConnectorInfo;
using protocol::ConnectorKind;
using protocol::ConnectorRef;
using protocol::ModelOption;

// The probe keeps the bare calls pointer, so the counter must live as long as the registry may
// probe; the tests declare it before the registry.
ConnectorDescriptor descriptor(ConnectorKind kind, bool available = true, bool reports = false,
                               std::atomic<int>* calls = nullptr) {
  return ConnectorDescriptor{
      .kind = kind,
      .displayName = std::string(protocol::toRawValue(kind)) + " name",
      .defaultEnabled = true,
      .reportsWhenUnavailable = reports,
      .probe = [available, calls] {
        if (calls) ++*calls;
        return ConnectorProbe{.available = available};
      }};
}

ConnectorRegistry::AcpEntry entry(std::string id, std::string name) {
  return ConnectorRegistry::AcpEntry{.id = std::move(id), .displayName = std::move(name)};
}

TEST(ConnectorRegistry, AcpIsAlwaysEnabledAndHasNoFlag) {
  ConnectorRegistry registry({descriptor(ConnectorKind::codex)});
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::acp));
  // ACP as a whole cannot be switched off; only its single entries can.
  EXPECT_FALSE(registry.setEnabled(ConnectorKind::acp, false));
  // Pi has no descriptor here, so there is nothing to switch on and it stays disabled.
  EXPECT_FALSE(registry.setEnabled(ConnectorKind::pi, true));
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::pi));
  EXPECT_TRUE(registry.setEnabled(ConnectorKind::codex, false));
  // The flag is already false, so the second call reports no change.
  EXPECT_FALSE(registry.setEnabled(ConnectorKind::codex, false));
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::codex));
}

TEST(ConnectorRegistry, FirstDescriptorOfAKindWinsAndOnlyItsProbeRuns) {
  std::atomic<int> first = 0, second = 0;
  ConnectorRegistry registry({descriptor(ConnectorKind::pi, true, false, &first),
                              descriptor(ConnectorKind::pi, false, false, &second)},
                             {{ConnectorKind::pi, false}});
  EXPECT_EQ(registry.kinds(), std::vector{ConnectorKind::pi});
  // The count is already 1 before availability is asked for below, and the descriptor that lost is
  // never probed.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::pi));
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::pi));  // the settings' flag wins over the default
}

TEST(ConnectorRegistry, ReportStatusOnlyForAvailableKindsAndOnlyOnChange) {
  ConnectorRegistry registry({descriptor(ConnectorKind::codex), descriptor(ConnectorKind::claude, false, true)});
  // Claude reports while unavailable, which gets it into the info list, but a status for it is
  // still refused.
  EXPECT_FALSE(registry.reportStatus(ConnectorInfo::Status::error, "x", ConnectorKind::claude));
  EXPECT_TRUE(registry.reportStatus(ConnectorInfo::Status::error, "boom", ConnectorKind::codex));
  // The same status with the same text is no change.
  EXPECT_FALSE(registry.reportStatus(ConnectorInfo::Status::error, "boom", ConnectorKind::codex));
  auto infos = registry.connectorInfos({});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].status, ConnectorInfo::Status::error);
  EXPECT_EQ(infos[0].lastError, "boom");
  // The refused report left no trace: the status is still ok and there is no error text.
  EXPECT_EQ(infos[1].status, ConnectorInfo::Status::ok);
  EXPECT_FALSE(infos[1].lastError.has_value());
}

TEST(ConnectorRegistry, SetModelsNormalises) {
  ConnectorRegistry registry({descriptor(ConnectorKind::codex)});
  std::vector<ModelOption> many;
  for (int i = 0; i < 30; ++i) many.push_back(ModelOption{.id = "m" + std::to_string(i), .displayName = "M"});
  EXPECT_TRUE(registry.setModels(many, ConnectorKind::codex));
  // Thirty models are cut to 24.
  EXPECT_EQ(registry.models(ConnectorKind::codex)->size(), 24u);
  // The same thirty again are no change, so the comparison is made with the list after cutting,
  // not with what was passed in.
  EXPECT_FALSE(registry.setModels(many, ConnectorKind::codex));

  // Four entries, two of which survive: the second repeats an id and the third has an id that
  // starts with a dash.
  std::vector<ModelOption> odd{
      ModelOption{.id = "a", .displayName = "   ",
                  .efforts = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                  .defaultEffort = "i"},
      ModelOption{.id = "a", .displayName = "dup"},
      ModelOption{.id = "-bad", .displayName = "bad"},
      ModelOption{.id = "b", .displayName = std::string(50, 'x'), .efforts = std::vector<std::string>{"BAD", "low", "low"},
                  .defaultEffort = "BAD"},
  };
  EXPECT_TRUE(registry.setModels(odd, ConnectorKind::codex));
  auto stored = *registry.models(ConnectorKind::codex);
  ASSERT_EQ(stored.size(), 2u);
  // A name of nothing but spaces gives way to the id.
  EXPECT_EQ(stored[0].displayName, "a");
  // Nine efforts are cut to eight. That drops "i", and the default goes with it, since it must be
  // one of the efforts kept.
  EXPECT_EQ(stored[0].efforts->size(), 8u);
  EXPECT_FALSE(stored[0].defaultEffort.has_value());
  // Fifty characters are cut to 40.
  EXPECT_EQ(stored[1].displayName, std::string(40, 'x'));
  // The upper-case effort is refused and the repeated one kept once. The default named the refused
  // one, so it is cleared.
  EXPECT_EQ(*stored[1].efforts, std::vector<std::string>{"low"});
  EXPECT_FALSE(stored[1].defaultEffort.has_value());

  // A list without one valid model clears what was stored, which counts as a change. The empty
  // list after it finds nothing left to clear.
  std::vector<ModelOption> allBad{ModelOption{.id = "", .displayName = "x"}};
  EXPECT_TRUE(registry.setModels(allBad, ConnectorKind::codex));
  EXPECT_FALSE(registry.models(ConnectorKind::codex).has_value());
  EXPECT_FALSE(registry.setModels(std::vector<ModelOption>{}, ConnectorKind::codex));
}

TEST(ConnectorRegistry, AcpEntriesSortLikeAFileBrowser) {
  ConnectorRegistry registry({});
  EXPECT_TRUE(registry.setAcpEntries({entry("c", "Agent 10"), entry("b", "agent 2"), entry("a", "Agent 1"),
                                      entry("z", "Same"), entry("y", "Same")}));
  // Numbers in names compare by value, so 2 comes before 10, and case does not matter. Equal names
  // fall back to the id, which puts "y" before "z".
  EXPECT_EQ(registry.acpEntryIds(), (std::vector<std::string>{"a", "b", "c", "y", "z"}));
  // The same entries in another order are no change, since they are compared once sorted.
  EXPECT_FALSE(registry.setAcpEntries({entry("a", "Agent 1"), entry("b", "agent 2"), entry("c", "Agent 10"),
                                       entry("y", "Same"), entry("z", "Same")}));
}

TEST(ConnectorRegistry, RepeatedAcpIdsKeepTheFirstEntry) {
  ConnectorRegistry registry({});
  registry.setAcpEntries({entry("a", "Zed"), entry("a", "Alpha"), entry("b", "Beta")});
  // The repeated id is settled before sorting: "a" stays "Zed" and so comes after "Beta". Had
  // "Alpha" won, "a" would be first.
  EXPECT_EQ(registry.acpEntryIds(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(registry.acpDisplayName("a"), "Zed");
  auto infos = registry.connectorInfos({});
  ASSERT_EQ(infos.size(), 2u);  // the phone refuses a list that repeats (acp, id)
}

TEST(ConnectorRegistry, AcpCapacityLeavesRoomForBuiltIns) {
  std::vector<ConnectorDescriptor> six;
  for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes, ConnectorKind::pi,
                    ConnectorKind::openclaw, ConnectorKind::dsh}) {
    six.push_back(descriptor(kind));
  }
  ConnectorRegistry registry(std::move(six));
  // The list holds 16 connectors in all, and six built-in ones leave 10 for ACP.
  EXPECT_EQ(registry.acpCapacity(), 10u);
  std::vector<ConnectorRegistry::AcpEntry> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(entry("id" + std::to_string(i), "Agent " + std::to_string(i)));
  registry.setAcpEntries(eleven);
  EXPECT_EQ(registry.acpEntryIds().size(), 10u);
  // "Agent 10" sorts last of the eleven, so it is the one cut.
  EXPECT_FALSE(registry.acpDisplayName("id10").has_value());
  EXPECT_EQ(registry.connectorInfos({}).size(), 16u);
}

TEST(ConnectorRegistry, AcpOverridesSurviveTheEntryGoing) {
  ConnectorRegistry registry({});
  // An entry that is not there cannot be switched, and no override is noted for it.
  EXPECT_FALSE(registry.setAcpEnabled(false, "a"));
  EXPECT_TRUE(registry.acpEnabledOverrides().empty());
  registry.setAcpEntries({entry("a", "A")});
  EXPECT_TRUE(registry.isAcpEnabled("a"));
  EXPECT_FALSE(registry.setAcpEnabled(true, "a"));  // equal to the default: no override
  EXPECT_TRUE(registry.acpEnabledOverrides().empty());
  EXPECT_TRUE(registry.setAcpEnabled(false, "a"));
  // Removing the entry keeps its override, so an agent that goes and comes back stays switched
  // off.
  registry.setAcpEntries({});
  EXPECT_FALSE(registry.isAcpEnabled("a"));
  EXPECT_EQ(registry.acpEnabledOverrides().at("a"), false);
  registry.setAcpEntries({entry("a", "A")});
  EXPECT_FALSE(registry.isAcpEnabled("a"));
  EXPECT_FALSE(registry.isAvailable(ConnectorKind::codex));
  // ACP counts as available without a descriptor, while codex without one does not.
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::acp));
}

TEST(ConnectorRegistry, ConnectorInfosFields) {
  ConnectorRegistry registry({descriptor(ConnectorKind::codex), descriptor(ConnectorKind::pi, false, false),
                              descriptor(ConnectorKind::hermes, false, true)});
  registry.setModels(std::vector<ModelOption>{ModelOption{.id = "gpt", .displayName = "GPT"}}, ConnectorKind::codex);
  auto e = entry("a1", "A");
  e.canStartTask = false;
  e.lastError = std::string(250, 'e');
  registry.setAcpEntries({e});
  // One count is given for codex and a negative one for the ACP entry, which comes out as 0 below.
  auto infos = registry.connectorInfos({{ConnectorRef(ConnectorKind::codex), 3}, {ConnectorRef::acp("a1"), -4}});
  ASSERT_EQ(infos.size(), 3u);  // pi: neither available nor reporting
  EXPECT_EQ(infos[0].kind, ConnectorKind::codex);
  EXPECT_EQ(infos[0].taskCount, 3);
  // A built-in connector leaves this field unset; the ACP entry passes on its own false.
  EXPECT_FALSE(infos[0].canStartTask.has_value());
  EXPECT_EQ(infos[0].canAutoApprove, true);
  EXPECT_EQ(infos[0].canDeleteTasks, true);
  ASSERT_TRUE(infos[0].models.has_value());
  EXPECT_EQ(infos[1].kind, ConnectorKind::hermes);
  EXPECT_FALSE(infos[1].available);
  // Hermes is listed only because it reports while unavailable, and then without models or an
  // auto-approve flag.
  EXPECT_FALSE(infos[1].models.has_value());
  EXPECT_FALSE(infos[1].canAutoApprove.has_value());
  EXPECT_EQ(infos[2].connectorId, "a1");
  EXPECT_EQ(infos[2].taskCount, 0);
  EXPECT_EQ(infos[2].canStartTask, false);
  // The error text of 250 characters is cut to 200.
  EXPECT_EQ(infos[2].lastError->size(), 200u);
}

}  // namespace
}  // namespace mobrel::kit
