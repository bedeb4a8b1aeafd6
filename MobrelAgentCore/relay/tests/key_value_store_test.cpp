/*
 * These tests run three stores through one keyed set and read interface: one backed by a JSON
 * file, one in memory, one on the user defaults file. The file tests write through a store, then
 * check either the raw JSON, parsed without the store, or a second store opened on the same path,
 * so a passing read cannot come from the first store's memory. Dates are the special case: they
 * are kept as tagged strings in the JSON forms and turned back on reading. The remaining tests
 * cover damaged, unreadable and unwritable files, concurrent writers, and reads that ask for the
 * wrong type.
 */
#include "MobrelAgentCore/relay/key_value_store.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "platform/tests/temp_home.hpp"
#include "platform/user_defaults.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::testing::ScopedUmask;
using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;

// The store's file sits two folders below the temporary root, so a first write has to create both
// levels. onDisk() bypasses the store, which lets a test see the tags and number forms as they
// were written.
class JSONFileKeyValueStoreTest : public platform::testing::TempHome {
 protected:
  fs::path folder() const { return root() / "settings" / "nested"; }
  fs::path file() const { return folder() / "store.json"; }
  json::value onDisk() const { return protocol::ProtocolJSON::parse(contentsOf(file())); }
};

TEST_F(JSONFileKeyValueStoreTest, MissingFileIsEmptyAndOnlyTheFirstWriteCreatesItPrivately) {
  // With a umask of 022, default creation modes would end as 0755 for folders and 0644 for files.
  // The 0700 and 0600 expected below therefore hold only if the store asks for them itself.
  ScopedUmask mask(022);
  JSONFileKeyValueStore store(file());
  EXPECT_EQ(store.objectForKey("relayURL"), std::nullopt);
  EXPECT_EQ(store.stringForKey("relayURL"), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "settings")) << "loading must not create the folder";

  store.set(PropertyListValue("https://relay.example"), "relayURL");
  EXPECT_EQ(modeOf(root() / "settings"), 0700u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(onDisk(), (json::object{{"relayURL", "https://relay.example"}}));
  EXPECT_TRUE(strayFiles(folder(), {"store.json"}).empty()) << "a temporary file was left behind";
}

TEST_F(JSONFileKeyValueStoreTest, AnExistingFolderKeepsItsPermissions) {
  // The mode is set by a separate chmod because create_directories is subject to the umask. Only
  // folders the store creates become private; one that was already there is left at 0755, while
  // the file inside it is still 0600.
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  JSONFileKeyValueStore store(file());
  store.set(PropertyListValue(true), "developerMode");
  EXPECT_EQ(modeOf(folder()), 0755u);
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(JSONFileKeyValueStoreTest, ValuesKeepTheirKindsAcrossAReopen) {
  const Dictionary nested{{"codex", false}, {"list", Array{PropertyListValue(1), PropertyListValue("two")}}};
  {
    // The inner scope destroys the first store, so the reads further down can be answered only
    // from the file.
    JSONFileKeyValueStore store(file());
    store.set(PropertyListValue(3), "integer");
    store.set(PropertyListValue(3.0), "double");
    store.set(PropertyListValue(2.5), "fraction");
    store.set(PropertyListValue(false), "flag");
    // Text that the pretty layout must not disturb.
    store.set(PropertyListValue("a \"quoted\" {text}, [with] : marks \\ and /"), "text");
    store.set(PropertyListValue(nested), "nested");
    store.set(PropertyListValue(Array{}), "emptyArray");
    store.set(PropertyListValue(Dictionary{}), "emptyMap");
  }
  JSONFileKeyValueStore reopened(file());
  EXPECT_EQ(reopened.objectForKey("integer"), PropertyListValue(3));
  // The ASSERT keeps the next line from dereferencing an empty optional. The kind is then asked
  // for directly, since 3.0 written as a bare 3 would parse back as an integer.
  ASSERT_TRUE(reopened.objectForKey("double"));
  EXPECT_NE(reopened.objectForKey("double")->getIf<double>(), nullptr) << "3.0 came back as an integer";
  EXPECT_EQ(reopened.objectForKey("fraction"), PropertyListValue(2.5));
  EXPECT_EQ(reopened.objectForKey("flag"), PropertyListValue(false));
  EXPECT_EQ(reopened.stringForKey("text"), "a \"quoted\" {text}, [with] : marks \\ and /");
  EXPECT_EQ(reopened.dictionaryForKey("nested"), nested);
  EXPECT_EQ(reopened.arrayForKey("emptyArray"), Array{});
  EXPECT_EQ(reopened.dictionaryForKey("emptyMap"), Dictionary{});

  const std::string text = contentsOf(file());
  // The first and last newline differ only if there are at least two. A file with no newline fails
  // as well, because both searches then return npos.
  EXPECT_NE(text.find('\n'), text.rfind('\n')) << "the file should be laid out on several lines";
  EXPECT_LT(text.find("\"double\""), text.find("\"text\"")) << "keys should be sorted";
}

TEST_F(JSONFileKeyValueStoreTest, DatesAreTaggedOnDiskAtEveryDepthAndComeBackExactly) {
  // The three dates cover a fraction, a whole number that must keep its decimal point on disk (100
  // becomes "@date:100.0"), and a clock reading whose digits must be enough to parse back to the
  // identical double.
  const PropertyListDate half{1.5};
  const PropertyListDate whole{100};
  const PropertyListDate now = PropertyListDate::fromTimePoint(std::chrono::system_clock::now());
  {
    JSONFileKeyValueStore store(file());
    store.set(PropertyListValue(half), "half");
    store.set(PropertyListValue(whole), "whole");
    store.set(PropertyListValue(now), "now");
    store.set(PropertyListValue(Dictionary{{"list", Array{PropertyListValue(whole), PropertyListValue(7)}}}), "deep");
    EXPECT_EQ(store.objectForKey("now"), PropertyListValue(now));
  }
  const auto disk = onDisk();
  EXPECT_EQ(disk.at("half"), "@date:1.5");
  EXPECT_EQ(disk.at("whole"), "@date:100.0");
  // Tagging reaches through the map and into the array, and the 7 beside the date stays a plain
  // number.
  EXPECT_EQ(disk.at("deep").at("list").at(0), "@date:100.0");
  EXPECT_EQ(disk.at("deep").at("list").at(1), 7);

  JSONFileKeyValueStore reopened(file());
  EXPECT_EQ(reopened.objectForKey("half"), PropertyListValue(half));
  EXPECT_EQ(reopened.objectForKey("now"), PropertyListValue(now));
  EXPECT_EQ(reopened.dictionaryForKey("deep"),
            (Dictionary{{"list", Array{PropertyListValue(whole), PropertyListValue(7)}}}));
}

TEST(PropertyListDate, ConvertsToAndFromTimePoints) {
  using namespace std::chrono;
  // The constant is the Unix time of the date type's zero point, so this instant converts to 0.0
  // and one 1500 ms later to 1.5. Instants before it are negative: -1.5 gives the reference minus
  // 1500 ms.
  const system_clock::time_point reference{seconds(PropertyListDate::kReferenceDateUnixSeconds)};
  EXPECT_EQ(PropertyListDate::fromTimePoint(reference).secondsSinceReferenceDate, 0.0);
  EXPECT_EQ(PropertyListDate::fromTimePoint(reference + milliseconds(1500)).secondsSinceReferenceDate, 1.5);
  EXPECT_EQ(PropertyListDate{-1.5}.timePoint(), reference - milliseconds(1500));
  // Converting NaN to an integer clock count is undefined in C++, so it has to be caught before
  // the cast. The result is then the clock's epoch.
  EXPECT_EQ(PropertyListDate{std::nan("")}.timePoint(), system_clock::time_point{}) << "must not be undefined";
}

// untag is called directly, with no file involved. The prefix is case sensitive and everything
// after it must be a number: one leading plus is accepted, but "+-1", a space on either side or
// trailing text leaves the whole value a string.
TEST(JSONFileKeyValueStoreTagging, StringsThatLookLikeDatesReadAsDatesOnlyWhenTheNumberParses) {
  struct Case {
    const char* stored;
    std::optional<double> date;
  };
  const Case cases[] = {
      {"@date:12.5", 12.5}, {"@date:-3", -3.0},   {"@date:+4.0", 4.0},  {"@date:1e3", 1000.0},
      {"@date:soon", {}},   {"@date:", {}},       {"@date: 5", {}},     {"@date:5 ", {}},
      {"@date:1.5x", {}},   {"@Date:1.5", {}},    {"date:1.5", {}},     {"@date:+-1", {}},
  };
  for (const auto& c : cases) {
    const auto value = JSONFileKeyValueStore::untag(json::value(c.stored));
    if (c.date) {
      ASSERT_NE(value.getIf<PropertyListDate>(), nullptr) << c.stored;
      EXPECT_EQ(value.getIf<PropertyListDate>()->secondsSinceReferenceDate, *c.date) << c.stored;
    } else {
      EXPECT_EQ(value, PropertyListValue(c.stored)) << c.stored;
    }
  }
}

// Text is not escaped when stored, so a string that reads as a complete tag changes kind, even in
// the same store without a reopen. Callers cannot rely on getting "@date:42.0" back as text.
TEST_F(JSONFileKeyValueStoreTest, AStoredTaggedLookingStringComesBackAsADate) {
  JSONFileKeyValueStore store(file());
  store.set(PropertyListValue("@date:42.0"), "looksLikeADate");
  store.set(PropertyListValue("@date:later"), "plainText");
  EXPECT_EQ(store.objectForKey("looksLikeADate"), PropertyListValue(PropertyListDate{42}));
  EXPECT_EQ(store.objectForKey("plainText"), PropertyListValue("@date:later"));
}

TEST_F(JSONFileKeyValueStoreTest, ADamagedFileIsSetAsideAndTheStoreStartsEmpty) {
  // Two of these are well-formed JSON whose top level is not an object; they count as damage just
  // as unparsable, truncated and empty content does.
  const std::string cases[] = {"[1, 2, 3]", "not json at all", "{\"open\": ", "\"just a string\"", ""};
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged);
    writeRaw(file(), damaged);
    // A set-aside file already in place makes each round prove that the move replaces it instead
    // of failing.
    writeRaw(folder() / "store.json.corrupt", "an older set-aside file");
    JSONFileKeyValueStore store(file());
    EXPECT_EQ(store.objectForKey("anything"), std::nullopt);
    EXPECT_FALSE(fs::exists(file())) << "the damaged file should have been moved";
    EXPECT_EQ(contentsOf(folder() / "store.json.corrupt"), damaged) << "the older set-aside file should be replaced";

    store.set(PropertyListValue(1), "fresh");
    EXPECT_EQ(onDisk(), (json::object{{"fresh", 1}}));
    // Writing a fresh file must not touch the copy set aside, which holds the only remains of the
    // old content.
    EXPECT_EQ(contentsOf(folder() / "store.json.corrupt"), damaged);
    fs::remove(file());
  }
}

TEST_F(JSONFileKeyValueStoreTest, AnUnreadableFileIsLeftWhereItIs) {
  fs::create_directories(file());  // a folder where the file should be: cannot be read
  JSONFileKeyValueStore store(file());
  EXPECT_EQ(store.objectForKey("anything"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(file()));
  // Only content that was read and found unusable is set aside. When reading itself fails, nothing
  // is known about the content, so nothing is moved.
  EXPECT_FALSE(fs::exists(folder() / "store.json.corrupt"));
}

TEST_F(JSONFileKeyValueStoreTest, StoringNothingRemovesTheKeyFromTheFile) {
  JSONFileKeyValueStore store(file());
  store.set(PropertyListValue("keep"), "a");
  store.set(PropertyListValue("drop"), "b");
  // An empty optional means removal. The key disappears from the file altogether and is not
  // written as null.
  store.set(std::nullopt, "b");
  EXPECT_EQ(store.objectForKey("b"), std::nullopt);
  EXPECT_EQ(onDisk(), (json::object{{"a", "keep"}}));
}

TEST_F(JSONFileKeyValueStoreTest, AFailedWriteIsReportedOnStandardErrorAndTheValueStaysReadable) {
  // A regular file in the place of the parent folder makes the write fail whatever the
  // permissions, so the test also works when run as root.
  writeRaw(root() / "blocker", "a file where a folder should be");
  const fs::path blocked = root() / "blocker" / "store.json";
  JSONFileKeyValueStore store(blocked);

  ::testing::internal::CaptureStderr();
  store.set(PropertyListValue("kept in memory"), "relayURL");
  const std::string output = ::testing::internal::GetCapturedStderr();

  // rfind with position 0 can match only at the start, which makes it a prefix test. With the
  // newline count below, it pins the report to exactly one line.
  EXPECT_EQ(output.rfind("mobrel: cannot write " + blocked.string() + ": ", 0), 0u) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(store.stringForKey("relayURL"), "kept in memory");
}

TEST_F(JSONFileKeyValueStoreTest, AValueJSONCannotCarryFailsTheWriteButNotTheStore) {
  JSONFileKeyValueStore store(file());
  store.set(PropertyListValue("on disk"), "a");
  ::testing::internal::CaptureStderr();
  // JSON has no form for NaN, so the failure comes from the value and not from the disk. Memory
  // accepts it, which is checked with isnan because NaN never equals itself.
  store.set(PropertyListValue(std::nan("")), "interval");
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(output.rfind("mobrel: cannot write " + file().string() + ": ", 0), 0u) << output;
  EXPECT_TRUE(std::isnan(store.doubleForKey("interval")));
  EXPECT_EQ(onDisk(), (json::object{{"a", "on disk"}})) << "the old file must stay whole";

  // The next successful write carries everything, the earlier value included once it is valid.
  store.set(PropertyListValue(2.0), "interval");
  EXPECT_EQ(onDisk(), (json::object{{"a", "on disk"}, {"interval", 2.0}}));
}

TEST_F(JSONFileKeyValueStoreTest, ConcurrentWritersAllLand) {
  JSONFileKeyValueStore store(file());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      // Four threads write ten distinct keys each, 40 in all. A writer that saved a stale copy of
      // the map would drop another thread's keys, and the reopened store would show the gap.
      for (int i = 0; i < 10; ++i) store.set(PropertyListValue(i), "key" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  JSONFileKeyValueStore reopened(file());
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(reopened.objectForKey("key" + std::to_string(t) + "-" + std::to_string(i)), PropertyListValue(i));
    }
  }
}

TEST(KeyValueStoreTypedReads, ValuesOfAnotherTypeReadAsAbsent) {
  InMemoryKeyValueStore store;
  store.set(PropertyListValue(3), "int");
  store.set(PropertyListValue(2.5), "double");
  store.set(PropertyListValue("text"), "string");
  store.set(PropertyListValue(true), "bool");
  store.set(PropertyListValue(Array{PropertyListValue(1)}), "array");
  store.set(PropertyListValue(Dictionary{{"k", 1}}), "map");

  // An integer widens to a double, but true does not become 1.0. A missing or mismatched number
  // reads as 0.0, so unlike the optional results of the other readers it cannot be told apart from
  // a stored zero.
  EXPECT_EQ(store.doubleForKey("int"), 3.0);
  EXPECT_EQ(store.doubleForKey("double"), 2.5);
  EXPECT_EQ(store.doubleForKey("string"), 0.0);
  EXPECT_EQ(store.doubleForKey("bool"), 0.0);
  EXPECT_EQ(store.doubleForKey("absent"), 0.0);

  EXPECT_EQ(store.stringForKey("string"), "text");
  EXPECT_EQ(store.stringForKey("int"), std::nullopt);
  EXPECT_EQ(store.arrayForKey("array"), (Array{PropertyListValue(1)}));
  EXPECT_EQ(store.arrayForKey("map"), std::nullopt);
  EXPECT_EQ(store.dictionaryForKey("map"), (Dictionary{{"k", 1}}));
  EXPECT_EQ(store.dictionaryForKey("array"), std::nullopt);
}

TEST(InMemoryKeyValueStore, KeepsValuesUntaggedAndRemoves) {
  InMemoryKeyValueStore store;
  store.set(PropertyListValue("@date:1.5"), "text");
  EXPECT_EQ(store.objectForKey("text"), PropertyListValue("@date:1.5")) << "only the JSON forms tag dates";
  store.set(std::nullopt, "text");
  EXPECT_EQ(store.objectForKey("text"), std::nullopt);
}

// The temporary home is all this fixture needs: the defaults file is found under the home folder,
// so the tests do not touch the user's own.
class UserDefaultsKeyValueStoreTest : public platform::testing::TempHome {};

TEST_F(UserDefaultsKeyValueStoreTest, DatesSurviveTheDefaultsFileAndNothingRemoves) {
  const PropertyListDate since{789.25};
  {
    UserDefaultsKeyValueStore store(std::make_shared<platform::FileUserDefaults>());
    store.set(PropertyListValue(since), "claudeDesktopSyncSince");
    store.set(PropertyListValue(Dictionary{{"codex", true}}), "connectorEnabled");
    store.set(PropertyListValue("gone soon"), "relayURL");
    store.set(std::nullopt, "relayURL");
  }
  const fs::path defaultsFile = root() / "home" / ".config" / "mobrel" / "defaults.json";
  const auto disk = protocol::ProtocolJSON::parse(contentsOf(defaultsFile));
  // Comparing the whole object also shows that the removed relayURL left no entry behind.
  EXPECT_EQ(disk, (json::object{{"claudeDesktopSyncSince", "@date:789.25"}, {"connectorEnabled", {{"codex", true}}}}));

  UserDefaultsKeyValueStore reopened(std::make_shared<platform::FileUserDefaults>());
  EXPECT_EQ(reopened.objectForKey("claudeDesktopSyncSince"), PropertyListValue(since));
  EXPECT_EQ(reopened.dictionaryForKey("connectorEnabled"), (Dictionary{{"codex", true}}));
  EXPECT_EQ(reopened.objectForKey("relayURL"), std::nullopt);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
