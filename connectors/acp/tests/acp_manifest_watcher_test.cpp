// The manifest-folder watcher on a real folder: the trailing debounce, stop before it fires,
// the folder's own removal, and a folder missing at start.
#include "connectors/acp/acp_manifest_watcher.hpp"

#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace mobrel::connectors::acp {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "agents"; }

  bool waitForCalls(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (calls.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  mobrel::testing::TempDirectory dir{"acp-watcher"};
  std::atomic<int> calls{0};
};

TEST_F(WatcherTest, ABurstOfChangesGivesOneCallAfterTheQuiet) {
  AcpManifestWatcher watcher(folder(), 300ms, [this] { ++calls; });
  watcher.start();
  watcher.start();
  EXPECT_TRUE(fs::is_directory(folder())) << "a missing folder is made at start";
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all) << "and made private";
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    std::ofstream(folder() / name) << "{}";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waitForCalls(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WatcherTest, AStopBeforeTheDebounceCancelsTheCall) {
  AcpManifestWatcher watcher(folder(), 300ms, [this] { ++calls; });
  watcher.start();
  std::ofstream(folder() / "a.json") << "{}";
  std::this_thread::sleep_for(50ms);
  watcher.stop();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(watcher.isWatching());
}

TEST_F(WatcherTest, TheFolderItselfRemovedIsMadeAgainAndStillWatched) {
  AcpManifestWatcher watcher(folder(), 100ms, [this] { ++calls; });
  watcher.start();
  fs::remove_all(folder());
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_TRUE(fs::is_directory(folder()));
  std::this_thread::sleep_for(200ms);
  const int before = calls.load();
  std::ofstream(folder() / "new.json") << "{}";
  EXPECT_TRUE(waitForCalls(before + 1)) << "the new folder is watched";

  // Moved away: the same.
  fs::rename(folder(), dir.path() / "moved");
  EXPECT_TRUE(waitForCalls(before + 2));
  std::this_thread::sleep_for(200ms);
  const int after = calls.load();
  std::ofstream(folder() / "again.json") << "{}";
  EXPECT_TRUE(waitForCalls(after + 1));
  std::ofstream(dir.path() / "moved" / "ignored.json") << "{}";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::acp
