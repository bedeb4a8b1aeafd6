/*
 * Checks the file-backed and the in-memory settings stores through their public calls. The file
 * tests run in a temporary home, so the default constructor finds its file there. A store reads
 * its file only while it is constructed, so saved data is checked by reading the raw file or by
 * constructing another store over it. The damage and failure tests prepare the disk by hand first,
 * then compare what the store reports with what the disk holds.
 */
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

// SetUp unsets XDG_CONFIG_HOME, so the expected folder is the .config fallback under the temporary
// HOME.
class FileUserDefaultsTest : public TempHome {
 protected:
  fs::path folder() const { return root() / "home" / ".config" / "mobrel"; }
  fs::path file() const { return folder() / "defaults.json"; }
};

TEST_F(FileUserDefaultsTest, RoundTripsTypedValuesThroughAPrivateFile) {
  // A mask of 0 hides nothing. Under 077 even a folder requested as 0777 would come out as 0700,
  // and the mode checks below would prove little.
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

  // A second store has only the file to go by, so these reads show what was saved and not what the
  // first one held in memory.
  FileUserDefaults reopened;
  EXPECT_EQ(reopened.string("relayURL"), "https://relay.example/base");
  EXPECT_EQ(reopened.boolean("developerMode"), true);
  EXPECT_EQ(reopened.number("pollInterval"), 2.5);
  EXPECT_EQ(reopened.integer("pollInterval"), std::nullopt) << "1.5 and 1 are different kinds";
  EXPECT_EQ(reopened.number("count"), 3.0) << "an integer reads as a number";
  EXPECT_EQ(reopened.integer("count"), 3);
  EXPECT_EQ(reopened.string("developerMode"), std::nullopt) << "a value of another type reads as absent";
  // The members are listed in another order than when they were set; Boost.JSON compares objects
  // without regard to order.
  EXPECT_EQ(reopened.get("connectorEnabled"), json::value(json::object{{"claude", true}, {"codex", false}}));

  reopened.remove("count");
  // Setting null must have the same effect as remove, which the third store confirms from disk.
  reopened.set("relayURL", nullptr);
  FileUserDefaults third;
  EXPECT_EQ(third.get("count"), std::nullopt);
  EXPECT_EQ(third.get("relayURL"), std::nullopt);
  EXPECT_EQ(third.boolean("developerMode"), true);
  // Atomic replacement must not leave a temporary file behind.
  EXPECT_TRUE(strayFiles(folder(), {"defaults.json"}).empty());
}

// A damaged file goes aside at once, beside itself and never over an earlier damaged copy,
// and the notice names both; the store starts empty and writes a sound file.
TEST_F(FileUserDefaultsTest, ADamagedFileIsNamedAndKeptAsideAndTheStoreStartsAfresh) {
  // An empty file, broken syntax, two valid JSON texts that are not objects, and an object cut off
  // in the middle of a string.
  const std::vector<std::string> damaged = {"", "{not json", "[1,2]", "\"text\"", R"({"relayURL":"https://rel)"};
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto& bytes = damaged[i];
    SCOPED_TRACE(bytes);
    writeRaw(file(), bytes);
    FileUserDefaults defaults;
    EXPECT_EQ(defaults.get("developerMode"), std::nullopt);
    // The first copy has no number and the second ends in ".2": i = 0 gives
    // "defaults.json.damaged", i = 1 gives "defaults.json.damaged.2". Copies from earlier passes
    // stay in the folder, so each pass needs the next free name.
    const fs::path aside = folder() / (i == 0 ? std::string("defaults.json.damaged")
                                              : "defaults.json.damaged." + std::to_string(i + 1));
    EXPECT_EQ(contentsOf(aside), bytes) << "the damaged bytes were not kept aside";
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(defaults.notice());
    EXPECT_NE(defaults.notice()->find(file().string()), std::string::npos) << *defaults.notice();
    EXPECT_NE(defaults.notice()->find(aside.string()), std::string::npos) << *defaults.notice();

    // The first write after the damage must create a file holding this one key. The next pass
    // overwrites it with its own damaged bytes.
    defaults.set("developerMode", false);
    EXPECT_EQ(protocol::ProtocolJSON::parse(contentsOf(file())), json::value(json::object{{"developerMode", false}}));
  }
  // Checked again after all passes, since a later pass could have replaced a copy that was right
  // when it was made.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const fs::path aside = folder() / (i == 0 ? std::string("defaults.json.damaged")
                                              : "defaults.json.damaged." + std::to_string(i + 1));
    EXPECT_EQ(contentsOf(aside), damaged[i]) << "an earlier damaged copy was replaced";
  }
  // The last pass ended with a successful set, so this store loads a sound file.
  EXPECT_FALSE(FileUserDefaults().notice()) << "a sound file has nothing to say";
}

// A write that cannot reach the disk throws, naming the file, and changes nothing: neither
// the value a later read sees nor the file.
TEST_F(FileUserDefaultsTest, AFailedWriteThrowsAndChangesNothing) {
  FileUserDefaults defaults;
  // This write succeeds and creates the folder, giving both memory and disk a known state to fall
  // back to.
  defaults.setAll(json::object{{"projectsRoot", "/before"}, {"developerMode", true}});
  const std::string before = contentsOf(file());
  // Root is not stopped by a read-only folder: a file where the folder was stops everyone.
  fs::rename(folder(), root() / "kept");
  // The parent of defaults.json is now a regular file, so the store can neither use it as a folder
  // nor create one there.
  writeRaw(folder(), "a file where the folder should be");
  // One change replaces a value and removes another, the other only removes, so both kinds of edit
  // are shown to be undone.
  for (const auto& change : {json::object{{"projectsRoot", "/after"}, {"developerMode", nullptr}},
                             json::object{{"projectsRoot", nullptr}}}) {
    try {
      defaults.setAll(change);
      ADD_FAILURE() << "the write did not throw";
    } catch (const UserDefaultsError& error) {
      // The folder's path is enough to look for, as the settings file's path begins with it.
      EXPECT_NE(std::string(error.what()).find(folder().string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(defaults.string("projectsRoot"), "/before") << "memory took a value the disk did not";
    EXPECT_EQ(defaults.boolean("developerMode"), true);
  }
  // The single-key call goes through setAll and must fail in the same way.
  EXPECT_THROW(defaults.set("developerMode", false), UserDefaultsError);
  EXPECT_EQ(defaults.boolean("developerMode"), true);
  EXPECT_EQ(contentsOf(root() / "kept" / "defaults.json"), before);
}

// Setting "b" to null removes it, so the snapshot holds "a" alone.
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
