#include "platform/secret_store.hpp"
#include "platform/tests/temp_home.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <memory>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using testing::ScopedUmask;
using testing::TempHome;
namespace fs = std::filesystem;

class FileSecretStoreTest : public TempHome {
 protected:
  // Spelled out here instead of asked of the store, so that the default constructor is checked
  // against a fixed place.
  fs::path folder() const { return root() / "home" / ".config" / "mobrel"; }
  fs::path file() const { return folder() / "keychain.json"; }
};

TEST_F(FileSecretStoreTest, RoundTripsArbitraryBytesInAPrivateFile) {
  ScopedUmask mask(0);  // the modes must not come from the umask
  FileSecretStore store;
  EXPECT_EQ(store.file(), file());
  EXPECT_EQ(store.get("mobrel.agent", "relay-credentials"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder())) << "reading created the folder";

  // The length is given because the text starts with a NUL, at which a plain C string would end.
  // The bytes are not valid UTF-8 either, so they cannot go into JSON as they are.
  const std::string binary("\x00\xff{\"x\":1}\n\xc3", 11);
  store.set("mobrel.agent", "relay-credentials", binary);
  store.set("mobrel.agent", "other", "second");
  store.set("another.service", "relay-credentials", "third");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  // A second store on the same file shows that the items came from disk, not from the first one's
  // memory.
  FileSecretStore reopened(file());
  EXPECT_EQ(reopened.get("mobrel.agent", "relay-credentials"), binary);
  EXPECT_EQ(reopened.get("mobrel.agent", "other"), "second");
  EXPECT_EQ(reopened.get("another.service", "relay-credentials"), "third");
  EXPECT_EQ(reopened.get("mobrel.agent", "missing"), std::nullopt);

  reopened.set("mobrel.agent", "other", "replaced");
  reopened.remove("another.service", "relay-credentials");
  reopened.remove("nothing", "here");
  // The first store sees what the second wrote: it must not answer from a copy it read earlier.
  EXPECT_EQ(store.get("mobrel.agent", "other"), "replaced");
  EXPECT_EQ(store.get("another.service", "relay-credentials"), std::nullopt);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_TRUE(strayFiles(folder(), {"keychain.json"}).empty());
  EXPECT_EQ(contentsOf(file()).find("second"), std::string::npos);
}

// A keychain file that is no keychain file is damaged: the first call moves it aside beside
// itself (never over an earlier damaged copy), the notice names both files, and the store goes
// on empty, so a new pairing can be stored.
TEST_F(FileSecretStoreTest, ADamagedFileIsNamedKeptAsideAndTheStoreStartsAfresh) {
  const std::string sound = R"({"items":[{"account":"a","data":"AA","service":"s"}],"version":1})";
  // Each entry fails at a different point: text that does not parse, a list where an object
  // belongs, data that does not decode, a version other than 1, an item without an account.
  const std::vector<std::string> damaged = {
      "",
      "not json",
      sound.substr(0, sound.size() / 2),
      "[]",
      R"({"version":1,"items":[{"service":"s","account":"a","data":"***"}]})",
      R"({"version":2,"items":[]})",
      R"({"version":1,"items":[{"service":"s","data":"AA"}]})",
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto& bytes = damaged[i];
    SCOPED_TRACE(bytes);
    // Replaces the sound file that the round before left behind, so each round starts from a
    // damaged one.
    writeRaw(file(), bytes);
    FileSecretStore store(file());
    // Constructing the store does not look at the file yet; the notice appears only with the first
    // call.
    EXPECT_FALSE(store.notice());
    EXPECT_EQ(store.get("s", "a"), std::nullopt);
    // The first copy has no number and the second is number 2: i = 0 gives ".damaged", i = 1 gives
    // ".damaged.2", i = 6 gives ".damaged.7".
    const fs::path aside =
        folder() / (i == 0 ? std::string("keychain.json.damaged") : "keychain.json.damaged." + std::to_string(i + 1));
    EXPECT_EQ(contentsOf(aside), bytes) << "the damaged bytes were not kept aside";
    ASSERT_TRUE(store.notice());
    EXPECT_NE(store.notice()->find(file().string()), std::string::npos) << *store.notice();
    EXPECT_NE(store.notice()->find(aside.string()), std::string::npos) << *store.notice();

    store.set("s", "a", "fresh");
    EXPECT_EQ(store.get("s", "a"), "fresh");
    EXPECT_EQ(modeOf(file()), 0600u);
  }
  // Looks at all copies once more after the last round, since a later move could have replaced one
  // that was right when first checked.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const fs::path aside =
        folder() / (i == 0 ? std::string("keychain.json.damaged") : "keychain.json.damaged." + std::to_string(i + 1));
    EXPECT_EQ(contentsOf(aside), damaged[i]) << "an earlier damaged copy was replaced";
  }
}

// A damaged file whose folder does not let it be moved keeps it where it is: every call fails,
// naming the file and what to do, rather than writing over it.
TEST_F(FileSecretStoreTest, ADamagedFileThatCannotBeMovedIsNamedAndLeftAlone) {
  if (::geteuid() == 0) {
    // Root renames in any folder: an immutable flag would need a file system that has them.
    fs::create_directories(folder());
    writeRaw(file(), "{");
    const auto run = std::system(("chattr +i '" + folder().string() + "' 2>/dev/null").c_str());
    if (run != 0) GTEST_SKIP() << "no immutable flag on this file system";
  } else {
    writeRaw(file(), "{");
    // Without write permission on the folder its entries cannot be renamed, while read and search
    // still let the store open the file. The file has to be written before this.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  FileSecretStore store(file());
  try {
    store.get("s", "a");
    // Reached only if get returned, which would make a damaged file look like an empty store.
    ADD_FAILURE() << "a damaged file that stayed was read as empty";
  } catch (const SecretStoreError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(file().string()), std::string::npos) << text;
    EXPECT_NE(text.find("move it away by hand"), std::string::npos) << text;
  }
  EXPECT_THROW(store.set("s", "a", "x"), SecretStoreError);
  EXPECT_EQ(contentsOf(file()), "{");
  // The folder is unlocked again so that the temporary home can be removed. The checks above are
  // EXPECTs, which do not leave the test when they fail, so this still runs.
  if (::geteuid() == 0) {
    (void)std::system(("chattr -i '" + folder().string() + "'").c_str());
  } else {
    fs::permissions(folder(), fs::perms::owner_all);
  }
}

TEST_F(FileSecretStoreTest, UnwritableLocationIsAnError) {
  // A regular file in place of the folder stops root too, which mere permissions would not.
  writeRaw(root() / "blocker", "a file where the folder should be");
  FileSecretStore store(root() / "blocker" / "keychain.json");
  EXPECT_THROW(store.set("s", "a", "x"), SecretStoreError);
}

TEST(InMemorySecretStore, BehavesLikeAStoreAndCanFail) {
  InMemorySecretStore store;
  store.set("s", "a", "one");
  EXPECT_EQ(store.get("s", "a"), "one");
  store.remove("s", "a");
  EXPECT_EQ(store.get("s", "a"), std::nullopt);
  // From here on both reading and writing throw, so code that uses a store can be tested against
  // one that fails.
  store.setUnreadable(true);
  EXPECT_THROW(store.get("s", "a"), SecretStoreError);
  EXPECT_THROW(store.set("s", "a", "x"), SecretStoreError);
}

}  // namespace
}  // namespace mobrel::platform
