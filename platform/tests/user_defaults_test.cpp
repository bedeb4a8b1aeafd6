#include "platform/user_defaults.hpp"
#include "platform/tests/temp_home.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using testing::ScopedUmask;
using testing::TempHome;
namespace fs = std::filesystem;
namespace json = boost::json;

class FileUserDefaultsTest : public TempHome {
 protected:
  fs::path folder() const { return root() / "home" / ".config" / "mobrel"; }
  fs::path file() const { return folder() / "defaults.json"; }
};

TEST_F(FileUserDefaultsTest, RoundTripsTypedValuesThroughAPrivateFile) {
  ScopedUmask mask(0);
  {
    FileUserDefaults defaults;
    EXPECT_EQ(defaults.file(), file());
    EXPECT_EQ(defaults.get("relayURL"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder())) << "loading created the folder";
    defaults.set("relayURL", "https://relay.example/base");
    defaults.set("developerMode", true);
    defaults.set("pollInterval", 2.5);
    defaults.set("count", 3);
    defaults.set("connectorEnabled", json::object{{"codex", false}, {"claude", true}});
  }
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(contentsOf(file()).find("\\/"), std::string::npos) << "slashes should be written as they are";

  FileUserDefaults reopened;
  EXPECT_EQ(reopened.string("relayURL"), "https://relay.example/base");
  EXPECT_EQ(reopened.boolean("developerMode"), true);
  EXPECT_EQ(reopened.number("pollInterval"), 2.5);
  EXPECT_EQ(reopened.integer("pollInterval"), std::nullopt) << "1.5 and 1 are different kinds";
  EXPECT_EQ(reopened.number("count"), 3.0) << "an integer reads as a number";
  EXPECT_EQ(reopened.integer("count"), 3);
  EXPECT_EQ(reopened.string("developerMode"), std::nullopt) << "a value of another type reads as absent";
  EXPECT_EQ(reopened.get("connectorEnabled"), json::value(json::object{{"claude", true}, {"codex", false}}));

  reopened.remove("count");
  reopened.set("relayURL", nullptr);
  FileUserDefaults third;
  EXPECT_EQ(third.get("count"), std::nullopt);
  EXPECT_EQ(third.get("relayURL"), std::nullopt);
  EXPECT_EQ(third.boolean("developerMode"), true);
  EXPECT_TRUE(strayFiles(folder(), {"defaults.json"}).empty());
}

TEST_F(FileUserDefaultsTest, DamagedFileReadsEmptyAndIsKeptUntilTheNextWrite) {
  for (const std::string bytes : {"{not json", "[1,2]", "\"text\""}) {
    fs::remove_all(folder());
    writeRaw(file(), bytes);
    FileUserDefaults defaults;
    EXPECT_EQ(defaults.get("developerMode"), std::nullopt);
    EXPECT_EQ(contentsOf(file()), bytes) << "loading overwrote the damaged file";

    defaults.set("developerMode", false);
    EXPECT_EQ(contentsOf(folder() / "defaults.json.corrupt"), bytes);
    EXPECT_EQ(protocol::ProtocolJSON::parse(contentsOf(file())), json::value(json::object{{"developerMode", false}}));
  }
}

TEST_F(FileUserDefaultsTest, WriteFailureKeepsTheValueInMemory) {
  writeRaw(root() / "blocker", "a file where the folder should be");
  FileUserDefaults defaults(root() / "blocker" / "defaults.json");
  defaults.set("projectsRoot", "/tmp/projects");  // logged, not thrown
  EXPECT_EQ(defaults.string("projectsRoot"), "/tmp/projects");
}

TEST(InMemoryUserDefaults, StoresAndRemoves) {
  InMemoryUserDefaults defaults;
  defaults.set("a", 1);
  defaults.set("b", "x");
  defaults.set("b", nullptr);
  EXPECT_EQ(defaults.integer("a"), 1);
  EXPECT_EQ(defaults.snapshot(), (json::object{{"a", 1}}));
  defaults.remove("a");
  EXPECT_TRUE(defaults.snapshot().empty());
}

}  // namespace
}  // namespace mobrel::platform
