/*
 * Checks what a folder check answers: nothing when the folder can be listed or no answer is to be
 * had, and a diagnosis when it is missing or access is refused. The first test lists real paths
 * under a temporary folder; others hand the probe a listing function and a folder classifier, so a
 * result or a hang can be scripted. Checks run as coroutines through runCo, while time-outs follow
 * a ManualClock that moves when a test advances it. The last test needs its own process, because
 * it lowers a process limit and may change user.
 */
#include "MobrelConnectorKit/store/directory_probe.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::FailureDiagnosis;
using Folder = FailureDiagnosis::Folder;
using mobrel::testing::runCo;

TEST(DirectoryProbe, RealFoldersFilesAndMissingPaths) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/mobrel-probe-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // probe looks at it.
  std::ofstream(base / "file") << "x";
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  // The clock is not advanced in this test, so an empty answer below cannot come from the
  // time-out.
  DirectoryProbe probe(base.string(), DirectoryProbe::defaultTimeout, clock);
  runCo(io, [&]() -> Awaitable<void> {
    {
      auto result = co_await probe.check(base.string());
      EXPECT_EQ(result, std::nullopt);
    }
    {
      auto result = co_await probe.check((base / "missing/deeper").string());
      EXPECT_EQ(result, FailureDiagnosis::projectMissing());
    }
    {
      // Listing a regular file fails with ENOTDIR, which counts as missing just as ENOENT does.
      auto result = co_await probe.check((base / "file").string());
      EXPECT_EQ(result, FailureDiagnosis::projectMissing());
    }
    {
      auto result = co_await probe.check("");
      EXPECT_EQ(result, std::nullopt);
    }
  }, {.threads = 2});
  fs::remove_all(base);
}

TEST(DirectoryProbe, ErrorCodes) {
  EXPECT_EQ(DirectoryProbe::accessFromError(EPERM), DirectoryProbe::Access::denied);
  EXPECT_EQ(DirectoryProbe::accessFromError(EACCES), DirectoryProbe::Access::unreadable);
  EXPECT_EQ(DirectoryProbe::accessFromError(ENOENT), DirectoryProbe::Access::missing);
  EXPECT_EQ(DirectoryProbe::accessFromError(ENOTDIR), DirectoryProbe::Access::missing);
  // EIO tells neither that the folder is gone nor that access is refused, so it maps to no access
  // value at all.
  EXPECT_EQ(DirectoryProbe::accessFromError(EIO), std::nullopt);
}

TEST(DirectoryProbe, ClassifyingPlaces) {
  // Matches the volume root alone: /Volumes/share/project is a network place only if the
  // classifier cuts the path to /Volumes/share before asking.
  auto network = [](const std::string& volume) { return volume == "/Volumes/share"; };
  struct Case {
    const char* path;
    Folder expected;
  };
  // Whole path components decide, so Desktopx is not the Desktop and a doubled slash changes
  // nothing. /Volumes by itself names no volume and is other.
  const Case cases[] = {
      {"/Users/ann/Desktop", Folder::desktop},
      {"/Users/ann//Desktop/app", Folder::desktop},
      {"/Users/ann/Desktopx", Folder::other},
      {"/Users/ann/Documents/x", Folder::documents},
      {"/Users/ann/Downloads", Folder::downloads},
      {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs", Folder::iCloudDrive},
      {"/Volumes/share/project", Folder::networkVolume},
      {"/Volumes/usb/project", Folder::removableVolume},
      {"/Volumes", Folder::other},
      {"/Users/ann", Folder::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryProbe::classifyFolder(c.path, "/Users/ann", network), c.expected) << c.path;
  }
}

TEST(DirectoryProbe, DeniedAndUnreadableListings) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto folder = [](const std::string& path) {
    return DirectoryProbe::classifyFolder(path, "/Users/ann", [](const std::string&) { return false; });
  };
  DirectoryProbe denied(2s, [](const std::string&) { return std::optional(DirectoryProbe::Access::denied); }, folder,
                        clock);
  DirectoryProbe unreadable(2s, [](const std::string&) { return std::optional(DirectoryProbe::Access::unreadable); },
                            folder, clock);
  runCo(io, [&]() -> Awaitable<void> {
    {
      // The classifier places this path in Documents, and a denied listing carries that folder
      // into the diagnosis.
      auto result = co_await denied.check("/Users/ann/Documents/app");
      EXPECT_EQ(result, FailureDiagnosis::folderAccessDenied(Folder::documents));
    }
    {
      auto result = co_await unreadable.check("/srv/x");
      // An unreadable listing gives the same kind of diagnosis, but the expected value sets no
      // folder.
      EXPECT_EQ(result, FailureDiagnosis{.kind = FailureDiagnosis::Kind::folderAccessDenied});
    }
  }, {.threads = 2});
}

TEST(DirectoryProbe, HangingListingGivesNothingAndIsNotRepeated) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> listings = 0;
  DirectoryProbe probe(
      2s,
      [&, released](const std::string&) {
        ++listings;
        // Every listing blocks here until the test sets the promise, which stands in for a folder
        // that does not respond.
        released.wait();
        return std::optional(DirectoryProbe::Access::missing);
      },
      [](const std::string&) { return Folder(Folder::other); }, clock);
  runCo(io, [&]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first = spawnTask(executor, [&]() -> Awaitable<std::optional<FailureDiagnosis>> {
      co_return co_await probe.check("/hang");
    });
    // The check must be asleep on the clock before time moves; an earlier advance would not count
    // towards its two seconds.
    co_await clock->waitForSleepers(1);
    clock->advance(2s);
    {
      auto result = co_await first.wait();
      EXPECT_EQ(result, std::nullopt);
    }
    {
      // Nobody advances the clock for this check, so it can only finish because it does not wait
      // on the listing still in progress.
      auto result = co_await probe.check("/hang");
      EXPECT_EQ(result, std::nullopt);
    }  // still listing: no second listing
    // The listing runs on a real thread that may start late, so its count is awaited in real time,
    // for 2000 steps of 1 ms at least.
    for (int i = 0; i < 2000 && listings == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(listings, 1);

    // Cancelling the caller ends the check at once.
    auto cancelled = spawnTask(executor, [&]() -> Awaitable<std::optional<FailureDiagnosis>> {
      co_return co_await probe.check("/other");
    });
    // Another path gets a listing of its own, so this check does go to sleep; it is then cancelled
    // with the clock standing still.
    co_await clock->waitForSleepers(1);
    cancelled.cancel();
    {
      auto result = co_await cancelled.wait();
      EXPECT_EQ(result, std::nullopt);
    }
    release.set_value();
  }, {.threads = 2});
  // Once the listing returned, the path is listed again.
  std::optional<FailureDiagnosis> result;
  // The released thread needs a moment to finish, and until then a check still answers nothing,
  // hence the retries.
  for (int i = 0; i < 2000 && !result; ++i) {
    runCo(io, [&]() -> Awaitable<void> { result = co_await probe.check("/hang"); }, {.threads = 2});
    if (!result) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(result, FailureDiagnosis::projectMissing());
  // One listing of /other and two of /hang; the retries that came back empty started none.
  EXPECT_EQ(listings, 3);
}

// In a process that may start no thread: the check gives nothing (it never fails), and the
// path is not left behind as listing, so once threads can start it is listed.
void checkWithoutThreads() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NPROC, &limit);
  // Only the soft limit drops. Keeping the hard limit lets the process raise the soft one again
  // later, even without root rights.
  rlimit one{.rlim_cur = 1, .rlim_max = limit.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(3);
  // The process limit binds only a user without the right to exceed it: root becomes nobody.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) std::_Exit(2);
    // The group has to change first: after setuid the process no longer has the right to change
    // it.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) std::_Exit(3);
  }
  boost::asio::io_context io;
  DirectoryProbe probe("/", DirectoryProbe::defaultTimeout, std::make_shared<ManualClock>());
  const std::string path = "/nonexistent-mobrel-probe";
  // Starts as a diagnosis so that an empty value at the end must have come from the check.
  std::optional<FailureDiagnosis> first{FailureDiagnosis::projectMissing()};
  std::optional<FailureDiagnosis> second;
  try {
    runCo(io, [&]() -> Awaitable<void> { first = co_await probe.check(path); });
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(4);
    runCo(io, [&]() -> Awaitable<void> { second = co_await probe.check(path); });
  } catch (...) {
    std::_Exit(5);
  }
  // Zero requires both answers to be right; 6 marks a wrong answer, 5 an exception and 2 to 4 a
  // failed set-up. _Exit ends the child without running destructors or exit handlers.
  std::_Exit(first == std::nullopt && second == FailureDiagnosis::projectMissing() ? 0 : 6);
}

TEST(DirectoryProbeDeathTest, NoThreadToListOnGivesNothingAndLeavesNoPathBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no pool started yet
  EXPECT_EXIT(checkWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mobrel::kit
