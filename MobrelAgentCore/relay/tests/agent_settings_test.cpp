/*
 * Runs AgentSettings over an in-memory store that logs the key of each write, so the tests check
 * both the values held in memory and which keys reach the store, in what order. Values seeded
 * through the store's inner part skip that log, so its entries come from the settings under test.
 * Seeding comes before the settings object is built, since construction picks up the stored values
 * and may itself write a since-date. Time is a fixture member the tests move by hand, and paths
 * resolve under a temporary home. The last test swaps in a JSON file to check that values outlive
 * the object.
 */
#include "MobrelAgentCore/relay/agent_settings.hpp"

#include "platform/tests/temp_home.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::ConnectorKind;
using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;
using Property = AgentSettings::Property;
using namespace std::chrono;

// A store that remembers every write, in order.
class RecordingStore final : public KeyValueStore {
 public:
  // Reads go straight through and are not logged, so a check may look into the store without
  // disturbing the list of writes.
  std::optional<PropertyListValue> objectForKey(std::string_view key) const override {
    return inner.objectForKey(key);
  }
  void set(std::optional<PropertyListValue> value, std::string_view key) override {
    // The key is logged before the inner store is asked, so a write that the inner store refuses
    // by throwing still leaves its entry here.
    writes.emplace_back(key);
    inner.set(std::move(value), key);
  }
  // Public so that tests can seed values, or make writes fail, without adding to the log.
  InMemoryKeyValueStore inner;
  std::vector<std::string> writes;
};

class AgentSettingsTest : public platform::testing::TempHome {
 protected:
  void SetUp() override {
    // The base class runs first; then the documents variable of the machine running the tests is
    // removed, because it outranks the home's own user-dirs file and would move the default
    // projects root out of the temporary home.
    TempHome::SetUp();
    ::unsetenv("XDG_DOCUMENTS_DIR");
  }
  std::unique_ptr<AgentSettings> make() {
    // The lambda reads the clock member at each call, so moving the clock also affects settings
    // already built; they must not outlive the fixture. A second call over the same store plays
    // the part of a restart.
    return std::make_unique<AgentSettings>(store, [this] { return clock; });
  }
  fs::path home() const { return root() / "home"; }
  PropertyListDate at(system_clock::time_point moment) const { return PropertyListDate::fromTimePoint(moment); }

  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  system_clock::time_point clock = system_clock::time_point(seconds(1'800'000'000));
};

TEST_F(AgentSettingsTest, AnEmptyStoreYieldsTheDefaultsAndGainsOnlyTheSinceDate) {
  auto settings = make();
  EXPECT_EQ(settings->relayURLString(), "https://relay.mobrel.app");
  EXPECT_EQ(settings->relayURLString(), AgentSettings::defaultRelayURLString());
  EXPECT_FALSE(settings->developerMode());
  EXPECT_TRUE(settings->persistsRelayURL());
  EXPECT_EQ(settings->codexHomePath(), (home() / ".codex").string());
  EXPECT_EQ(settings->projectsRootPath(), (home() / "Documents" / "MobrelProjects").string());
  EXPECT_EQ(settings->pollIntervalSeconds(), 2.0);
  EXPECT_TRUE(settings->claudeDesktopSyncEnabled());
  EXPECT_EQ(settings->claudeDesktopSyncSince(), at(clock));
  EXPECT_TRUE(settings->connectorStates().empty());
  EXPECT_TRUE(settings->acpEnabledOverrides().empty());

  // Comparing the whole list proves there was one write: the other defaults live in memory and are
  // not stored.
  EXPECT_EQ(store->writes, std::vector<std::string>{"claudeDesktopSyncSince"});
  EXPECT_EQ(store->objectForKey("claudeDesktopSyncSince"), PropertyListValue(at(clock)));
}

TEST_F(AgentSettingsTest, StoredValuesAreReadAndAStoredSinceDateIsNotRewritten) {
  store->inner.set(PropertyListValue("  https://relay.example.com/base \n"), "relayURL");
  store->inner.set(PropertyListValue(true), "developerMode");
  store->inner.set(PropertyListValue("~/custom-codex"), "codexHome");
  store->inner.set(PropertyListValue("/work/projects"), "projectsRoot");
  store->inner.set(PropertyListValue(false), "claudeDesktopSync");
  store->inner.set(PropertyListValue(PropertyListDate{1234.5}), "claudeDesktopSyncSince");
  store->inner.set(PropertyListValue(Dictionary{{"my-agent", false}}), "acpEnabled");

  auto settings = make();
  EXPECT_EQ(settings->relayURLString(), "  https://relay.example.com/base \n") << "values are kept as stored";
  ASSERT_TRUE(settings->relayURL());
  // The parsed address drops the two leading spaces and the trailing space and newline, while the
  // text above keeps them.
  EXPECT_EQ(settings->relayURL()->buffer(), "https://relay.example.com/base");
  ASSERT_TRUE(settings->relayEnvironment());
  EXPECT_EQ(settings->relayEnvironment()->kind(), protocol::RelayEnvironment::Kind::custom);
  EXPECT_TRUE(settings->developerMode());
  EXPECT_EQ(settings->codexHomePath(), "~/custom-codex");
  // Same split as for the relay address: the path text keeps its tilde, and the derived path
  // expands it.
  EXPECT_EQ(settings->codexHomeURL(), home() / "custom-codex");
  EXPECT_EQ(settings->projectsRootPath(), "/work/projects");
  EXPECT_FALSE(settings->claudeDesktopSyncEnabled());
  EXPECT_EQ(settings->claudeDesktopSyncSince(), PropertyListDate{1234.5});
  EXPECT_EQ(settings->acpEnabledOverrides(), (std::map<std::string, bool>{{"my-agent", false}}));
  // A since-date of the right type is enough to suppress the write that construction makes over an
  // empty store.
  EXPECT_TRUE(store->writes.empty());
}

TEST_F(AgentSettingsTest, ValuesOfTheWrongTypeTakeTheirDefaults) {
  store->inner.set(PropertyListValue(42), "relayURL");
  store->inner.set(PropertyListValue("yes"), "developerMode");
  store->inner.set(PropertyListValue(1), "claudeDesktopSync");
  store->inner.set(PropertyListValue("@later"), "claudeDesktopSyncSince");
  store->inner.set(PropertyListValue(Dictionary{{"a", true}, {"b", "no"}}), "acpEnabled");
  auto settings = make();
  EXPECT_EQ(settings->relayURLString(), AgentSettings::defaultRelayURLString());
  EXPECT_FALSE(settings->developerMode());
  EXPECT_TRUE(settings->claudeDesktopSyncEnabled());
  // A string is not a date, so the setting starts from the current clock, as if nothing had been
  // stored.
  EXPECT_EQ(settings->claudeDesktopSyncSince(), at(clock));
  EXPECT_TRUE(settings->acpEnabledOverrides().empty()) << "one non-Bool value discards the whole map";
}

TEST_F(AgentSettingsTest, PollIntervalFallsBackForValuesThatCannotDriveAPoll) {
  // Zero, negative, text, NaN and missing all give 2.0. The integer 3 is accepted as 3.0, and 0.25
  // shows that a fraction of a second is kept as it is.
  const std::pair<std::optional<PropertyListValue>, double> cases[] = {
      {PropertyListValue(0.0), 2.0},         {PropertyListValue(-5), 2.0},   {PropertyListValue("3"), 2.0},
      {PropertyListValue(std::nan("")), 2.0}, {PropertyListValue(3), 3.0},    {PropertyListValue(0.25), 0.25},
      {std::nullopt, 2.0},
  };
  for (const auto& [stored, expected] : cases) {
    // Each case gets a store of its own, which make() picks up through the member, so no value
    // carries over from the case before.
    store = std::make_shared<RecordingStore>();
    store->inner.set(stored, "pollInterval");
    EXPECT_EQ(make()->pollIntervalSeconds(), expected);
  }
}

TEST_F(AgentSettingsTest, ConnectorEnabledMapSkipsAcpAndUnknownKinds) {
  store->inner.set(PropertyListValue(Dictionary{{"codex", false}, {"acp", true}, {"dsh", true}, {"nobody", true}}),
                   "connectorEnabled");
  // The older list is present as well and names claude; claude's absence from the result shows
  // that a usable map wins and the two are not merged.
  store->inner.set(PropertyListValue(Array{PropertyListValue("claude")}), "enabledConnectors");
  auto settings = make();
  // Of four entries two survive. Skipped names do not spoil the map, and kinds it does not mention
  // stay absent instead of becoming false.
  EXPECT_EQ(settings->connectorStates(),
            (std::map<ConnectorKind, bool>{{ConnectorKind::codex, false}, {ConnectorKind::dsh, true}}));
}

TEST_F(AgentSettingsTest, ABadConnectorEnabledMapFallsBackToTheOlderList) {
  // The value is the string "true", not a Bool, which makes the whole map unusable.
  store->inner.set(PropertyListValue(Dictionary{{"codex", "true"}}), "connectorEnabled");
  store->inner.set(PropertyListValue(Array{PropertyListValue("claude"), PropertyListValue("dsh"),
                                           PropertyListValue("acp"), PropertyListValue("unknown")}),
                   "enabledConnectors");
  auto settings = make();
  // A usable list gives each kind it covers an explicit state: claude is true because it is named,
  // the other four are false. dsh is named too but gets no entry, so this form cannot carry its
  // state.
  EXPECT_EQ(settings->connectorStates(), (std::map<ConnectorKind, bool>{{ConnectorKind::codex, false},
                                                                          {ConnectorKind::claude, true},
                                                                          {ConnectorKind::hermes, false},
                                                                          {ConnectorKind::pi, false},
                                                                          {ConnectorKind::openclaw, false}}));
  // The one write is the since-date from construction, as none was seeded.
  EXPECT_TRUE(store->writes.size() == 1) << "reading the older list writes nothing back";
}

TEST_F(AgentSettingsTest, AnOlderListWithANonStringIsIgnored) {
  // The valid "claude" is lost with the bad entry. The result is an empty map, not one with every
  // kind switched off.
  store->inner.set(PropertyListValue(Array{PropertyListValue("claude"), PropertyListValue(1)}), "enabledConnectors");
  EXPECT_TRUE(make()->connectorStates().empty());
}

TEST_F(AgentSettingsTest, SetConnectorStatesWritesBothForms) {
  auto settings = make();
  std::vector<Property> told;
  settings->addObserver([&](Property p) { told.push_back(p); });
  // The argument holds the kinds to switch on. acp is passed on purpose: it must drop out of
  // memory and of both stored forms.
  settings->setConnectorStates({ConnectorKind::claude, ConnectorKind::acp});

  const std::map<ConnectorKind, bool> expected{{ConnectorKind::codex, false},   {ConnectorKind::claude, true},
                                               {ConnectorKind::hermes, false},  {ConnectorKind::pi, false},
                                               {ConnectorKind::openclaw, false}, {ConnectorKind::dsh, false}};
  EXPECT_EQ(settings->connectorStates(), expected);
  // The newer form spells out false for each kind left out of the argument, so a reader can tell
  // switched off from not mentioned.
  EXPECT_EQ(store->dictionaryForKey("connectorEnabled"),
            (Dictionary{{"codex", false}, {"claude", true}, {"hermes", false}, {"pi", false}, {"openclaw", false},
                        {"dsh", false}}));
  EXPECT_EQ(store->arrayForKey("enabledConnectors"), (Array{PropertyListValue("claude")}));
  // Two keys are written, yet observers hear of one change.
  EXPECT_EQ(told, std::vector<Property>{Property::connectorStates});

  settings->setConnectorStates({ConnectorKind::dsh, ConnectorKind::codex});
  // The argument names dsh first but the list stores codex first, so its order does not follow the
  // call. dsh is written here even though reading the list ignores it.
  EXPECT_EQ(store->arrayForKey("enabledConnectors"), (Array{PropertyListValue("codex"), PropertyListValue("dsh")}));

  told.clear();
  settings->setConnectorStates({ConnectorKind::dsh, ConnectorKind::codex});
  EXPECT_TRUE(told.empty()) << "an equal map tells nobody";

  // What was written reads back the same way.
  auto reread = make();
  // This equality depends on the reread taking the newer map: the older list alone would lose dsh.
  EXPECT_EQ(reread->connectorStates(), settings->connectorStates());
}

TEST_F(AgentSettingsTest, SaveWritesItsFiveKeysAndLeavesTheRelayAloneWhenAsked) {
  store->inner.set(PropertyListValue("https://earlier.example"), "relayURL");
  auto settings = make();
  // Drops the since-date that construction wrote, so that what follows is judged from an empty
  // log.
  store->writes.clear();
  settings->setRelayURLString("https://later.example");
  settings->setDeveloperMode(true);
  settings->setPollIntervalSeconds(3);
  settings->setPersistsRelayURL(false);
  EXPECT_TRUE(store->writes.empty()) << "assignments change memory only";

  settings->save();
  // The relay address is skipped while the other four keys keep their order, so the new address
  // lives in memory and the store still has the earlier one.
  EXPECT_EQ(store->writes, (std::vector<std::string>{"developerMode", "codexHome", "pollInterval", "projectsRoot"}));
  EXPECT_EQ(store->stringForKey("relayURL"), "https://earlier.example");
  const auto interval = store->objectForKey("pollInterval");
  ASSERT_TRUE(interval && interval->getIf<double>()) << "the interval is stored as a double";
  EXPECT_EQ(*interval->getIf<double>(), 3.0);

  settings->setPersistsRelayURL(true);
  store->writes.clear();
  // The address is not assigned again: the value held in memory since before the first save is
  // what gets written now.
  settings->save();
  EXPECT_EQ(store->writes,
            (std::vector<std::string>{"relayURL", "developerMode", "codexHome", "pollInterval", "projectsRoot"}));
  EXPECT_EQ(store->stringForKey("relayURL"), "https://later.example");
}

TEST_F(AgentSettingsTest, ClaudeDesktopSyncMovesTheSinceDateOnlyWhenSwitchedOn) {
  auto settings = make();
  const auto constructed = settings->claudeDesktopSyncSince();
  std::vector<Property> told;
  settings->addObserver([&](Property p) { told.push_back(p); });
  store->writes.clear();

  // The clock moves before each call, otherwise a date wrongly taken again would equal the old one
  // and go unnoticed.
  clock += minutes(5);
  // Sync is on by default, so this switches nothing: no notice, no write, no new date.
  settings->setClaudeDesktopSyncEnabled(true);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(store->writes.empty());
  EXPECT_EQ(settings->claudeDesktopSyncSince(), constructed);

  clock += minutes(5);
  settings->setClaudeDesktopSyncEnabled(false);
  EXPECT_EQ(told, std::vector<Property>{Property::claudeDesktopSyncEnabled});
  EXPECT_EQ(store->objectForKey("claudeDesktopSync"), PropertyListValue(false));
  EXPECT_EQ(settings->claudeDesktopSyncSince(), constructed) << "switching off keeps the date";

  told.clear();
  clock += minutes(5);
  settings->setClaudeDesktopSyncEnabled(true);
  // The order matters here: observers hear of the switch first and of the date second.
  EXPECT_EQ(told, (std::vector<Property>{Property::claudeDesktopSyncEnabled, Property::claudeDesktopSyncSince}));
  // The clock now stands 15 minutes after construction (three steps of 5), so the date was taken
  // at this switch and not at an earlier one.
  EXPECT_EQ(settings->claudeDesktopSyncSince(), at(clock));
  EXPECT_EQ(store->objectForKey("claudeDesktopSyncSince"), PropertyListValue(at(clock)));
  EXPECT_EQ(store->objectForKey("claudeDesktopSync"), PropertyListValue(true));

  clock += minutes(1);
  // Moves the date while sync stays on, without a switch off and on.
  settings->resetClaudeDesktopSyncSince();
  EXPECT_EQ(store->objectForKey("claudeDesktopSyncSince"), PropertyListValue(at(clock)));
}

TEST_F(AgentSettingsTest, AcpOverridesAreWrittenWhole) {
  auto settings = make();
  int told = 0;
  // The comparison adds 1 for this property and 0 for others, so told counts notices about the
  // overrides alone.
  settings->addObserver([&](Property p) { told += p == Property::acpEnabledOverrides; });
  settings->setAcpEnabledOverrides({{"gemini", false}, {"goose", true}});
  EXPECT_EQ(store->dictionaryForKey("acpEnabled"), (Dictionary{{"gemini", false}, {"goose", true}}));
  settings->setAcpEnabledOverrides({{"gemini", false}, {"goose", true}});
  EXPECT_EQ(told, 1);
  settings->setAcpEnabledOverrides({});
  // Clearing the overrides stores an empty dictionary; the key is not removed.
  EXPECT_EQ(store->dictionaryForKey("acpEnabled"), Dictionary{});
  EXPECT_EQ(told, 2);
}

// Every operation that writes does so before it changes memory: a write the store refuses
// leaves the object, its observers and the store as they were, and the caller learns of it.
TEST_F(AgentSettingsTest, AWriteTheStoreRefusesChangesNothing) {
  auto settings = make();
  // Gives the connectors and overrides a state that differs from the defaults, so that a fall back
  // to defaults could not pass for "unchanged".
  settings->setConnectorStates({ConnectorKind::codex, ConnectorKind::claude});
  settings->setAcpEnabledOverrides({{"gemini", true}});
  // Reads the raw stored values; a key that was not written, such as the relay address here,
  // counts as nullopt and must stay that way.
  const auto stored = [&] {
    std::vector<std::optional<PropertyListValue>> values;
    for (const auto key : {AgentSettings::kConnectorEnabledKey, AgentSettings::kEnabledConnectorsKey,
                           AgentSettings::kAcpEnabledKey, AgentSettings::kRelayURLKey,
                           AgentSettings::kClaudeDesktopSyncKey, AgentSettings::kClaudeDesktopSyncSinceKey}) {
      values.push_back(store->objectForKey(key));
    }
    return values;
  };
  const auto before = stored();
  const auto states = settings->connectorStates();
  const auto since = settings->claudeDesktopSyncSince();
  int told = 0;
  // Added after the setup calls, so their notices are not counted.
  settings->addObserver([&](Property) { ++told; });
  store->inner.failWrites("cannot write /x/defaults.json: No space left on device");
  // Moves time on, so that a since-date changed in memory despite the refusal would differ from
  // the saved one.
  clock += seconds(60);

  // Each operation asks for a real change, for example gemini from true to false. An equal value
  // could return without writing, and then nothing would be refused.
  const std::vector<std::pair<std::string, std::function<void()>>> operations{
      {"switch Codex off", [&] { settings->setConnectorStates({ConnectorKind::claude}); }},
      {"ACP override", [&] { settings->setAcpEnabledOverrides({{"gemini", false}}); }},
      {"relay address", [&] { settings->saveRelayURLString("https://other.example"); }},
      {"Claude desktop sync off", [&] { settings->setClaudeDesktopSyncEnabled(false); }},
      {"since-date", [&] { settings->resetClaudeDesktopSyncSince(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation();
      // Reached when the operation returned normally, which would mean the caller was not told of
      // the lost write.
      ADD_FAILURE() << "a refused write passed as saved";
    } catch (const KeyValueStoreError& error) {
      EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos);
    }
  }
  EXPECT_EQ(settings->connectorStates(), states);
  EXPECT_EQ(settings->acpEnabledOverrides(), (std::map<std::string, bool>{{"gemini", true}}));
  EXPECT_EQ(settings->relayURLString(), AgentSettings::defaultRelayURLString());
  EXPECT_TRUE(settings->claudeDesktopSyncEnabled());
  EXPECT_EQ(settings->claudeDesktopSyncSince(), since);
  EXPECT_EQ(told, 0) << "observers heard of a change that was not made";
  EXPECT_EQ(stored(), before);

  // Construction still goes on when its one write fails: the date holds for the run.
  auto failing = std::make_shared<RecordingStore>();
  // A separate store that refuses from the outset, so the since-date write inside the constructor
  // is the one that fails.
  failing->inner.failWrites("full");
  AgentSettings started(failing, [this] { return clock; });
  EXPECT_EQ(started.claudeDesktopSyncSince(), at(clock));
}

TEST_F(AgentSettingsTest, ObserversHearOnlyChangesAndCanLeave) {
  auto settings = make();
  std::vector<Property> told;
  const auto id = settings->addObserver([&](Property p) { told.push_back(p); });
  settings->setDeveloperMode(false);
  // Assigning the current path, like the default false above, is no change and must stay silent.
  settings->setCodexHomePath(settings->codexHomePath());
  EXPECT_TRUE(told.empty());
  settings->setDeveloperMode(true);
  settings->setPollIntervalSeconds(std::nan(""));
  // NaN compares unequal even to itself, so this repeat is reported again and the list reaches
  // three entries.
  settings->setPollIntervalSeconds(std::nan(""));
  EXPECT_EQ(told, (std::vector<Property>{Property::developerMode, Property::pollIntervalSeconds,
                                         Property::pollIntervalSeconds}))
      << "a NaN interval always counts as a change";
  settings->removeObserver(id);
  settings->setProjectsRootPath("/elsewhere");
  // Still the three entries from before: the path did change, but the observer had left.
  EXPECT_EQ(told.size(), 3u);
}

TEST_F(AgentSettingsTest, DerivedRelayValuesFollowTheTypedText) {
  auto settings = make();
  settings->setRelayURLString("not a url");
  EXPECT_EQ(settings->relayURL(), std::nullopt);
  EXPECT_EQ(settings->relayEnvironment(), std::nullopt);
  // Blank text is trimmed to nothing, which gives no URL.
  settings->setRelayURLString("   ");
  EXPECT_EQ(settings->relayURL(), std::nullopt);
  settings->setRelayURLString(AgentSettings::defaultRelayURLString());
  ASSERT_TRUE(settings->relayEnvironment());
  // The built-in address is classed as production, whereas the example address in the earlier test
  // was custom.
  EXPECT_TRUE(settings->relayEnvironment()->isProduction());
  settings->setRelayURLString("ftp://relay.example");
  EXPECT_TRUE(settings->relayURL()) << "any URL parses";
  EXPECT_EQ(settings->relayEnvironment(), std::nullopt) << "but only http(s) is a relay";
}

TEST_F(AgentSettingsTest, CodexHomeExpandsOnlyALeadingTilde) {
  auto settings = make();
  // A tilde inside a path stays literal, and a relative path is not placed under the home.
  const std::pair<std::string, fs::path> cases[] = {
      {"~", home()}, {"~/x/y", home() / "x" / "y"}, {"/abs/~/z", "/abs/~/z"}, {"rel/~", "rel/~"}};
  for (const auto& [typed, expected] : cases) {
    settings->setCodexHomePath(typed);
    EXPECT_EQ(settings->codexHomeURL(), expected) << typed;
  }
}

TEST_F(AgentSettingsTest, TheDocumentsFolderFollowsTheUserDirectories) {
  writeRaw(home() / ".config" / "user-dirs.dirs",
           "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The comment and the desktop entry are passed over, and $HOME in the value becomes the
  // temporary home.
  EXPECT_EQ(AgentSettings::defaultProjectsRoot(), (home() / "Dokumente" / "MobrelProjects").string());
  writeRaw(home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  // An entry that points at the home itself does not count as a documents folder, so the root
  // falls back to Documents under the home.
  EXPECT_EQ(AgentSettings::defaultProjectsRoot(), (home() / "Documents" / "MobrelProjects").string());
  ::setenv("XDG_DOCUMENTS_DIR", (root() / "docs/").c_str(), 1);
  // The environment variable wins over the file, which still holds the entry above, and its
  // trailing slash leaves no trace in the result.
  EXPECT_EQ(AgentSettings::defaultProjectsRoot(), (root() / "docs" / "MobrelProjects").string());
  ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST_F(AgentSettingsTest, SettingsSurviveARestartThroughTheJSONFile) {
  const fs::path file = root() / "settings.json";
  {
    // The inner block destroys this object and its store before the file is opened again, so what
    // the second object sees came from disk.
    AgentSettings settings(std::make_shared<JSONFileKeyValueStore>(file), [this] { return clock; });
    settings.setProjectsRootPath("/projects");
    settings.setPollIntervalSeconds(5);
    settings.save();
    // Comes after save() on purpose: connector states are written by their own setter and need no
    // further save.
    settings.setConnectorStates({ConnectorKind::codex});
  }
  clock += hours(1);
  AgentSettings reopened(std::make_shared<JSONFileKeyValueStore>(file), [this] { return clock; });
  EXPECT_EQ(reopened.projectsRootPath(), "/projects");
  EXPECT_EQ(reopened.pollIntervalSeconds(), 5.0);
  EXPECT_EQ(reopened.connectorStates().at(ConnectorKind::codex), true);
  // The clock is an hour further on, so a date taken again at reopening would differ from this
  // one.
  EXPECT_EQ(reopened.claudeDesktopSyncSince(), at(clock - hours(1))) << "the first run's date is kept";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
