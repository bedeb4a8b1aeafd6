#include "platform/secret_store.hpp"
#include "platform/tests/temp_home.hpp"

#include <boost/json.hpp>

#include <memory>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using testing::ScopedUmask;
using testing::TempHome;
namespace fs = std::filesystem;

class FileSecretStoreTest : public TempHome {
 protected:
  fs::path folder() const { return root() / "home" / ".config" / "mobrel"; }
  fs::path file() const { return folder() / "keychain.json"; }
};

TEST_F(FileSecretStoreTest, RoundTripsArbitraryBytesInAPrivateFile) {
  ScopedUmask mask(0);  // the modes must not come from the umask
  FileSecretStore store;
  EXPECT_EQ(store.file(), file());
  EXPECT_EQ(store.get("mobrel.agent", "relay-credentials"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder())) << "reading created the folder";

  const std::string binary("\x00\xff{\"x\":1}\n\xc3", 11);
  store.set("mobrel.agent", "relay-credentials", binary);
  store.set("mobrel.agent", "other", "second");
  store.set("another.service", "relay-credentials", "third");
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  FileSecretStore reopened(file());
  EXPECT_EQ(reopened.get("mobrel.agent", "relay-credentials"), binary);
  EXPECT_EQ(reopened.get("mobrel.agent", "other"), "second");
  EXPECT_EQ(reopened.get("another.service", "relay-credentials"), "third");
  EXPECT_EQ(reopened.get("mobrel.agent", "missing"), std::nullopt);

  reopened.set("mobrel.agent", "other", "replaced");
  reopened.remove("another.service", "relay-credentials");
  reopened.remove("nothing", "here");
  EXPECT_EQ(store.get("mobrel.agent", "other"), "replaced");
  EXPECT_EQ(store.get("another.service", "relay-credentials"), std::nullopt);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_TRUE(strayFiles(folder(), {"keychain.json"}).empty());
  EXPECT_EQ(contentsOf(file()).find("second"), std::string::npos);
}

TEST_F(FileSecretStoreTest, DamagedFileIsReportedKeptAndSetAsideOnTheNextWrite) {
  const std::vector<std::string> damaged = {
      "not json",
      "[]",
      R"({"version":1,"items":[{"service":"s","account":"a","data":"***"}]})",
      R"({"version":2,"items":[]})",
      R"({"version":1,"items":[{"service":"s","data":"AA"}]})",
  };
  for (const auto& bytes : damaged) {
    fs::remove_all(folder());
    writeRaw(file(), bytes);
    FileSecretStore store(file());
    EXPECT_THROW(store.get("s", "a"), SecretStoreError) << bytes;
    EXPECT_EQ(contentsOf(file()), bytes) << "a read changed the damaged file";

    store.set("s", "a", "fresh");
    EXPECT_EQ(contentsOf(folder() / "keychain.json.corrupt"), bytes);
    EXPECT_EQ(store.get("s", "a"), "fresh");
  }
}

TEST_F(FileSecretStoreTest, RemoveOnADamagedFileForgetsItSafely) {
  writeRaw(file(), "{");
  FileSecretStore store(file());
  store.remove("s", "a");
  EXPECT_EQ(store.get("s", "a"), std::nullopt);
  EXPECT_EQ(contentsOf(folder() / "keychain.json.corrupt"), "{");
}

TEST_F(FileSecretStoreTest, UnwritableLocationIsAnError) {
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
  store.setUnreadable(true);
  EXPECT_THROW(store.get("s", "a"), SecretStoreError);
  EXPECT_THROW(store.set("s", "a", "x"), SecretStoreError);
}

}  // namespace
}  // namespace mobrel::platform
